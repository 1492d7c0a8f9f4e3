/*
 * Starts programs through CreateProcessW and checks what a caller relies on: how a command line is
 * split, which handles the child receives, and which error a failed start leaves. Standard
 * handles, function lookup and the reported version are checked as well. The handle tests let a
 * shell write its open descriptors to a temporary file and compare that with the expected set.
 * Cases that filter system calls or hide /proc run in a forked child, because such changes cannot
 * be undone, and report through its exit code, where 0 is success and other values tell which step
 * failed.
 */
#include "platform/process.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "platform/error_text.h"
#include "platform/events.h"
#include "platform/threading.h"
#include "platform/utf16_linux.h"
#include "tests/support/hidden_proc.h"
#include "tests/support/seccomp_filter.h"

namespace {

using platform_internal::Utf8ToUtf16;
using test_support::HideProc;

TEST(ProcessStandInTest, SplitsCommandLinesByTheWindowsRules) {
  // Backslashes are special only in front of a quote, where each pair gives one backslash and an
  // odd one makes the quote literal: three backslashes and a quote become one backslash and a
  // quote. The last case shows that the program name is exempt, as its closing quote ends it even
  // after a backslash.
  const struct {
    std::u16string line;
    std::vector<std::u16string> arguments;
  } kCases[] = {
      {u"prog a b", {u"prog", u"a", u"b"}},
      {u"\"C:/Program Files/x.exe\" \"a b\"", {u"C:/Program Files/x.exe", u"a b"}},
      {u"p \"\"", {u"p", u""}},
      {u"p a\\\\b", {u"p", u"a\\\\b"}},
      {u"p \"a\\\\\" b", {u"p", u"a\\", u"b"}},
      {u"p a\\\"b", {u"p", u"a\"b"}},
      {u"p \"a\\\\\\\"b\"", {u"p", u"a\\\"b"}},
      {u"p \"a\"\"b\"", {u"p", u"a\"b"}},
      {u"p \t x\ty ", {u"p", u"x", u"y"}},
      {u"\"a\\b\\\" c", {u"a\\b\\", u"c"}},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(SplitCommandLine(c.line), c.arguments) << platform_internal::Utf8ToUtf16("").size();
  }
}

// A file that cannot be opened reads as an empty string, so a caller sees it as missing content.
std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Runs a shell line with the given standard output and handle list; waits for
// the shell to end.
bool RunShell(const std::string& script, HANDLE out, std::vector<HANDLE> handles) {
  // The script is placed between double quotes, so it must not contain any itself. False means
  // only that the shell could not be started; its exit code is not looked at.
  STARTUPINFOEXW info = {};
  info.StartupInfo.cb = sizeof(info);
  info.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  info.StartupInfo.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  info.StartupInfo.hStdOutput = out;
  info.StartupInfo.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  SIZE_T size = 0;
  // The first call has no buffer and is meant to fail: it only stores the needed size, with which
  // the second call succeeds.
  EXPECT_FALSE(InitializeProcThreadAttributeList(nullptr, 1, 0, &size));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
  std::vector<char> list(size);
  auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(list.data());
  EXPECT_TRUE(InitializeProcThreadAttributeList(attributes, 1, 0, &size));
  EXPECT_TRUE(UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST,
                                        handles.data(), handles.size() * sizeof(HANDLE), nullptr,
                                        nullptr));
  // info only points at the list, whose storage belongs to the vector above, so both have to last
  // until CreateProcessW has returned.
  info.lpAttributeList = attributes;
  // The script "ls /proc/$$/fd; true" splits into three arguments: /bin/sh, -c and the whole
  // script. The line is a named string because CreateProcessW takes a pointer to writable text.
  std::u16string line = u"/bin/sh -c \"" + Utf8ToUtf16(script) + u"\"";
  PROCESS_INFORMATION process = {};
  if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, EXTENDED_STARTUPINFO_PRESENT,
                      nullptr, nullptr, &info.StartupInfo, &process)) {
    return false;
  }
  DeleteProcThreadAttributeList(attributes);
  EXPECT_EQ(WaitForSingleObject(process.hProcess, 10000), WAIT_OBJECT_0);
  // Not our child: nothing to reap, and no zombie is left.
  EXPECT_EQ(waitpid(static_cast<pid_t>(process.dwProcessId), nullptr, WNOHANG), -1);
  EXPECT_TRUE(CloseHandle(process.hThread));
  EXPECT_TRUE(CloseHandle(process.hProcess));
  return true;
}

