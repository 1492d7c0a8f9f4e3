// What the handler does when a client signals: it reads the client's
// exception and annotations out of the client's memory, writes them as a
// pending report into the report database, and then ends the crashed client,
// or, for a report without a crash, tells the client the report is written.
#ifndef TOOLS_EMBERCASE_HANDLER_REPORT_EVENTS_H_
#define TOOLS_EMBERCASE_HANDLER_REPORT_EVENTS_H_

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "embercase/client/crash_report_database.h"
#include "tools/embercase_handler/handler_server.h"
#include "tools/embercase_handler/handler_trace.h"
#include "tools/embercase_report/report_format.h"

namespace embercase_handler {

class ReportEvents : public ClientEventHandler {
 public:
  // `database` is the report database's folder (created when missing;
  // empty: no report can be stored, the clients are still served);
  // `annotations` go into every report, and so do copies of the files named
  // in `attachments`, as they are when each report is written
  // (embercase_report::CopyAttachments). `trace` must outlive this object.
  ReportEvents(const std::string& database, const std::map<std::string, std::string>& annotations,
               const std::vector<std::string>& attachments, const HandlerTrace* trace);

  // Writes the report, then ends the client with its exception code (SIGKILL
  // on Linux), whether or not the report could be written. A client that has
  // ended meanwhile is left as it is, without an error.
  void OnCrash(const Client& client) override;
  // Writes the report, then signals the client's dump-completed event.
  void OnDumpRequest(const Client& client) override;

 private:
  // Captures and stores one report; the exception code of the report, 0
  // when it holds no exception. Traces "report <pid> <kind> <uuid>" or
  // "report <pid> <kind> failed".
  DWORD WriteReport(const Client& client, uint64_t handoff, embercase_report::ReportKind kind);
  embercase::CrashReportDatabase* Database();

  std::string database_path_;
  std::vector<embercase_report::KeyValue> annotations_;
  std::vector<std::string> attachments_;
  const HandlerTrace* trace_;
  std::unique_ptr<embercase::CrashReportDatabase> database_;
};

}  // namespace embercase_handler

#endif  // TOOLS_EMBERCASE_HANDLER_REPORT_EVENTS_H_
