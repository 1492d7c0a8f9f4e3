// A host that registers starts the real handler program beside the library;
// a second host attaches to it by the pipe's name; however the hosts end,
// the handler ends with them and leaves neither a process nor a socket file.
#include <fcntl.h>
#include <sys/types.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "include/faultwatch/faultwatch.h"
#include "tests/host/host_process.h"
#include "tests/support/other_users.h"
#include "tests/support/proc_files.h"
#include "tests/support/seccomp_filter.h"

// Every umask call of this program, the dlopened library's included: this
// program exports the function (see CMakeLists.txt), so the library's calls
// land here.
std::atomic<int> umask_calls{0};

extern "C" __attribute__((visibility("default"))) mode_t umask(mode_t mask) {
  umask_calls.fetch_add(1);
  return static_cast<mode_t>(syscall(SYS_umask, mask));
}

namespace {

namespace fs = std::filesystem;
using host::FileText;
using ::testing::HasSubstr;
using ::testing::Not;

// The socket file standing for a pipe of this user (the pipe stand-in's
// naming: the plain name in lower case).
fs::path SocketFile(std::string pipe) {
  std::string plain = pipe.substr(pipe.rfind('\\') + 1);
  for (char& c : plain) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return fs::path("/tmp/platform-pipes-" + std::to_string(geteuid())) / plain;
}

// Handler processes serving a database below `root`.
int HandlersServing(const fs::path& root) {
  int count = 0;
  for (const test_support::ProcessCommandLine& process : test_support::ProcessCommandLines()) {
    if (process.command_line.find("embercase_handler.exe") != std::string::npos &&
        process.command_line.find(root.string()) != std::string::npos) {
      ++count;
    }
  }
  return count;
}

bool Eventually(const std::function<bool()>& condition) {
  for (int i = 0; i < 500; ++i) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return condition();
}

class CrashHandlerStartTest : public testing::Test {
 protected:
  CrashHandlerStartTest() {
    std::string pattern = (fs::temp_directory_path() / "handler_start.XXXXXX").string();
    EXPECT_NE(mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    trace_ = root_ / "trace";
  }
  ~CrashHandlerStartTest() override { fs::remove_all(root_); }

  host::ChildResult Run(const std::function<int(const host::Library&)>& body) const {
    host::ChildOptions options;
    options.env = {{"LOCALAPPDATA", (root_ / "appdata").string()},
                   {"EMBERCASE_HANDLER_TRACE", trace_.string()}};
    return host::RunWithLibrary(FAULTWATCH_LIBRARY_PATH, body, options);
  }

  // Registers, and keeps the pipe's name in pipe_file(); false when the
  // start failed.
  bool RegisterAndKeepPipe(const host::Library& lib) const {
    if (!HOST_FUNCTION(lib, register_crash_handler_with_version)("Game", "1.0")) return false;
    char pipe[261] = {};
    HOST_FUNCTION(lib, get_ipc_pipename)(pipe);
    std::ofstream(pipe_file()) << pipe;
    return true;
  }
  fs::path pipe_file() const { return root_ / "pipe"; }
  std::string pipe() const { return FileText(pipe_file()); }

  fs::path root_;
  fs::path trace_;
};

TEST_F(CrashHandlerStartTest, ASecondHostAttachesToTheFirstOnesHandler) {
  host::ChildResult result = Run([&](const host::Library& lib) {
    if (!RegisterAndKeepPipe(lib)) return 1;
    pid_t second = fork();
    if (second == 0) {
      bool attached = HOST_FUNCTION(lib, attach_existing_crash_handler_with_version)(
          pipe().c_str(), "Game", "1.0");
      _exit(attached ? 0 : 1);
    }
    int status = 0;
    waitpid(second, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 2;
  });
  ASSERT_TRUE(result.exited) << result.err;
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_THAT(result.err, HasSubstr("AttachExistingHandler is called. Pipe name: \\\\.\\pipe\\embercase_"));
  ASSERT_TRUE(Eventually([&] { return FileText(trace_).find("\nexit\n") != std::string::npos; }))
      << FileText(trace_);
  EXPECT_EQ(host::CountOccurrences(FileText(trace_), "\nregistered "), 2) << FileText(trace_);
  EXPECT_FALSE(fs::exists(SocketFile(pipe())));
  EXPECT_TRUE(Eventually([&] { return HandlersServing(root_) == 0; }));
}

TEST_F(CrashHandlerStartTest, TheHandlerEndsWithItsHostHoweverTheHostEnds) {
  enum class Ending { kExit, kKill, kAbort };
  for (Ending ending : {Ending::kExit, Ending::kKill, Ending::kAbort}) {
    fs::remove(trace_);
    host::ChildResult result = Run([&](const host::Library& lib) {
      if (!RegisterAndKeepPipe(lib)) return 1;
      if (ending == Ending::kKill) kill(getpid(), SIGKILL);
      if (ending == Ending::kAbort) abort();
      return 0;
    });
    ASSERT_FALSE(result.timed_out);
    EXPECT_TRUE(Eventually([&] { return HandlersServing(root_) == 0; }))
        << static_cast<int>(ending);
    EXPECT_TRUE(Eventually([&] { return !fs::exists(SocketFile(pipe())); }))
        << static_cast<int>(ending) << " " << pipe();
  }
}

int OpenDescriptors() {
  int count = 0;
  for (const fs::directory_entry& entry : fs::directory_iterator("/proc/self/fd")) {
    (void)entry;
    ++count;
  }
  return count;
}

TEST_F(CrashHandlerStartTest, ReattachingLeavesOnlyTheEventsOfEachRegistrationOpen) {
  constexpr int kReattaches = 100;
  host::ChildResult result = Run([&](const host::Library& lib) {
    if (!RegisterAndKeepPipe(lib)) return 1;
    auto attach = HOST_FUNCTION(lib, attach_existing_crash_handler_with_version);
    // The first attach makes what every later one reuses.
    if (!attach(pipe().c_str(), "Game", "1.0")) return 2;
    int before = OpenDescriptors();
    for (int i = 0; i < kReattaches; ++i) {
      if (!attach(pipe().c_str(), "Game", "1.0")) return 3;
    }
    printf("grown by: %d\n", OpenDescriptors() - before);
    return 0;
  });
  ASSERT_TRUE(result.exited) << result.err;
  ASSERT_EQ(result.exit_code, 0) << result.err;
  // Three events per registration stay open on purpose (a crash on another
  // thread may still use them); the replaced handle of the handler does not.
  int grown = -1;
  ASSERT_EQ(sscanf(result.out.c_str(), "grown by: %d", &grown), 1) << result.out;
  EXPECT_LE(grown, 3 * kReattaches);
  EXPECT_TRUE(Eventually([&] { return HandlersServing(root_) == 0; }));
}

TEST_F(CrashHandlerStartTest, OwnerOnlyFilesLeaveTheHostsUmaskAlone) {
  host::ChildResult result = Run([&](const host::Library& lib) {
    umask(022);
    int calls = umask_calls.load();
    printf("redirected: %d\n", HOST_FUNCTION(lib, redirect_stderr)("Game", "game.log"));
    bool registered = RegisterAndKeepPipe(lib);
    printf("registered: %d\n", registered);
    printf("umask calls: %d\n", umask_calls.load() - calls);
    struct stat socket_status = {};
    stat(SocketFile(pipe()).c_str(), &socket_status);
    printf("socket: %03o\n", socket_status.st_mode & 07777);
    printf("umask: %03o\n", umask(022));
    return 0;
  });
  ASSERT_TRUE(result.exited) << result.err;
  EXPECT_EQ(result.out,
            "redirected: 1\nregistered: 1\numask calls: 0\nsocket: 600\numask: 022\n");
  struct stat status;
  ASSERT_EQ(stat((root_ / "appdata" / "Vantora" / "Game" / "game.log").c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0600u) << "standard error carries annotations and paths";
  // An existing file keeps its owner's choice.
  host::ChildResult again = Run([&](const host::Library& lib) {
    chmod((root_ / "appdata" / "Vantora" / "Game" / "game.log").c_str(), 0640);
    return HOST_FUNCTION(lib, redirect_stderr)("Game", "game.log") ? 0 : 1;
  });
  EXPECT_TRUE(again.exited && again.exit_code == 0) << again.err;
  ASSERT_EQ(stat((root_ / "appdata" / "Vantora" / "Game" / "game.log").c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0640u);
}

// Another user who makes this user's pipe folder name first in the shared
// temporary folder stops nothing: the registration gets past it, a report is
// written, and other processes attach by the name the host was given: a
// forked child, and a program started later in another environment.
TEST_F(CrashHandlerStartTest, APipeFolderNameAnotherUserTookFirstStopsNothing) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as two other users";
  const uid_t user = test_support::SpareUserId(0);
  const uid_t other = test_support::SpareUserId(1);
  // The host, its handler and a program started later all run as `user`.
  if (!test_support::UserCanReach(user, std::string(HOST_TOOLS_DIR) + "/crash_report_demo")) {
    GTEST_SKIP() << "the build tree is closed to other users";
  }
  const std::string taken = "/tmp/platform-pipes-" + std::to_string(user);
  const fs::path anyones = "/tmp/anyones-" + std::to_string(other);
  fs::permissions(root_, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  const struct {
    const char* name;
    std::function<bool()> take;
  } kTakeovers[] = {
      {"a private folder of the other user", [&] { return mkdir(taken.c_str(), 0700) == 0; }},
      {"a link to a folder anyone may write",
       [&] {
         return mkdir(anyones.c_str(), 0700) == 0 && chmod(anyones.c_str(), 0777) == 0 &&
                symlink(anyones.c_str(), taken.c_str()) == 0;
       }},
  };
  auto clean_up = [&] {
    fs::remove_all(taken);
    fs::remove_all(anyones);
    for (const fs::directory_entry& entry : fs::directory_iterator("/tmp")) {
      if (entry.path().string().rfind(taken + ".", 0) == 0) fs::remove_all(entry.path());
    }
  };
  for (const auto& c : kTakeovers) {
    clean_up();
    const fs::path data = root_ / c.name;
    fs::create_directories(data);
    ASSERT_EQ(chown(data.c_str(), user, user), 0);
    host::ChildResult taking =
        host::RunInChild([&] { return !test_support::BecomeUser(other) ? 2 : c.take() ? 0 : 1; });
    ASSERT_TRUE(taking.exited && taking.exit_code == 0) << c.name << " " << taking.exit_code;
    host::ChildOptions options;
    options.env = {{"LOCALAPPDATA", data.string()}};
    host::ChildResult result = host::RunWithLibrary(
        FAULTWATCH_LIBRARY_PATH,
        [&](const host::Library& lib) {
          if (!test_support::BecomeUser(user)) return 1;
          bool registered = HOST_FUNCTION(lib, register_crash_handler_with_version)("Game", "1");
          char pipe[261] = {};
          HOST_FUNCTION(lib, get_ipc_pipename)(pipe);
          HOST_FUNCTION(lib, send_simulated_crash_report)();
          int32_t pending = -1;
          HOST_FUNCTION(lib, dump_status)(&pending, nullptr, nullptr);
          pid_t attaching = fork();
          if (attaching == 0) {
            _exit(HOST_FUNCTION(lib, attach_existing_crash_handler_with_version)(pipe, "Game", "1")
                      ? 0
                      : 1);
          }
          int status = -1;
          waitpid(attaching, &status, 0);
          // A program of the same user started later, in another
          // environment, finds the pipe by its name too.
          host::ChildOptions elsewhere;
          elsewhere.env = {{"TMPDIR", "/nonexistent"}, {"XDG_RUNTIME_DIR", "/nonexistent"},
                           {"HOME", ""}};
          host::ChildResult later = host::RunProgram(
              {std::string(HOST_TOOLS_DIR) + "/crash_report_demo", "simulated", pipe}, elsewhere);
          int32_t reported = -1;
          HOST_FUNCTION(lib, dump_status)(&reported, nullptr, nullptr);
          printf("registered: %d pending: %d attached: %d later: %d pending: %d\n", registered,
                 pending, WIFEXITED(status) && WEXITSTATUS(status) == 0,
                 later.exited && later.exit_code == 0, reported);
          return 0;
        },
        options);
    EXPECT_TRUE(result.exited) << c.name << "\n" << result.err;
    EXPECT_EQ(result.out, "registered: 1 pending: 1 attached: 1 later: 1 pending: 2\n")
        << c.name << "\n" << result.err;
    EXPECT_TRUE(Eventually([&] { return HandlersServing(data) == 0; })) << c.name;
    EXPECT_TRUE(fs::is_empty(fs::is_symlink(taken) ? anyones : fs::path(taken)))
        << c.name << ": the other user's folder was written to";
  }
  clean_up();
}

// A host in a network namespace of its own (a sandboxed launcher) sees none
// of the other hosts' sockets in its /proc/net/unix, yet reaches their socket
// files: its registration leaves a live handler's file alone, so a later
// attach by that handler's name still works. The file is made old, as that
// of a handler serving for long.
TEST_F(CrashHandlerStartTest, ARegistrationInAnotherNetworkNamespaceLeavesLivePipesAlone) {
  host::ChildResult result = Run([&](const host::Library& lib) {
    if (!RegisterAndKeepPipe(lib)) return 1;
    timespec long_ago[2] = {{time(nullptr) - 3600, 0}, {time(nullptr) - 3600, 0}};
    if (utimensat(AT_FDCWD, SocketFile(pipe()).c_str(), long_ago, AT_SYMLINK_NOFOLLOW) != 0) {
      return 2;
    }
    auto in_child = [](const std::function<bool()>& body) {
      pid_t child = fork();
      if (child == 0) _exit(body() ? 0 : 1);
      int status = -1;
      waitpid(child, &status, 0);
      return WIFEXITED(status) ? WEXITSTATUS(status) : 3;
    };
    int isolated = in_child([&] {
      if (unshare(CLONE_NEWNET) != 0) _exit(4);
      return HOST_FUNCTION(lib, register_crash_handler_with_version)("Other", "1");
    });
    printf("isolated registration: %d\n", isolated);
    printf("socket file: %d\n", fs::exists(SocketFile(pipe())));
    printf("attach: %d\n", in_child([&] {
             return HOST_FUNCTION(lib, attach_existing_crash_handler_with_version)(pipe().c_str(),
                                                                                   "Game", "1");
           }));
    return 0;
  });
  ASSERT_TRUE(result.exited) << result.err;
  if (result.out.find("isolated registration: 4\n") != std::string::npos) {
    GTEST_SKIP() << "no network namespace can be made here";
  }
  EXPECT_EQ(result.out, "isolated registration: 0\nsocket file: 1\nattach: 0\n") << result.err;
  EXPECT_THAT(result.err, Not(HasSubstr("RemoveNamedPipeFile")));
  EXPECT_TRUE(Eventually([&] { return HandlersServing(root_) == 0; }));
}

// Whether an event of process `pid` is signalled: its eventfd counts one.
bool SomeEventSignalled(pid_t pid) {
  const fs::path process = "/proc/" + std::to_string(pid);
  std::error_code error;
  for (const fs::directory_entry& entry : fs::directory_iterator(process / "fd", error)) {
    if (fs::read_symlink(entry.path(), error).string() != "anon_inode:[eventfd]") continue;
    std::string info =
        test_support::ReadProcFile(process / "fdinfo" / entry.path().filename()).value_or("");
    size_t at = info.find("eventfd-count:");
    if (at != std::string::npos && std::strtoull(info.c_str() + at + 14, nullptr, 16) != 0) {
      return true;
    }
  }
  return false;
}

// A connection to the handler's pipe that sends nothing: the handler, which
// serves one thing at a time, waits for its request until it is closed.
int HoldHandler(const std::string& pipe_name) {
  sockaddr_un address = {};
  address.sun_family = AF_UNIX;
  std::string path = SocketFile(pipe_name).string();
  memcpy(address.sun_path, path.c_str(), path.size() + 1);
  int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

TEST_F(CrashHandlerStartTest, AHostThatDiedBeforeItsHandlerEndedItLeavesNoTerminateError) {
  host::ChildResult result = Run([&](const host::Library& lib) {
    int ready[2];
    int go[2];
    if (pipe2(ready, O_CLOEXEC) != 0 || pipe2(go, O_CLOEXEC) != 0) return 1;
    pid_t crashing = fork();
    if (crashing == 0) {
      if (!RegisterAndKeepPipe(lib)) _exit(1);
      char byte = 1;
      if (write(ready[1], &byte, 1) != 1 || read(go[0], &byte, 1) != 1) _exit(1);
      HOST_FUNCTION(lib, trigger_ud2_crash)();
      _exit(1);
    }
    char byte = 0;
    if (read(ready[0], &byte, 1) != 1) return 2;
    // Held before the crash, so that the handler takes the crash only once
    // the host has died and been reaped.
    int hold = HoldHandler(pipe());
    if (hold < 0) return 3;
    if (write(go[1], &byte, 1) != 1) return 4;
    if (!Eventually([&] { return SomeEventSignalled(crashing); })) return 5;
    kill(crashing, SIGKILL);
    int status = 0;
    waitpid(crashing, &status, 0);
    close(hold);
    auto exited = [&] { return FileText(trace_).find("\nexit\n") != std::string::npos; };
    if (!Eventually(exited)) return 6;
    return 0;
  });
  ASSERT_TRUE(result.exited) << result.err;
  ASSERT_EQ(result.exit_code, 0) << result.err;
  EXPECT_THAT(FileText(trace_), HasSubstr("\nreport ")) << "the handler took the crash";
  EXPECT_THAT(result.err, Not(HasSubstr("TerminateProcess")));
  EXPECT_THAT(result.err, Not(HasSubstr("A device attached to the system is not functioning")));
}


// Waits for `pid`, which signals may interrupt; its status.
int WaitThroughSignals(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

TEST_F(CrashHandlerStartTest, StartsHoldWhileTheHostsGroupTakesSignals) {
  constexpr int kRegistrations = 100;
  host::ChildResult result = Run([&](const host::Library& lib) {
    // A group of its own, and a handler without SA_RESTART for what a
    // terminal sends the whole group when it is resized; SIGPIPE stays at
    // its default.
    setpgid(0, 0);
    struct sigaction action = {};
    action.sa_handler = [](int) {};
    sigaction(SIGWINCH, &action, nullptr);
    pid_t resizer = fork();
    if (resizer == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      signal(SIGWINCH, SIG_IGN);
      for (;;) {
        kill(0, SIGWINCH);
        usleep(200);
      }
    }
    // Each registration in a host of its own, whose handler ends with it.
    int registered = 0;
    for (int i = 0; i < kRegistrations; ++i) {
      pid_t registering = fork();
      if (registering == 0) {
        _exit(HOST_FUNCTION(lib, register_crash_handler_with_version)("Game", "1.0") ? 0 : 1);
      }
      int status = WaitThroughSignals(registering);
      if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
        ++registered;
      } else if (WIFSIGNALED(status)) {
        printf("a registering host died of signal %d\n", WTERMSIG(status));
      }
    }
    kill(resizer, SIGKILL);
    WaitThroughSignals(resizer);
    printf("registered: %d of %d\n", registered, kRegistrations);
    return 0;
  });
  ASSERT_TRUE(result.exited) << result.err;
  EXPECT_EQ(result.out, "registered: 100 of 100\n") << result.err;
  EXPECT_TRUE(Eventually([&] { return HandlersServing(root_) == 0; }));
}

// The handler beside the library, as register_crash_handler names it.
std::u16string DefaultHandlerPath() {
  std::string path = (fs::path(FAULTWATCH_LIBRARY_PATH).parent_path() /
                      "embercase_handler.exe").string();
  return std::u16string(path.begin(), path.end());
}

TEST_F(CrashHandlerStartTest, AnAnnotationTooLongForTheCommandLineFailsTheStartPlainly) {
  host::ChildResult result = Run([&](const host::Library& lib) -> int {
    // Linux takes at most 128 KiB per argument of a program.
    std::u16string big(128 * 1024, u'x');
    const char16_t* keys[] = {u"small", u"big"};
    const char16_t* values[] = {u"fits", big.c_str()};
    std::u16string handler = DefaultHandlerPath();
    bool started = HOST_FUNCTION(lib, register_crash_handler)(
        u"Game", u"1.0", u"Tarnwick", handler.c_str(), keys, values, 2, nullptr, 0);
    printf("started: %d\n", started);
    fflush(stdout);
    // What a host without a handler gets from the calls that follow.
    HOST_FUNCTION(lib, update_annotation)("stage", "loading");
    HOST_FUNCTION(lib, send_simulated_crash_report)();
    int32_t pending = -1;
    bool status_read = HOST_FUNCTION(lib, dump_status)(&pending, nullptr, nullptr);
    printf("dump refused, status read: %d, pending: %d\n", status_read, pending);
    fflush(stdout);
    abort();
  });
  EXPECT_EQ(result.out, "started: 0\ndump refused, status read: 1, pending: 0\n") << result.err;
  EXPECT_THAT(result.err, HasSubstr("] CreateProcess: The filename or extension is too long. (206)\n"));
  EXPECT_THAT(result.err, testing::ContainsRegex(
                             "] The crash handler's command line is too long \\([0-9]+ "
                             "characters\\); its longest annotation, \"big\", has 131072 bytes\n"));
  EXPECT_THAT(result.err, HasSubstr("] update_annotation: stage = loading\n"));
  EXPECT_THAT(result.err, HasSubstr("] crash server failed to launch, no dump captured\n"));
  EXPECT_THAT(result.err, HasSubstr("] crash server failed to launch, self-terminating\n"));
  // 0xFFFF7001, of which Linux keeps the low byte.
  ASSERT_TRUE(result.exited) << result.err;
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(HandlersServing(root_), 0);
}

TEST_F(CrashHandlerStartTest, WithoutCloseRangeTheHandlerStillGetsOnlyItsOwnDescriptors) {
  const fs::path hosts_own = root_ / "hosts-own-file";
  host::ChildResult result = Run([&](const host::Library& lib) {
    // Open without close-on-exec, as much older code does.
    if (open(hosts_own.c_str(), O_RDWR | O_CREAT, 0600) < 0) return 1;
    if (!test_support::RefuseSystemCalls({SYS_close_range}, ENOSYS)) return 2;
    return RegisterAndKeepPipe(lib) ? 0 : 3;
  });
  ASSERT_TRUE(result.exited) << result.err;
  ASSERT_EQ(result.exit_code, 0) << result.err;
  ASSERT_TRUE(Eventually([&] { return FileText(trace_).find("\nexit\n") != std::string::npos; }))
      << FileText(trace_);
  std::string trace = FileText(trace_);
  EXPECT_THAT(trace, HasSubstr("\nfd 0 "));
  EXPECT_THAT(trace, Not(HasSubstr(hosts_own.string()))) << trace;
}

TEST_F(CrashHandlerStartTest, AProcessLimitThatStopsTheStartIsNamed) {
  host::ChildResult result = Run([&](const host::Library& lib) {
    // What a reached process limit gives every new process or thread.
    if (!test_support::RefuseSystemCalls({SYS_clone, SYS_clone3}, EAGAIN)) return 1;
    bool started = HOST_FUNCTION(lib, register_crash_handler_with_version)("Game", "1.0");
    printf("started: %d\n", started);
    fflush(nullptr);
    // No exit handlers: the sanitizers' leak check needs a thread.
    _exit(0);
  });
  ASSERT_TRUE(result.exited) << result.err;
  EXPECT_EQ(result.out, "started: 0\n") << result.err;
  EXPECT_THAT(result.err,
              HasSubstr("] CreateProcess: The system cannot start another process at this time. "
                        "(89)\n"));
}

}  // namespace
