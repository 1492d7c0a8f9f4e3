// The crash-handler object: where the report database is, the crash client
// that starts or attaches to the handler process, the annotations handed to
// the handler on its command line, and, inside the object, the memory-range
// bag and the simple-annotation dictionary the handler reads from this
// process's memory.
//
// One heap allocation, so the addresses the info record holds are inside the
// current object; the destructor takes them out of the record again. The
// database is opened lazily (a start creates it, the client id and the report
// counts only open an existing one) and stays open until the object goes.
#ifndef CRASH_REPORT_CRASH_HANDLER_IMPL_H_
#define CRASH_REPORT_CRASH_HANDLER_IMPL_H_

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "crash_report/crash_handler.h"
#include "embercase/client/crash_report_database.h"
#include "embercase/client/embercase_client_win.h"
#include "embercase/client/module_crash_info.h"

namespace crash_reporter {

class CrashHandlerImpl : public CrashHandler {
 public:
  // `database_path` may be empty: every database operation then fails.
  // "ver" and "prod" are set to `version` and `product_id` over the given
  // annotations.
  CrashHandlerImpl(const FilePath& database_path, std::string_view version,
                   std::string_view product_id,
                   const absl::flat_hash_map<std::string, std::string>& annotations,
                   std::vector<std::u16string> attachments);
  ~CrashHandlerImpl() override;
  CrashHandlerImpl(const CrashHandlerImpl&) = delete;
  CrashHandlerImpl& operator=(const CrashHandlerImpl&) = delete;

  // Fails, after the error is logged, when this library's own file cannot be
  // found: a handler is never looked for anywhere else.
  bool StartHandler() override;
  // Opens the database (creating it), switches uploads on and starts the
  // handler at `handler` on the calling thread. A missing handler file is
  // only logged; the start then fails to make the process.
  bool StartHandlerWithHandlerPath(const FilePath& handler) override;
  bool AttachExistingHandler(std::u16string_view pipe_name) override;
  // Copies `text` into "exception_info" up to its first NUL or 16384 bytes.
  void UpdateStackTraces(std::string_view text) override;
  std::u16string GetIpcPipeName() override;
  // The client id's text; "" (after "Can't get client ID") when the database
  // or its settings cannot be read.
  std::string GetClientId() override;
  // The address is only a number here; it is never read.
  bool AddMemoryRange(const char* address, size_t size) override;
  bool RemoveMemoryRange(const char* address, size_t size) override;
  // The annotations, with the dictionary's entries over them.
  absl::flat_hash_map<std::string, std::string> GetAnnotations() override;
  // FAILED_PRECONDITION without a database, INTERNAL when a list cannot be
  // read.
  absl::StatusOr<DatabaseStats> DumpStatus() override;
  bool RegisterWerModule(std::u16string path) override;
  embercase::AnnotationDictionary* GetSimpleAnnotations() override;

 private:
  // Opens the database once (with `create`, making its folders); true when
  // it is open.
  bool InitDatabase(bool create);
  // After a range change: points the info record at the bag, or logs
  // `failure` when nothing changed; returns `changed`.
  bool NoteRangeChange(bool changed, const char* failure);

  FilePath database_path_;
  embercase::EmbercaseClient client_;
  std::unique_ptr<embercase::CrashReportDatabase> database_;
  embercase::MemoryRangeBag memory_ranges_ = {};
  absl::flat_hash_map<std::string, std::string> annotations_;
  std::vector<std::u16string> attachments_;
  embercase::AnnotationDictionary simple_annotations_ = {};
};

}  // namespace crash_reporter

#endif  // CRASH_REPORT_CRASH_HANDLER_IMPL_H_