TEST(ProcessStandInTest, ChildGetsExactlyTheListedHandles) {
  // The process id in the name keeps test runs at the same time from sharing a file.
  std::filesystem::path out_path =
      std::filesystem::temp_directory_path() / ("process_test_" + std::to_string(getpid()));
  // Close-on-exec keeps this descriptor from showing up in the shell under its own number; the
  // shell gets the file only as its standard output.
  int out_fd = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(out_fd, 3);
  // Both events are inheritable, so the handle list alone decides which one reaches the child.
  SECURITY_ATTRIBUTES inheritable = {sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE listed = CreateEventW(&inheritable, FALSE, FALSE, nullptr);
  HANDLE unlisted = CreateEventW(&inheritable, FALSE, FALSE, nullptr);
  // $$ is the shell's own id, so ls lists the shell's descriptors and not the one it opens itself
  // to read the directory. The trailing "true" keeps a shell from replacing itself with ls as its
  // last command, which would mix the two.
  ASSERT_TRUE(RunShell("ls /proc/$$/fd; true", HandleFromFd(out_fd), {listed}));
  close(out_fd);
  std::set<std::string> seen;
  std::istringstream lines(ReadFile(out_path));
  for (std::string line; std::getline(lines, line);) seen.insert(line);
  // A listed handle keeps its number in the child: if the event is descriptor 7, the shell has 0,
  // 1, 2 and 7.
  std::set<std::string> expected = {"0", "1", "2", std::to_string(FdFromHandle(listed))};
  EXPECT_EQ(seen, expected);
  CloseHandle(listed);
  CloseHandle(unlisted);
  std::filesystem::remove(out_path);
}

// Runs `body` in a forked child and gives its exit code (128 + the signal
// that ended it). The child may change for good what the system lets it do.
int InChild(const std::function<int()>& body) {
  pid_t child = fork();
  // _exit skips the exit handlers and buffered output that the child inherited from the test
  // program.
  if (child == 0) _exit(body());
  int status = 0;
  waitpid(child, &status, 0);
  // An exit with 3 gives 3, and a death by SIGKILL, signal 9, gives 137. Bodies should return
  // values below 128 to keep the two apart.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST(ProcessStandInTest, WithoutCloseRangeTheChildStillGetsExactlyItsHandles) {
  // Tries each descriptor rather than reading /proc, which one case lacks.
  constexpr char kListOpenDescriptors[] =
      "for fd in $(seq 3 63); do if { true >&$fd; } 2>/dev/null; then echo $fd; fi; done";
  // Differs from the codes 0 to 4 returned below, so that a system which forbids hiding /proc
  // leads to a skip and not to a failure.
  constexpr int kCannotHideProc = 77;
  const struct {
    const char* name;
    bool hide_proc;
  } kCases[] = {{"the open descriptors read from /proc", false}, {"without /proc", true}};
  std::filesystem::path out_path =
      std::filesystem::temp_directory_path() / ("close_range_test_" + std::to_string(getpid()));
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    int code = InChild([&] {
      if (c.hide_proc && !HideProc()) return kCannotHideProc;
      // Both inheritable; only one is listed.
      int listed = open("/dev/null", O_RDONLY);
      int unlisted = open("/dev/null", O_RDONLY);
      int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      if (listed < 0 || unlisted < 0 || out < 0) return 1;
      // dprintf writes at once, through the same open file that becomes the shell's standard
      // output. The two share one file offset, so the shell's lines follow this number.
      if (dprintf(out, "%d\n", listed) < 0) return 2;
      // From here on close_range fails with ENOSYS, as on a kernel that lacks it, in this process
      // and in those it starts.
      if (!test_support::RefuseSystemCalls({SYS_close_range}, ENOSYS)) return 3;
      return RunShell(kListOpenDescriptors, HandleFromFd(out), {HandleFromFd(listed)}) ? 0 : 4;
    });
    // Only the second case can end here, and by then the first has been checked in full.
    if (code == kCannotHideProc) GTEST_SKIP() << "no mount namespace here (needs root)";
    ASSERT_EQ(code, 0);
    // The listed descriptor's number, then what the shell found open.
    std::istringstream lines(ReadFile(out_path));
    std::string listed;
    std::getline(lines, listed);
    std::set<std::string> seen;
    for (std::string line; std::getline(lines, line);) seen.insert(line);
    // Neither the unlisted descriptor nor the output file's own number may appear.
    EXPECT_EQ(seen, std::set<std::string>{listed});
  }
  std::filesystem::remove(out_path);
}

