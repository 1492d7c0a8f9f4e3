/*
 * Builds the string one RandomInRange draw at a time, narrowing each result to a UTF-16 unit.
 */
#include "embercase/util/file/random_string.h"

#include "mini_selvane/base/rand_util.h"

namespace embercase {

std::u16string RandomLetters() {
  constexpr int kLength = 16;
  std::u16string letters;
  for (int i = 0; i < kLength; ++i) {
    letters.push_back(static_cast<char16_t>(mini_selvane::RandomInRange(u'A', u'Z')));
  }
  return letters;
}

}  // namespace embercase
