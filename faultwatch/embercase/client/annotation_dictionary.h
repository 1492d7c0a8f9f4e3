// The simple-annotation dictionary the handler reads from this process's
// memory: 64 entries of a 256-byte key and a 256-byte value, each
// NUL-terminated (at most 255 bytes of text). An entry is in use when the
// first byte of its key is not NUL; entries are never freed.
#ifndef EMBERCASE_CLIENT_ANNOTATION_DICTIONARY_H_
#define EMBERCASE_CLIENT_ANNOTATION_DICTIONARY_H_

#include <cstddef>
#include <string_view>

namespace embercase {

struct AnnotationDictionary {
  static constexpr size_t kEntries = 64;
  static constexpr size_t kKeySize = 256;
  static constexpr size_t kValueSize = 256;

  struct Entry {
    char key[kKeySize];
    char value[kValueSize];

    bool in_use() const { return key[0] != '\0'; }
    std::string_view key_text() const;
    std::string_view value_text() const;
  };

  Entry entries[kEntries];
};
static_assert(sizeof(AnnotationDictionary::Entry) == 512);
static_assert(sizeof(AnnotationDictionary) == 32768);

}  // namespace embercase

#endif  // EMBERCASE_CLIENT_ANNOTATION_DICTIONARY_H_
