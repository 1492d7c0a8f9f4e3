// What loading libtallyhub.so does to a host process: only its registrations
// (no thread, no output, no file) until the first call; a host's own Abseil
// and protocol buffers keep working across an unload and a second load; the
// library takes none of Abseil's process-wide flags or hooks, so a host's (or
// a later plugin's) flags of the library's names and hooks set before or after
// loading end nothing and stay the host's; a host's zone factory stays.
#include <dirent.h>
#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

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

// Runs a host program with the library's registry fallback off.
host::ChildResult RunHost(const std::vector<std::string>& argv,
                          const host::ChildOptions& options = {}) {
  host::ChildOptions with_registry = options;
  with_registry.env.emplace_back("TALLYHUB_REGISTRY_FILE", "");
  return host::RunProgram(argv, with_registry);
}

host::ChildResult RunAbseilHost(const std::vector<std::string>& arguments,
                                const host::ChildOptions& options = {},
                                const std::string& program = kAbseilHost) {
  std::vector<std::string> argv = {program, TALLYHUB_LIBRARY_PATH};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  return RunHost(argv, options);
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
  // Between the loads the library's schemas still answer. Its flags, payload
  // printer and log hooks were never the process's: the host's statuses and
  // lines keep Abseil's own form.
  EXPECT_EQ(host::CountOccurrences(result.out, "batch schema: present\n"), 2);
  EXPECT_EQ(host::CountOccurrences(result.out, "symbolize_stacktrace: absent\n"), 2);
  EXPECT_EQ(host::CountOccurrences(
                result.out, "[type.googleapis.com/util.ErrorSpacePayload='\\x08\\x05\\x12\\x01x']"),
            2)
      << result.out;
  EXPECT_EQ(host::CountOccurrences(result.err, "RAW: host raw line\n"), 2);
  EXPECT_EQ(host::CountOccurrences(result.err, "RAW: host internal line\n"), 2);
}

TEST(LoadTimeHostTest, AHostFlagOfTheSameNameKeepsItsDefinition) {
  host::ChildResult result = RunAbseilHost({"flag"});
  ExpectCleanExit(result);
  EXPECT_THAT(result.out,
              ContainsRegex("dump_stack_frames_limit: 7 from [^\n]*abseil_host_main\\.cc\n"));
  EXPECT_THAT(result.out, HasSubstr("host flag: 7\n"));
}

// Debian's Abseil aborts when a second hook or payload printer is
// registered: the host's come first or later, and stay its own.
TEST(LoadTimeHostTest, AbseilHooksAHostSetsBeforeOrAfterLoadingStayTheHosts) {
  for (const char* mode : {"hooks", "hooks-after"}) {
    SCOPED_TRACE(mode);
    const std::string when = std::string(mode) == "hooks" ? "after load" : "set after load";
    host::ChildResult result = RunAbseilHost({mode});
    ExpectCleanExit(result);
    EXPECT_THAT(result.err, HasSubstr("HOST PREFIX: " + when + "\n"));
    EXPECT_THAT(result.out, HasSubstr("host internal log: internal " + when + "\n"));
    EXPECT_THAT(result.out, HasSubstr("status " + when + ": INTERNAL: host status [type.googleapis.com/"
                                      "util.ErrorSpacePayload='printed by the host']\n"));
    // The recorder served the host's calls before and after.
    EXPECT_THAT(result.out, HasSubstr("event_code: 30001\n"));
  }
}

TEST(LoadTimeHostTest, TheHostsRawAndInternalLinesKeepAbseilsOwnForm) {
  host::ChildResult result = RunAbseilHost({"raw"});
  ExpectCleanExit(result);
  EXPECT_THAT(result.err, ContainsRegex("\\[abseil_host_main\\.cc : [0-9]+\\] RAW: raw line from the host\n"));
  EXPECT_THAT(result.err, ContainsRegex("abseil_host_main\\.cc : [0-9]+\\] RAW: internal line from the host\n"));
  EXPECT_THAT(result.err, Not(HasSubstr("0000 00:00:")));
}

TEST(LoadTimeHostTest, AHostsFatalRawLineEndsItAsAbseilEndsIt) {
  host::ChildResult result = RunAbseilHost({"fatal"});
  EXPECT_FALSE(result.exited);
  EXPECT_EQ(result.term_signal, SIGABRT);
  EXPECT_THAT(result.err, ContainsRegex("abseil_host_main\\.cc : [0-9]+\\] RAW: fatal raw line from the host\n"));
  EXPECT_THAT(result.err, Not(HasSubstr("    @ 0x"))) << "the library's stack dump is not the host's";
}

// Abseil's registry ends the process when a name comes twice; the library's
// flags are not in it, so neither a host linked against the library (whose
// initialisers run after the library's) nor a plugin loaded after it is
// stopped by a name the library uses.
TEST(LoadTimeHostTest, FlagsOfTheLibrarysNamesInALinkedHostOrALaterPluginEndNothing) {
  host::ChildResult linked = RunHost(
      {std::string(HOST_TOOLS_DIR) + "/linked_flag_host", "--log_dir=/from/the/command/line"});
  ExpectCleanExit(linked);
  EXPECT_THAT(linked.out, HasSubstr("log_dir = /from/the/command/line from linked_flag_host_main.cc\n"
                                    "uid = 7 from linked_flag_host_main.cc\n"
                                    "chroot = false from linked_flag_host_main.cc\n"));
  EXPECT_THAT(linked.out, HasSubstr("recorded: 1\n"));
  EXPECT_THAT(linked.out, HasSubstr("event_code: 30001\n"));

  host::ChildResult plugin = RunAbseilHost({"plugin", FLAG_PLUGIN_PATH});
  ExpectCleanExit(plugin);
  EXPECT_THAT(plugin.out, ContainsRegex("log_dir: the plugin's folder from [^\n]*flag_plugin\\.cc\n"));
  EXPECT_THAT(plugin.out, HasSubstr("uid: 42\n"));
}

// A zone factory the host set before loading the library, or defined in the
// program, is the one the time library calls.
TEST(LoadTimeHostTest, AHostsZoneFactoryIsStillCalled) {
  const std::string defining = std::string(HOST_TOOLS_DIR) + "/abseil_host_with_zone_factory";
  for (const auto& [program, mode] :
       {std::pair{kAbseilHost, "zone-factory"}, std::pair{defining, "zone"}}) {
    SCOPED_TRACE(program + " " + mode);
    host::ChildResult result = RunAbseilHost({mode, "America/New_York"}, {}, program);
    ExpectCleanExit(result);
    EXPECT_THAT(result.out, HasSubstr("host zone factory: America/New_York\n"
                                      "zone America/New_York: 2026-06-30 20:00 EDT\n"));
  }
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
