// The reports a handler wrote into a test's report database, as the report
// reader prints them.
#ifndef TESTS_HOST_CRASH_REPORTS_H_
#define TESTS_HOST_CRASH_REPORTS_H_

#include <cstdio>
#include <filesystem>
#include <string>

#include "tests/host/host_process.h"

namespace host {

// The report reader's text for a database or a dump file, and how it ended.
struct Reports {
  std::string text;
  int status = -1;
  int count = 0;  // reports listed
};

inline Reports ReadReports(const std::filesystem::path& database) {
  std::string command =
      std::string(HOST_TOOLS_DIR) + "/embercase_report_reader '" + database.string() + "' 2>&1";
  Reports reports;
  FILE* pipe = popen(command.c_str(), "r");
  char buffer[4096];
  size_t count;
  while ((count = fread(buffer, 1, sizeof(buffer), pipe)) > 0) reports.text.append(buffer, count);
  reports.status = pclose(pipe);
  reports.count = CountOccurrences(reports.text, "\nReport ");
  return reports;
}

}  // namespace host

#endif  // TESTS_HOST_CRASH_REPORTS_H_
