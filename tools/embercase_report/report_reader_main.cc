// embercase_report_reader: prints the reports the crash handler wrote.
//
//   embercase_report_reader DATABASE_FOLDER   every report of the database,
//                                             pending ones first, each with
//                                             its attachments
//   embercase_report_reader FILE.dmp          one report's dump file
//
// Exits 0 when everything asked for was printed, 1 otherwise.
#include <cstdio>
#include <string>
#include <vector>

#include "embercase/client/crash_report_database.h"
#include "embercase/util/file/filesystem.h"
#include "mini_selvane/base/utf_conversion.h"
#include "tools/embercase_report/report_attachments.h"
#include "tools/embercase_report/report_store.h"
#include "tools/embercase_report/report_text.h"

namespace {

using embercase::CrashReportDatabase;

// The heading is printed before the result is checked, so an unreadable dump can still be told
// apart among the others. The reason goes to standard output, in the report's place.
bool PrintDump(const embercase::FilePath& path, const std::string& heading) {
  absl::StatusOr<embercase_report::CrashReport> report = embercase_report::LoadReport(path);
  std::printf("%s", heading.c_str());
  if (!report.ok()) {
    std::printf("unreadable: %s\n", std::string(report.status().message()).c_str());
    return false;
  }
  std::printf("%s", embercase_report::FormatReport(*report).c_str());
  return true;
}

bool PrintDatabase(const embercase::FilePath& folder) {
  std::unique_ptr<CrashReportDatabase> database = CrashReportDatabase::OpenExistingDatabase(folder);
  if (database == nullptr) {
    std::fprintf(stderr, "no report database at %s\n",
                 mini_selvane::WideToUtf8(folder.value()).c_str());
    return false;
  }
  std::vector<CrashReportDatabase::Report> pending, completed;
  // Both lists are fetched before anything is printed, so a failure here leaves standard output
  // empty.
  if (database->ListPendingReports(&pending) != CrashReportDatabase::kOk ||
      database->ListCompletedReports(&completed) != CrashReportDatabase::kOk) {
    std::fprintf(stderr, "the report database cannot be read\n");
    return false;
  }
  bool all_printed = true;
  std::printf("%zu pending, %zu completed\n", pending.size(), completed.size());
  // Pointers avoid copying the lists, and their addresses tell the heading which list a report
  // came from.
  for (const auto* list : {&pending, &completed}) {
    for (const CrashReportDatabase::Report& report : *list) {
      std::string heading = "\nReport " + report.uuid.ToText() +
                            (list == &pending ? " (pending)\n" : " (completed)\n");
      // PrintDump must stay on the left: with the operands swapped, the first unreadable dump
      // would keep all later ones from being printed. The attachments are listed even if the dump
      // itself failed.
      all_printed = PrintDump(report.dump_path, heading) && all_printed;
      for (const embercase_report::AttachmentEntry& attachment :
           embercase_report::ListAttachments(folder, report.uuid)) {
        // The cast matches %llu on platforms where uint64_t is unsigned long.
        std::printf("Attachment: %s (%llu bytes)\n", attachment.name.c_str(),
                    static_cast<unsigned long long>(attachment.size));
      }
    }
  }
  return all_printed;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s DATABASE_FOLDER | FILE.dmp\n", argv[0]);
    // Wrong usage has its own exit code, distinct from the 1 of a failed print.
    return 2;
  }
  embercase::FilePath path(mini_selvane::Utf8ToUtf16(argv[1]));
  // Whatever is not a directory, a missing path included, is treated as a dump file, and PrintDump
  // then prints why it could not be loaded.
  bool printed = embercase::IsDirectory(path, true) ? PrintDatabase(path) : PrintDump(path, "");
  return printed ? 0 : 1;
}
