// The number of threads of the calling process, from /proc/self/task: tests
// count them before and after starting or stopping workers. 0 when /proc
// cannot be read. Any thread may call it.
#ifndef TESTS_SUPPORT_THREAD_COUNT_H_
#define TESTS_SUPPORT_THREAD_COUNT_H_

#include <dirent.h>

namespace test_support {

inline int ThreadCount() {
  int count = 0;
  if (DIR* tasks = opendir("/proc/self/task")) {
    while (dirent* entry = readdir(tasks)) count += entry->d_name[0] != '.';
    closedir(tasks);
  }
  return count;
}

}  // namespace test_support

#endif  // TESTS_SUPPORT_THREAD_COUNT_H_
