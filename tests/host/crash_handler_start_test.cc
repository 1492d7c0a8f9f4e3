// A host that registers starts the real handler program beside the library;
// a second host attaches to it by the pipe's name; however the hosts end,
// the handler ends with them and leaves neither a process nor a socket file.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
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
#include "tests/support/proc_files.h"

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

std::string Slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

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
  std::string pipe() const { return Slurp(pipe_file()); }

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
  ASSERT_TRUE(Eventually([&] { return Slurp(trace_).find("\nexit\n") != std::string::npos; }))
      << Slurp(trace_);
  EXPECT_EQ(host::CountOccurrences(Slurp(trace_), "\nregistered "), 2) << Slurp(trace_);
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

}  // namespace
