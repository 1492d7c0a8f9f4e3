/*
 * Checks both ends of a tracer's life: balanced references allow deletion, while a leftover one is
 * fatal.
 */
#include "base/tracer.h"

#include "gtest/gtest.h"

namespace base {
namespace {

TEST(TracerTest, ANoopTracerWithoutReferencesIsDestroyedQuietly) {
  auto* tracer = new NoopTracer;
  tracer->Ref();
  tracer->Trace("ignored");
  tracer->Unref();
  EXPECT_EQ(tracer->ref_count(), 0);
  delete tracer;
}

TEST(TracerDeathTest, DestroyingAReferencedTracerEndsTheProcess) {
  // The tracer leaves scope with a count of 1, so its destructor fails the check.
  EXPECT_DEATH(
      {
        NoopTracer tracer;
        tracer.Ref();
      },
      "Check failed: 0 == ref_count_\\.load\\(std::memory_order_relaxed\\) Deleting a Tracer with "
      "a non-zero refcount");
}

}  // namespace
}  // namespace base
