/*
 * Byte tests, percent-escaping and UTF-8 conversion for canonicalisation. Decoding replaces a bad
 * character with U+FFFD and reports false, so output can continue while the caller records the
 * failure. Both UTF-8 appenders share one encoder and differ only in how they emit each byte.
 */
#include "url/url_canon_internal.h"

#include <string_view>

#include "unicode/utf8.h"

namespace url::internal {

bool IsSchemeChar(unsigned char c) {
  return IsAsciiLetter(c) || IsAsciiDigit(c) || c == '+' || c == '-' || c == '.';
}

bool IsQuerySafe(unsigned char c) {
  if (c <= 0x20 || c >= 0x7F) return false;
  return c != '"' && c != '#' && c != '\'' && c != '<' && c != '>';
}

bool IsUserInfoSafe(unsigned char c) {
  if (c >= 0x80) return false;
  return IsAsciiLetter(c) || IsAsciiDigit(c) ||
         std::string_view("!$%&()*+,-._~").find(static_cast<char>(c)) != std::string_view::npos;
}

void AppendEscapedByte(unsigned char byte, CanonOutput* output) {
  static const char kHex[] = "0123456789ABCDEF";
  output->push_back('%');
  output->push_back(kHex[byte >> 4]);
  output->push_back(kHex[byte & 0xF]);
}

bool ReadUtf8Char(const char* text, int32_t* i, int32_t length, uint32_t* code_point) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(text);
  int32_t c;
  U8_NEXT(bytes, *i, length, c);
  // U8_NEXT leaves c negative for ill-formed bytes. The mask drops the plane and the lowest bit,
  // so U+1FFFE and U+1FFFF both give 0xFFFE and are rejected.
  bool valid = c >= 0 && c <= 0x10FFFF && !(c >= 0xFDD0 && c <= 0xFDEF) && (c & 0xFFFE) != 0xFFFE;
  *code_point = valid ? static_cast<uint32_t>(c) : kReplacementCharacter;
  return valid;
}

namespace {

template <typename Emit>
void ForEachUtf8Byte(uint32_t code_point, Emit emit) {
  uint8_t bytes[4];
  int32_t length = 0;
  UBool error = false;
  U8_APPEND(bytes, length, 4, static_cast<UChar32>(code_point), error);
  // A surrogate or a value above U+10FFFF can't be encoded, so EF BF BD is emitted instead.
  if (error) {
    length = 0;
    U8_APPEND_UNSAFE(bytes, length, kReplacementCharacter);
  }
  for (int32_t i = 0; i < length; ++i) emit(bytes[i]);
}

}  // namespace

void AppendUtf8Escaped(uint32_t code_point, CanonOutput* output) {
  ForEachUtf8Byte(code_point, [output](uint8_t byte) { AppendEscapedByte(byte, output); });
}

void AppendUtf8(uint32_t code_point, CanonOutput* output) {
  ForEachUtf8Byte(code_point,
                  [output](uint8_t byte) { output->push_back(static_cast<char>(byte)); });
}

bool AppendUtf8EscapedAt(const char* text, int32_t* i, int32_t length, CanonOutput* output) {
  uint32_t code_point;
  bool valid = ReadUtf8Char(text, i, length, &code_point);
  // ReadUtf8Char stops after the character; stepping back lets a caller's loop increment move on
  // without skipping a byte.
  --*i;
  AppendUtf8Escaped(code_point, output);
  return valid;
}

bool DecodeEscaped(const char* text, int32_t i, int32_t length, unsigned char* value) {
  // Both digits must lie inside the text: "%4" has length 2, so 0 + 2 >= 2 fails. *value stays
  // unwritten on failure.
  if (i + 2 >= length || text[i] != '%') return false;
  auto high = static_cast<unsigned char>(text[i + 1]);
  auto low = static_cast<unsigned char>(text[i + 2]);
  if (!IsHexDigit(high) || !IsHexDigit(low)) return false;
  *value = static_cast<unsigned char>(HexValue(high) * 16 + HexValue(low));
  return true;
}

}  // namespace url::internal
