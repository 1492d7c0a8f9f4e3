/*
 * Runs SendToCrashHandlerServer against a one-instance pipe whose queue is already full, so that
 * the call has to wait before it connects. Two threads clear the way: one closes the waiting
 * clients, the other accepts connections until a full request arrives and answers it.
 */
#include "embercase/util/win/registration_protocol_win.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "mini_selvane/base/utf_conversion.h"
#include "platform/error_text.h"
#include "platform/files.h"
#include "platform/pipes.h"
#include "test_support/test_support.h"

namespace embercase {
namespace {

TEST(RegistrationProtocolTest, ABusyPipeIsWaitedForUntilTheServerTakesTheClient) {
  std::u16string name = mini_selvane::Utf8ToUtf16("\\\\.\\pipe\\registration_busy_" +
                                                  std::to_string(getpid()));
  HANDLE server = CreateNamedPipeW(name.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_FIRST_PIPE_INSTANCE,
                                   PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE, 1, 512, 512, 0,
                                   nullptr);
  ASSERT_NE(server, INVALID_HANDLE_VALUE);
  // Clients nobody has taken yet fill the queue.
  std::vector<HANDLE> waiting;
  // Opens clients until one is refused. The assertion after the loop reads that refusal's error,
  // so no other system call may come between.
  for (;;) {
    HANDLE client = CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                OPEN_EXISTING, 0, nullptr);
    if (client == INVALID_HANDLE_VALUE) break;
    waiting.push_back(client);
  }
  ASSERT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PIPE_BUSY));
  std::atomic<bool> served{false};
  std::thread serving([&] {
    // The waiting clients close after 50 ms and accepting starts after 100 ms, which gives the
    // real request time to meet a full queue.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // The waiting clients first (they sent nothing), then the real request.
    for (;;) {
      HANDLE connection = AcceptNamedPipeClient(server, nullptr);
      ClientToServerMessage request = {};
      DWORD count = 0;
      // A client that closed without sending gives a failed or short read, so `got` stays false
      // and the next connection is taken.
      bool got = ::ReadFile(connection, &request, sizeof(request), &count, nullptr) &&
                 count == sizeof(request);
      if (got) {
        // Three different values, so that the check for 2 in the middle field would notice a
        // shifted reply.
        ServerToClientMessage reply = {{1, 2, 3}};
        ::WriteFile(connection, &reply, sizeof(reply), &count, nullptr);
        served = true;
      }
      CloseHandle(connection);
      if (got) return;
    }
  });
  std::thread closing([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    for (HANDLE client : waiting) CloseHandle(client);
  });
  ClientToServerMessage ping = {};
  ping.type = ClientToServerMessage::kPing;
  ServerToClientMessage reply = {};
  test_support::LogCapture log;
  EXPECT_TRUE(SendToCrashHandlerServer(name, ping, &reply));
  // Waiting for a busy pipe is not an error, so a successful call logs nothing.
  EXPECT_EQ(log.Take(), "");
  // Both threads use this function's locals by reference, and `serving` uses the server handle, so
  // they must end before the handle is closed.
  closing.join();
  serving.join();
  EXPECT_TRUE(served);
  EXPECT_EQ(reply.registration.request_non_crash_dump_event, 2u);
  // Takes the handle, so it comes before CloseHandle.
  RemoveNamedPipeFile(server);
  CloseHandle(server);
}

}  // namespace
}  // namespace embercase
