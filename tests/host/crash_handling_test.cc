// Crashes of a host with the real handler: libfaultwatch.so loaded in a fresh
// child that registers (which starts build/lib/embercase_handler.exe), sets
// annotations and crashes; the report the handler wrote is read back with
// the report reader, from the database really written.
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "include/faultwatch/faultwatch.h"
#include "tests/host/crash_annotations.h"
#include "tests/host/crash_reports.h"
#include "tests/host/host_faults.h"
#include "tests/host/host_process.h"
#include "tests/support/proc_files.h"

namespace {

namespace fs = std::filesystem;
using host::FileText;
using host::HandlerOf;
using host::ReadReports;
using host::Reports;
using host::WriteThroughNull;
using ::testing::HasSubstr;
using ::testing::Not;


// Exactly 16 characters with no terminating null, so sizeof is the length that gets registered.
// ExpectAnnotations spells out the same bytes in hex; change both together.
constexpr char kRange[16] = {'c', 'a', 'p', 't', 'u', 'r', 'e', 'd', ' ', 'r', 'a', 'n', 'g', 'e', '!', '!'};

// Known places to fault at.
extern "C" void HostDivideByZero();
// Divides 1 by a zeroed ecx, with cltd extending eax into edx as idivl requires. The crash test
// relies on the offset of idivl from the label, so the instructions before it must keep their
// encoded length. The last directive marks the object as not needing an executable stack.
asm(R"(
        .text
HostDivideByZero:
        xorl %ecx, %ecx
        movl $1, %eax
        cltd
        idivl %ecx
        ret
        .section .note.GNU-stack,"",@progbits
)");

using test_support::ProcessEnded;

class CrashHandlingTest : public testing::Test {
 protected:
  CrashHandlingTest() {
    std::string pattern = (fs::temp_directory_path() / "crash_handling.XXXXXX").string();
    // mkdtemp replaces the X characters in place, so root_ can only be taken from the string after
    // this call.
    EXPECT_NE(mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    fs::create_directories(root_ / "appdata");
  }
  ~CrashHandlingTest() override { fs::remove_all(root_); }

  fs::path database() const {
    return root_ / "appdata" / "Vantora" / "Game" / "Faultwatch" / "Embercase";
  }
  fs::path wer_folder() const { return root_ / "wer"; }

  // The host's environment, with `more_env` added.
  host::ChildOptions Options(int timeout_seconds,
                             const std::vector<std::pair<std::string, std::string>>& more_env = {})
      const {
    host::ChildOptions options;
    options.env = {{"LOCALAPPDATA", (root_ / "appdata").string()},
                   {"PLATFORM_WER_FOLDER", wer_folder().string()}};
    options.env.insert(options.env.end(), more_env.begin(), more_env.end());
    options.timeout_seconds = timeout_seconds;
    return options;
  }

  // Registers, with annotations, a panic message, stack traces and one
  // memory range set; prints "started: 1" when the handler serves the host.
  static void Register(const host::Library& lib) {
    bool started = HOST_FUNCTION(lib, register_crash_handler_with_version)("Game", "1.0");
    HOST_FUNCTION(lib, update_annotation)("stage", "loading");
    HOST_FUNCTION(lib, update_annotation)("panic_message", "it broke");
    HOST_FUNCTION(lib, update_stack_traces)("frame 0\nframe 1");
    static char range[sizeof(kRange)];
    memcpy(range, kRange, sizeof(range));
    HOST_FUNCTION(lib, add_memory_range)(range, sizeof(range));
    printf("started: %d\n", started);
    fflush(stdout);
  }

  // Runs `body` in a host that has registered (Register); `before_registering`
  // (when given) sets the host up first, as its own start-up would.
  // `more_env` adds to the host's environment.
  host::ChildResult RunRegistered(
      const std::function<void(const host::Library&)>& body, int timeout_seconds = 60,
      const std::function<void()>& before_registering = {},
      const std::vector<std::pair<std::string, std::string>>& more_env = {}) const {
    return host::RunInChild(
        [&] {
          host::Library lib(FAULTWATCH_LIBRARY_PATH);
          if (before_registering) before_registering();
          Register(lib);
          body(lib);
          return 0;
        },
        Options(timeout_seconds, more_env));
  }

  fs::path root_;
};

// What every crash report of RunRegistered carries besides its exception.
void ExpectAnnotations(const std::string& text) {
  EXPECT_THAT(text, HasSubstr("Annotations:\n  prod = Tarnwick\n  ver = 1.0\n"));
  EXPECT_THAT(text, HasSubstr("Simple annotations:\n  stage = loading\n"));
  // The stack traces come back under exception_info: 7 characters, a newline and 7 more make 15
  // bytes.
  EXPECT_THAT(text, HasSubstr("  exception_info (15 bytes) = frame 0\nframe 1\n"));
  EXPECT_THAT(text, HasSubstr("  panic_message (8 bytes) = it broke\n"));
  EXPECT_THAT(text, HasSubstr("16 bytes registered, 16 captured:\n"
                              "    63 61 70 74 75 72 65 64 20 72 61 6e 67 65 21 21\n"));
}

TEST_F(CrashHandlingTest, EachCrashGivesOneReportAndEndsTheHost) {
  const struct {
    const char* name;
    std::function<void(const host::Library&)> crash;
    const char* code_line;
    const char* detail;  // another line the report must hold
  } kCases[] = {
      {"abort", [](const host::Library&) { abort(); },
       "Exception code: 0x40000015 (fatal application exit (abort))\n", "Exception flags: 0x1\n"},
      {"ud2", [](const host::Library& lib) { HOST_FUNCTION(lib, trigger_ud2_crash)(); },
       "Exception code: 0xC000001D (illegal instruction)\n", "Exception flags: 0x0\n"},
      {"debugbreak", [](const host::Library& lib) { HOST_FUNCTION(lib, trigger_debugbreak)(); },
       "Exception code: 0x80000003 (breakpoint)\n", "Exception flags: 0x0\n"},
      {"null write", [](const host::Library&) { WriteThroughNull(); },
       "Exception code: 0xC0000005 (access violation)\n", "Exception parameters: 0x1 0x0\n"},
      {"integer division by zero", [](const host::Library&) { HostDivideByZero(); },
       "Exception code: 0xC0000094 (integer division by zero)\n", "Exception flags: 0x0\n"},
      // The kernel runs the library's handler on an alternate signal stack:
      // the registering thread's comes with the crash paths, a worker's with
      // its first call into the library.
      {"stack overflow on the registering thread",
       [](const host::Library&) { host::OverflowTheStack(); },
       "Exception code: 0xC00000FD (stack overflow)\n", "Exception flags: 0x0\n"},
      {"stack overflow on a worker that called the library",
       [](const host::Library& lib) {
         std::thread([&] {
           HOST_FUNCTION(lib, update_annotation)("worker", "overflowing");
           host::SayCrashingThread();
           host::OverflowTheStack();
         }).join();
       },
       "Exception code: 0xC00000FD (stack overflow)\n", "  worker = overflowing\n"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(database());
    host::ChildResult result = RunRegistered([&](const host::Library& lib) {
      printf("trigger_ud2_crash at %p\n", reinterpret_cast<void*>(HOST_FUNCTION(lib, trigger_ud2_crash)));
      printf("trigger_debugbreak at %p\n",
             reinterpret_cast<void*>(HOST_FUNCTION(lib, trigger_debugbreak)));
      printf("HostDivideByZero at %p\n", reinterpret_cast<void*>(&HostDivideByZero));
      host::SayCrashingThread();
      c.crash(lib);
      printf("survived\n");
    });
    EXPECT_THAT(result.out, HasSubstr("started: 1\n")) << result.err;
    EXPECT_THAT(result.out, Not(HasSubstr("survived")));
    // The handler ends the crashed host.
    EXPECT_FALSE(result.exited) << result.err;
    EXPECT_EQ(result.term_signal, SIGKILL) << result.err;
    EXPECT_FALSE(result.timed_out);
    Reports reports = ReadReports(database());
    EXPECT_EQ(reports.status, 0) << reports.text;
    EXPECT_EQ(reports.count, 1) << reports.text;
    EXPECT_THAT(reports.text, HasSubstr("1 pending, 0 completed\n"));
    EXPECT_THAT(reports.text, HasSubstr("Kind: crash\n"));
    EXPECT_THAT(reports.text, HasSubstr(c.code_line));
    EXPECT_THAT(reports.text, HasSubstr(c.detail));
    EXPECT_THAT(reports.text, HasSubstr("Thread: " + host::CrashingThread(result.out) + "\n"));
    ExpectAnnotations(reports.text);
    // The exception's address is where the fault happened, and the context's
    // instruction pointer says the same.
    size_t at = reports.text.find("Exception address: 0x");
    ASSERT_NE(at, std::string::npos);
    uint64_t address = std::stoull(reports.text.substr(at + 21), nullptr, 16);
    char rip[64];
    snprintf(rip, sizeof(rip), "rip=%016llx", static_cast<unsigned long long>(address));
    EXPECT_THAT(reports.text, HasSubstr(rip));
    auto start_of = [&](const char* name) -> uint64_t {
      size_t line = result.out.find(std::string(name) + " at 0x");
      return line == std::string::npos
                 ? 0
                 : std::stoull(result.out.substr(line + strlen(name) + 6), nullptr, 16);
    };
    // The faulting instruction lies in the library's own trigger function.
    const std::string name = c.name;
    const char* trigger = name == "ud2"          ? "trigger_ud2_crash"
                          : name == "debugbreak" ? "trigger_debugbreak"
                                                 : nullptr;
    if (trigger != nullptr) {
      EXPECT_GE(address, start_of(trigger));
      EXPECT_LT(address, start_of(trigger) + 4096);
    }
    if (std::string(c.name) == "integer division by zero") {
      EXPECT_EQ(address, start_of("HostDivideByZero") + 8) << "the idiv instruction";
    }
  }
}

// A runtime's own fault handler (guard pages, null checks), installed after
// registering as the header says: the faults it handles stay its own, and
// the one it passes on to the handler it replaced is reported.
char* g_guard_page = nullptr;
struct sigaction g_replaced;

void RuntimeFaultHandler(int signal_number, siginfo_t* info, void* ucontext) {
  if (info->si_addr == g_guard_page) {
    mprotect(g_guard_page, 4096, PROT_READ | PROT_WRITE);
    return;
  }
  g_replaced.sa_sigaction(signal_number, info, ucontext);
}

TEST_F(CrashHandlingTest, AHostsOwnFaultHandlerKeepsItsFaultsAndPassesOnTheRest) {
  host::ChildResult result = RunRegistered([](const host::Library&) {
    g_guard_page = static_cast<char*>(
        mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    struct sigaction own = {};
    own.sa_sigaction = &RuntimeFaultHandler;
    own.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigaction(SIGSEGV, &own, &g_replaced);
    g_guard_page[0] = 1;
    printf("guard page handled: %d\n", g_guard_page[0]);
    fflush(stdout);
    host::SayCrashingThread();
    WriteThroughNull();
    printf("survived\n");
  });
  EXPECT_THAT(result.out, HasSubstr("started: 1\nguard page handled: 1\n")) << result.err;
  EXPECT_THAT(result.out, Not(HasSubstr("survived")));
  EXPECT_EQ(result.term_signal, SIGKILL) << result.err;
  Reports reports = ReadReports(database());
  EXPECT_EQ(reports.count, 1) << reports.text;
  EXPECT_THAT(reports.text, HasSubstr("Exception code: 0xC0000005 (access violation)\n"));
  EXPECT_THAT(reports.text, HasSubstr("Thread: " + host::CrashingThread(result.out) + "\n"));
}

// A fault in a thread that blocks its signal ends the process with no handler
// run: a registration from a thread that blocks one says so.
TEST_F(CrashHandlingTest, ARegistrationFromAThreadThatBlocksFaultSignalsWarns) {
  const struct {
    const char* name;
    std::vector<int> blocked;
    const char* warning;  // empty: none
  } kCases[] = {
      {"nothing blocked", {}, ""},
      {"SIGSEGV and SIGBUS blocked", {SIGSEGV, SIGBUS, SIGUSR1},
       "] This thread blocks SIGSEGV, SIGBUS: a crash in a thread that blocks them ends the "
       "process without a report\n"},
  };
  for (const auto& c : kCases) {
    host::ChildResult result = RunRegistered(
        [](const host::Library&) {},
        60,
        [&] {
          sigset_t mask;
          sigemptyset(&mask);
          for (int signal_number : c.blocked) sigaddset(&mask, signal_number);
          pthread_sigmask(SIG_BLOCK, &mask, nullptr);
        });
    ASSERT_TRUE(result.exited) << c.name << "\n" << result.err;
    EXPECT_THAT(result.out, HasSubstr("started: 1\n")) << c.name;
    if (*c.warning == '\0') {
      EXPECT_THAT(result.err, Not(HasSubstr("This thread blocks"))) << c.name;
    } else {
      EXPECT_EQ(host::CountOccurrences(result.err, c.warning), 1) << c.name << "\n" << result.err;
    }
  }
}

TEST_F(CrashHandlingTest, TwoThreadsCrashingAtOnceGiveOneReport) {
  host::ChildResult result = RunRegistered([](const host::Library&) {
    std::atomic<bool> go{false};
    auto crash = [&] {
      // Both threads spin until the flag is set. Otherwise the first could crash the host before
      // the second had even been created.
      while (!go.load()) {
      }
      WriteThroughNull();
    };
    std::thread first(crash);
    std::thread second(crash);
    go = true;
    // Both threads use the local flag by reference, so this frame must outlive them. The joins
    // should never finish, since the host is killed while the threads are faulting.
    first.join();
    second.join();
    printf("survived\n");
  });
  EXPECT_FALSE(result.exited) << result.err;
  EXPECT_EQ(result.term_signal, SIGKILL);
  Reports reports = ReadReports(database());
  EXPECT_EQ(reports.count, 1) << reports.text;
  EXPECT_THAT(reports.text, HasSubstr("Exception code: 0xC0000005"));
}

TEST_F(CrashHandlingTest, SimulatedCrashAddsAPendingReportAndTheHostGoesOn) {
  host::ChildResult result = RunRegistered([](const host::Library& lib) {
    HOST_FUNCTION(lib, send_simulated_crash_report)();
    // Starts at -1, so a call that writes nothing cannot pass for a count of one.
    int32_t pending = -1;
    HOST_FUNCTION(lib, dump_status)(&pending, nullptr, nullptr);
    printf("after: pending=%d\n", pending);
  });
  // A normal exit is the point here: unlike a real crash, the simulated one must return control to
  // the host.
  ASSERT_TRUE(result.exited) << result.err;
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_THAT(result.out, HasSubstr("after: pending=1\n"));
  EXPECT_THAT(result.err, HasSubstr("] send_simulated_crash_report: triggering crash dump\n"));
  Reports reports = ReadReports(database());
  EXPECT_EQ(reports.count, 1) << reports.text;
  EXPECT_THAT(reports.text, HasSubstr("Kind: report without a crash\n"));
  EXPECT_THAT(reports.text, HasSubstr("Exception code: 0x0517A7ED (report without a crash)\n"));
  ExpectAnnotations(reports.text);
}

// The registered host runs a second program from within its own body, so it and its handler are
// still alive when that program crashes. The one report must then describe the second program, in
// the first host's database.
TEST_F(CrashHandlingTest, AProcessThatAttachedHasItsCrashWrittenByTheSameHandler) {
  host::ChildResult result = RunRegistered([](const host::Library& lib) {
    char pipe[261];
    HOST_FUNCTION(lib, get_ipc_pipename)(pipe);
    // A second program joins this host's handler and crashes.
    host::ChildResult attached = host::RunProgram(
        {std::string(HOST_TOOLS_DIR) + "/crash_report_demo", "ud2", pipe});
    // This runs in the child, so the outcome is printed for the parent to check. SIGKILL is how
    // the handler ends a crashed host, as in the first test.
    printf("attached host killed: %d\n", !attached.exited && attached.term_signal == SIGKILL);
    printf("attached host said: %s", attached.out.c_str());
  });
  ASSERT_TRUE(result.exited) << result.err;
  EXPECT_THAT(result.out, HasSubstr("attached host killed: 1\nattached host said: "
                                    "crash_report_demo: ud2\n"));
  Reports reports = ReadReports(database());
  EXPECT_EQ(reports.count, 1) << reports.text;
  EXPECT_THAT(reports.text, HasSubstr("Exception code: 0xC000001D (illegal instruction)\n"));
  // The attached process's own annotations, with the handler's command-line
  // ones (those of the host that started it).
  EXPECT_THAT(reports.text, HasSubstr("  level = harbour\n"));
  EXPECT_THAT(reports.text, HasSubstr("  panic_message (27 bytes) = the demo crashes on purpose\n"));
  EXPECT_THAT(reports.text, HasSubstr("  ver = 1.0\n"));
  // The first host set this annotation on itself and did not crash; finding it would mean that the
  // report had been read from the wrong process.
  EXPECT_THAT(reports.text, Not(HasSubstr("stage = loading")));
}

TEST_F(CrashHandlingTest, WithoutAWorkingHandlerACrashEndsTheHostAtOnce) {
  // A handler that does not exist, and one that exits before it answers.
  const struct {
    const char* name;
    const char16_t* handler;
  } kCases[] = {{"missing", u"/nonexistent/embercase_handler.exe"}, {"exits", u"/bin/true"}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    host::ChildOptions options;
    options.env = {{"LOCALAPPDATA", (root_ / "appdata").string()}};
    host::ChildResult result = host::RunInChild(
        [&] {
          host::Library lib(FAULTWATCH_LIBRARY_PATH);
          // This form of registration takes the handler's path, which lets each case name a
          // program that cannot serve. It must return false and leave the host running.
          bool started = HOST_FUNCTION(lib, register_crash_handler)(
              u"Game", u"1.0", u"Tarnwick", c.handler, nullptr, nullptr, 0, nullptr, 0);
          printf("started: %d\n", started);
          fflush(stdout);
          // The order matters: the refused dump has to return for the next line to be printed,
          // while the write after it must end the process.
          HOST_FUNCTION(lib, send_simulated_crash_report)();
          printf("dump refused\n");
          fflush(stdout);
          WriteThroughNull();
          return 0;
        },
        options);
    EXPECT_THAT(result.out, HasSubstr("started: 0\ndump refused\n"));
    EXPECT_THAT(result.err, HasSubstr("] crash server failed to launch, no dump captured\n"));
    EXPECT_THAT(result.err, HasSubstr("] crash server failed to launch, self-terminating\n"));
    // 0xFFFF7001, of which Linux keeps the low byte.
    ASSERT_TRUE(result.exited) << result.err;
    // Code 1 also shows that the crash ended the host, since falling through to the end of the
    // body would have returned 0.
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(ReadReports(database()).count, 0);
  }
}

// The local time of a line's "[pid:tid:YYYYMMDD,HHMMSS.mmm:" prefix, in
// seconds as if it were UTC; -1 when `text` holds no line ending in `message`.
int64_t StampOfLineWith(const std::string& text, const std::string& message) {
  size_t end = text.find(message);
  if (end == std::string::npos) return -1;
  size_t start = text.rfind('\n', end);
  start = start == std::string::npos ? 0 : start + 1;
  tm fields = {};
  unsigned pid, tid, millis;
  if (sscanf(text.c_str() + start, "[%u:%u:%4d%2d%2d,%2d%2d%2d.%3u:", &pid, &tid, &fields.tm_year,
             &fields.tm_mon, &fields.tm_mday, &fields.tm_hour, &fields.tm_min, &fields.tm_sec,
             &millis) != 9) {
    return -1;
  }
  fields.tm_year -= 1900;
  fields.tm_mon -= 1;
  return timegm(&fields);
}

TEST_F(CrashHandlingTest, ACrashLineShowsTheSameLocalTimeAsTheLineBeforeIt) {
  // Zones far from UTC, by name and as a rule.
  for (const char* zone : {"Asia/Kathmandu", "<+1345>-13:45"}) {
    SCOPED_TRACE(zone);
    host::ChildOptions options;
    options.env = {{"LOCALAPPDATA", (root_ / "appdata").string()}, {"TZ", zone}};
    host::ChildResult result = host::RunInChild(
        [] {
          host::Library lib(FAULTWATCH_LIBRARY_PATH);
          HOST_FUNCTION(lib, register_crash_handler)(u"Game", u"1.0", u"Tarnwick",
                                                     u"/nonexistent/embercase_handler.exe",
                                                     nullptr, nullptr, 0, nullptr, 0);
          HOST_FUNCTION(lib, send_simulated_crash_report)();
          WriteThroughNull();
          return 0;
        },
        options);
    int64_t before = StampOfLineWith(result.err, "] crash server failed to launch, no dump captured\n");
    int64_t crash = StampOfLineWith(result.err, "] crash server failed to launch, self-terminating\n");
    ASSERT_NE(before, -1) << result.err;
    ASSERT_NE(crash, -1) << result.err;
    // Written moments apart: a crash line in UTC would be hours off.
    EXPECT_LE(std::abs(crash - before), 60) << result.err;
  }
}

// The report list of dump_status gives its times in the local zone, also
// when TZ is a rule; a never-attempted upload shows the epoch there.
TEST_F(CrashHandlingTest, TheReportListShowsTimesInTheLocalZoneAlsoUnderARule) {
  const struct {
    const char* zone;
    const char* epoch;
    const char* offset;
  } kCases[] = {{"<+0330>-3:30", "1970-01-01T03:30:00+03:30", "+03:30"},
                {"CET-1CEST,M3.5.0,M10.5.0/3", "1970-01-01T01:00:00+01:00", "+0[12]:00"},
                {"Asia/Kolkata", "1970-01-01T05:30:00+05:30", "+05:30"}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.zone);
    fs::remove_all(root_ / "appdata");
    host::ChildResult result = RunRegistered(
        [](const host::Library& lib) {
          HOST_FUNCTION(lib, send_simulated_crash_report)();
          int32_t pending = -1;
          HOST_FUNCTION(lib, dump_status)(&pending, nullptr, nullptr);
          printf("pending=%d\n", pending);
        },
        60, {}, {{"TZ", c.zone}});
    ASSERT_TRUE(result.exited) << result.err;
    EXPECT_THAT(result.out, HasSubstr("pending=1\n"));
    EXPECT_THAT(result.err, HasSubstr(std::string("\nLast upload attempt: ") + c.epoch + "\n"));
    EXPECT_THAT(result.err, testing::ContainsRegex(
                                std::string("\nCreation time: [0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9:]{8}\\") +
                                c.offset));
  }
}

TEST_F(CrashHandlingTest, AHandlerThatDiedFreezesNeitherADumpNorACrash) {
  host::ChildResult result = RunRegistered(
      [this](const host::Library& lib) {
        pid_t handler = HandlerOf(database());
        printf("handler found: %d\n", handler > 0);
        fflush(stdout);
        if (handler <= 0) return;
        kill(handler, SIGKILL);
        for (int i = 0; i < 500 && !ProcessEnded(handler); ++i) usleep(10 * 1000);
        HOST_FUNCTION(lib, send_simulated_crash_report)();
        printf("dump returned\n");
        fflush(stdout);
        WriteThroughNull();
      },
      30);
  EXPECT_THAT(result.out, HasSubstr("handler found: 1\ndump returned\n"));
  EXPECT_THAT(result.err, HasSubstr("] crash server is gone, no dump captured\n"));
  EXPECT_THAT(result.err, HasSubstr("] crash server did not respond, self-terminating\n"));
  EXPECT_FALSE(result.timed_out);
  ASSERT_TRUE(result.exited) << result.err;
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(ReadReports(database()).count, 0);
}

// A host that registered forks a worker without exec, as a preforking server
// does. The registration stays the host's: a worker that has not attached or
// registered itself ends as it would without the library and is never
// written as the host; one that has gets reports of its own.
TEST_F(CrashHandlingTest, AForkedWorkerIsReportedOnlyOnceItAttachesOrRegistersItself) {
  using Worker = std::function<void(const host::Library&, const char* pipe)>;
  auto attach = [](const host::Library& lib, const char* pipe) {
    bool attached =
        HOST_FUNCTION(lib, attach_existing_crash_handler_with_version)(pipe, "Game", "1.0");
    printf("worker attached: %d\n", attached);
    fflush(stdout);
  };
  auto register_itself = [](const host::Library& lib) {
    bool started = HOST_FUNCTION(lib, register_crash_handler_with_version)("Game", "1.0");
    printf("worker registered: %d\n", started);
    fflush(stdout);
  };
  auto simulate = [](const host::Library& lib) {
    HOST_FUNCTION(lib, send_simulated_crash_report)();
  };
  const struct {
    const char* name;
    Worker worker;
    const char* ending;       // how the host saw the worker end
    const char* report_kind;  // of the one report in the database; null: none
    const char* said;         // a line the worker prints; null: none
    const char* logged;       // a line the worker logs exactly once; null: none
  } kCases[] = {
      {"null write", [](const host::Library&, const char*) { WriteThroughNull(); }, "signal 11",
       nullptr, nullptr, nullptr},
      {"abort", [](const host::Library&, const char*) { abort(); }, "signal 6", nullptr, nullptr,
       nullptr},
      {"report without a crash", [&](const host::Library& lib, const char*) { simulate(lib); },
       "exit 0", nullptr, nullptr,
       "] this process is not registered with a crash server, no dump captured\n"},
      {"error-reporting module",
       [](const host::Library& lib, const char*) {
         printf("module registered: %d\n",
                HOST_FUNCTION(lib, register_wer_module)(FAULTWATCH_LIBRARY_PATH));
       },
       "exit 0", nullptr, "module registered: 0\n",
       "] this process is not registered with a crash server\n"},
      {"attached, null write",
       [&](const host::Library& lib, const char* pipe) {
         attach(lib, pipe);
         WriteThroughNull();
       },
       "signal 9", "crash", "worker attached: 1\n", nullptr},
      {"attached, report without a crash",
       [&](const host::Library& lib, const char* pipe) {
         attach(lib, pipe);
         simulate(lib);
       },
       "exit 0", "report without a crash", "worker attached: 1\n", nullptr},
      {"registered, null write",
       [&](const host::Library& lib, const char*) {
         register_itself(lib);
         WriteThroughNull();
       },
       "signal 9", "crash", "worker registered: 1\n", nullptr},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(database());
    host::ChildResult result = RunRegistered([&](const host::Library& lib) {
      char pipe[261];
      HOST_FUNCTION(lib, get_ipc_pipename)(pipe);
      fflush(nullptr);
      pid_t worker = fork();
      if (worker == 0) {
        printf("worker: %d\n", getpid());
        host::SayCrashingThread();
        c.worker(lib, pipe);
        exit(0);
      }
      int status = 0;
      waitpid(worker, &status, 0);
      printf("worker ended: %s %d\nhost goes on\n", WIFEXITED(status) ? "exit" : "signal",
             WIFEXITED(status) ? WEXITSTATUS(status) : WTERMSIG(status));
    });
    // The handler never took the host for the worker.
    EXPECT_TRUE(result.exited) << result.err;
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_THAT(result.out, HasSubstr(std::string("worker ended: ") + c.ending + "\nhost goes on\n"))
        << result.err;
    size_t at = result.out.find("worker: ");
    ASSERT_NE(at, std::string::npos) << result.out;
    std::string worker = result.out.substr(at + 8, result.out.find('\n', at) - at - 8);
    Reports reports = ReadReports(database());
    if (c.report_kind == nullptr) {
      EXPECT_EQ(reports.count, 0) << reports.text;
    } else {
      EXPECT_EQ(reports.count, 1) << reports.text;
      EXPECT_THAT(reports.text, HasSubstr(std::string("Kind: ") + c.report_kind + "\nProcess: " +
                                          worker + "\nThread: " +
                                          host::CrashingThread(result.out) + "\n"));
    }
    if (c.said != nullptr) {
      EXPECT_THAT(result.out, HasSubstr(c.said));
    }
    if (c.logged != nullptr) {
      EXPECT_EQ(host::CountOccurrences(result.err, c.logged), 1) << result.err;
    }
    EXPECT_FALSE(fs::exists(wer_folder() / (worker + ".wer")));
  }
}

// The report database's index as a disk can leave it. Whatever keeps the
// index from recording a report, the report the handler wrote stays on disk,
// the handler says why and where it is, and dump_status still answers.
TEST_F(CrashHandlingTest, AReportTheIndexCannotRecordIsKeptAndTheCauseLogged) {
  const struct {
    const char* name;
    std::function<void(const fs::path& index)> make_index;
    const char* cause;  // after the index's path
  } kCases[] = {
      {"a folder", [](const fs::path& index) { fs::create_directory(index); }, " is a folder"},
      {"a FIFO without a writer",
       [](const fs::path& index) { ASSERT_EQ(mkfifo(index.c_str(), 0600), 0); },
       " is not a regular file"},
      {"a symbolic link loop",
       [](const fs::path& index) { fs::create_symlink(index.filename(), index); },
       " cannot be opened: The name of the file cannot be resolved by the system. (1921)"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(database());
    fs::create_directories(database());
    const fs::path index = database() / "metadata";
    c.make_index(index);
    const fs::file_type index_type = fs::symlink_status(index).type();
    host::ChildResult result = RunRegistered([](const host::Library& lib) {
      HOST_FUNCTION(lib, send_simulated_crash_report)();
      HOST_FUNCTION(lib, send_simulated_crash_report)();
      int32_t pending = -1;
      printf("dump_status: %d\n", HOST_FUNCTION(lib, dump_status)(&pending, nullptr, nullptr));
    });
    ASSERT_TRUE(result.exited) << result.err;
    EXPECT_THAT(result.out, HasSubstr("started: 1\ndump_status: 0\n")) << result.err;
    std::vector<fs::path> dumps;
    for (const fs::directory_entry& entry : fs::directory_iterator(database() / "reports")) {
      dumps.push_back(entry.path());
    }
    EXPECT_EQ(dumps.size(), 2u) << "both dumps are kept\n" << result.err;
    for (const fs::path& dump : dumps) {
      const std::string uuid = dump.stem().string();
      EXPECT_THAT(result.err, HasSubstr("] index not written (" + index.string() + c.cause +
                                        "); report " + uuid + " kept unrecorded at " +
                                        dump.string() + "\n"));
      EXPECT_THAT(result.err,
                  HasSubstr(": report " + uuid + " kept unrecorded (CommitReport: 3)\n"));
      // Each kept dump is a whole report.
      Reports report = ReadReports(dump);
      EXPECT_EQ(report.status, 0) << report.text;
      EXPECT_THAT(report.text, HasSubstr("Kind: report without a crash\n"));
    }
    EXPECT_EQ(fs::symlink_status(index).type(), index_type) << "the index is left as it was";
  }
}

// The files a host registers go into every report as they are when it is
// written; one that cannot be read is named in the log and left out.
TEST_F(CrashHandlingTest, RegisteredAttachmentsAreCopiedIntoEachReportAsTheyAreThen) {
  const fs::path files = root_ / "files";
  fs::create_directories(files / "other");
  const fs::path log = files / "game.log";
  const fs::path missing = files / "missing.log";
  const fs::path fifo = files / "events.fifo";
  const fs::path same_name = files / "other" / "game.log";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  std::ofstream(same_name) << "another game.log";
  const std::string handler =
      fs::path(FAULTWATCH_LIBRARY_PATH).parent_path() / "embercase_handler.exe";
  host::ChildOptions options;
  options.env = {{"LOCALAPPDATA", (root_ / "appdata").string()}};
  options.timeout_seconds = 60;
  host::ChildResult result = host::RunInChild(
      [&] {
        host::Library lib(FAULTWATCH_LIBRARY_PATH);
        auto wide = [](const fs::path& path) { return path.u16string(); };
        const std::u16string paths[] = {wide(log), wide(missing), wide(fifo), wide(same_name)};
        const char16_t* attachments[] = {paths[0].c_str(), paths[1].c_str(), paths[2].c_str(),
                                         paths[3].c_str()};
        std::ofstream(log) << "first";
        bool started = HOST_FUNCTION(lib, register_crash_handler)(
            u"Game", u"1.0", u"Tarnwick", wide(handler).c_str(), nullptr, nullptr, 0,
            attachments, 4);
        HOST_FUNCTION(lib, send_simulated_crash_report)();
        std::ofstream(log) << "second, longer";
        HOST_FUNCTION(lib, send_simulated_crash_report)();
        int32_t pending = -1;
        HOST_FUNCTION(lib, dump_status)(&pending, nullptr, nullptr);
        printf("started: %d, pending: %d\n", started, pending);
        return 0;
      },
      options);
  ASSERT_TRUE(result.exited) << result.err;
  EXPECT_THAT(result.out, HasSubstr("started: 1, pending: 2\n")) << result.err;
  for (const fs::path& skipped : {missing, fifo}) {
    const std::string reason = skipped == missing ? "missing" : "not a regular file";
    EXPECT_EQ(host::CountOccurrences(result.err, "] attachment " + skipped.string() +
                                                     " skipped: " + reason + "\n"),
              2)
        << "once per report: " << result.err;
  }

  Reports reports = ReadReports(database());
  ASSERT_EQ(reports.count, 2) << reports.text;
  const struct {
    const char* log;  // game.log when the report was written
  } kReports[] = {{"first"}, {"second, longer"}};
  size_t at = 0;
  for (const auto& expected : kReports) {
    at = reports.text.find("\nReport ", at) + 8;
    const std::string uuid = reports.text.substr(at, 36);
    SCOPED_TRACE(uuid);
    const fs::path folder = database() / "attachments" / uuid;
    std::set<std::string> names;
    std::error_code no_folder;
    for (const fs::directory_entry& entry : fs::directory_iterator(folder, no_folder)) {
      names.insert(entry.path().filename().string());
    }
    EXPECT_EQ(names, (std::set<std::string>{"game (2).log", "game.log"}));
    EXPECT_EQ(FileText(folder / "game.log"), expected.log);
    EXPECT_EQ(FileText(folder / "game (2).log"), "another game.log");
    // The reader lists them under their report.
    const std::string listing = "Attachment: game (2).log (16 bytes)\nAttachment: game.log (" +
                                std::to_string(strlen(expected.log)) + " bytes)\n";
    size_t next = reports.text.find("\nReport ", at);
    EXPECT_THAT(reports.text.substr(at, next == std::string::npos ? next : next - at),
                HasSubstr(listing));
  }
}

// Signals a host catches and lives through, sent to its whole process group
// as a terminal sends Ctrl-C, a hang-up or a quit.
constexpr int kGroupSignals[] = {SIGINT, SIGHUP, SIGQUIT, SIGUSR1, SIGTERM};
std::atomic<int> group_signals_caught{0};

TEST_F(CrashHandlingTest, SignalsToTheHostsGroupLeaveItsHandlerServing) {
  host::ChildResult result = RunRegistered(
      [](const host::Library& lib) {
        for (int signal_number : kGroupSignals) {
          int before = group_signals_caught.load();
          kill(0, signal_number);
          for (int i = 0; i < 1000 && group_signals_caught.load() == before; ++i) usleep(1000);
        }
        printf("caught: %d\n", group_signals_caught.load());
        fflush(stdout);
        HOST_FUNCTION(lib, send_simulated_crash_report)();
        HOST_FUNCTION(lib, send_simulated_crash_report)();
        WriteThroughNull();
      },
      60,
      [] {
        // A group of its own, so that the signals reach this host and what
        // it starts, nothing of the test's.
        setpgid(0, 0);
        struct sigaction action = {};
        action.sa_handler = [](int) { group_signals_caught.fetch_add(1); };
        for (int signal_number : kGroupSignals) sigaction(signal_number, &action, nullptr);
      });
  EXPECT_THAT(result.out, HasSubstr("started: 1\ncaught: 5\n")) << result.err;
  // The handler took the crash and ended the host.
  EXPECT_EQ(result.term_signal, SIGKILL) << result.err;
  Reports reports = ReadReports(database());
  EXPECT_EQ(reports.count, 3) << reports.text << result.err;
  EXPECT_EQ(host::CountOccurrences(reports.text, "Kind: report without a crash\n"), 2);
  EXPECT_EQ(host::CountOccurrences(reports.text, "Kind: crash\n"), 1);
}

TEST_F(CrashHandlingTest, AHandlerWhoseStandardErrorLostItsReaderWritesEveryReport) {
  constexpr int kDumps = 4;
  int reader = -1;
  host::ChildResult result = RunRegistered(
      [&](const host::Library& lib) {
        close(reader);
        for (int i = 0; i < kDumps; ++i) HOST_FUNCTION(lib, send_simulated_crash_report)();
        printf("dumps asked for\n");
      },
      60,
      [&] {
        // The host survives its own writes to a gone reader; the handler it
        // starts shares its standard error.
        signal(SIGPIPE, [](int) {});
        int ends[2];
        if (pipe(ends) != 0) abort();
        dup2(ends[1], STDERR_FILENO);
        close(ends[1]);
        reader = ends[0];
      });
  ASSERT_TRUE(result.exited);
  EXPECT_THAT(result.out, HasSubstr("started: 1\ndumps asked for\n"));
  Reports reports = ReadReports(database());
  EXPECT_EQ(reports.count, kDumps) << reports.text;
}

TEST_F(CrashHandlingTest, TheHandlerStartsWithNoneOfTheHostsBlockedOrIgnoredSignals) {
  host::ChildResult result = RunRegistered(
      [this](const host::Library&) {
        pid_t handler = HandlerOf(database());
        std::string status =
            test_support::ReadProcFile("/proc/" + std::to_string(handler) + "/status")
                .value_or("");
        for (const char* field : {"SigBlk:", "SigIgn:"}) {
          size_t at = status.find(field);
          if (at != std::string::npos) printf("%s", status.substr(at, status.find('\n', at) + 1 - at).c_str());
        }
        // A signal sent to the handler alone ends it.
        kill(handler, SIGTERM);
        for (int i = 0; i < 500 && !ProcessEnded(handler); ++i) usleep(10 * 1000);
        printf("ended by SIGTERM: %d\n", ProcessEnded(handler));
      },
      60,
      [] {
        // A host that takes its signals through a signalfd blocks them all;
        // this one also ignores what it does not want.
        sigset_t all;
        sigfillset(&all);
        sigprocmask(SIG_BLOCK, &all, nullptr);
        signal(SIGCHLD, SIG_IGN);
        signal(SIGTERM, SIG_IGN);
        signal(SIGINT, SIG_IGN);
      });
  ASSERT_TRUE(result.exited) << result.err;
  // Only SIGPIPE and SIGXFSZ are ignored: a log line that cannot be written
  // is dropped, a write past a file-size limit fails.
  EXPECT_THAT(result.out, HasSubstr("started: 1\nSigBlk:\t0000000000000000\n"
                                    "SigIgn:\t0000000001001000\nended by SIGTERM: 1\n"))
      << result.err;
}

// Whether the annotations read back hold `key` = `value`.
bool HasAnnotation(const host::Library& lib, const std::string& key, const std::string& value) {
  std::vector<std::pair<std::string, std::string>> annotations = host::Annotations(lib);
  return std::find(annotations.begin(), annotations.end(), std::make_pair(key, value)) !=
         annotations.end();
}

// A registered host forks children while one of its threads loops a call
// into the library. Whatever that thread holds at the fork, each child's
// calls return, and do what they do in any forked child: the refusals, an
// annotation of the child's own, and an attach after which the child's own
// report is written. Each child is bounded; a row stops at its first child
// that hangs or misbehaves.
TEST_F(CrashHandlingTest, ChildrenForkedWhileAThreadIsInTheLibraryNeverWaitForIt) {
  using Call = std::function<bool(const host::Library&, const char* pipe)>;
  static char range[16];
  const struct {
    const char* name;
    std::function<void(const host::Library&)> loop;
  } kLoops[] = {
      {"update_annotation", [](const host::Library& lib) { HOST_FUNCTION(lib, update_annotation)("loop", "on"); }},
      {"add_memory_range",
       [](const host::Library& lib) {
         HOST_FUNCTION(lib, add_memory_range)(range, sizeof(range));
         HOST_FUNCTION(lib, remove_memory_range)(range, sizeof(range));
       }},
      // With a pause, so that the database stays small: a fork still meets a
      // running report about every third time.
      {"report without a crash",
       [](const host::Library& lib) {
         HOST_FUNCTION(lib, send_simulated_crash_report)();
         usleep(2000);
       }},
  };
  const struct {
    const char* name;
    Call call;  // true when the child's call behaved
  } kCalls[] = {
      {"report without a crash",
       [](const host::Library& lib, const char*) {
         HOST_FUNCTION(lib, send_simulated_crash_report)();
         return true;
       }},
      {"error-reporting module",
       [](const host::Library& lib, const char*) {
         return !HOST_FUNCTION(lib, register_wer_module)(FAULTWATCH_LIBRARY_PATH);
       }},
      {"annotation",
       [](const host::Library& lib, const char*) {
         std::string mine = std::to_string(getpid());
         HOST_FUNCTION(lib, update_annotation)("child", mine.c_str());
         return HasAnnotation(lib, "child", mine);
       }},
      {"attach and report",
       [](const host::Library& lib, const char* pipe) {
         if (!HOST_FUNCTION(lib, attach_existing_crash_handler_with_version)(pipe, "Game", "1.0")) {
           return false;
         }
         printf("attached child: %d\n", getpid());
         HOST_FUNCTION(lib, send_simulated_crash_report)();
         return true;
       }},
  };
  constexpr int kChildrenPerCall = 25;
  for (const auto& loop : kLoops) {
    SCOPED_TRACE(loop.name);
    fs::remove_all(database());
    host::ChildResult result = RunRegistered(
        [&](const host::Library& lib) {
          char pipe[261];
          HOST_FUNCTION(lib, get_ipc_pipename)(pipe);
          std::atomic<bool> stop{false};
          std::thread looping([&] {
            while (!stop.load(std::memory_order_relaxed)) loop.loop(lib);
          });
          for (const auto& call : kCalls) {
            int children = 0;
            for (; children < kChildrenPerCall; ++children) {
              fflush(nullptr);
              pid_t child = fork();
              if (child == 0) {
                bool behaved = call.call(lib, pipe);
                fflush(nullptr);
                _exit(behaved ? 0 : 1);
              }
              std::optional<int> status = host::WaitAtMost(child, 20);
              if (!status || !WIFEXITED(*status) || WEXITSTATUS(*status) != 0) {
                printf("%s: child %d %s\n", call.name, children, status ? "misbehaved" : "hung");
                break;
              }
            }
            printf("%s: %d children behaved\n", call.name, children);
          }
          stop = true;
          looping.join();
        },
        240);
    ASSERT_TRUE(result.exited) << result.err;
    EXPECT_EQ(result.exit_code, 0);
    for (const auto& call : kCalls) {
      EXPECT_THAT(result.out, HasSubstr(std::string(call.name) + ": " +
                                        std::to_string(kChildrenPerCall) + " children behaved\n"))
          << result.out;
    }
    // Each refused report said so once; no report was written as a child that
    // had not attached, and each attached child's report is its own.
    EXPECT_EQ(host::CountOccurrences(
                  result.err, "] this process is not registered with a crash server, no dump captured\n"),
              kChildrenPerCall);
    Reports reports = ReadReports(database());
    int attached = 0;
    for (size_t at = result.out.find("attached child: "); at != std::string::npos;
         at = result.out.find("attached child: ", at + 1), ++attached) {
      std::string pid = result.out.substr(at + 16, result.out.find('\n', at) - at - 16);
      EXPECT_EQ(host::CountOccurrences(reports.text, "\nProcess: " + pid + "\n"), 1) << pid;
    }
    EXPECT_EQ(attached, kChildrenPerCall);
  }
}

// How a wait status from host::WaitAtMost reads: "exit N", "signal N" or
// "hung" (killed by the bound).
std::string Ending(const std::optional<int>& status) {
  if (!status) return "hung";
  if (WIFEXITED(*status)) return "exit " + std::to_string(WEXITSTATUS(*status));
  return "signal " + std::to_string(WTERMSIG(*status));
}

// A host that is process 1 of its own pid namespace (a container's first
// process) registers. A process 1 of a new pid namespace below it has the
// host's process id, whether forked by a child that left the host's pid
// namespace or cloned by the host with the raw system call (no fork handler
// runs): it is not the host, so its crash takes its signal's default action
// and its report without a crash is refused, and the host's own report is
// still its own. (A report without a crash, not a crash: the handler's kill
// of a host that is process 1 of the handler's own pid namespace does not
// reach it.)
TEST_F(CrashHandlingTest, AProcessWithTheHostsIdInANewPidNamespaceIsNotTheHost) {
  if (!host::PidNamespacesAllowed()) GTEST_SKIP() << "pid namespaces need root";
  using Action = std::function<void(const host::Library&)>;
  const Action null_write = [](const host::Library&) { WriteThroughNull(); };
  const Action report = [](const host::Library& lib) {
    HOST_FUNCTION(lib, send_simulated_crash_report)();
  };
  // Runs `action` in the new process 1; returns how it ended.
  using Maker = std::function<std::optional<int>(const host::Library&, const Action&)>;
  const Maker forked_grandchild = [](const host::Library& lib, const Action& action) {
    return host::RunAsFirstProcessOfNewPidNamespace(
        [&] {
          action(lib);
          return 0;
        },
        20);
  };
  const Maker raw_clone = [](const host::Library& lib, const Action& action) {
    fflush(nullptr);
    pid_t clone = static_cast<pid_t>(syscall(SYS_clone, CLONE_NEWPID | SIGCHLD, 0, 0, 0, 0));
    if (clone == 0) {
      action(lib);
      fflush(nullptr);
      _exit(0);
    }
    return clone < 0 ? std::optional<int>() : host::WaitAtMost(clone, 20);
  };
  const struct {
    const char* name;
    Maker maker;
    Action action;
    const char* ending;
    bool refused_line;  // logs that it is not registered, once
  } kCases[] = {
      {"forked grandchild, null write", forked_grandchild, null_write, "signal 11", false},
      {"forked grandchild, report without a crash", forked_grandchild, report, "exit 0", true},
      {"raw clone, null write", raw_clone, null_write, "signal 11", false},
      {"raw clone, report without a crash", raw_clone, report, "exit 0", true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(database());
    host::ChildResult result = host::RunInChild(
        [&] {
          std::optional<int> host = host::RunAsFirstProcessOfNewPidNamespace(
              [&] {
                host::Library lib(FAULTWATCH_LIBRARY_PATH);
                Register(lib);
                printf("host: %d\nnew process 1 ended: %s\n", getpid(),
                       Ending(c.maker(lib, c.action)).c_str());
                host::SayCrashingThread();
                HOST_FUNCTION(lib, send_simulated_crash_report)();
                return 0;
              },
              60);
          printf("host ended: %s\n", Ending(host).c_str());
          return 0;
        },
        Options(120));
    EXPECT_THAT(result.out, HasSubstr(std::string("started: 1\nhost: 1\nnew process 1 ended: ") +
                                      c.ending + "\n"))
        << result.err;
    EXPECT_THAT(result.out, HasSubstr("host ended: exit 0\n")) << result.err;
    EXPECT_EQ(host::CountOccurrences(
                  result.err, "] this process is not registered with a crash server, no dump captured\n"),
              c.refused_line ? 1 : 0)
        << result.err;
    Reports reports = ReadReports(database());
    EXPECT_EQ(reports.count, 1) << reports.text;
    EXPECT_THAT(reports.text, HasSubstr("Kind: report without a crash\nProcess: 1\nThread: " +
                                        host::CrashingThread(result.out) + "\n"));
    ExpectAnnotations(reports.text);
  }
}

}  // namespace
