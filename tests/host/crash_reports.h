// The reports a handler wrote into a test's report database, as the report
// reader prints them, and the handler serving that database.
#ifndef TESTS_HOST_CRASH_REPORTS_H_
#define TESTS_HOST_CRASH_REPORTS_H_

#include <sys/types.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "tests/host/host_process.h"
#include "tests/support/proc_files.h"

namespace host {

// The report reader's text for a database or a dump file, and how it ended.
struct Reports {
  std::string text;  // its standard output and error
  int status = -1;   // its wait status
  int count = 0;     // reports listed
};

// Runs the report reader built in HOST_TOOLS_DIR over `database`, a database
// folder or a single dump file, and waits for it.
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

// The handler serving `database`: the embercase_handler.exe process whose
// command line names that database (each test has a folder of its own); -1
// when none runs.
inline pid_t HandlerOf(const std::filesystem::path& database) {
  const std::string wanted = "--database=" + database.string() + '\0';
  for (const test_support::ProcessCommandLine& process : test_support::ProcessCommandLines()) {
    if (process.command_line.find("embercase_handler.exe") != std::string::npos &&
        process.command_line.find(wanted) != std::string::npos) {
      return process.pid;
    }
  }
  return -1;
}

}  // namespace host

#endif  // TESTS_HOST_CRASH_REPORTS_H_
