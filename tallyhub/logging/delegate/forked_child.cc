#include "logging/delegate/forked_child.h"

#include <pthread.h>

#include <cstring>

#include "base/logging.h"
#include "platform/process_instance.h"

namespace tarnwick::logging::delegate {

namespace fork_internal {
std::atomic<bool> inherited_recorder{false};
}  // namespace fork_internal

namespace {

std::atomic<bool> recorder_made{false};
// The process that made the recorder, written once before recorder_made is
// set. A raw clone of it (by a thread that made no recorder) is another
// process, whatever its id.
ProcessInstance maker;
std::atomic<bool> warned{false};
std::atomic<void (*)()> reset_delegate_lock_in_child{nullptr};

// Runs in the child, on its only thread, before fork() returns there.
void OnForkInChild() {
  if (auto reset = reset_delegate_lock_in_child.load(std::memory_order_relaxed)) reset();
  if (!recorder_made.load(std::memory_order_relaxed)) return;
  fork_internal::inherited_recorder.store(true, std::memory_order_relaxed);
  // A child that warned and forks again: its own child says it once too.
  warned.store(false, std::memory_order_relaxed);
}

void RegisterForkHandler() {
  // The library is never unmapped, so the handler stays valid for the
  // process's life.
  if (int error = pthread_atfork(nullptr, nullptr, &OnForkInChild); error != 0) {
    LOG(ERROR) << "Unable to register the fork handler: " << std::strerror(error);
  }
}

// glibc's pthread_once starts again in a child forked while another thread
// ran the registration, so the child cannot wait on a dead thread here.
pthread_once_t fork_handler_once = PTHREAD_ONCE_INIT;

}  // namespace

// The line is written without a stream, the heap or Abseil's clock: a thread
// of the parent may have held the clock's lock (or any other) at the fork.
bool fork_internal::RefuseInheritedRecorder() {
  if (!warned.exchange(true, std::memory_order_relaxed)) {
    base_logging::WriteStandaloneLine(base_logging::WARNING, __FILE__, __LINE__,
                                      "Ignoring recorder calls in this forked child: the recorder and its queued "
                                      "events belong to the parent process");
  }
  return true;
}

void WatchForks(void (*reset_delegate_lock)()) {
  reset_delegate_lock_in_child.store(reset_delegate_lock, std::memory_order_relaxed);
  pthread_once(&fork_handler_once, &RegisterForkHandler);
}

void NoteRecorderMade() {
  if (recorder_made.load(std::memory_order_relaxed)) return;
  maker = CurrentProcessInstance();
  recorder_made.store(true, std::memory_order_release);
}

bool InheritedRecorderOrCloned() {
  if (InheritedRecorder()) return true;
  if (!recorder_made.load(std::memory_order_acquire)) return false;
  if (IsCurrentProcess(maker)) return false;
  fork_internal::inherited_recorder.store(true, std::memory_order_relaxed);
  return fork_internal::RefuseInheritedRecorder();
}

}  // namespace tarnwick::logging::delegate
