// Crashes that bypass the host's own handling, under the stand-in
// error-reporting service: build/bin/wer_service runs build/bin/wer_host,
// which loads libfaultwatch.so, starts the real handler and registers the
// library as its error-reporting module; the service calls the library's
// callback, and the report the handler wrote is read back from the database.
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "platform/wer.h"
#include "tests/host/host_faults.h"
#include "tests/host/host_process.h"

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

class WerServiceTest : public testing::Test {
 protected:
  WerServiceTest() {
    std::string pattern = (fs::temp_directory_path() / "wer_service.XXXXXX").string();
    EXPECT_NE(mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    fs::create_directories(root_ / "appdata");
  }
  ~WerServiceTest() override { fs::remove_all(root_); }

  fs::path wer_folder() const { return root_ / "wer"; }

  host::ChildOptions Options() const {
    host::ChildOptions options;
    options.env = {{"LOCALAPPDATA", (root_ / "appdata").string()},
                   {"PLATFORM_WER_FOLDER", wer_folder().string()}};
    options.timeout_seconds = 60;
    return options;
  }

  // wer_host under wer_service, with `arguments` (the mode first).
  host::ChildResult RunHost(const std::vector<std::string>& arguments) const {
    return RunHost(arguments, Options());
  }
  host::ChildResult RunHost(const std::vector<std::string>& arguments,
                            const host::ChildOptions& options) const {
    std::vector<std::string> argv = {std::string(HOST_TOOLS_DIR) + "/wer_service",
                                     std::string(HOST_TOOLS_DIR) + "/wer_host"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return host::RunProgram(argv, options);
  }
  host::ChildResult RunHost(const std::string& mode) const {
    return RunHost(std::vector<std::string>{mode});
  }

  // The report reader's text for the host's database.
  std::string Reports() const {
    fs::path database = root_ / "appdata" / "Vantora" / "Game" / "Faultwatch" / "Embercase";
    host::ChildResult reader = host::RunProgram(
        {std::string(HOST_TOOLS_DIR) + "/embercase_report_reader", database.string()});
    return reader.out + reader.err;
  }

  fs::path root_;
};

TEST_F(WerServiceTest, ACrashThatBypassedTheFilterIsClaimedAndReported) {
  const struct {
    const char* mode;
    const char* code;
  } kCases[] = {
      {"overflow", "0xC00000FD"},      // a thread the library never ran on
      {"default-segv", "0xC0000005"},  // the host put SIGSEGV back to its default
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.mode);
    fs::remove_all(root_ / "appdata");
    host::ChildResult result = RunHost(c.mode);
    EXPECT_THAT(result.out, HasSubstr("started: 1, module registered: 1\n")) << result.err;
    EXPECT_THAT(result.out, Not(HasSubstr("survived")));
    EXPECT_THAT(result.err, HasSubstr(std::string(", exception ") + c.code + "\n"));
    EXPECT_THAT(result.err,
                HasSubstr(std::string("wer_service: module ") + FAULTWATCH_LIBRARY_PATH +
                          " claimed the crash (result 0x80004005)\n"));
    EXPECT_THAT(result.err, HasSubstr(std::string(" ended with exit code ") + c.code + "\n"));
    // The module ended the host (SIGKILL: 128 + 9).
    ASSERT_TRUE(result.exited) << result.err;
    EXPECT_EQ(result.exit_code, 137) << result.err;
    std::string reports = Reports();
    EXPECT_EQ(host::CountOccurrences(reports, "\nReport "), 1) << reports;
    // The module asks the handler as for a report without a crash.
    EXPECT_THAT(reports, HasSubstr("Kind: report without a crash\n"));
    EXPECT_THAT(reports, HasSubstr(std::string("Exception code: ") + c.code + " "));
    EXPECT_THAT(reports, HasSubstr("Thread: " + host::CrashingThread(result.out) + "\n"));
    // The service is done with the host's registration.
    EXPECT_TRUE(fs::is_empty(wer_folder()));
  }
}

TEST_F(WerServiceTest, CrashesItDoesNotOwnAreLeftAlone) {
  // Without a registered module the crash is released to its own signal
  // (SIGSEGV: 128 + 11) and nobody reports it.
  host::ChildResult unregistered = RunHost("unregistered");
  EXPECT_THAT(unregistered.out, HasSubstr("started: 1, module registered: 0\n"));
  EXPECT_THAT(unregistered.err, HasSubstr("wer_service: no module registered\n"));
  EXPECT_THAT(unregistered.err, HasSubstr("wer_service: crash not claimed, process "));
  ASSERT_TRUE(unregistered.exited) << unregistered.err;
  EXPECT_EQ(unregistered.exit_code, 139);
  EXPECT_THAT(Reports(), HasSubstr("0 pending, 0 completed"));

  // A crash the library's own filter takes never reaches the service.
  fs::remove_all(root_ / "appdata");
  host::ChildResult handled = RunHost("handled");
  EXPECT_THAT(handled.out, HasSubstr("started: 1, module registered: 1\n"));
  EXPECT_THAT(handled.err, Not(HasSubstr("wer_service: process ")));
  ASSERT_TRUE(handled.exited) << handled.err;
  EXPECT_EQ(handled.exit_code, 137) << "the handler ends the host";
  std::string reports = Reports();
  EXPECT_THAT(reports, HasSubstr("Kind: crash\n"));
  EXPECT_THAT(reports, HasSubstr("Thread: " + host::CrashingThread(handled.out) + "\n"));
}

// The thread named by the one report in `reports`; "?" without one.
std::string ReportedThread(const std::string& reports) {
  const std::string label = "\nThread: ";
  size_t at = reports.find(label);
  if (at == std::string::npos) return "?";
  size_t start = at + label.size();
  return reports.substr(start, reports.find('\n', start) - start);
}

// Threads that overflow their stacks together, the kernel putting SIGSEGV
// back to its default for all of them as the first one's delivery fails:
// each run's crash must be offered exactly once, and a registered module
// must claim it and have one report written of one of those threads' first
// fault. Many runs, since a race between the threads loses only some.
TEST_F(WerServiceTest, ThreadsThatOverflowTogetherCrashTheHostOnce) {
  constexpr int kRuns = 40;
  const struct {
    const char* threads;
    bool registered;
  } kCases[] = {{"2", true}, {"8", true}, {"8", false}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.threads) + (c.registered ? " threads" : " threads, unregistered"));
    int failed_runs = 0;
    std::string first_failure;
    for (int run = 0; run < kRuns; ++run) {
      fs::remove_all(root_ / "appdata");
      std::vector<std::string> arguments = {"overflow-together", c.threads};
      if (!c.registered) arguments.push_back("unregistered");
      host::ChildResult result = RunHost(arguments);
      std::string reports = Reports();
      std::vector<std::string> crashing = host::CrashingThreads(result.out);
      const std::string reported = ReportedThread(reports);
      std::string failure;
      if (crashing.size() != static_cast<size_t>(atoi(c.threads))) {
        failure = "the threads did not all start";
      } else if (host::CountOccurrences(result.err, ", exception 0x") != 1 ||
                 host::CountOccurrences(result.err, ": signal 11, exception 0xC00000FD\n") != 1) {
        failure = "not offered once, as a stack overflow";
      } else if (result.err.find("wer_service: registers of thread") != std::string::npos) {
        failure = "a vanished thread's registers were asked for";
      } else if (c.registered) {
        // The module ended the host (SIGKILL: 128 + 9).
        if (!result.exited || result.exit_code != 137 ||
            host::CountOccurrences(result.err, " claimed the crash (result 0x80004005)\n") != 1 ||
            result.err.find(" ended with exit code 0xC00000FD\n") == std::string::npos) {
          failure = "not ended as a claimed crash";
        } else if (host::CountOccurrences(reports, "\nReport ") != 1 ||
                   reports.find("Exception code: 0xC00000FD ") == std::string::npos) {
          failure = "not one stack-overflow report";
        } else if (std::find(crashing.begin(), crashing.end(), reported) == crashing.end()) {
          failure = "the report names thread " + reported + ", none of those that overflowed";
        } else if (!fs::is_empty(wer_folder())) {
          failure = "the registration was left behind";
        }
      } else if (!result.exited || result.exit_code != 139 ||
                 host::CountOccurrences(result.err, "wer_service: crash not claimed, process ") !=
                     1 ||
                 reports.find("0 pending, 0 completed") == std::string::npos) {
        // Unclaimed, the host dies of its own signal (SIGSEGV: 128 + 11).
        failure = "not left once to its SIGSEGV";
      }
      if (failure.empty()) continue;
      if (failed_runs++ == 0) first_failure = failure + ":\n" + result.out + result.err + reports;
    }
    EXPECT_EQ(failed_runs, 0) << "of " << kRuns << " runs; the first: " << first_failure;
  }
}

