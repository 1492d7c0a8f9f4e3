#include "platform/wininet_tls_backend_linux.h"

#include <curl/curl.h>
#include <openssl/opensslv.h>

namespace wininet_trust {

std::string ActiveTlsBackend(std::string_view ssl_version) {
  while (!ssl_version.empty()) {
    size_t blank = ssl_version.find(' ');
    std::string_view name = ssl_version.substr(0, blank);
    if (!name.empty() && name.front() != '(') return std::string(name);
    if (blank == std::string_view::npos) break;
    ssl_version.remove_prefix(blank + 1);
  }
  return std::string();
}

std::string LibcurlTlsBackend() {
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  return info != nullptr && info->ssl_version != nullptr ? ActiveTlsBackend(info->ssl_version)
                                                         : std::string();
}

bool TakesOpenSslContexts(std::string_view backend) {
  // Forks of OpenSSL (LibreSSL, BoringSSL, quictls) name themselves apart,
  // and lay their contexts out differently.
  const std::string expected = "OpenSSL/" + std::to_string(OPENSSL_VERSION_MAJOR) + ".";
  return backend.substr(0, expected.size()) == expected;
}

}  // namespace wininet_trust
