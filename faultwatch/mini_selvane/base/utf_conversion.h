// UTF-8 <-> UTF-16 conversion of whole strings. Wide strings are UTF-16
// (char16_t), so the Wide forms are the UTF-16 ones under their Windows names.
//
// The conversions never fail: each maximal ill-formed subpart of the input
// (overlong forms, UTF-8-encoded surrogates, values above U+10FFFF, truncated
// sequences, unpaired UTF-16 surrogates) becomes one U+FFFD. When
// `well_formed` is given it tells whether anything was replaced.
#ifndef MINI_SELVANE_BASE_UTF_CONVERSION_H_
#define MINI_SELVANE_BASE_UTF_CONVERSION_H_

#include <string>
#include <string_view>

namespace mini_selvane {

std::u16string Utf8ToUtf16(std::string_view text, bool* well_formed = nullptr);
std::string Utf16ToUtf8(std::u16string_view text, bool* well_formed = nullptr);
std::u16string Utf8ToWide(std::string_view text);
std::string WideToUtf8(std::u16string_view text);

}  // namespace mini_selvane

#endif  // MINI_SELVANE_BASE_UTF_CONVERSION_H_
