#include "url/url_schemes.h"

#include <string>
#include <vector>

namespace url {
namespace {

// Built on first use; the first use happens before any worker thread reads a
// URL, and a function-local static is thread-safe in any case.
const std::vector<std::string>& StandardSchemes() {
  static const auto* schemes = new std::vector<std::string>{
      "http", "https", "file", "ftp", "gopher", "ws", "wss", "filesystem",
      "quic-transport", "http-so", "https-so"};
  return *schemes;
}

char ToLowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

}  // namespace

bool EqualsIgnoringCase(std::string_view text, std::string_view lower) {
  if (text.size() != lower.size()) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    if (ToLowerAscii(text[i]) != lower[i]) return false;
  }
  return true;
}

bool IsStandardScheme(std::string_view scheme) {
  for (const std::string& standard : StandardSchemes()) {
    if (EqualsIgnoringCase(scheme, standard)) return true;
  }
  return false;
}

int DefaultPortForScheme(std::string_view scheme) {
  const struct {
    std::string_view scheme;
    int port;
  } kPorts[] = {{"ftp", 21},     {"gopher", 70}, {"http", 80},      {"ws", 80},
                {"http-so", 80}, {"https", 443}, {"wss", 443},      {"https-so", 443}};
  for (const auto& entry : kPorts) {
    if (scheme == entry.scheme) return entry.port;
  }
  return -1;
}

}  // namespace url
