// What loading libtallyhub.so does to a host process: only its registrations
// (no thread, no output, no file) until the first call; a host's own Abseil
// and protocol buffers keep working across an unload and a second load; a
// host's flag or hooks of the same kind win over the library's.
#include <dirent.h>
#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <string>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "tests/host/host_process.h"
#include "tests/host/recorder_output.h"
#include "tests/support/thread_count.h"

namespace {

using ::host::ExpectCleanExit;
using ::testing::ContainsRegex;
using ::testing::HasSubstr;
using ::testing::Not;

const std::string kAbseilHost = std::string(HOST_TOOLS_DIR) + "/abseil_host";


bool IsEmptyFolder(const std::string& path) {
  DIR* dir = opendir(path.c_str());
  if (dir == nullptr) return false;
  int entries = 0;
  while (dirent* entry = readdir(dir)) entries += entry->d_name[0] != '.';
  closedir(dir);
  return entries == 0;
}

host::ChildResult RunAbseilHost(const std::vector<std::string>& arguments,
                                const host::ChildOptions& options = {}) {
  std::vector<std::string> argv = {kAbseilHost, TALLYHUB_LIBRARY_PATH};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  host::ChildOptions with_registry = options;
  with_registry.env.emplace_back("TALLYHUB_REGISTRY_FILE", "");
  return host::RunProgram(argv, with_registry);
}

TEST(LoadTimeHostTest, LoadingStartsNoThreadAndWritesNothingUntilTheFirstCall) {
  char folder_template[] = "/tmp/load_time_test.XXXXXX";
  std::string folder = mkdtemp(folder_template);
  std::string debug_output = folder + "/debugger.txt";
  host::ChildOptions options;
  options.env = {{"LOCALAPPDATA", folder},
                 {"HOME", folder},
                 {"PLATFORM_DEBUG_OUTPUT", debug_output},
                 {"TALLYHUB_REGISTRY_FILE", ""}};
  host::ChildResult result = host::RunInChild(
      [&folder] {
        int before = test_support::ThreadCount();
        void* handle = dlopen(TALLYHUB_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
        if (handle == nullptr) return 10;
        if (test_support::ThreadCount() != before) return 11;
        if (!IsEmptyFolder(folder)) return 12;
        struct stat standard_error;
        if (fstat(STDERR_FILENO, &standard_error) != 0 || standard_error.st_size != 0) return 14;
        std::printf("loaded quietly\n");
        std::fflush(stdout);
        // The first call that needs the recorder makes one, with its thread.
        reinterpret_cast<void (*)(int64_t)>(dlsym(handle, "add_instant_event"))(30001);
        if (test_support::ThreadCount() <= before) return 13;
        return 0;
      },
      options);
  ExpectCleanExit(result);
  EXPECT_EQ(result.out.substr(0, result.out.find('\n') + 1), "loaded quietly\n");
  // Until the call, nothing reached standard error or the debugger output;
  // the call's own lines go to both.
  EXPECT_THAT(result.err, HasSubstr("] Accessed recorder before initialization"));
  FILE* debugger = std::fopen(debug_output.c_str(), "r");
  ASSERT_NE(debugger, nullptr) << "the recorder's lines reach the debugger output";
  std::fclose(debugger);
  unlink(debug_output.c_str());
  rmdir(folder.c_str());
}

TEST(LoadTimeHostTest, UnloadAndLoadAgainWhileTheHostKeepsUsingAbseil) {
  host::ChildResult result = RunAbseilHost({"reload"});
  ExpectCleanExit(result);
  EXPECT_THAT(result.out, HasSubstr("reloaded\n"));
  EXPECT_THAT(result.err, Not(HasSubstr("CHECK failed")));
  // Between the loads the library's registrations still answer: the flag, the
  // payload printer and the schemas are there, and its hooks print the lines.
  EXPECT_EQ(host::CountOccurrences(result.out, "symbolize_stacktrace: true\n"), 2);
  EXPECT_EQ(host::CountOccurrences(result.out, "batch schema: present\n"), 2);
  EXPECT_EQ(host::CountOccurrences(result.out, "UnknownErrorSpace::UNKNOWN (code=5)"), 2)
      << result.out;
  EXPECT_EQ(host::CountOccurrences(result.err, "] host raw line\n"), 2);
  EXPECT_EQ(host::CountOccurrences(result.err, "] host internal line\n"), 2);
}

TEST(LoadTimeHostTest, AHostFlagOfTheSameNameKeepsItsDefinition) {
  host::ChildResult result = RunAbseilHost({"flag"});
  ExpectCleanExit(result);
  EXPECT_THAT(result.out,
              ContainsRegex("dump_stack_frames_limit: 7 from [^\n]*abseil_host_main\\.cc\n"));
  EXPECT_THAT(result.out, HasSubstr("host flag: 7\n"));
}

TEST(LoadTimeHostTest, AHostThatInstalledItsOwnHooksKeepsThem) {
  host::ChildResult result = RunAbseilHost({"hooks"});
  ExpectCleanExit(result);
  EXPECT_THAT(result.err, HasSubstr("HOST PREFIX: after load\n"));
  EXPECT_THAT(result.out, HasSubstr("host internal log: internal after load\n"));
}

TEST(LoadTimeHostTest, RawAndInternalLinesTakeTheLibrarysPrefix) {
  host::ChildResult result = RunAbseilHost({"raw"});
  ExpectCleanExit(result);
  EXPECT_THAT(result.err,
              ContainsRegex("\nW0000 00:00:[0-9]+\\.[0-9]{6} +[0-9]+ abseil_host_main\\.cc:"
                            "[0-9]+\\] raw line from the host\n|^W0000 00:00:[0-9]+\\.[0-9]{6} "
                            "+[0-9]+ abseil_host_main\\.cc:[0-9]+\\] raw line from the host\n"));
  EXPECT_THAT(result.err,
              ContainsRegex("E0000 00:00:[0-9.]+ +[0-9]+ abseil_host_main\\.cc:[0-9]+\\] "
                            "internal line from the host\n"));
}

TEST(LoadTimeHostTest, AFatalRawLinePrintsTheStackAndAborts) {
  host::ChildResult result = RunAbseilHost({"fatal"});
  EXPECT_FALSE(result.exited);
  EXPECT_EQ(result.term_signal, SIGABRT);
  EXPECT_THAT(result.err,
              ContainsRegex("F0000 00:00:[0-9.]+ +[0-9]+ abseil_host_main\\.cc:[0-9]+\\] "
                            "fatal raw line from the host\n"
                            "    @ 0x[0-9a-f]{16}  "));
  EXPECT_THAT(result.err, HasSubstr("raw_logging_internal::RawLog"));
}

// Each zone in a process of its own: the time library loads a zone once per
// process, and TZDIR pointing nowhere leaves only the compiled-in data.
TEST(LoadTimeHostTest, TheCompiledInZoneAnswersWhenTheSystemHasNoZoneFiles) {
  host::ChildOptions nowhere;
  nowhere.env = {{"TZDIR", "/nonexistent/zoneinfo"}};
  host::ChildResult result = RunAbseilHost({"zone", "America/Los_Angeles"}, nowhere);
  ExpectCleanExit(result);
  EXPECT_THAT(result.out, HasSubstr("zone America/Los_Angeles: 2026-06-30 17:00 PDT\n"));
  EXPECT_THAT(result.err,
              ContainsRegex("W0000 00:00:[0-9.]+ +[0-9]+ zone_info_source\\.cc:122\\] "
                            "Falling back to critical America/Los_Angeles zoneinfo data\n"));

  host::ChildResult other = RunAbseilHost({"zone", "Europe/Paris"}, nowhere);
  ExpectCleanExit(other);
  EXPECT_THAT(other.out, HasSubstr("no zone\n"));
  EXPECT_THAT(other.err, Not(HasSubstr("Falling back")));
}

}  // namespace
