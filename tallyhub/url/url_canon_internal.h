// Character classes, escaping and UTF-8 handling shared by the steps of
// canonicalisation.
#ifndef TALLYHUB_URL_URL_CANON_INTERNAL_H_
#define TALLYHUB_URL_URL_CANON_INTERNAL_H_

#include <cstdint>

#include "url/url_canon.h"

namespace url::internal {

constexpr uint32_t kReplacementCharacter = 0xFFFD;

inline bool IsAsciiLetter(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
inline bool IsAsciiDigit(unsigned char c) { return c >= '0' && c <= '9'; }
inline bool IsHexDigit(unsigned char c) {
  return IsAsciiDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
inline int HexValue(unsigned char c) {
  if (IsAsciiDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}
inline char ToLowerAscii(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
}
inline bool IsPrintableAscii(unsigned char c) { return c >= 0x20 && c < 0x7F; }

bool IsSchemeChar(unsigned char c);
bool IsQuerySafe(unsigned char c);
bool IsUserInfoSafe(unsigned char c);

// Appends "%XX" (upper-case hex) for `byte`.
void AppendEscapedByte(unsigned char byte, CanonOutput* output);

// Decodes the character at text[*i] (advancing *i past it). Invalid UTF-8, a
// surrogate, U+FDD0 to U+FDEF, a code point ending in FFFE or FFFF, or one
// above U+10FFFF gives U+FFFD and false.
bool ReadUtf8Char(const char* text, int32_t* i, int32_t length, uint32_t* code_point);

// Appends the UTF-8 form of `code_point`, each byte escaped or as is.
void AppendUtf8Escaped(uint32_t code_point, CanonOutput* output);
void AppendUtf8(uint32_t code_point, CanonOutput* output);

// Decodes one non-ASCII character at text[*i] and appends its escaped UTF-8
// form; *i ends on the character's last byte. False for an invalid one.
bool AppendUtf8EscapedAt(const char* text, int32_t* i, int32_t length, CanonOutput* output);

// True when text[i] is '%' followed by two hex digits; *value gets the byte.
bool DecodeEscaped(const char* text, int32_t i, int32_t length, unsigned char* value);

}  // namespace url::internal

#endif  // TALLYHUB_URL_URL_CANON_INTERNAL_H_
