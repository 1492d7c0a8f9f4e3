/*
 * Defines the no-op tracer's destructor, which ends the process if any reference is still held.
 */
#include "base/tracer.h"

#include "base/commandlineflags.h"
#include "base/logging.h"

BASE_FLAG(bool, tracer_debug_refcounts, false, "Log every reference change of a tracer.");

namespace base {

NoopTracer::~NoopTracer() {
  CHECK(0 == ref_count_.load(std::memory_order_relaxed))
      << "Deleting a Tracer with a non-zero refcount";
}

}  // namespace base
