// The schemes the URL library knows: the standard ones (parsed with an
// authority) and their default ports.
#ifndef TALLYHUB_URL_URL_SCHEMES_H_
#define TALLYHUB_URL_URL_SCHEMES_H_

#include <cstdint>
#include <string_view>

namespace url {

// ASCII-case-insensitive comparison of `text` with the lower-case `lower`.
bool EqualsIgnoringCase(std::string_view text, std::string_view lower);

// "http", "https", "file", "ftp", "gopher", "ws", "wss", "filesystem",
// "quic-transport", "http-so", "https-so", in any case.
bool IsStandardScheme(std::string_view scheme);

// The default port of a lower-case scheme; -1 when it has none.
int DefaultPortForScheme(std::string_view scheme);

}  // namespace url

#endif  // TALLYHUB_URL_URL_SCHEMES_H_