// A thread waits inside posix_spawn until its child has opened a FIFO, which
// waits for another thread to open the FIFO for writing. Meanwhile a fault
// that the host handles must neither hang the host nor wait for the spawn,
// and an uncovered overflow must still be offered and reported.
TEST_F(WerServiceTest, AThreadInsideASpawnHoldsUpNoFaultNorOffer) {
  const std::string fifo = (root_ / "spawn.fifo").string();
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  for (const char* fault : {"handled", "overflow"}) {
    SCOPED_TRACE(fault);
    fs::remove_all(root_ / "appdata");
    host::ChildResult result = RunHost(std::vector<std::string>{"spawn-fifo", fifo, fault});
    // A crashed host leaves its spawn's child waiting in the open: free it.
    int writer = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (writer >= 0) close(writer);
    EXPECT_FALSE(result.timed_out) << result.out << result.err;
    EXPECT_THAT(result.out, HasSubstr("spawning thread waits in system call "));
    EXPECT_THAT(result.out, Not(HasSubstr("system call -1")));
    std::string reports = Reports();
    if (std::string(fault) == "handled") {
      EXPECT_THAT(result.out, HasSubstr("fault handled\nspawned: 0, child exit code: 0\n"));
      EXPECT_THAT(result.err, Not(HasSubstr("wer_service: process ")));
      EXPECT_TRUE(result.exited && result.exit_code == 0) << result.err;
      EXPECT_THAT(reports, HasSubstr("0 pending, 0 completed"));
    } else {
      EXPECT_THAT(result.out, Not(HasSubstr("fault handled")));
      EXPECT_THAT(result.err, HasSubstr(", exception 0xC00000FD\n"));
      EXPECT_THAT(result.err, HasSubstr(" claimed the crash (result 0x80004005)\n"));
      EXPECT_TRUE(result.exited && result.exit_code == 137) << result.err;
      EXPECT_EQ(host::CountOccurrences(reports, "\nReport "), 1) << reports;
      EXPECT_THAT(reports, HasSubstr("Exception code: 0xC00000FD "));
      EXPECT_THAT(reports, HasSubstr("Thread: " + host::CrashingThread(result.out) + "\n"));
    }
  }
}

