/*
 * Converts between UTF-16 and UTF-8 by way of single code points. Each direction decodes one code
 * point from its input, checks it, and hands it to the append helper for the other encoding. The
 * helpers do no checking themselves, so the decoding loops must pass them valid code points.
 */
#include "platform/utf16_linux.h"

namespace platform_internal {
namespace {

// Picks the shortest form for the value, then stores six bits per trailing byte. U+20AC takes
// three bytes: E2 82 AC.
void AppendUtf8(char32_t c, std::string* out) {
  if (c < 0x80) {
    *out += static_cast<char>(c);
  } else if (c < 0x800) {
    *out += static_cast<char>(0xC0 | (c >> 6));
    *out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    *out += static_cast<char>(0xE0 | (c >> 12));
    *out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    *out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    *out += static_cast<char>(0xF0 | (c >> 18));
    *out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    *out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    *out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// Above U+FFFF, the value less 0x10000 is split into two ten-bit halves. U+1F600 leaves 0xF600,
// giving D83D DE00.
void AppendUtf16(char32_t c, std::u16string* out) {
  if (c < 0x10000) {
    *out += static_cast<char16_t>(c);
  } else {
    *out += static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10));
    *out += static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF));
  }
}

}  // namespace

bool Utf16ToUtf8(std::u16string_view text, bool replace, std::string* out) {
  out->clear();
  for (size_t i = 0; i < text.size(); ++i) {
    char32_t c = text[i];
    bool high = c >= 0xD800 && c <= 0xDBFF;
    if (high && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      // On this return `out` still holds the text converted so far.
      if (!replace) return false;
      c = 0xFFFD;
    }
    AppendUtf8(c, out);
  }
  return true;
}

std::u16string Utf8ToUtf16(std::string_view text) {
  std::u16string out;
  size_t i = 0;
  while (i < text.size()) {
    unsigned char lead = static_cast<unsigned char>(text[i]);
    size_t length = lead < 0x80 ? 1 : lead >= 0xF0 && lead <= 0xF4 ? 4
                                  : lead >= 0xE0                  ? 3
                                  : lead >= 0xC2 && lead <= 0xDF  ? 2
                                                                  : 0;
    char32_t c = length == 1 ? lead : length == 2 ? lead & 0x1F : length == 3 ? lead & 0x0F : lead & 0x07;
    // The length is checked before the loop reads any trailing byte, so a sequence cut off at the
    // end is not read past.
    bool valid = length != 0 && i + length <= text.size();
    for (size_t k = 1; valid && k < length; ++k) {
      unsigned char next = static_cast<unsigned char>(text[i + k]);
      valid = (next & 0xC0) == 0x80;
      c = (c << 6) | (next & 0x3F);
    }
    // Refuses values that a shorter form could hold, surrogates, and values above U+10FFFF. E0 80
    // 80 decodes to 0, below 0x800, and is refused.
    valid = valid && !(length == 3 && (c < 0x800 || (c >= 0xD800 && c <= 0xDFFF))) &&
            !(length == 4 && (c < 0x10000 || c > 0x10FFFF));
    if (!valid) {
      out += u'\xFFFD';
      // Skips one byte only, so the next may start a character: E2 41 becomes U+FFFD and "A".
      ++i;
      continue;
    }
    AppendUtf16(c, &out);
    i += length;
  }
  return out;
}

}  // namespace platform_internal
