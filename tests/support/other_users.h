// Other users for tests that need one: made-up user ids that no account
// uses, different in every test process so that runs beside each other
// never share a user.
#ifndef TESTS_SUPPORT_OTHER_USERS_H_
#define TESTS_SUPPORT_OTHER_USERS_H_

#include <grp.h>
#include <sys/prctl.h>
#include <sys/types.h>
#include <unistd.h>

namespace test_support {

// The `index`-th (0 to 3) spare user id of this test process.
inline uid_t SpareUserId(int index) {
  return static_cast<uid_t>(3000000 + (getpid() % 1000000) * 4 + index);
}

// Makes the calling process user `uid` (and group `uid`) with no other
// groups, for good, and keeps it dumpable as a process started by that user
// is, so that its own helpers may read it. False when that cannot be done
// (only root can).
inline bool BecomeUser(uid_t uid) {
  return setgroups(0, nullptr) == 0 && setresgid(uid, uid, uid) == 0 &&
         setresuid(uid, uid, uid) == 0 && prctl(PR_SET_DUMPABLE, 1) == 0;
}

}  // namespace test_support

#endif  // TESTS_SUPPORT_OTHER_USERS_H_
