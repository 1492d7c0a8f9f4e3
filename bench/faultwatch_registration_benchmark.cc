// A registration round trip with the crash handler's protocol (connect to the
// pipe, 36-byte request, three handles passed ahead of the 12-byte reply)
// next to a bare Unix-socket round trip of the same bytes, each against a
// server thread in this process.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>

#include "benchmark/benchmark.h"
#include "embercase/util/win/registration_protocol_win.h"
#include "platform/events.h"
#include "platform/files.h"
#include "platform/pipes.h"
#include "platform/utf16_linux.h"

namespace {

using embercase::ClientToServerMessage;
using embercase::ServerToClientMessage;

// Each benchmark times a client on its own thread against one server thread that takes one
// connection at a time, and every round opens a new connection. The request from RegisterMessage
// serves both transports; PipeExchange overwrites its type so that the same code also measures
// pings. No flag stops a server: it leaves its loop on a message of a type it does not serve, so
// after the timed loop the client must send one and join the thread before the shared pipe, events
// or listener are closed.
ClientToServerMessage RegisterMessage() {
  ClientToServerMessage message = {};
  message.type = ClientToServerMessage::kRegister;
  message.registration.version = 1;
  message.registration.client_process_id = static_cast<uint32_t>(getpid());
  message.registration.crash_exception_information = 0x1000;
  message.registration.non_crash_exception_information = 0x2000;
  message.registration.critical_section_address = 0x3000;
  return message;
}

// Serves registrations (three handles, then the reply) and pings (the reply
// alone) on the pipe until a message of another type comes.
void PipeExchange(benchmark::State& state, ClientToServerMessage::Type type) {
  // The process id in the name keeps two runs at the same time from meeting on one pipe.
  std::u16string name = platform_internal::Utf8ToUtf16("\\\\.\\pipe\\registration_bench_" +
                                                       std::to_string(getpid()));
  // Message mode keeps each write as one unit, so a single ReadFile can take a whole request. With
  // the first-instance flag, creation fails if the name is already in use.
  HANDLE server = CreateNamedPipeW(name.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_FIRST_PIPE_INSTANCE,
                                   PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE, 2, 512, 512, 0,
                                   nullptr);
  HANDLE events[3];
  // Auto-reset, unsignalled and unnamed. Nothing here sets or waits on them; they exist to be
  // duplicated to the client.
  for (HANDLE& event : events) event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  std::thread serving([&] {
    for (;;) {
      HANDLE connection = AcceptNamedPipeClient(server, nullptr);
      if (connection == INVALID_HANDLE_VALUE) return;
      ClientToServerMessage request;
      DWORD count = 0;
      // A failed read ends the server just as a foreign type does, and in both cases the client
      // gets no reply.
      if (!ReadFile(connection, &request, sizeof(request), &count, nullptr) ||
          request.type != type) {
        CloseHandle(connection);
        return;
      }
      ServerToClientMessage reply = {};
      uint32_t* values[] = {&reply.registration.request_crash_dump_event,
                            &reply.registration.request_non_crash_dump_event,
                            &reply.registration.non_crash_dump_completed_event};
      // The type test sits in the loop condition, so a ping duplicates nothing and its reply keeps
      // three zero fields.
      for (int i = 0; i < 3 && type == ClientToServerMessage::kRegister; ++i) {
        DWORD value = 0;
        DuplicateHandleToPipeClient(connection, events[i], &value);
        *values[i] = value;
      }
      WriteFile(connection, &reply, sizeof(reply), &count, nullptr);
      CloseHandle(connection);
    }
  });
  ClientToServerMessage message = RegisterMessage();
  message.type = type;
  for (auto _ : state) {
    ServerToClientMessage reply = {};
    if (!embercase::SendToCrashHandlerServer(name, message, &reply)) {
      state.SkipWithError("registration failed");
      break;
    }
    // The library keeps its events; here they are let go each round.
    if (type != ClientToServerMessage::kRegister) continue;
    for (uint32_t value : {reply.registration.request_crash_dump_event,
                           reply.registration.request_non_crash_dump_event,
                           reply.registration.non_crash_dump_completed_event}) {
      // The reply carries each handle as a 32-bit number, widened here to pointer size. Left open,
      // they would pile up in this process: 1000 rounds would leave 3000 handles.
      CloseHandle(reinterpret_cast<HANDLE>(static_cast<intptr_t>(value)));
    }
  }
  // A message of the other type ends the server loop.
  ClientToServerMessage stop = {};
  // The served type decides which one stops the server: a ping run is ended by a registration and
  // a registration run by a ping.
  stop.type = type == ClientToServerMessage::kPing ? ClientToServerMessage::kRegister
                                                   : ClientToServerMessage::kPing;
  // Opened and written by hand, because the server closes this connection without sending a reply.
  HANDLE client = CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                              OPEN_EXISTING, 0, nullptr);
  DWORD count = 0;
  WriteFile(client, &stop, sizeof(stop), &count, nullptr);
  // The thread uses server and events by reference, so it must be finished before they are closed
  // below.
  serving.join();
  CloseHandle(client);
  RemoveNamedPipeFile(server);
  CloseHandle(server);
  for (HANDLE event : events) CloseHandle(event);
}
void PipeRegistration(benchmark::State& state) {
  PipeExchange(state, ClientToServerMessage::kRegister);
}
BENCHMARK(PipeRegistration);

void PipePing(benchmark::State& state) { PipeExchange(state, ClientToServerMessage::kPing); }
BENCHMARK(PipePing);

void BareSocketRoundTrip(benchmark::State& state) {
  std::string path = "/tmp/registration_bench_bare_" + std::to_string(getpid());
  sockaddr_un address = {};
  address.sun_family = AF_UNIX;
  // Copying at most one byte less than the field, which starts zeroed, keeps the path terminated.
  strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
  // Sequenced packets keep message boundaries, so one recv yields one whole request, as message
  // mode does on the pipe.
  int listener = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address));
  listen(listener, 2);
  std::thread serving([&] {
    for (;;) {
      int connection = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (connection < 0) return;
      ClientToServerMessage request;
      ssize_t got = recv(connection, &request, sizeof(request), 0);
      if (got != sizeof(request) || request.type != ClientToServerMessage::kRegister) {
        close(connection);
        return;
      }
      ServerToClientMessage reply = {};
      // With MSG_NOSIGNAL a peer that has gone gives an error from send instead of a SIGPIPE that
      // would end the process.
      send(connection, &reply, sizeof(reply), MSG_NOSIGNAL);
      close(connection);
    }
  });
  ClientToServerMessage message = RegisterMessage();
  for (auto _ : state) {
    int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    send(fd, &message, sizeof(message), MSG_NOSIGNAL);
    ServerToClientMessage reply;
    benchmark::DoNotOptimize(recv(fd, &reply, sizeof(reply), 0));
    close(fd);
  }
  int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
  ClientToServerMessage stop = {};
  // The server loop accepts registrations only, so a ping makes it return and lets the join below
  // finish.
  stop.type = ClientToServerMessage::kPing;
  send(fd, &stop, sizeof(stop), MSG_NOSIGNAL);
  serving.join();
  close(fd);
  close(listener);
  // Closing a bound Unix socket leaves its file in place, so the path is removed separately.
  unlink(path.c_str());
}
BENCHMARK(BareSocketRoundTrip);

}  // namespace
