// A thread of its own, joined by nobody, for the work that a thread cannot do
// for itself: releasing the object whose worker it is.
#ifndef TALLYHUB_KILN_BASE_DETACHED_THREAD_H_
#define TALLYHUB_KILN_BASE_DETACHED_THREAD_H_

#include <functional>

#include "absl/strings/string_view.h"

namespace kiln::base {

// Runs `body` on a new detached thread and returns true. When no thread can
// start (a task limit, a filter on thread creation) it logs the ERROR line
// "Couldn't start a thread to <purpose>: <system text>", destroys `body`
// without running it and returns false; `body` must then own nothing whose
// release needs the new thread (capture such objects by pointer, and leave
// them in place when this fails). Any thread may call it.
bool StartDetachedThread(std::function<void()> body, absl::string_view purpose);

}  // namespace kiln::base

#endif  // TALLYHUB_KILN_BASE_DETACHED_THREAD_H_
