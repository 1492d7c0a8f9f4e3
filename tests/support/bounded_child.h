// Runs a piece of a test in a child process with a time bound, so that a call
// that waits for good (an open of a FIFO, a read of one) fails the test
// instead of hanging it. For tests of a single-threaded process: the child
// runs the body after fork without exec.
#ifndef TESTS_SUPPORT_BOUNDED_CHILD_H_
#define TESTS_SUPPORT_BOUNDED_CHILD_H_

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>

namespace test_support {

// What the child wrote to standard error, then what `body` returned; or
// "timed out" when it did not end within `seconds` (it is then killed).
inline std::string RunBounded(const std::function<std::string()>& body, int seconds = 20) {
  int fds[2];
  if (pipe(fds) != 0) return "pipe failed";
  fflush(nullptr);
  pid_t child = fork();
  if (child == 0) {
    close(fds[0]);
    dup2(fds[1], STDERR_FILENO);
    std::string result = body();
    ssize_t ignored = write(fds[1], result.data(), result.size());
    (void)ignored;
    _exit(0);
  }
  close(fds[1]);
  std::string output;
  pollfd entry{fds[0], POLLIN, 0};
  bool timed_out = false;
  for (;;) {
    if (poll(&entry, 1, seconds * 1000) == 0) {
      timed_out = true;
      break;
    }
    char buffer[4096];
    ssize_t got = read(fds[0], buffer, sizeof(buffer));
    if (got <= 0) break;
    output.append(buffer, static_cast<size_t>(got));
  }
  close(fds[0]);
  if (timed_out) kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  return timed_out ? "timed out" : output;
}

}  // namespace test_support

#endif  // TESTS_SUPPORT_BOUNDED_CHILD_H_
