// The messages the crash client and the handler exchange over the handler's
// pipe, one request and one reply per connection, and the client's side of
// that exchange. Fields are little-endian and packed; the handler reads
// these exact bytes.
#ifndef EMBERCASE_UTIL_WIN_REGISTRATION_PROTOCOL_WIN_H_
#define EMBERCASE_UTIL_WIN_REGISTRATION_PROTOCOL_WIN_H_

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/win_base.h"

namespace embercase {

#pragma pack(push, 1)

// Where a registering client keeps its crash-time structures.
struct RegistrationRequest {
  // The layout of this record.
  static constexpr uint32_t kMessageVersion = 1;
  uint32_t version;
  uint32_t client_process_id;
  // Addresses in the client: the crash exception information, the dump
  // exception information and the debug critical section.
  uint64_t crash_exception_information;
  uint64_t non_crash_exception_information;
  uint64_t critical_section_address;
};

struct ClientToServerMessage {
  enum Type : uint32_t {
    // Registers the client; answered with its three events.
    kRegister = 0,
    // Answered at once: tells that the handler serves its pipe. The rest of
    // the message is zero.
    kPing = 2,
  };
  Type type;
  RegistrationRequest registration;
};

// The reply to a registration: handle values, valid in the client, of the
// crash event, the dump request event and the dump-completed event. Sign
// extension makes the handles (-1 is INVALID_HANDLE_VALUE).
struct RegistrationResponse {
  uint32_t request_crash_dump_event;
  uint32_t request_non_crash_dump_event;
  uint32_t non_crash_dump_completed_event;
};

struct ServerToClientMessage {
  RegistrationResponse registration;
};

#pragma pack(pop)

static_assert(sizeof(ClientToServerMessage) == 36);
static_assert(offsetof(ClientToServerMessage, registration) == 4);
static_assert(offsetof(ClientToServerMessage, registration.client_process_id) == 8);
static_assert(offsetof(ClientToServerMessage, registration.crash_exception_information) == 12);
static_assert(offsetof(ClientToServerMessage, registration.non_crash_exception_information) == 20);
static_assert(offsetof(ClientToServerMessage, registration.critical_section_address) == 28);
static_assert(sizeof(ServerToClientMessage) == 12);

// One transaction with the handler serving `pipe_name`: connects (waiting
// while every instance is busy), sends `message` and reads the 12-byte
// `response`. False after an ERROR line ("CreateFile", "WaitNamedPipe",
// "SetNamedPipeHandleState", "TransactNamedPipe" with the system error, or
// "TransactNamedPipe: expected 12, observed N"). Busy waiting ends after
// kBusyPipeWaitLimitMs, so a handler that no longer takes clients cannot hold
// the caller for good. Each call opens and closes its own connection.
// `server_process_id`, when not null, gets the id of the process that
// answered (0 when the system cannot tell).
bool SendToCrashHandlerServer(const std::u16string& pipe_name, const ClientToServerMessage& message,
                              ServerToClientMessage* response,
                              DWORD* server_process_id = nullptr);

constexpr uint32_t kBusyPipeWaitLimitMs = 10000;

}  // namespace embercase

#endif  // EMBERCASE_UTIL_WIN_REGISTRATION_PROTOCOL_WIN_H_
