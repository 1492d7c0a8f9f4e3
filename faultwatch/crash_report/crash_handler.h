// The process-wide crash-handler object behind the crash library's C
// functions, as its callers see it, and the process-wide annotations it
// serves.
//
// The object has no lock of its own: the C functions call it under the
// crash-handler mutex, except the start or attach right after a register or
// attach call. The handler process reads the dictionary, the range bag and
// the string annotations from this process's memory at any time.
#ifndef CRASH_REPORT_CRASH_HANDLER_H_
#define CRASH_REPORT_CRASH_HANDLER_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "absl/container/flat_hash_map.h"
#include "absl/status/statusor.h"
#include "embercase/client/annotation_chain.h"
#include "embercase/client/annotation_dictionary.h"
#include "mini_selvane/base/file_path.h"
#include "mini_selvane/base/fork_safe_lock.h"

namespace crash_reporter {

using mini_selvane::FilePath;

// Report counts of the database.
struct DatabaseStats {
  int32_t pending = 0;
  int32_t uploaded = 0;
  int32_t skipped = 0;
};

// Bytes the panic message and the stack-trace text can hold.
inline constexpr size_t kStringAnnotationCapacity = 16384;
using ProcessStringAnnotation = embercase::StringAnnotation<kStringAnnotationCapacity>;

// "panic_message": the host's panic text, not NUL-terminated (the size gives
// its length); written under PanicMessageMutex().
ProcessStringAnnotation& PanicMessageAnnotation();
mini_selvane::ForkSafeLock& PanicMessageMutex();
// "exception_info": the host's stack-trace text, NUL-padded.
ProcessStringAnnotation& ExceptionInfoAnnotation();

// Sets `key` to `value` in `dictionary`. Keys and values keep at most 255
// bytes; a longer key names the entry of its first 255 bytes. An empty key
// (or one whose first byte is NUL) is ignored; with every entry in use a new
// key is dropped without a word.
void SetDictionaryEntry(embercase::AnnotationDictionary* dictionary, std::string_view key,
                        std::string_view value);

class CrashHandler {
 public:
  virtual ~CrashHandler() = default;

  // Starts embercase_handler.exe from this library's folder.
  virtual bool StartHandler() = 0;
  virtual bool StartHandlerWithHandlerPath(const FilePath& handler) = 0;
  virtual bool AttachExistingHandler(std::u16string_view pipe_name) = 0;
  // "panic_message" goes to its string annotation (16384 bytes kept); any
  // other key to the dictionary (255 bytes kept), which the info record then
  // points at. Longer values are cut after a WARNING.
  virtual void UpdateAnnotation(std::string_view key, std::string_view value);
  virtual void UpdateStackTraces(std::string_view text) = 0;
  virtual std::u16string GetIpcPipeName() = 0;
  virtual std::string GetClientId() = 0;
  virtual bool AddMemoryRange(const char* address, size_t size) = 0;
  virtual bool RemoveMemoryRange(const char* address, size_t size) = 0;
  virtual absl::flat_hash_map<std::string, std::string> GetAnnotations() = 0;
  virtual absl::StatusOr<DatabaseStats> DumpStatus() = 0;
  virtual bool RegisterWerModule(std::u16string path) = 0;
  virtual embercase::AnnotationDictionary* GetSimpleAnnotations() = 0;
};

}  // namespace crash_reporter

#endif  // CRASH_REPORT_CRASH_HANDLER_H_
