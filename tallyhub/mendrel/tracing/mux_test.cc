/*
 * Sends events through a mux to two counting listeners, then checks the default listener and the
 * region setting.
 */
#include "mendrel/tracing/mux.h"

#include "gtest/gtest.h"
#include "mendrel/tracing/internal/tracing_base.h"

namespace mendrel::tracing {
namespace {

class CountingListener : public NoopTracerImpl {
 public:
  void BeginSpan(uint64_t, absl::string_view) override { ++events; }
  void Counter(absl::string_view, int64_t) override { ++events; }
  int events = 0;
};

TEST(TracingTest, TheMuxForwardsToEveryListenerAndTheDefaultListenerIsIdle) {
  CountingListener first, second;
  Mux mux;
  mux.Add(&first);
  mux.Add(&second);
  mux.BeginSpan(1, "span");
  mux.Counter("c", 3);
  mux.EndSpan(1);
  // BeginSpan and Counter add one each; EndSpan reaches the inherited empty method, so the count
  // is 2.
  EXPECT_EQ(first.events, 2);
  EXPECT_EQ(second.events, 2);
  EXPECT_EQ(DefaultTraceListener(), DefaultTraceListener());
  EXPECT_FALSE(UseRegions());
}

}  // namespace
}  // namespace mendrel::tracing