// A thread runs exec while 8 others take faults their handler takes: every
// other thread vanishes, and the one that ran exec takes the main thread's
// id. Many runs, since only a few land the exec inside a fault's handling.
TEST_F(WerServiceTest, AnExecWhileOtherThreadsFaultNeverHangsTheService) {
  constexpr int kRuns = 200;
  host::ChildOptions options = Options();
  options.timeout_seconds = 20;
  for (int run = 0; run < kRuns; ++run) {
    host::ChildResult result = RunHost(std::vector<std::string>{"exec-race", "8"}, options);
    ASSERT_TRUE(!result.timed_out && result.exited && result.exit_code == 0 &&
                result.out.find("exec done\n") != std::string::npos)
        << "run " << run << " of " << kRuns << (result.timed_out ? " hung" : "") << ":\n"
        << result.out << result.err;
  }
}

// A thread that did not fault is never stopped for another's fault: a
// blocking call that returns EINTR after any stop of its thread sees none.
TEST_F(WerServiceTest, FaultsOfOneThreadDoNotInterruptAnother) {
  for (const char* call : {"epoll", "sigtimedwait", "semop", "recv"}) {
    SCOPED_TRACE(call);
    host::ChildResult result = RunHost(std::vector<std::string>{"eintr", call});
    EXPECT_THAT(result.out, HasSubstr(std::string(call) + " returned EINTR 0 times\n"))
        << result.err;
    EXPECT_THAT(result.err, Not(HasSubstr("wer_service: process ")));
    EXPECT_TRUE(result.exited && result.exit_code == 0) << result.err;
  }
}

// A child process made by clone() with no exit signal is traced from birth,
// like a thread; it is not the host, and its crash is its own.
TEST_F(WerServiceTest, AProcessMadeByCloneIsLetGoAndNeverOffered) {
  host::ChildResult result = RunHost("clone-child");
  EXPECT_THAT(result.out, HasSubstr("clone child ended by signal 11\nsurvived\n")) << result.err;
  EXPECT_THAT(result.err, Not(HasSubstr("wer_service: process ")));
  EXPECT_TRUE(result.exited && result.exit_code == 0) << result.err;
  EXPECT_THAT(Reports(), HasSubstr("0 pending, 0 completed"));
}

