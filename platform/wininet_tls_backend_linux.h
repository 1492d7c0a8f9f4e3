// Which TLS library libcurl speaks through, and whether the WinINet stand-in
// can hand it the extra trusted certificates: they go into each TLS context
// through libcurl's context callback, which gives the backend's own context
// object, and only an OpenSSL SSL_CTX of the version this library is built
// against may be handed to OpenSSL's calls here. Every call may run on any
// thread at once.
#ifndef PLATFORM_WININET_TLS_BACKEND_LINUX_H_
#define PLATFORM_WININET_TLS_BACKEND_LINUX_H_

#include <string>
#include <string_view>

namespace wininet_trust {

// The backend in use from libcurl's version text of its TLS backends
// ("OpenSSL/3.0.11"; a libcurl built with several lists those it does not
// use in parentheses: "(OpenSSL/3.0.11) Schannel"). Empty when it has none.
std::string ActiveTlsBackend(std::string_view ssl_version);

// The backend in use of the libcurl this process runs with. Needs libcurl's
// global set-up done.
std::string LibcurlTlsBackend();

// Whether `backend` (as ActiveTlsBackend gives it) is OpenSSL of this
// library's major version.
bool TakesOpenSslContexts(std::string_view backend);

}  // namespace wininet_trust

#endif  // PLATFORM_WININET_TLS_BACKEND_LINUX_H_
