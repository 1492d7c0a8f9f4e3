#include "embercase/client/embercase_client_win.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "embercase/client/crash_client_state.h"
#include "embercase/client/crash_report_database.h"
#include "embercase/util/win/registration_protocol_win.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "mini_selvane/base/utf_conversion.h"
#include "platform/files.h"
#include "platform/pipes.h"
#include "platform/wer.h"
#include "test_support/test_support.h"
#include "tests/support/proc_files.h"

namespace embercase {
namespace {

namespace fs = std::filesystem;
using mini_selvane::Utf16ToUtf8;
using mini_selvane::Utf8ToUtf16;
using test_support::ReadBytes;
using test_support::ScopedTempDir;
using testing::HasSubstr;

// The handler beside the library: build/lib/, next to build/bin/ of this test.
fs::path HandlerPath() {
  return fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "lib" /
         "embercase_handler.exe";
}

// The outcome of one forked run. An exit_code of 128 or more stands for death by a signal: an
// unhandled abort (SIGABRT, 6) would show as 134, which the bodies' own small return values cannot
// be mistaken for.
struct ChildRun {
  int exit_code = -1;
  std::string log;
};

// Runs `body` in a forked child (the crash client's state is per process)
// with the library's log lines on a file, and waits for it.
ChildRun RunInChild(const fs::path& folder, const std::function<int()>& body) {
  // The number is drawn in the parent, so the sequence moves on between runs and a test that loops
  // over cases in one folder does not reuse the same draw.
  fs::path log = folder / ("log." + std::to_string(rand()));
  int status = test_support::RunInChildLoggingTo(log, body);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), ReadBytes(log)};
}

// Moves on by one character after a hit, so overlapping matches count too: "aa" is found twice in
// "aaa". Its one caller is compiled out under the address sanitizer, hence maybe_unused.
[[maybe_unused]] int CountOf(const std::string& text, const std::string& needle) {
  int count = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) {
    ++count;
  }
  return count;
}

