// Trace-context annotations of remote calls.
#include <atomic>

#include "base/commandlineflags.h"

namespace base {
namespace {

// Copy of the rpc_add_dornitz_annotations flag, refreshed by the update hook; atomic so that a
// store cannot race with a read on another thread.
std::atomic<bool> add_dornitz_annotations{false};
void OnAddDornitzAnnotationsUpdate();

}  // namespace
}  // namespace base

BASE_FLAG_WITH_UPDATE_HOOK(bool, rpc_add_dornitz_annotations, false,
                           "Annotate remote calls with their trace context.",
                           &base::OnAddDornitzAnnotationsUpdate);
BASE_FLAG(bool, rpc_add_dornitz_clear_once, true,
          "Clear the trace-context annotation once per call.");
BASE_FLAG(bool, rpc_add_dornitz_set_once, false, "Set the trace-context annotation once per call.");

namespace base {
namespace {

// Defined after the flag because it reads the variable the flag macro defines; the macro itself
// needs only the earlier declaration.
void OnAddDornitzAnnotationsUpdate() {
  add_dornitz_annotations.store(absl::GetFlag(FLAGS_rpc_add_dornitz_annotations));
}

}  // namespace
}  // namespace base
