#include "logging/histogram_bucket_table.h"

#include <cstdint>
#include <vector>

#include "nimbra/games/tarnwick/logging/event_codes.pb.h"

namespace tarnwick::logging {
namespace {

namespace mr = ::nimbra::games::metricsrecorder;

// Frame times in milliseconds: one bucket per millisecond up to 34, then
// ever wider ones up to two seconds.
std::vector<int64_t> FrameTimeBoundaries() {
  std::vector<int64_t> boundaries;
  for (int64_t ms = 0; ms <= 34; ++ms) boundaries.push_back(ms);
  for (int64_t ms = 36; ms <= 50; ms += 2) boundaries.push_back(ms);
  for (int64_t ms = 54; ms <= 150; ms += 4) boundaries.push_back(ms);
  for (int64_t ms = 200; ms <= 1000; ms += 50) boundaries.push_back(ms);
  boundaries.push_back(2000);
  return boundaries;
}

}  // namespace

const mr::HistogramBucketTable& HistogramBucketTable() {
  // Codes the event-code schema marks as histograms but that have no entry
  // here count nothing.
  static const auto* const table = [] {
    auto* made = new mr::HistogramBucketTable();
    mr::Histogram network_rate = mr::ExponentialBucketBoundaries(50, 1000, 1000, 150000);
    made->emplace(EMULATOR_MAIN_PROCESS_CPU_USAGE, mr::ExponentialBucketBoundaries(49, 2, 2, 100));
    made->emplace(EMULATOR_NETWORK_TX_RATE, network_rate);
    made->emplace(EMULATOR_NETWORK_RX_RATE, network_rate);
    made->emplace(EMULATOR_FRAME_TIME, mr::Histogram(FrameTimeBoundaries()));
    return made;
  }();
  return *table;
}

std::unique_ptr<mr::MetricsQueue> NewMetricsQueue() {
  return std::make_unique<mr::MetricsQueue>(HistogramBucketTable());
}

}  // namespace tarnwick::logging