TEST(ProcessStandInTest, AChildThatEndsBeforeItsExecFailsTheStart) {
  int code = InChild([] {
    // The child is killed as it puts its standard handles in place.
    if (!test_support::FilterSystemCalls({SYS_dup2}, SECCOMP_RET_KILL_PROCESS)) return 1;
    STARTUPINFOW info = {};
    info.cb = sizeof(info);
    info.dwFlags = STARTF_USESTDHANDLES;
    info.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    info.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
    info.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION process = {};
    std::u16string line = u"/bin/true";
    if (CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &info,
                       &process)) {
      return 2;
    }
    return GetLastError() == static_cast<DWORD>(ERROR_PROCESS_ABORTED) ? 0 : 3;
  });
  // Were the calling process itself killed by the filter, the code would be 159, that is 128 plus
  // SIGSYS, signal 31.
  EXPECT_EQ(code, 0);
}

TEST(ProcessStandInTest, ReportsAProgramThatCannotRun) {
  STARTUPINFOW info = {};
  info.cb = sizeof(info);
  PROCESS_INFORMATION process = {};
  std::u16string line = u"/nonexistent/handler.exe --x";
  EXPECT_FALSE(CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                              &info, &process));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  std::filesystem::path plain =
      std::filesystem::temp_directory_path() / ("not_a_program_" + std::to_string(getpid()));
  std::ofstream(plain) << "data\n";
  // With no execute bit set, even root may not run the file.
  std::filesystem::permissions(plain, std::filesystem::perms::owner_read);
  std::u16string plain_name = Utf8ToUtf16(plain.string());
  // The line still names the nonexistent program, so "access denied" in place of "not found" shows
  // that the separate application name chose the file.
  EXPECT_FALSE(CreateProcessW(plain_name.c_str(), line.data(), nullptr, nullptr, TRUE, 0, nullptr,
                              nullptr, &info, &process));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  std::filesystem::remove(plain);
}

TEST(ProcessStandInTest, StandardHandlesAreNeverLowNumbers) {
  for (DWORD which : {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE}) {
    HANDLE handle = GetStdHandle(which);
    ASSERT_NE(handle, nullptr);
    // A number of 3 or more cannot be overwritten when a child's standard handles are put on 0 to
    // 2.
    EXPECT_GE(FdFromHandle(handle), 3);
    // Asking again gives the same handle, so repeated calls use up no further descriptors.
    EXPECT_EQ(GetStdHandle(which), handle);
    EXPECT_NE(fcntl(FdFromHandle(handle), F_GETFD) & FD_CLOEXEC, 0);
  }
}

TEST(ProcessStandInTest, FindsKernelFunctionsAndTheVersion) {
  HMODULE kernel = LoadLibraryW(u"KERNEL32.DLL");
  ASSERT_NE(kernel, nullptr);
  // Comparing addresses shows that the lookup yields the very function this program links to.
  EXPECT_EQ(reinterpret_cast<void*>(GetProcAddress(kernel, "UpdateProcThreadAttribute")),
            reinterpret_cast<void*>(&UpdateProcThreadAttribute));
  EXPECT_EQ(GetProcAddress(kernel, "NoSuchFunction"), nullptr);
  EXPECT_EQ(GetLastError(), 127u);
  EXPECT_EQ(LoadLibraryW(u"no_such_library.dll"), nullptr);
  EXPECT_EQ(GetLastError(), 126u);
  OSVERSIONINFOW version = {};
  // The caller states the structure's size before the call, as the Windows interface requires.
  version.dwOSVersionInfoSize = sizeof(version);
  ASSERT_TRUE(GetVersionExW(&version));
  EXPECT_EQ(version.dwMajorVersion, 10u);
  EXPECT_EQ(version.dwMinorVersion, 0u);
  EXPECT_EQ(LoaderLockOwnerThreadId(), 0u);
}

}  // namespace