// A terminal's signals go to the whole process group; others are sent to
// wer_service alone. Either way the host gets the signal once, from its
// sender, and wer_service ends as the host did.
TEST_F(WerServiceTest, SignalsForTheHostReachItOnceAndDoNotEndTheService) {
  const struct {
    int signal;
    bool to_group;
  } kCases[] = {{SIGINT, true}, {SIGTERM, true}, {SIGHUP, true}, {SIGTERM, false}, {SIGHUP, false}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(strsignal(c.signal)) + (c.to_group ? " to the group" : " alone"));
    host::ChildOptions options = Options();
    options.own_process_group = true;
    bool ready = false;
    options.while_running = [&](const host::RunningChild& child) {
      ready = child.WaitForOutput("ready\n", 30);
      kill(c.to_group ? -child.pid : child.pid, c.signal);
    };
    host::ChildResult result = RunHost(std::vector<std::string>{"signal-exit"}, options);
    EXPECT_TRUE(ready) << result.out << result.err;
    const std::string line =
        "host got signal " + std::to_string(c.signal) + " from " + std::to_string(getpid()) + "\n";
    EXPECT_EQ(host::CountOccurrences(result.out, "host got signal "), 1) << result.out;
    EXPECT_THAT(result.out, HasSubstr(line)) << result.err;
    EXPECT_TRUE(result.exited && result.exit_code == 3)
        << "exited: " << result.exited << " code " << result.exit_code << " signal "
        << result.term_signal << "\n" << result.err;
  }
}

// The main thread has ended (pthread_exit) and a worker that never called
// into the library overflows: the crash is offered, claimed and reported as
// the worker's, with the host's annotations.
TEST_F(WerServiceTest, AfterTheMainThreadHasEndedAWorkersCrashIsReported) {
  host::ChildResult result = RunHost("main-exits-overflow");
  EXPECT_THAT(result.out, HasSubstr("main thread ended\n"));
  EXPECT_THAT(result.err, HasSubstr(", exception 0xC00000FD\n"));
  EXPECT_THAT(result.err, HasSubstr(" claimed the crash (result 0x80004005)\n"));
  EXPECT_TRUE(result.exited && result.exit_code == 137) << result.err;
  std::string reports = Reports();
  EXPECT_EQ(host::CountOccurrences(reports, "\nReport "), 1) << reports;
  EXPECT_THAT(reports, HasSubstr("Thread: " + host::CrashingThread(result.out) + "\n"));
  EXPECT_THAT(reports, HasSubstr("Annotations:\n  prod = Tarnwick\n  ver = 1.0\n"));
  EXPECT_THAT(reports, HasSubstr("  stage = after the main thread\n"));
}

TEST(WerCallbacksTest, SignatureAndDebuggerLaunchAreOneFunctionThatFails) {
  host::ChildResult result =
      host::RunWithLibrary(FAULTWATCH_LIBRARY_PATH, [](const host::Library& lib) {
        auto signature = lib.Get<std::remove_pointer_t<PFN_WER_RUNTIME_EXCEPTION_EVENT_SIGNATURE>>(
            "OutOfProcessExceptionEventSignatureCallback");
        auto debugger = lib.Get<std::remove_pointer_t<PFN_WER_RUNTIME_EXCEPTION_DEBUGGER_LAUNCH>>(
            "OutOfProcessExceptionEventDebuggerLaunchCallback");
        BOOL custom = 7;
        BOOL autolaunch = 7;
        printf("same: %d signature: 0x%08X debugger: 0x%08X untouched: %d\n",
               reinterpret_cast<void*>(signature) == reinterpret_cast<void*>(debugger),
               static_cast<unsigned>(
                   signature(nullptr, nullptr, 0, nullptr, nullptr, nullptr, nullptr)),
               static_cast<unsigned>(
                   debugger(nullptr, nullptr, &custom, nullptr, nullptr, &autolaunch)),
               custom == 7 && autolaunch == 7);
        return 0;
      });
  EXPECT_EQ(result.out, "same: 1 signature: 0x80004005 debugger: 0x80004005 untouched: 1\n")
      << result.err;
}

}  // namespace
