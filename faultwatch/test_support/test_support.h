// Helpers for the crash library's unit tests: a temporary folder, the
// library's log lines captured from standard error, raw file bytes, and
// child processes. Header-only, so nothing of it enters the library.
#ifndef TEST_SUPPORT_TEST_SUPPORT_H_
#define TEST_SUPPORT_TEST_SUPPORT_H_

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "mini_selvane/base/file_path.h"
#include "mini_selvane/base/logging.h"
#include "mini_selvane/base/utf_conversion.h"

namespace test_support {

// A fresh folder, removed with everything in it at the end.
class ScopedTempDir {
 public:
  ScopedTempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "faultwatch_test.XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
    path_ = pattern;
  }
  ~ScopedTempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  ScopedTempDir(const ScopedTempDir&) = delete;
  ScopedTempDir& operator=(const ScopedTempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  mini_selvane::FilePath file_path() const { return ToFilePath(path_); }

  static mini_selvane::FilePath ToFilePath(const std::filesystem::path& path) {
    return mini_selvane::FilePath(mini_selvane::Utf8ToUtf16(path.string()));
  }

 private:
  std::filesystem::path path_;
};

// Collects what the library logs to standard error while it lives.
class LogCapture {
 public:
  LogCapture() {
    mini_selvane::LoggingSettings settings;
    settings.logging_dest = mini_selvane::LOG_TO_STDERR;
    mini_selvane::ConfigureLogging(settings);
    testing::internal::CaptureStderr();
  }
  ~LogCapture() {
    if (!taken_) testing::internal::GetCapturedStderr();
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Ends the capture and returns the text.
  std::string Take() {
    taken_ = true;
    return testing::internal::GetCapturedStderr();
  }

 private:
  bool taken_ = false;
};

inline std::string ReadBytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void WriteBytes(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Runs `body` in a forked child whose standard error, where the library logs
// (configured so), goes to the file `log`; the child ends with _exit(body()).
// Returns the child's wait status.
inline int RunInChildLoggingTo(const std::filesystem::path& log, const std::function<int()>& body) {
  pid_t child = fork();
  if (child == 0) {
    int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(fd, 2);
    close(fd);
    mini_selvane::LoggingSettings settings;
    settings.logging_dest = mini_selvane::LOG_TO_STDERR;
    mini_selvane::ConfigureLogging(settings);
    _exit(body());
  }
  int status = 0;
  waitpid(child, &status, 0);
  return status;
}

// Runs each body in its own forked process at the same time; true when every
// child returned true. Children end with _exit, so nothing of the test
// framework runs twice.
inline bool RunInChildren(const std::vector<std::function<bool()>>& bodies) {
  std::vector<pid_t> children;
  for (const std::function<bool()>& body : bodies) {
    pid_t pid = fork();
    if (pid == 0) _exit(body() ? 0 : 1);
    if (pid < 0) return false;
    children.push_back(pid);
  }
  bool all_passed = true;
  for (pid_t child : children) {
    int status = 0;
    if (waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      all_passed = false;
    }
  }
  return all_passed;
}

}  // namespace test_support

#endif  // TEST_SUPPORT_TEST_SUPPORT_H_
