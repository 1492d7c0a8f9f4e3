// QuilletLogger: makes time-stamped LogEventBuilders and writes filled ones to
// its log store as LogEvents. Used by one exporting thread at a time; it has
// no lock of its own (the store locks itself).
#ifndef TALLYHUB_QUILLET_CLIENT_QUILLET_LOGGER_H_
#define TALLYHUB_QUILLET_CLIENT_QUILLET_LOGGER_H_

#include <memory>
#include <string>

#include "absl/status/status.h"
#include "quillet_client/log_event_builder.h"
#include "quillet_client/store/log_store.h"
#include "util/time/clock.h"

namespace wireless_orvane_nimbra_ravenlog {

class QuilletLogger {
 public:
  // `store` is not owned and must outlive the logger; `clock` defaults to the
  // process-wide wall clock.
  explicit QuilletLogger(LogStore* store, util::Clock* clock = util::GetRealTimeClock())
      : store_(store), clock_(clock) {}
  virtual ~QuilletLogger() = default;

  // A builder stamped with the clock's now in Unix milliseconds, rounded
  // towards negative infinity.
  virtual std::unique_ptr<LogEventBuilder> NewEvent();
  // Converts `builder` and writes the event to the store; returns the
  // store's status, or INVALID_ARGUMENT "Log event is null".
  virtual absl::Status Log(std::unique_ptr<LogEventBuilder> builder);
  // A new event with `source_extension` as its payload, written as above.
  virtual absl::Status Log(const std::string& source_extension);

 private:
  LogStore* store_;
  util::Clock* clock_;
};

}  // namespace wireless_orvane_nimbra_ravenlog

#endif  // TALLYHUB_QUILLET_CLIENT_QUILLET_LOGGER_H_
