/*
 * Takes one report through the whole round trip: stored in a temporary database, listed as
 * pending, loaded back in this process, then printed by the separate reader program. RunReader
 * starts that program and returns its output, which is searched for lines that FormatReport
 * builds. A last run gives the reader a plain text file and expects a failure that states the
 * reason.
 */
#include "tools/embercase_report/report_store.h"

#include <cstdio>
#include <string>
#include <vector>

#include "embercase/client/crash_report_database.h"
#include "gtest/gtest.h"
#include "test_support/test_support.h"

namespace embercase_report {
namespace {

using embercase::CrashReportDatabase;

// Standard error is merged into the returned text, so a refusal's reason can be searched like
// normal output. The single quotes keep spaces in a path together, but the argument itself must
// hold no single quote. The status is what pclose returns, where zero means the reader exited with
// code 0.
std::string RunReader(const std::string& argument, int* status) {
  std::string command = std::string(REPORT_READER_PATH) + " '" + argument + "' 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  std::string out;
  char buffer[4096];
  size_t count;
  while ((count = fread(buffer, 1, sizeof(buffer), pipe)) > 0) out.append(buffer, count);
  *status = pclose(pipe);
  return out;
}

TEST(ReportStoreTest, StoredReportIsPendingAndReadsBackThroughTheReader) {
  test_support::ScopedTempDir dir;
  std::unique_ptr<CrashReportDatabase> database =
      CrashReportDatabase::OpenDatabase(dir.file_path());
  ASSERT_NE(database, nullptr);
  CrashReport report;
  report.process_id = 42;
  report.has_exception = true;
  report.exception.ExceptionCode = 0x40000015;
  report.exception.ExceptionFlags = EXCEPTION_NONCONTINUABLE;
  report.simple_annotations = {{"stage", "loading"}};
  absl::StatusOr<embercase::UUID> uuid = StoreReport(*database, report);
  ASSERT_TRUE(uuid.ok()) << uuid.status();

  std::vector<CrashReportDatabase::Report> pending;
  ASSERT_EQ(database->ListPendingReports(&pending), CrashReportDatabase::kOk);
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0].uuid, *uuid);
  absl::StatusOr<CrashReport> loaded = LoadReport(pending[0].dump_path);
  ASSERT_TRUE(loaded.ok()) << loaded.status();
  EXPECT_EQ(loaded->exception.ExceptionCode, 0x40000015u);

  int status = 0;
  // The argument is the database directory here, while the later run passes a single file. The
  // database object is still open at this point, so two processes use the directory.
  std::string printed = RunReader(dir.path().string(), &status);
  EXPECT_EQ(status, 0) << printed;
  EXPECT_NE(printed.find("1 pending, 0 completed\n"), std::string::npos) << printed;
  EXPECT_NE(printed.find("Report " + uuid->ToText() + " (pending)\n"), std::string::npos);
  EXPECT_NE(printed.find("Exception code: 0x40000015 (fatal application exit (abort))\n"),
            std::string::npos);
  EXPECT_NE(printed.find("Exception flags: 0x1\n"), std::string::npos);
  EXPECT_NE(printed.find("  stage = loading\n"), std::string::npos);

  // A file that is no report is refused, with the reason.
  std::string not_a_report = (dir.path() / "other.dmp").string();
  test_support::WriteBytes(not_a_report, "plain text");
  printed = RunReader(not_a_report, &status);
  EXPECT_NE(status, 0);
  EXPECT_NE(printed.find("unreadable: report: not a report"), std::string::npos) << printed;
}

}  // namespace
}  // namespace embercase_report
