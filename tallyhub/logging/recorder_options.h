// RecorderOptions: the recorder's fixed settings, read by the recorder and
// copied into its batcher.
#ifndef TALLYHUB_LOGGING_RECORDER_OPTIONS_H_
#define TALLYHUB_LOGGING_RECORDER_OPTIONS_H_

#include <cstdint>

#include "nimbra/games/tarnwick/logging/event_codes.pb.h"

namespace tarnwick::logging {

// These defaults are the only values used.
struct RecorderOptions {
  // Records kept per event code in one batch; 0 means no limit.
  int64_t max_events_per_code_per_batch = 30;
  int64_t rate_limit_code = RECORDER_RATE_LIMIT_EXCEEDED;
  bool report_rate_limit = true;
  int64_t unfinished_duration_code = RECORDER_UNFINISHED_DURATION_EVENT;
  bool report_unfinished = true;
  int64_t remaining_on_shutdown_code = RECORDER_EVENTS_REMAINING_ON_SHUTDOWN;
  bool report_remaining = true;
};

}  // namespace tarnwick::logging

#endif  // TALLYHUB_LOGGING_RECORDER_OPTIONS_H_
