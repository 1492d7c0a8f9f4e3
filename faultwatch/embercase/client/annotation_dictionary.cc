/*
 * Turns an entry's fixed-size key and value arrays into views that end at the first NUL or the
 * array's end.
 */
#include "embercase/client/annotation_dictionary.h"

#include <cstring>

namespace embercase {

std::string_view AnnotationDictionary::Entry::key_text() const {
  return std::string_view(key, strnlen(key, kKeySize));
}

std::string_view AnnotationDictionary::Entry::value_text() const {
  return std::string_view(value, strnlen(value, kValueSize));
}

}  // namespace embercase
