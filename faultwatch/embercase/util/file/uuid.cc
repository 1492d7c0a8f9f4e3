/*
 * Converts a UUID between its fields and the dashed hexadecimal text, and makes random ones. Both
 * text directions use the same field order, and the wide versions go through the UTF-8 ones.
 */
#include "embercase/util/file/uuid.h"

#include <cstdio>
#include <cstring>

#include "mini_selvane/base/rand_util.h"
#include "mini_selvane/base/string_format.h"
#include "mini_selvane/base/utf_conversion.h"

namespace embercase {

bool UUID::FromText(std::string_view text) {
  // 32 digits and 4 dashes make 36 characters.
  if (text.size() != 36) return false;
  // A string_view need not end in a null character, which sscanf requires.
  std::string terminated(text);
  UUID parsed;
  unsigned int data_1_value;
  unsigned short data_2_value, data_3_value;
  int fields = sscanf(terminated.c_str(),
                      "%08x-%04hx-%04hx-%02hhx%02hhx-%02hhx%02hhx%02hhx%02hhx%02hhx%02hhx",
                      &data_1_value, &data_2_value, &data_3_value, &parsed.data_4[0],
                      &parsed.data_4[1], &parsed.data_5[0], &parsed.data_5[1], &parsed.data_5[2],
                      &parsed.data_5[3], &parsed.data_5[4], &parsed.data_5[5]);
  // Parsing fills a local UUID, so a failure leaves this object unchanged.
  if (fields != 11) return false;
  parsed.data_1 = data_1_value;
  parsed.data_2 = data_2_value;
  parsed.data_3 = data_3_value;
  *this = parsed;
  return true;
}

bool UUID::FromText(std::u16string_view text) {
  return FromText(mini_selvane::Utf16ToUtf8(text));
}

bool UUID::NewRandom() {
  mini_selvane::RandBytes(this, sizeof(*this));
  // RFC 4122: version 4 (random) in data_3, variant 10 in data_4[0].
  data_3 = static_cast<uint16_t>((data_3 & 0x0FFF) | 0x4000);
  // For example, 0xFF becomes 0x3F and then 0xBF.
  data_4[0] = static_cast<uint8_t>((data_4[0] & 0x3F) | 0x80);
  return true;
}

std::string UUID::ToText() const {
  return mini_selvane::FormatString(
      "%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x", data_1, data_2, data_3, data_4[0],
      data_4[1], data_5[0], data_5[1], data_5[2], data_5[3], data_5[4], data_5[5]);
}

std::u16string UUID::ToWideText() const { return mini_selvane::Utf8ToUtf16(ToText()); }

// Compares raw bytes, so padding between the fields would make equal values differ.
bool operator==(const UUID& a, const UUID& b) { return memcmp(&a, &b, sizeof(UUID)) == 0; }

}  // namespace embercase
