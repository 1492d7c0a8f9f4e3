// TimeStamp: the two clock readings every recorded entry starts with.
#ifndef TALLYHUB_LOGGING_TIME_STAMP_H_
#define TALLYHUB_LOGGING_TIME_STAMP_H_

#include <cstdint>

#include "absl/time/time.h"
#include "metricsrecorder/metrics_queue.h"
#include "util/time/clock.h"
#include "util/time/steady_clock.h"

namespace tarnwick::logging {

// The wall time and the span since the session started, read now, the wall
// clock first.
struct TimeStamp {
  absl::Time wall;
  int64_t since_session_start_ns = 0;

  static TimeStamp Now(util::Clock& wall_clock, quendal::SteadyClock& steady_clock, int64_t session_steady_start) {
    TimeStamp stamp;
    stamp.wall = wall_clock.Now();
    stamp.since_session_start_ns = steady_clock.SteadyNow() - session_steady_start;
    return stamp;
  }

  // Gives `event` this wall time and span.
  void ApplyTo(nimbra::games::metricsrecorder::InstantEvent& event) const {
    event.set_time(wall);
    event.set_time_since_session_start_ns(since_session_start_ns);
  }
  void ApplyTo(nimbra::games::metricsrecorder::ElapsedEvent& event) const {
    event.start_time = wall;
    event.time_since_session_start = absl::Nanoseconds(since_session_start_ns);
  }
};

}  // namespace tarnwick::logging

#endif  // TALLYHUB_LOGGING_TIME_STAMP_H_
