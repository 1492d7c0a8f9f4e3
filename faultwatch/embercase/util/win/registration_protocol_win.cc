/*
 * Carries out one request and reply with the handler over its named pipe. SendToCrashHandlerServer
 * takes a connected handle from OpenHandlerPipe, switches it to message mode, runs the transaction
 * and accepts only a reply of full size. The handle is scoped, so each return closes the
 * connection. Failures are logged where they occur, and the caller sees only false.
 */
#include "embercase/util/win/registration_protocol_win.h"

#include <chrono>

#include "embercase/util/win/scoped_handle.h"
#include "mini_selvane/base/logging.h"
#include "platform/error_text.h"
#include "platform/files.h"
#include "platform/pipes.h"

namespace embercase {
namespace {

// Opens the client end, waiting for a free instance while the pipe is busy;
// INVALID_HANDLE_VALUE after a logged failure.
HANDLE OpenHandlerPipe(const std::u16string& pipe_name) {
  // Set once for all tries, on a clock that changes of the system time do not move.
  const auto give_up = std::chrono::steady_clock::now() +
                       std::chrono::milliseconds(kBusyPipeWaitLimitMs);
  for (;;) {
    // The security flags let the server identify the client but not act in its name.
    HANDLE pipe = CreateFileW(pipe_name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                              OPEN_EXISTING, SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION,
                              nullptr);
    if (pipe != INVALID_HANDLE_VALUE) return pipe;
    if (GetLastError() != static_cast<DWORD>(ERROR_PIPE_BUSY)) {
      PLOG(ERROR) << "CreateFile";
      return INVALID_HANDLE_VALUE;
    }
    if (std::chrono::steady_clock::now() >= give_up) {
      // Makes the logged line report a timeout instead of the busy pipe.
      SetLastError(ERROR_SEM_TIMEOUT);
      PLOG(ERROR) << "WaitNamedPipe";
      return INVALID_HANDLE_VALUE;
    }
    // Success means only that an instance was free at that moment. Another client may take it
    // first, so the loop tries to open again.
    if (!WaitNamedPipeW(pipe_name.c_str(), NMPWAIT_WAIT_FOREVER)) {
      PLOG(ERROR) << "WaitNamedPipe";
      return INVALID_HANDLE_VALUE;
    }
  }
}

}  // namespace

bool SendToCrashHandlerServer(const std::u16string& pipe_name, const ClientToServerMessage& message,
                              ServerToClientMessage* response, DWORD* server_process_id) {
  ScopedFileHANDLE pipe(OpenHandlerPipe(pipe_name));
  if (!pipe.is_valid()) return false;
  // A client end starts in byte mode, and TransactNamedPipe needs message mode.
  DWORD mode = PIPE_READMODE_MESSAGE;
  if (!SetNamedPipeHandleState(pipe.get(), &mode, nullptr, nullptr)) {
    PLOG(ERROR) << "SetNamedPipeHandleState";
    return false;
  }
  DWORD bytes_read = 0;
  if (!TransactNamedPipe(pipe.get(), const_cast<ClientToServerMessage*>(&message),
                         sizeof(message), response, sizeof(*response), &bytes_read, nullptr)) {
    PLOG(ERROR) << "TransactNamedPipe";
    return false;
  }
  if (bytes_read != sizeof(*response)) {
    LOG(ERROR) << "TransactNamedPipe: expected " << sizeof(*response) << ", observed "
               << bytes_read;
    return false;
  }
  if (server_process_id != nullptr) {
    ULONG server = 0;
    *server_process_id = GetNamedPipeServerProcessId(pipe.get(), &server) ? server : 0;
  }
  return true;
}

}  // namespace embercase