// Splits at newlines and drops them. A newline at the end of the text adds no empty last line, and
// empty text gives an empty list.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Waits until the handler's trace has its last line.
bool WaitForHandlerExit(const fs::path& trace) {
  // Polls 1000 times with 10 ms between, so it gives up after about ten seconds and the caller's
  // assertion fails instead of the test hanging.
  for (int i = 0; i < 1000; ++i) {
    // The newline on both sides makes this match a whole line only; an argument or path in the
    // trace that merely contains "exit" does not end the wait.
    if (ReadBytes(trace).find("\nexit\n") != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// Processes whose command line mentions `text`.
int ProcessesMentioning(const std::string& text) {
  int count = 0;
  for (const test_support::ProcessCommandLine& process : test_support::ProcessCommandLines()) {
    if (process.command_line.find(text) != std::string::npos) ++count;
  }
  return count;
}

class HandlerStartTest : public testing::Test {
 protected:
  void SetUp() override {
    trace_ = temp_.path() / "trace";
    database_ = temp_.path() / "data base";
    setenv("EMBERCASE_HANDLER_TRACE", trace_.c_str(), 1);
  }
  void TearDown() override {
    unsetenv("EMBERCASE_HANDLER_TRACE");
    // The handlers a test started end with their hosts, a moment after them:
    // none may write its last trace line once the folder is being removed.
    for (int i = 0; i < 500 && ProcessesMentioning(temp_.path().string()) > 0; ++i) usleep(10000);
  }

  bool Start(EmbercaseClient* client, const fs::path& handler) {
    // Listed out of key order on purpose of the check: the map sorts them to prod, quote, ver, the
    // order expected in argv. The quote value holds inner quotes and ends in a backslash, which
    // must not swallow the closing quote of its argument.
    std::map<std::string, std::string> annotations = {
        {"ver", "1.2 beta"}, {"prod", "faultwatch"}, {"quote", "say \"hi\"\\"}};
    // The empty metrics folder must add no argument. The start has to be synchronous (the false
    // after true), which is what lets callers check the start state as soon as this returns. The
    // attachment is never written; only its path is compared.
    return client->StartHandler(ScopedTempDir::ToFilePath(handler),
                                ScopedTempDir::ToFilePath(database_), FilePath(),
                                "https://crash.example/cr/report", annotations,
                                {"--no-rate-limit"}, true, false,
                                {ScopedTempDir::ToFilePath(temp_.path() / "a b.txt")});
  }

  ScopedTempDir temp_;
  fs::path trace_;
  fs::path database_;
};

TEST_F(HandlerStartTest, StartsTheHandlerWithItsCommandLineAndHandlesAndAttachesASecondProcess) {
  // The child's memory is not shared with the parent, so the pipe name and the expected
  // registration are handed over in these two files.
  fs::path pipe_file = temp_.path() / "pipe";
  fs::path expected_file = temp_.path() / "expected_registration";
  ChildRun run = RunInChild(temp_.path(), [&] {
    EmbercaseClient client;
    if (!Start(&client, HandlerPath())) return 1;
    if (ClientState().start_state.load() != kServing) return 2;
    std::u16string pipe = client.HandlerPipeName();
    test_support::WriteBytes(pipe_file, Utf16ToUtf8(pipe));
    // A second process joins the same handler by the pipe's name.
    pid_t second = fork();
    if (second == 0) {
      // What the registration must say, byte for byte.
      CrashClientState& state = ClientState();
      // Room for the whole message in hex: 16 digits for type and version, 8 for the pid and 3
      // times 16 for the addresses make 72, plus the terminating NUL.
      char expected[80];
      uint32_t pid = static_cast<uint32_t>(getpid());
      // After the fork these objects sit at the same addresses as in the first process, so the pid
      // is what tells the two registrations apart.
      uint64_t addresses[3] = {reinterpret_cast<uintptr_t>(&state.crash_exception_information),
                               reinterpret_cast<uintptr_t>(&state.dump_exception_information),
                               reinterpret_cast<uintptr_t>(&state.debug_critical_section)};
      // Type 0 and version 1 as 32-bit little-endian numbers: 00000000, then 01000000.
      int at = snprintf(expected, sizeof(expected), "0000000001000000");
      // Lowest byte first: pid 0x1234 becomes 34120000. Each write has size 3 for two digits and a
      // NUL, and the next write starts on that NUL.
      for (int i = 0; i < 4; ++i) at += snprintf(expected + at, 3, "%02x", (pid >> (8 * i)) & 0xff);
      for (uint64_t address : addresses) {
        for (int i = 0; i < 8; ++i) {
          at += snprintf(expected + at, 3, "%02x", static_cast<unsigned>((address >> (8 * i)) & 0xff));
        }
      }
      test_support::WriteBytes(expected_file, expected);
      EmbercaseClient attaching;
      bool attached = attaching.AttachToHandlerPipe(pipe);
      bool events_set = DumpRequestEvent() != INVALID_HANDLE_VALUE &&
                        DumpDoneEvent() != INVALID_HANDLE_VALUE &&
                        ClientState().start_state.load() == kServing;
      // Leaves without running destructors or exit handlers, so the copy of the first process's
      // client, and the test framework's state, are not torn down a second time here.
      _exit(attached && events_set ? 0 : 1);
    }
    int status = 0;
    waitpid(second, &status, 0);
    // A second process that died by a signal counts as a failure as well, not only one that
    // returned nonzero.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 3;
  });
  ASSERT_EQ(run.exit_code, 0) << run.log;
  // The trace is complete only once its exit line is there; reading it earlier could miss
  // arguments, descriptors or messages.
  ASSERT_TRUE(WaitForHandlerExit(trace_)) << ReadBytes(trace_);
  std::vector<std::string> trace = Lines(ReadBytes(trace_));

  std::vector<std::string> argv;
  std::set<int> fds;
  std::vector<std::string> messages;
  for (const std::string& line : trace) {
    // Skips the tag and the one word after it and keeps the rest with its spaces, so "argv 6
    // --annotation=ver=1.2 beta" gives "--annotation=ver=1.2 beta". The message lines below are
    // cut the same way.
    if (line.rfind("argv ", 0) == 0) argv.push_back(line.substr(line.find(' ', 5) + 1));
    if (line.rfind("fd ", 0) == 0) fds.insert(std::stoi(line.substr(3)));
    if (line.rfind("message ", 0) == 0) messages.push_back(line.substr(line.find(' ', 8) + 1));
  }
  // Nine: the program, the extra argument, database, url, three annotations, one attachment and
  // the client data. A metrics argument would make it ten.
  ASSERT_EQ(argv.size(), 9u) << ReadBytes(trace_);
  EXPECT_EQ(argv[0], HandlerPath().string());
  EXPECT_EQ(argv[1], "--no-rate-limit");
  EXPECT_EQ(argv[2], "--database=" + database_.string());
  EXPECT_EQ(argv[3], "--url=https://crash.example/cr/report");
  EXPECT_EQ(argv[4], "--annotation=prod=faultwatch");
  EXPECT_EQ(argv[5], "--annotation=quote=say \"hi\"\\");
  EXPECT_EQ(argv[6], "--annotation=ver=1.2 beta");
  EXPECT_EQ(argv[7], "--attachment=" + (temp_.path() / "a b.txt").string());
  // Seven values with a comma and one without match the eight fields of HandlerStartupData.
  EXPECT_THAT(argv[8], testing::MatchesRegex(
                           "--initial-client-data=(0x[0-9a-f]+,){7}0x[0-9a-f]+"));
  // The handler holds its standard handles, the five listed handles and the
  // standard handles that are files or pipes, nothing more.
  std::vector<std::string> values;
  std::string data = argv[8].substr(argv[8].find('=') + 1);
  std::stringstream split(data);
  for (std::string value; std::getline(split, value, ',');) values.push_back(value);
  std::set<int> expected = {0, 1, 2};
  // Only the first five values are handles; the remaining three are addresses in the client and
  // have no descriptor.
  for (int i = 0; i < 5; ++i) {
    HANDLE handle = reinterpret_cast<HANDLE>(std::stoll(values[i], nullptr, 16));
    expected.insert(FdFromHandle(handle));
  }
  for (int fd : fds) {
    if (expected.count(fd) == 0) {
      // Only a standard handle of the host may come beside them.
      std::string what = trace[0];
      for (const std::string& line : trace) {
        // The space after the number keeps descriptor 7 from matching the line of descriptor 70.
        if (line.rfind("fd " + std::to_string(fd) + " ", 0) == 0) what = line;
      }
      EXPECT_THAT(what, testing::AnyOf(HasSubstr("/"), HasSubstr("pipe:"), HasSubstr("socket:")))
          << what;
    }
  }
  for (int fd : expected) EXPECT_EQ(fds.count(fd), 1u) << fd;
  // Allows at most one further descriptor for each of the three standard handles.
  EXPECT_LE(fds.size(), expected.size() + 3);

  // The ping: type 2 and 32 zero bytes; then the second process's
  // registration: type 0, version 1, its pid and three addresses.
  ASSERT_EQ(messages.size(), 2u) << ReadBytes(trace_);
  // 72 hex digits are 36 bytes: the type as 02000000, then the 32 zero bytes. The registration
  // that follows has the same length.
  EXPECT_EQ(messages[0], "02" + std::string(70, '0'));
  EXPECT_EQ(messages[1], ReadBytes(expected_file));
  // Two registrations but only one registration message: the starting process is registered from
  // its command line, the second one over the pipe.
  EXPECT_EQ(std::count_if(trace.begin(), trace.end(),
                          [](const std::string& l) { return l.rfind("registered ", 0) == 0; }),
            2);
  // Nothing is left behind.
  std::string pipe = ReadBytes(pipe_file);
  EXPECT_NE(pipe.find("\\\\.\\pipe\\embercase_"), std::string::npos) << pipe;
  EXPECT_FALSE(fs::exists(platform_internal::PipeSocketPath(Utf8ToUtf16(pipe).c_str())));
  // The exit line is written while the handler still runs, so its process gets about another
  // second to disappear. The temporary database path singles out this test's handler.
  for (int i = 0; i < 100 && ProcessesMentioning(database_.string()) > 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(ProcessesMentioning(database_.string()), 0);
}

TEST_F(HandlerStartTest, FailedStartsLogTheirCauseAndTheHostGoesOn) {
  fs::path exits_at_once = temp_.path() / "exits_at_once.exe";
  test_support::WriteBytes(exits_at_once, "#!/bin/sh\nexit 0\n");
  fs::permissions(exits_at_once, fs::perms::owner_all);
  // A handler that is gone before the ping refuses the connection; one that
  // goes while the ping is on its way ends the exchange.
  const struct {
    fs::path handler;
    const char* line;
  } kCases[] = {
      {temp_.path() / "missing" / "embercase_handler.exe",
       "CreateProcess: The system cannot find the file specified\\. \\(2\\)"},
      {exits_at_once,
       "(CreateFile: The system cannot find the file specified\\. \\(2\\)|"
       "TransactNamedPipe: The pipe has been ended\\. \\(109\\)|"
       "TransactNamedPipe: The pipe is being closed\\. \\(232\\))"},
  };
  for (const auto& c : kCases) {
    ChildRun run = RunInChild(temp_.path(), [&] {
      EmbercaseClient client;
      if (Start(&client, c.handler)) return 1;
      if (ClientState().start_state.load() != kStartFailed) return 2;
      // No name is left for a pipe nobody serves, neither the client's nor
      // its socket file.
      if (!client.HandlerPipeName().empty()) return 3;
      fs::path folder =
          fs::path(platform_internal::PipeSocketPath(u"\\\\.\\pipe\\x")).parent_path();
      std::string ours = "embercase_" + std::to_string(getpid()) + "_";
      for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
        if (entry.path().filename().string().find(ours) != std::string::npos) return 4;
      }
      return 0;
    });
    EXPECT_EQ(run.exit_code, 0) << run.log;
    EXPECT_THAT(run.log, testing::ContainsRegex(c.line));
  }
}

TEST_F(HandlerStartTest, AHandlerThatNeverAnswersIsGivenUpOn) {
  fs::path silent = temp_.path() / "silent.exe";
  fs::path pid_file = temp_.path() / "silent.pid";
  test_support::WriteBytes(silent, "#!/bin/sh\necho $$ > '" + pid_file.string() +
                                       "'\nexec sleep 60\n");
  fs::permissions(silent, fs::perms::owner_all);
  ChildRun run = RunInChild(temp_.path(), [&] {
    EmbercaseClient client;
    return !Start(&client, silent) && ClientState().start_state.load() == kStartFailed ? 0 : 1;
  });
  EXPECT_EQ(run.exit_code, 0) << run.log;
  pid_t silent_pid = atoi(ReadBytes(pid_file).c_str());
  ASSERT_GT(silent_pid, 0);
  // The start says why it failed, and leaves no process of the program behind.
  EXPECT_THAT(run.log,
              HasSubstr("TransactNamedPipe: The semaphore timeout period has expired. (121)\n"));
  EXPECT_THAT(run.log, HasSubstr("] Crash handler process " + std::to_string(silent_pid) +
                                 " did not answer on its pipe; ending it\n"));
  bool ended = test_support::ProcessEnded(silent_pid);
  EXPECT_TRUE(ended);
  if (!ended) kill(silent_pid, SIGKILL);
}

TEST_F(HandlerStartTest, UnusablePipesFailTheStartAndOneDumpLockServesEveryStart) {
  ChildRun run = RunInChild(temp_.path(), [&] {
    // A crash on the thread that is starting cannot wait for that start.
    ClientState().starting_thread.store(GetCurrentThreadId());
    if (StartStateForCrashPath() != kStartFailed) return 1;
    ClientState().starting_thread.store(0);
    // No start has run yet in this child, so without a matching starting thread the state is still
    // reported as pending.
    if (StartStateForCrashPath() != kStartPending) return 2;
    EmbercaseClient client;
    if (!Start(&client, HandlerPath())) return 3;
    // The first start creates the lock; the pointer is kept to compare after the second start.
    CRITICAL_SECTION* lock = ClientState().dump_lock.load();
    if (lock == nullptr || lock->SpinCount != 2000) return 4;
#ifdef __SANITIZE_ADDRESS__
    // The sanitizers' own memory checks need descriptors; they cannot run out.
    return 0;
#endif
    // No descriptor left for a pipe: all five pipe creations fail, and the
    // start fails without ending the host.
    rlimit limit = {64, 64};
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0) return 7;
    std::vector<int> filler;
    for (int fd; (fd = open("/dev/null", O_RDONLY)) >= 0;) filler.push_back(fd);
    bool started = Start(&client, HandlerPath());
    for (int fd : filler) close(fd);
    if (started || ClientState().start_state.load() != kStartFailed) return 5;
    // A later start must keep the existing lock, since a thread may already hold or wait on the
    // one it loaded before.
    if (ClientState().dump_lock.load() != lock) return 6;
    return 0;
  });
  EXPECT_EQ(run.exit_code, 0) << run.log;
#ifndef __SANITIZE_ADDRESS__
  // The failed creations together leave a single line, not one per attempt.
  EXPECT_EQ(CountOf(run.log, "CreateNamedPipe: The system cannot open the file. (4)"), 1)
      << run.log;
#endif
}

TEST_F(HandlerStartTest, AStartThatFailsBeforeTheHandlerRunsStillTakesTheCrash) {
#ifdef __SANITIZE_ADDRESS__
  GTEST_SKIP() << "the sanitizers' own memory checks need descriptors; they cannot run out";
#endif
  ChildRun run = RunInChild(temp_.path(), [&] {
    rlimit limit = {64, 64};
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0) return 7;
    std::vector<int> filler;
    for (int fd; (fd = open("/dev/null", O_RDONLY)) >= 0;) filler.push_back(fd);
    EmbercaseClient client;
    bool started = Start(&client, HandlerPath());
    // Gives the descriptors back before the abort, so that the crash path is not itself short of
    // them.
    for (int fd : filler) close(fd);
    if (started || ClientState().start_state.load() != kStartFailed) return 5;
    // The failed start's crash paths end the process at once, with their
    // own line and exit code, rather than leaving the crash to the system.
    abort();
  });
  // 0xFFFF7001, of which Linux keeps the low byte.
  EXPECT_EQ(run.exit_code, 1) << run.log;
  EXPECT_THAT(run.log, HasSubstr("CreateNamedPipe: "));
  EXPECT_THAT(run.log, HasSubstr("crash server failed to launch, self-terminating\n"));
}

TEST_F(HandlerStartTest, AStartEndedByAnExceptionCountsAsFailed) {
#ifdef __SANITIZE_ADDRESS__
  GTEST_SKIP() << "the sanitizers reserve address space of their own";
#endif
  ChildRun run = RunInChild(temp_.path(), [&] {
    // An annotation whose UTF-16 form cannot be allocated: building the
    // command line throws.
    constexpr size_t kValueBytes = 64 << 20;
    auto data = std::make_unique<BackgroundHandlerStartThreadData>();
    data->handler = ScopedTempDir::ToFilePath(HandlerPath());
    data->annotations["big"] = std::string(kValueBytes, 'x');
    data->pipe_name = u"\\\\.\\pipe\\embercase_exception_test";
    long pages = 0;
    FILE* statm = fopen("/proc/self/statm", "r");
    if (statm == nullptr || fscanf(statm, "%ld", &pages) != 1) return 7;
    fclose(statm);
    // The first statm field is the total address space in pages. It is read after the big string
    // exists, so the 64 MiB added here are what remains for new allocations.
    rlim_t room = static_cast<rlim_t>(pages) * sysconf(_SC_PAGESIZE) + kValueBytes;
    rlimit limit = {room, room};
    if (setrlimit(RLIMIT_AS, &limit) != 0) return 8;
    try {
      StartHandlerProcess(std::move(data));
      // Reached only if the command line could be built after all; whatever the start returned,
      // the case was not exercised.
      return 1;
    } catch (const std::bad_alloc&) {
    }
    // A crash from here on must not wait for a start that is over.
    return ClientState().start_state.load() == kStartFailed ? 0 : 2;
  });
  EXPECT_EQ(run.exit_code, 0) << run.log;
}

// What threads of a parent may leave in the state at a fork: one inside a
// dump without a crash, holding the dump lock, and one inside the crash path.
// A forked child that attaches owns a state of its own: its dump and its
// crash reach the handler without waiting on either.
TEST_F(HandlerStartTest, AForkedChildThatAttachesIsNotHeldByItsParentsThreads) {
  ChildRun run = RunInChild(temp_.path(), [&] {
    EmbercaseClient client;
    if (!Start(&client, HandlerPath())) return 1;
    CRITICAL_SECTION* parent_lock = ClientState().dump_lock.load();
    std::thread([parent_lock] { EnterCriticalSection(parent_lock); }).join();
    ClientState().crash_counter = 1;
    ClientState().wer_block.dumping_now = 1;
    pid_t child = fork();
    if (child == 0) {
      // A child stuck on what the parent left ends by SIGALRM, not never.
      alarm(60);
      EmbercaseClient attaching;
      if (!attaching.AttachToHandlerPipe(client.HandlerPipeName())) _exit(2);
      if (ClientState().wer_block.dumping_now != 0) _exit(3);
      if (ClientState().dump_lock.load() == parent_lock) _exit(4);
      EmbercaseClient::DumpWithoutCrash(CONTEXT{});
      abort();  // the handler ends this process
    }
    int status = 0;
    waitpid(child, &status, 0);
    if (WIFEXITED(status)) return 10 + WEXITSTATUS(status);
    return WTERMSIG(status) == SIGKILL ? 0 : 100 + WTERMSIG(status);
  });
  EXPECT_EQ(run.exit_code, 0) << run.log;
  std::unique_ptr<CrashReportDatabase> database =
      CrashReportDatabase::OpenExistingDatabase(ScopedTempDir::ToFilePath(database_));
  ASSERT_NE(database, nullptr);
  std::vector<CrashReportDatabase::Report> pending;
  ASSERT_EQ(database->ListPendingReports(&pending), CrashReportDatabase::kOk);
  EXPECT_EQ(pending.size(), 2u) << "the child's dump and its crash";
}

// Answers one request on `pipe_name` with `reply`.
void ServeOneReply(const std::u16string& pipe_name, const std::string& reply) {
  // The pipe is created before the thread starts, so an attach made right after this function
  // returns already finds the name.
  HANDLE server = MakePipeInstance(pipe_name, true);
  ASSERT_NE(server, INVALID_HANDLE_VALUE);
  // The thread outlives this function, so the handle and the reply are captured by value.
  std::thread serving([server, reply] {
    HANDLE connection = AcceptNamedPipeClient(server, nullptr);
    char request[64];
    DWORD count = 0;
    ::ReadFile(connection, request, sizeof(request), &count, nullptr);
    ::WriteFile(connection, reply.data(), static_cast<DWORD>(reply.size()), &count, nullptr);
    CloseHandle(connection);
  });
  // Not joined, because the accept would block forever if the client never connects; the thread
  // ends at the latest with its child process.
  serving.detach();
}

TEST(AttachTest, RepliesWithBadHandlesOrTheWrongSizeAreRefused) {
  ScopedTempDir temp;
  // A valid reply is three 32-bit handles, 12 bytes. The cases are three times -1; the numbers 99,
  // 100 and 101 (0x63 to 0x65, lowest byte first), which are not open; and a reply of 8 bytes. The
  // explicit length 12 keeps the zero bytes in the string.
  const struct {
    std::string reply;
    const char* line;
  } kCases[] = {
      {std::string(12, '\xff'), "registration reply: handle -1"},
      {std::string("\x63\x00\x00\x00\x64\x00\x00\x00\x65\x00\x00\x00", 12),
       "registration reply: handle 99: The handle is invalid. (6)"},
      {std::string(8, '\0'), "TransactNamedPipe: expected 12, observed 8"},
  };
  int round = 0;
  for (const auto& c : kCases) {
    // The pid keeps test processes running side by side apart, and the round keeps the cases
    // apart.
    std::u16string name =
        Utf8ToUtf16("\\\\.\\pipe\\attach_test_" + std::to_string(getpid()) + "_" +
                    std::to_string(round++));
    ChildRun run = RunInChild(temp.path(), [&] {
      ServeOneReply(name, c.reply);
      EmbercaseClient client;
      bool attached = client.AttachToHandlerPipe(name);
      RemoveNamedPipeFileByName(name.c_str());
      // A refused reply must leave no trace in the client state: the start is still pending and no
      // event has been stored.
      return !attached && ClientState().start_state.load() == kStartPending &&
                     ClientState().crash_event.load() == INVALID_HANDLE_VALUE
                 ? 0
                 : 1;
    });
    EXPECT_EQ(run.exit_code, 0) << run.log;
    EXPECT_THAT(run.log, HasSubstr(c.line));
  }
}

TEST(AttachTest, APipeNobodyServesOrABadNameFailsAtOnce) {
  ScopedTempDir temp;
  // A path that is no pipe name; nothing exists there.
  const std::string missing = (temp.path() / "missing").string();
  const std::u16string not_a_pipe(missing.begin(), missing.end());
  for (std::u16string_view name : {std::u16string_view(u"\\\\.\\pipe\\embercase_nobody_serves"),
                                   std::u16string_view(u"\\\\.\\pipe\\..\\x"),
                                   std::u16string_view(u"\\\\.\\pipe\\a/b"),
                                   std::u16string_view(not_a_pipe)}) {
    ChildRun run = RunInChild(temp.path(), [&] {
      EmbercaseClient client;
      bool attached = client.AttachToHandlerPipe(std::u16string(name));
      return !attached && client.HandlerPipeName() == name &&
                     ClientState().start_state.load() == kStartPending
                 ? 0
                 : 1;
    });
    EXPECT_EQ(run.exit_code, 0) << run.log;
    EXPECT_EQ(std::count(run.log.begin(), run.log.end(), '\n'), 1) << run.log;
    EXPECT_THAT(run.log, HasSubstr("CreateFile: The system cannot find the file specified. (2)"));
  }
}

TEST(WerModuleTest, RegistersOnlyWhenConnectedAndRecordsTheBlock) {
  ScopedTempDir temp;
  setenv("PLATFORM_WER_FOLDER", (temp.path() / "wer").c_str(), 1);
  ChildRun run = RunInChild(temp.path(), [&] {
    EmbercaseClient client;
    // Both events are still unset here, which is what makes the client count as not connected.
    if (client.RegisterWerModule(u"/lib/libfaultwatch.so")) return 1;
    // As an attach would leave them.
    ClientState().wer_block.dump_request_event = 7;
    ClientState().wer_block.dump_done_event = 8;
    if (!client.RegisterWerModule(u"/lib/libfaultwatch.so")) return 2;
    const WerClientBlock& block = ClientState().wer_block;
    uintptr_t base = reinterpret_cast<uintptr_t>(&block);
    // These offsets pin the block's layout: a field added or padded ahead of either record shifts
    // them and the child returns 3. The handoff address points outside the block, into the client
    // state.
    if (block.exception_record_address != base + 45 || block.context_record_address != base + 208 ||
        block.handoff_address !=
            reinterpret_cast<uintptr_t>(&ClientState().dump_exception_information)) {
      return 3;
    }
    char expected[64];
    snprintf(expected, sizeof(expected), "0x%llx /lib/libfaultwatch.so\n",
             static_cast<unsigned long long>(base));
    // Comparing the whole file also shows that the refused first call recorded nothing.
    return ReadBytes(platform_internal::WerRegistrationFile(getpid())) == expected ? 0 : 4;
  });
  unsetenv("PLATFORM_WER_FOLDER");
  EXPECT_EQ(run.exit_code, 0) << run.log;
  EXPECT_THAT(run.log, HasSubstr("not connected"));
}

}  // namespace
}  // namespace embercase
