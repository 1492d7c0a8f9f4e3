#include "crash_report/crash_handler.h"

#include <algorithm>
#include <cstring>

#include "embercase/client/module_crash_info.h"
#include "mini_selvane/base/logging.h"

namespace crash_reporter {
namespace {

constexpr std::string_view kPanicMessageKey = "panic_message";
constexpr size_t kDictionaryTextLimit = embercase::AnnotationDictionary::kValueSize - 1;

// Taken only under the crash-handler mutex, so a fork (whose handlers take
// that mutex) never finds it held.
ABSL_CONST_INIT mini_selvane::ForkSafeLock g_panic_message_mutex;

// Copies at most the field's size - 1 bytes and a NUL.
template <size_t kSize>
void StoreField(char (&field)[kSize], std::string_view text) {
  // One byte is kept for the NUL: 300 bytes into a 256-byte field leave 255 and a NUL at index
  // 255. Bytes beyond the NUL keep their old contents.
  size_t length = std::min(text.size(), kSize - 1);
  memcpy(field, text.data(), length);
  field[length] = '\0';
}

}  // namespace

// Allocated on first use and never deleted, so the reference stays valid even during process exit.
ProcessStringAnnotation& PanicMessageAnnotation() {
  static ProcessStringAnnotation* const annotation = new ProcessStringAnnotation("panic_message");
  return *annotation;
}

mini_selvane::ForkSafeLock& PanicMessageMutex() { return g_panic_message_mutex; }

ProcessStringAnnotation& ExceptionInfoAnnotation() {
  static ProcessStringAnnotation* const annotation =
      new ProcessStringAnnotation("exception_info");
  return *annotation;
}

void SetDictionaryEntry(embercase::AnnotationDictionary* dictionary, std::string_view key,
                        std::string_view value) {
  if (key.empty() || key[0] == '\0') return;
  // An entry can only hold the first 255 bytes of a key, so that is the name
  // a longer key is known by: matching on it keeps one entry per key.
  key = key.substr(0, kDictionaryTextLimit);
  for (embercase::AnnotationDictionary::Entry& entry : dictionary->entries) {
    // The NUL test makes the match exact: for key "ab", an entry "abc" has 'c' at index 2 and is
    // passed over.
    if (entry.in_use() && entry.key[key.size()] == '\0' &&
        memcmp(entry.key, key.data(), key.size()) == 0) {
      StoreField(entry.value, value);
      return;
    }
  }
  // Runs only once no entry matched, so a free slot ahead of an existing key cannot create a
  // duplicate. With no slot free, the new pair is dropped.
  for (embercase::AnnotationDictionary::Entry& entry : dictionary->entries) {
    if (!entry.in_use()) {
      StoreField(entry.key, key);
      StoreField(entry.value, value);
      return;
    }
  }
}

void CrashHandler::UpdateAnnotation(std::string_view key, std::string_view value) {
  if (key == kPanicMessageKey) {
    if (value.size() > kStringAnnotationCapacity) {
      LOG(WARNING) << "The panic message annotation(" << value.size()
                   << " bytes) is too large to store in annotation, will be truncated.";
    }
    mini_selvane::ForkSafeLockHolder lock(PanicMessageMutex());
    ProcessStringAnnotation& panic_message = PanicMessageAnnotation();
    size_t length = std::min(value.size(), kStringAnnotationCapacity);
    memcpy(panic_message.buffer(), value.data(), length);
    panic_message.SetSize(static_cast<uint32_t>(length));
    return;
  }
  if (value.size() > embercase::AnnotationDictionary::kValueSize) {
    LOG(WARNING) << "The " << key << " annotation value(" << value.size()
                 << " bytes) is too large to store in annotation, will be truncated.";
  }
  embercase::AnnotationDictionary* dictionary = GetSimpleAnnotations();
  SetDictionaryEntry(dictionary, key, value);
  embercase::ModuleCrashInfo::GetModuleCrashInfo()->simple_annotations =
      reinterpret_cast<uint64_t>(dictionary);
}

}  // namespace crash_reporter
