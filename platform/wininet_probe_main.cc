// wininet_probe PORT...: one secure GET to each PORT of 127.0.0.1, through
// one WinINet session opened with this process's environment; prints a line
// per port, "PORT: sent" or "PORT: refused ERROR". For tests that need the
// stand-in in a process of its own, such as one that sees the machine's CA
// store hidden.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/error_text.h"
#include "platform/wininet.h"

namespace {

std::string SecureRequest(HINTERNET session, INTERNET_PORT port) {
  HINTERNET connection = InternetConnectA(session, "127.0.0.1", port, nullptr, nullptr,
                                          INTERNET_SERVICE_HTTP, 0, 0);
  HINTERNET request =
      HttpOpenRequestA(connection, "GET", "/", nullptr, nullptr, nullptr, INTERNET_FLAG_SECURE, 0);
  bool sent = request != nullptr && HttpSendRequestA(request, nullptr, 0, nullptr, 0);
  DWORD error = sent ? 0 : GetLastError();
  if (request != nullptr) InternetCloseHandle(request);
  if (connection != nullptr) InternetCloseHandle(connection);
  return sent ? "sent" : "refused " + std::to_string(error);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s PORT...\n", argv[0]);
    return 2;
  }
  HINTERNET session = InternetOpenA("probe", INTERNET_OPEN_TYPE_DIRECT, nullptr, nullptr, 0);
  if (session == nullptr) return 2;
  for (int i = 1; i < argc; ++i) {
    int port = std::atoi(argv[i]);
    std::printf("%d: %s\n", port, SecureRequest(session, static_cast<INTERNET_PORT>(port)).c_str());
  }
  InternetCloseHandle(session);
  return 0;
}
