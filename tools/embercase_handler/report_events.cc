#include "tools/embercase_handler/report_events.h"

#include "mini_selvane/base/logging.h"
#include "mini_selvane/base/utf_conversion.h"
#include "platform/error_text.h"
#include "platform/events.h"
#include "platform/process.h"
#include "platform/threading.h"
#include "tools/embercase_report/host_capture.h"
#include "tools/embercase_report/report_store.h"

namespace embercase_handler {

using embercase_report::ReportKind;

ReportEvents::ReportEvents(const std::string& database,
                           const std::map<std::string, std::string>& annotations,
                           const std::vector<std::string>& attachments, const HandlerTrace* trace)
    : database_path_(database), annotations_(annotations.begin(), annotations.end()),
      attachments_(attachments), trace_(trace) {}

void ReportEvents::OnCrash(const Client& client) {
  DWORD code = WriteReport(client, client.crash_exception_information, ReportKind::kCrash);
  if (TerminateProcess(client.process.get(), code)) return;
  DWORD error = GetLastError();
  // A client that has ended already (killed, or given up waiting) is where
  // ending it leads: nothing failed.
  if (WaitForSingleObject(client.process.get(), 0) == WAIT_OBJECT_0) return;
  SetLastError(error);
  PLOG(ERROR) << "TerminateProcess";
}

// The event is set even when storing failed, as the client would otherwise go on waiting for it.
void ReportEvents::OnDumpRequest(const Client& client) {
  WriteReport(client, client.non_crash_exception_information, ReportKind::kDumpWithoutCrash);
  if (!SetEvent(client.dump_done_event.get())) PLOG(ERROR) << "SetEvent";
}

DWORD ReportEvents::WriteReport(const Client& client, uint64_t handoff, ReportKind kind) {
  embercase_report::CrashReport report =
      embercase_report::CaptureHostReport(*client.memory, handoff, kind, annotations_);
  for (const std::string& note : report.notes) {
    LOG(WARNING) << "process " << client.process_id << ": " << note;
  }
  std::string trace_line = "report " + std::to_string(client.process_id) +
                           (kind == ReportKind::kCrash ? " crash " : " dump ");
  embercase::CrashReportDatabase* database = Database();
  absl::StatusOr<embercase::UUID> uuid =
      database == nullptr ? absl::FailedPreconditionError("no report database")
                          : embercase_report::StoreReport(*database, report, attachments_,
                                                          client.memory.get());
  if (uuid.ok()) {
    LOG(INFO) << "report " << uuid->ToText() << " written for process " << client.process_id;
    trace_->Line(trace_line + uuid->ToText());
  } else {
    LOG(ERROR) << "no report recorded for process " << client.process_id << ": "
               << uuid.status().message();
    trace_->Line(trace_line + "failed");
  }
  return report.has_exception ? report.exception.ExceptionCode : 0;
}

// Null when the path is empty. After an open that yields null, the next report tries again.
embercase::CrashReportDatabase* ReportEvents::Database() {
  if (database_ == nullptr && !database_path_.empty()) {
    database_ = embercase::CrashReportDatabase::OpenDatabase(
        embercase::FilePath(mini_selvane::Utf8ToUtf16(database_path_)));
  }
  return database_.get();
}

}  // namespace embercase_handler
