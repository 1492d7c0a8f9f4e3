/*
 * Converts whole strings between UTF-8 and UTF-16 one code point at a time. Each public loop hands
 * its position to a decoder, which advances it and reports validity, and passes the resulting code
 * point to the encoder of the other form. Ill-formed input travels as an ordinary U+FFFD, so the
 * encoders need no error path.
 */
#include "mini_selvane/base/utf_conversion.h"

namespace mini_selvane {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Decodes one code point starting at `*pos` and moves past it; an ill-formed
// sequence yields U+FFFD and moves past its maximal subpart.
char32_t DecodeUtf8(std::string_view text, size_t* pos, bool* valid) {
  // The caller must ensure that *pos is inside the text.
  unsigned char lead = static_cast<unsigned char>(text[*pos]);
  ++*pos;
  *valid = true;
  if (lead < 0x80) return lead;
  size_t trail_count;
  char32_t value;
  // The allowed range of the second byte excludes overlong forms,
  // surrogates and values above U+10FFFF.
  unsigned char low = 0x80, high = 0xBF;
  // C0 and C1 could only begin overlong forms, so they fall through to the invalid branch, as do
  // stray continuation bytes and F5 upwards.
  if (lead >= 0xC2 && lead <= 0xDF) {
    trail_count = 1;
    value = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    trail_count = 2;
    value = lead & 0x0F;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    trail_count = 3;
    value = lead & 0x07;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    *valid = false;
    return kReplacement;
  }
  for (size_t i = 0; i < trail_count; ++i) {
    if (*pos >= text.size()) {
      *valid = false;
      return kReplacement;
    }
    unsigned char next = static_cast<unsigned char>(text[*pos]);
    // The offending byte is not consumed, so the next call reads it as a lead: E2 82 41 gives
    // U+FFFD and then A.
    if (next < low || next > high) {
      *valid = false;
      return kReplacement;
    }
    // Only the second byte has a narrowed range.
    low = 0x80;
    high = 0xBF;
    // For E2 82 AC the value goes 2, 0x82, 0x20AC.
    value = (value << 6) | (next & 0x3F);
    ++*pos;
  }
  return value;
}

char32_t DecodeUtf16(std::u16string_view text, size_t* pos, bool* valid) {
  char32_t unit = text[*pos];
  ++*pos;
  *valid = true;
  if (unit < 0xD800 || unit > 0xDFFF) return unit;
  // A high surrogate without a low one consumes only itself, leaving the next unit to be decoded
  // on its own.
  if (unit <= 0xDBFF && *pos < text.size() && text[*pos] >= 0xDC00 && text[*pos] <= 0xDFFF) {
    // D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
    char32_t value = 0x10000 + ((unit - 0xD800) << 10) + (text[*pos] - 0xDC00);
    ++*pos;
    return value;
  }
  *valid = false;
  return kReplacement;
}

void EncodeUtf16(char32_t c, std::u16string* out) {
  if (c < 0x10000) {
    out->push_back(static_cast<char16_t>(c));
    return;
  }
  // The reverse split: 0x1F600 less 0x10000 is 0xF600, giving D83D and DE00.
  out->push_back(static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10)));
  out->push_back(static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF)));
}

void EncodeUtf8(char32_t c, std::string* out) {
  if (c < 0x80) {
    out->push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (c >> 6)));
    out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | (c >> 12)));
    out->push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | (c >> 18)));
    out->push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

}  // namespace

std::u16string Utf8ToUtf16(std::string_view text, bool* well_formed) {
  std::u16string out;
  bool ascii_start = text.empty() || static_cast<unsigned char>(text[0]) < 0x80;
  // Only a capacity guess from the first byte; a wrong guess costs a reallocation or spare memory,
  // not correctness.
  out.reserve(ascii_start ? text.size() : text.size() / 2);
  bool all_valid = true;
  // No increment here: the decoder moves at least one byte each call, which also guarantees the
  // loop ends.
  for (size_t pos = 0; pos < text.size();) {
    bool valid;
    EncodeUtf16(DecodeUtf8(text, &pos, &valid), &out);
    all_valid = all_valid && valid;
  }
  if (well_formed != nullptr) *well_formed = all_valid;
  return out;
}

std::string Utf16ToUtf8(std::u16string_view text, bool* well_formed) {
  std::string out;
  bool ascii_start = text.empty() || text[0] < 0x80;
  // Three bytes per unit is the upper bound, since a surrogate pair needs four bytes for two
  // units.
  out.reserve(ascii_start ? text.size() : text.size() * 3);
  bool all_valid = true;
  for (size_t pos = 0; pos < text.size();) {
    bool valid;
    EncodeUtf8(DecodeUtf16(text, &pos, &valid), &out);
    all_valid = all_valid && valid;
  }
  if (well_formed != nullptr) *well_formed = all_valid;
  return out;
}

std::u16string Utf8ToWide(std::string_view text) { return Utf8ToUtf16(text); }

std::string WideToUtf8(std::u16string_view text) { return Utf16ToUtf8(text); }

}  // namespace mini_selvane
