// A host that forks without exec. The child of a process that made the
// recorder has the recorder's memory, with the parent's queued events, but
// none of its threads: its calls must return at once and send nothing, and the
// parent's events must leave once, from the parent. Each scenario's process
// forks the children under test; a child that does not end within its bound
// is killed and reported as hung.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "include/tallyhub/tallyhub.h"
#include "tests/host/exported_symbols.h"
#include "tests/host/host_process.h"
#include "tests/host/recorder_output.h"
#include "tests/support/proc_files.h"

namespace {

using ::host::Codes;
using ::host::ExpectCleanExit;
using ::host::ForkFromScenario;
using ::host::kInheritedRecorderLine;
using ::host::OnlyBatch;
using ::host::RefusedInForkedChild;
using ::host::RunScenario;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr int64_t kParentCode = 30001;
constexpr int64_t kChildCode = 30002;

bool Initialize(const host::Library& lib) { return HOST_FUNCTION(lib, initialize_recorder)(1518, nullptr, 0); }

TEST(RecorderForkHostTest, AChildsCallsReturnAtOnceAndOnlyTheParentSendsItsEvents) {
  host::ChildResult result = RunScenario([](host::Library& lib) {
    if (!Initialize(lib)) return false;
    for (int i = 0; i < 3; ++i) HOST_FUNCTION(lib, add_instant_event)(kParentCode);
    host::ChildResult child = ForkFromScenario([&lib] {
      HOST_FUNCTION(lib, add_instant_event)(kChildCode);
      HOST_FUNCTION(lib, start_new_session)();  // would print the parent's events again
      HOST_FUNCTION(lib, shutdown_recorder)();
      return true;
    });
    bool refused = RefusedInForkedChild(child, "the child");
    HOST_FUNCTION(lib, shutdown_recorder)();
    return refused;
  });
  ExpectCleanExit(result);
  EXPECT_THAT(Codes(OnlyBatch(result)), ElementsAre(1, kParentCode, kParentCode, kParentCode, 2, 5));
  EXPECT_THAT(result.err, Not(HasSubstr(kInheritedRecorderLine)));
}

TEST(RecorderForkHostTest, AChildForkedBeforeAnyRecorderMakesItsOwn) {
  host::ChildResult result = RunScenario([](host::Library& lib) {
    // The library is loaded and used, but makes no recorder.
    if (HOST_FUNCTION(lib, tarnwick_recorder_log_source)() != 1518) return false;
    host::ChildResult child = ForkFromScenario([&lib] {
      if (!Initialize(lib)) return false;
      HOST_FUNCTION(lib, add_instant_event)(kChildCode);
      // A recorder made in a child is inherited by that child's own children.
      host::ChildResult grandchild = ForkFromScenario([&lib] {
        HOST_FUNCTION(lib, add_instant_event)(kChildCode);
        HOST_FUNCTION(lib, shutdown_recorder)();
        return true;
      });
      HOST_FUNCTION(lib, shutdown_recorder)();
      return RefusedInForkedChild(grandchild, "the grandchild");
    });
    bool child_recorded = child.exited && child.exit_code == 0 &&
                          Codes(host::OnlyBatch(child)) == std::vector<int64_t>{1, kChildCode, 2, 5} &&
                          child.err.find(kInheritedRecorderLine) == std::string::npos;
    if (!child_recorded) {
      fprintf(stderr, "the child did not record on its own:\n-- its standard output:\n%s-- its standard error:\n%s\n",
              child.out.c_str(), child.err.c_str());
    }
    // The parent still makes its own recorder.
    if (!Initialize(lib)) return false;
    HOST_FUNCTION(lib, add_instant_event)(kParentCode);
    HOST_FUNCTION(lib, shutdown_recorder)();
    return child_recorded;
  });
  ExpectCleanExit(result);
  EXPECT_THAT(Codes(OnlyBatch(result)), ElementsAre(1, kParentCode, 2, 5));
  EXPECT_THAT(result.err, Not(HasSubstr(kInheritedRecorderLine)));
}

// One C function called as the first call of a forked child; true when it
// gave its failure value (and left the caller's buffer as a failure leaves it).
struct ChildCall {
  const char* name;
  std::function<bool(const host::Library&)> failed;
};

// Every C function that uses the recorder. The parent's state (an account 0,
// a running duration event 0, invariants) makes the results of a child that
// used the recorder differ from the failure values.
std::vector<ChildCall> EveryRecorderCall() {
  constexpr int64_t c = kChildCode;
  constexpr int64_t h = 10008;  // a code with histogram buckets
  auto untouched = [](const std::vector<char>& buffer, size_t from) {
    for (size_t i = from; i < buffer.size(); ++i) {
      if (buffer[i] != 'x') return false;
    }
    return true;
  };
#define CALL(name, ...) \
  { #name, [](const host::Library& lib) { HOST_FUNCTION(lib, name)(__VA_ARGS__); return true; } }
#define FAILS(name, failure, ...) \
  { #name, [](const host::Library& lib) { return HOST_FUNCTION(lib, name)(__VA_ARGS__) == failure; } }
  std::vector<ChildCall> calls = {
      FAILS(initialize_recorder, false, 1518, nullptr, 0),
      CALL(initialize_quillet_transport, nullptr, 1518),
      FAILS(overwrite_recorder, false, nullptr),
      CALL(shutdown_recorder),
      {"get_last_batch_debug_string",
       [untouched](const host::Library& lib) {
         std::vector<char> buffer(8, 'x');
         HOST_FUNCTION(lib, get_last_batch_debug_string)(buffer.data(), 8);
         return buffer[0] == '\0' && untouched(buffer, 1);
       }},
      CALL(add_instant_event, c),
      CALL(add_instant_event_with_descriptor, c, 1),
      CALL(add_instant_event_with_metric, c, 1),
      CALL(add_instant_event_with_serialized_details, c, nullptr, 0),
      CALL(add_instant_event_with_descriptor_and_serialized_details, c, 1, nullptr, 0),
      CALL(add_instant_event_with_metric_and_serialized_details, c, 1, nullptr, 0),
      CALL(add_instant_event_with_package_name, c, "com.example"),
      CALL(add_instant_event_with_package_details, c, "com.example", "1.0", 1),
      CALL(add_instant_event_with_descriptor_and_package_name, c, 1, "com.example"),
      CALL(add_instant_event_with_descriptor_and_package_details, c, 1, "com.example", "1.0", 1),
      CALL(add_instant_event_with_metric_and_package_name, c, 1, "com.example"),
      CALL(add_instant_event_with_metric_and_package_details, c, 1, "com.example", "1.0", 1),
      CALL(increment_high_frequency_event, c),
      CALL(increment_high_frequency_event_step, c, 2),
      CALL(increment_high_frequency_descriptor_event, c, 1),
      CALL(increment_high_frequency_descriptor_event_step, c, 1, 2),
      CALL(increment_histogram_metric, h, 5),
      CALL(increment_histogram_metric_with_serialized_details, h, 5, nullptr, 0),
      CALL(increment_histogram_metric_with_package_name, h, 5, "com.example"),
      CALL(increment_histogram_metric_with_package_details, h, 5, "com.example", "1.0", 1),
      CALL(increment_summarized_metric, c, 5),
      CALL(increment_summarized_metric_with_serialized_details, c, 5, nullptr, 0),
      FAILS(merge_summarized_metric, false, c, nullptr, 0),
      FAILS(start_duration_event, 0u, c),
      FAILS(end_duration_event, false, 0),
      FAILS(cancel_duration_event, false, 0),
      CALL(add_duration_event, c, 5),
      FAILS(add_instant_event_for_account, false, 0, c, nullptr, 0),
      FAILS(increment_high_frequency_event_for_account, false, 0, c, 1),
      FAILS(increment_high_frequency_descriptor_event_for_account, false, 0, c, 1, 1, nullptr, 0),
      FAILS(increment_histogram_metric_for_account, false, 0, h, 5, nullptr, 0),
      FAILS(increment_summarized_metric_for_account, false, 0, c, 5, nullptr, 0),
      FAILS(merge_summarized_metric_for_account, false, 0, c, nullptr, 0),
      FAILS(add_duration_event_for_account, false, 0, c, 5),
      FAILS(merge_session_invariants, false, nullptr, 0),
      FAILS(merge_global_state, false, nullptr, 0),
      {"get_session_invariants",
       [untouched](const host::Library& lib) {
         std::vector<char> buffer(64, 'x');
         return HOST_FUNCTION(lib, get_session_invariants)(buffer.data(), 64) == 0 && untouched(buffer, 0);
       }},
      {"get_global_state",
       [untouched](const host::Library& lib) {
         std::vector<char> buffer(64, 'x');
         return HOST_FUNCTION(lib, get_global_state)(buffer.data(), 64) == 0 && untouched(buffer, 0);
       }},
      CALL(set_os_invariants, "11", "22000"),
      CALL(set_release_invariants, "7.1"),
      CALL(set_cpu_invariants, "maker", "v1", 4, 8, 8),
      CALL(set_gpu_invariants, "gpu", 1 << 30, "1.0"),
      CALL(set_disk_invariants, "NVME", 1 << 30),
      CALL(set_memory_invariants, 1 << 30, 3200, "part"),
      CALL(set_locale_invariants, "US", "en"),
      CALL(set_hypervisor_invariants, "WHPX", "1.0"),
      CALL(set_graphics_invariants, "API_ZENTREL"),
      CALL(set_motherboard_invariants, "maker", "board"),
      CALL(start_new_session),
      FAILS(start_new_session_overwrite_invariants, false, nullptr, 0),
      CALL(set_experiment_token, "token", 5),
      CALL(clear_experiment_token),
      CALL(set_pellam_cookie, "cookie"),
      CALL(set_oauth_token, "token"),
      CALL(add_test_code, 7),
      FAILS(add_account, 0u),
      FAILS(remove_account, false, 0),
      FAILS(set_access_token_for_account, false, 0, "token"),
  };
#undef CALL
#undef FAILS
  return calls;
}

TEST(RecorderForkHostTest, EveryFunctionGivesItsFailureValueInAChildAndLogsOnce) {
  std::vector<ChildCall> calls = EveryRecorderCall();
  // The export list less these calls: the two log-source getters and ICU's
  // data getter, none of which uses the recorder.
  std::set<std::string> rest = host::ReadExportList(TALLYHUB_EXPORTS_FILE);
  for (const ChildCall& call : calls) EXPECT_EQ(rest.erase(call.name), 1u) << call.name;
  EXPECT_THAT(rest, ElementsAre("tarnwick_emulator_windows_log_source", "tarnwick_recorder_log_source",
                                "uprv_getICUData_uts46"));

  host::ChildResult result = RunScenario([&calls](host::Library& lib) {
    if (!Initialize(lib) || HOST_FUNCTION(lib, add_account)() != 0) return false;
    if (HOST_FUNCTION(lib, start_duration_event)(kParentCode) != 0) return false;
    HOST_FUNCTION(lib, set_os_invariants)("10.0", "19045");
    HOST_FUNCTION(lib, add_instant_event)(kParentCode);
    bool all_refused = true;
    for (const ChildCall& call : calls) {
      host::ChildResult child = ForkFromScenario([&] { return call.failed(lib); });
      all_refused &= RefusedInForkedChild(child, call.name);
    }
    // The getters that touch no state answer as ever, and say nothing.
    host::ChildResult getters = ForkFromScenario([&lib] {
      return HOST_FUNCTION(lib, tarnwick_recorder_log_source)() == 1518 &&
             HOST_FUNCTION(lib, tarnwick_emulator_windows_log_source)() == 1518;
    });
    bool getters_answered = getters.exited && getters.exit_code == 0 && getters.err.empty();
    if (!getters_answered) fprintf(stderr, "the log-source getters failed:\n%s\n", getters.err.c_str());
    HOST_FUNCTION(lib, shutdown_recorder)();
    return all_refused && getters_answered;
  });
  ExpectCleanExit(result);
  EXPECT_EQ(host::CountOccurrences(result.out, "Exporting:\n"), 1) << result.out;
  EXPECT_THAT(Codes(host::AllPrintedRecords(result.out)), Not(testing::Contains(kChildCode)));
}

// A host that records, clones itself by the raw system call (which runs no
// fork handlers; the clone shares the host's standard output and error) and
// waits for the clone, whose calls must return at once, then shuts down.
bool RecordAndWaitForARawClone(const host::Library& lib, unsigned long clone_flags) {
  if (!Initialize(lib)) return false;
  HOST_FUNCTION(lib, add_instant_event)(kParentCode);
  fflush(nullptr);
  pid_t pid = static_cast<pid_t>(syscall(SYS_clone, clone_flags | SIGCHLD, 0, 0, 0, 0));
  if (pid < 0) return false;
  if (pid == 0) {
    HOST_FUNCTION(lib, shutdown_recorder)();
    HOST_FUNCTION(lib, add_instant_event)(kChildCode);
    HOST_FUNCTION(lib, start_new_session)();
    fflush(nullptr);
    _exit(0);
  }
  std::optional<int> status = host::WaitAtMost(pid, 20);
  if (!status) fprintf(stderr, "the raw clone hung and was killed\n");
  HOST_FUNCTION(lib, shutdown_recorder)();
  return status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
}

// A raw clone has the recorder's memory but runs no fork handler; it is
// caught at its first call that would wait for the recorder's threads, also
// as process 1 of a new pid namespace cloned from a host that is process 1
// of its own (the process id alone says it is the host).
TEST(RecorderForkHostTest, ARawCloneIsRecognisedAtItsFirstCallThatWouldWait) {
  const struct {
    const char* name;
    bool namespaced;  // host and clone each process 1 of a pid namespace
  } kCases[] = {{"raw clone", false}, {"raw clone into a new pid namespace", true}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // The last row: a skip leaves the rows before it counted.
    if (c.namespaced && !host::PidNamespacesAllowed()) GTEST_SKIP() << "pid namespaces need root";
    host::ChildResult result = RunScenario([&c](host::Library& lib) {
      if (!c.namespaced) return RecordAndWaitForARawClone(lib, 0);
      std::optional<int> status = host::RunAsFirstProcessOfNewPidNamespace(
          [&lib] { return getpid() == 1 && RecordAndWaitForARawClone(lib, CLONE_NEWPID) ? 0 : 1; },
          60);
      return status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
    });
    ExpectCleanExit(result);
    EXPECT_THAT(Codes(OnlyBatch(result)), ElementsAre(1, kParentCode, 2, 5));
    EXPECT_EQ(host::CountOccurrences(result.err, kInheritedRecorderLine), 1) << result.err;
  }
}

// Keeps every core of the machine busy while it lives, as a loaded machine
// is: a thread of the parent that is preempted inside a lock or the clock's
// calibration is then caught there by a fork far more often.
// Returns once every spinner spins, so that none of them is inside the heap
// when this process forks (a sanitizer's heap, unlike the C library's, stays
// locked in a child forked while another thread is inside it).
class CoreLoad {
 public:
  CoreLoad() {
    unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    for (unsigned i = 0; i < cores; ++i) {
      spinners_.emplace_back([this] {
        spinning_.fetch_add(1);
        while (!stop_.load(std::memory_order_relaxed)) {
        }
      });
    }
    while (spinning_.load() < cores) std::this_thread::yield();
  }
  ~CoreLoad() {
    stop_ = true;
    for (std::thread& spinner : spinners_) spinner.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<unsigned> spinning_{0};
  std::vector<std::thread> spinners_;
};

// Eight threads that record from the moment they start until stopped, each
// event of a code of its own (so that every one is stamped and queued), on
// the primary stream, in duration events and on an account: what the
// parent's threads hold at an instant then spans the queues' locks, the
// duration lock and the clocks.
class RecordingThreads {
 public:
  RecordingThreads(const host::Library& lib, uint32_t account) {
    for (int i = 0; i < 8; ++i) {
      threads_.emplace_back([this, &lib, account, i] {
        // Bounded, so that a long run cannot fill the memory.
        for (int64_t n = 0; n < 20000 && !stop_.load(std::memory_order_relaxed); ++n) {
          int64_t code = 1000000 + n * 8 + i;
          switch (i % 3) {
            case 0:
              HOST_FUNCTION(lib, add_instant_event)(code);
              break;
            case 1:
              HOST_FUNCTION(lib, end_duration_event)(HOST_FUNCTION(lib, start_duration_event)(code));
              break;
            default:
              HOST_FUNCTION(lib, add_instant_event_for_account)(account, code, nullptr, 0);
          }
        }
      });
    }
  }
  ~RecordingThreads() {
    stop_ = true;
    for (std::thread& thread : threads_) thread.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
};

// A host that makes its recorder, records on 8 threads from the first
// instant and forks children at once; true when each child's first call
// returned at once with its one line.
bool RecordAndForkChildren(const host::Library& lib, int children) {
  if (!Initialize(lib)) return false;
  RecordingThreads recording(lib, HOST_FUNCTION(lib, add_account)());
  for (int i = 0; i < children; ++i) {
    // The child makes the library's call alone, its standard error a pipe:
    // whatever else it did could wait on what the recording threads hold (a
    // sanitizer's heap among them) and be taken for the library's fault.
    int error_pipe[2];
    if (pipe(error_pipe) != 0) return false;
    pid_t pid = fork();
    if (pid == 0) {
      dup2(error_pipe[1], STDERR_FILENO);
      HOST_FUNCTION(lib, add_instant_event)(kChildCode);
      _exit(0);
    }
    close(error_pipe[1]);
    host::ChildResult child;
    std::optional<int> status = pid < 0 ? std::nullopt : host::WaitAtMost(pid, 20);
    child.timed_out = !status;
    child.exited = status && WIFEXITED(*status);
    child.exit_code = child.exited ? WEXITSTATUS(*status) : -1;
    child.term_signal = !status ? SIGKILL : WIFSIGNALED(*status) ? WTERMSIG(*status) : 0;
    child.err = test_support::ReadToEnd(error_pipe[0]).value_or("");
    close(error_pipe[0]);
    if (!RefusedInForkedChild(child, "child " + std::to_string(i))) return false;
  }
  return true;
}

// Children forked from the first instant of recording on, while 8 threads
// record and every core is busy, several such hosts at once: whatever the
// parent's threads hold at the fork, each child's first call returns at once
// with its one line.
TEST(RecorderForkHostTest, ChildrenForkedWhileThreadsRecordReturnAtOnce) {
  constexpr int kRounds = 10;
  constexpr int kHostsAtOnce = 4;
  constexpr int kChildrenPerHost = 8;
  CoreLoad load;
  for (int round = 0; round < kRounds && !HasFailure(); ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    host::ChildResult result = RunScenario([](host::Library& lib) {
      // Each host a process of its own, forked before any recorder exists.
      std::vector<pid_t> hosts;
      for (int i = 0; i < kHostsAtOnce; ++i) {
        fflush(nullptr);
        pid_t pid = fork();
        if (pid == 0) {
          bool refused = RecordAndForkChildren(lib, kChildrenPerHost);
          fflush(nullptr);
          _exit(refused ? 0 : 1);
        }
        if (pid > 0) hosts.push_back(pid);
      }
      bool all_refused = hosts.size() == kHostsAtOnce;
      for (pid_t pid : hosts) {
        std::optional<int> status = host::WaitAtMost(pid, 120);
        all_refused &= status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
      }
      return all_refused;
    });
    ExpectCleanExit(result);
  }
}

// Whether the thread `tid` of this process waits in a write to `fifo`:
// /proc gives the system call it is in (write is number 1 on x86-64, 64 on
// arm64) and its descriptor.
bool WaitsWritingTo(pid_t tid, const std::string& fifo) {
  FILE* file = fopen(("/proc/self/task/" + std::to_string(tid) + "/syscall").c_str(), "re");
  if (file == nullptr) return false;
  long number = -1;
  unsigned long fd = 0;
  bool read = fscanf(file, "%ld %lx", &number, &fd) == 2;
  fclose(file);
  if (!read || number != SYS_write) return false;
  char target[4096];
  ssize_t length = readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), target, sizeof(target) - 1);
  return length > 0 && std::string(target, static_cast<size_t>(length)) == fifo;
}

TEST(RecorderForkHostTest, AChildForkedWhileAnotherThreadMakesTheRecorderNeitherWaitsNorRecords) {
  // The debugger output is a FIFO whose reader reads nothing until the child
  // has been forked: the thread that makes the fallback recorder waits in
  // writing its first line, under the library's lock.
  char fifo[] = "/tmp/recorder_fork_debug_output_XXXXXX";
  int placeholder = mkstemp(fifo);
  ASSERT_GE(placeholder, 0);
  close(placeholder);
  unlink(fifo);
  ASSERT_EQ(mkfifo(fifo, 0600), 0) << strerror(errno);
  host::ChildOptions options;
  options.env.emplace_back("PLATFORM_DEBUG_OUTPUT", fifo);
  host::ChildResult result = RunScenario(
      [&fifo](host::Library& lib) {
        int reader = open(fifo, O_RDONLY | O_NONBLOCK);
        int filler = open(fifo, O_WRONLY | O_NONBLOCK);
        if (reader < 0 || filler < 0) return false;
        fcntl(filler, F_SETPIPE_SZ, 4096);
        const std::string block(4096, '.');
        while (write(filler, block.data(), block.size()) > 0) {
        }
        close(filler);  // full, with a reader that does not read
        std::atomic<pid_t> maker_tid{0};
        std::thread maker([&lib, &maker_tid] {
          maker_tid = static_cast<pid_t>(syscall(SYS_gettid));
          HOST_FUNCTION(lib, add_instant_event)(kParentCode);
        });
        bool inside = false;
        for (int i = 0; i < 10000 && !inside; ++i) {
          inside = maker_tid != 0 && WaitsWritingTo(maker_tid, fifo);
          if (!inside) usleep(1000);
        }
        host::ChildResult child;
        if (inside) {
          child = ForkFromScenario([&lib] {
            // The child's own lines go to standard error only, so that the
            // full FIFO holds nothing of it.
            unsetenv("PLATFORM_DEBUG_OUTPUT");
            HOST_FUNCTION(lib, add_instant_event)(kChildCode);
            return true;
          });
        }
        // Reading lets the maker go on; its later lines go through too.
        std::atomic<bool> stop{false};
        std::thread drain([reader, &stop] {
          char buffer[4096];
          while (!stop) {
            if (read(reader, buffer, sizeof(buffer)) <= 0) usleep(1000);
          }
        });
        maker.join();
        HOST_FUNCTION(lib, shutdown_recorder)();
        stop = true;
        drain.join();
        close(reader);
        if (!inside) fprintf(stderr, "the maker was never seen writing to the FIFO\n");
        return inside && RefusedInForkedChild(child, "the child forked during the making");
      },
      options);
  unlink(fifo);
  ExpectCleanExit(result);
  EXPECT_THAT(Codes(OnlyBatch(result)), ElementsAre(1, 6, kParentCode, 2, 5));
}

}  // namespace
