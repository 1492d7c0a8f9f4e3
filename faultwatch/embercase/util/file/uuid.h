// A 16-byte universally unique identifier: data_1, data_2 and data_3 in the
// machine's (little-endian) byte order, then eight bytes. The text form is
// 36 lower-case hexadecimal characters in five hyphenated groups.
#ifndef EMBERCASE_UTIL_FILE_UUID_H_
#define EMBERCASE_UTIL_FILE_UUID_H_

#include <cstdint>
#include <string>
#include <string_view>

namespace embercase {

struct UUID {
  // Parses the text form (either case). On failure the value is unchanged.
  bool FromText(std::u16string_view text);
  bool FromText(std::string_view text);
  // A random version-4 value; always true.
  bool NewRandom();
  std::string ToText() const;
  std::u16string ToWideText() const;

  friend bool operator==(const UUID& a, const UUID& b);
  friend bool operator!=(const UUID& a, const UUID& b) { return !(a == b); }

  uint32_t data_1;
  uint16_t data_2;
  uint16_t data_3;
  uint8_t data_4[2];
  uint8_t data_5[6];
};

static_assert(sizeof(UUID) == 16, "a UUID is 16 bytes, in files as in memory");

}  // namespace embercase

#endif  // EMBERCASE_UTIL_FILE_UUID_H_
