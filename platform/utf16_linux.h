// UTF-16 <-> UTF-8 for the stand-ins, which take UTF-16 names and call Linux
// with UTF-8 ones. Internal to platform/.
#ifndef PLATFORM_UTF16_LINUX_H_
#define PLATFORM_UTF16_LINUX_H_

#include <string>
#include <string_view>

namespace platform_internal {

// Encodes `text` as UTF-8 into `out`. An unpaired surrogate fails the call
// when `replace` is false, and becomes U+FFFD when it is true.
bool Utf16ToUtf8(std::u16string_view text, bool replace, std::string* out);

// Decodes UTF-8 (a Linux file name) into UTF-16; each ill-formed byte becomes
// U+FFFD.
std::u16string Utf8ToUtf16(std::string_view text);

}  // namespace platform_internal

#endif  // PLATFORM_UTF16_LINUX_H_
