// Random upper-case letters, for names that must not be guessed.
#ifndef EMBERCASE_UTIL_FILE_RANDOM_STRING_H_
#define EMBERCASE_UTIL_FILE_RANDOM_STRING_H_

#include <string>

namespace embercase {

// 16 letters, each drawn uniformly from "A" to "Z".
std::u16string RandomLetters();

}  // namespace embercase

#endif  // EMBERCASE_UTIL_FILE_RANDOM_STRING_H_
