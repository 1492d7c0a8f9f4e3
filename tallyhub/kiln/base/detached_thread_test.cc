#include "kiln/base/detached_thread.h"

#include <sys/prctl.h>
#include <unistd.h>

#include <cstdio>
#include <thread>

#include "absl/synchronization/notification.h"
#include "absl/time/time.h"
#include "gtest/gtest.h"
#include "tests/support/thread_filter.h"

namespace kiln::base {
namespace {

TEST(DetachedThreadTest, RunsTheBodyOnAThreadOfItsOwn) {
  absl::Notification done;
  std::thread::id ran_on;
  EXPECT_TRUE(StartDetachedThread(
      [&] {
        ran_on = std::this_thread::get_id();
        done.Notify();
      },
      "run a test body"));
  ASSERT_TRUE(done.WaitForNotificationWithTimeout(absl::Seconds(60)));
  EXPECT_NE(ran_on, std::this_thread::get_id());
}

TEST(DetachedThreadDeathTest, WhereNoThreadCanStartItSaysWhyAndRunsNothing) {
  if (prctl(PR_GET_SECCOMP, 0, 0, 0, 0) < 0) GTEST_SKIP() << "this kernel has no seccomp filters";
  EXPECT_EXIT(
      {
        if (!test_support::RefuseNewThreads()) {
          fprintf(stderr, "no filter could refuse clone3\n");
          _exit(3);
        }
        bool ran = false;
        bool started = StartDetachedThread([&ran] { ran = true; }, "run a test body");
        _exit(!started && !ran ? 0 : 1);
      },
      testing::ExitedWithCode(0),
      "ERROR \\[.*detached_thread\\.cc:[0-9]+\\] Couldn't start a thread to run a test body: "
      "Operation not permitted\n");
}

}  // namespace
}  // namespace kiln::base
