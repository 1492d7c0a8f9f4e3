// The libcurl WinINet table with every receive time-out that is set cut to
// kShortReceiveTimeoutMs, so that a test sees a silent peer time out at once.
// While a ShortReceiveTimeout lives, its table is in force: a network manager
// made then keeps the short time-out on its session for life.
#ifndef TALLYHUB_KILN_NET_WINDOWS_SHORT_RECEIVE_TIMEOUT_TEST_UTIL_H_
#define TALLYHUB_KILN_NET_WINDOWS_SHORT_RECEIVE_TIMEOUT_TEST_UTIL_H_

#include <cstring>

#include "platform/wininet.h"

namespace kiln::net {

constexpr DWORD kShortReceiveTimeoutMs = 300;

class ShortReceiveTimeout {
 public:
  ShortReceiveTimeout() : table_(CurlWininetFunctions()) {
    table_.internet_set_option = &SetOption;
    previous_ = SwapWininetFunctions(&table_);
  }
  ~ShortReceiveTimeout() { SwapWininetFunctions(previous_); }
  ShortReceiveTimeout(const ShortReceiveTimeout&) = delete;
  ShortReceiveTimeout& operator=(const ShortReceiveTimeout&) = delete;

 private:
  static BOOL SetOption(HINTERNET handle, DWORD option, LPVOID buffer, DWORD length) {
    DWORD value = 0;
    if (buffer != nullptr && length == sizeof(value)) std::memcpy(&value, buffer, sizeof(value));
    if (option == INTERNET_OPTION_RECEIVE_TIMEOUT) value = kShortReceiveTimeoutMs;
    return CurlWininetFunctions().internet_set_option(handle, option, &value, length);
  }

  WininetFunctions table_;
  const WininetFunctions* previous_ = nullptr;
};

}  // namespace kiln::net

#endif  // TALLYHUB_KILN_NET_WINDOWS_SHORT_RECEIVE_TIMEOUT_TEST_UTIL_H_
