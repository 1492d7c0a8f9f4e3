// The store of log events waiting to be uploaded (LogStore), the context and
// read limit a store is made with (LogStoreConfig), and the set of events one
// read hands out (LogEventSet).
//
// A read copies events out of the store and leaves them there; the caller
// hands the set back to Delete once the events have been accepted, so events
// leave a store only through Delete.
#ifndef TALLYHUB_QUILLET_CLIENT_STORE_LOG_STORE_H_
#define TALLYHUB_QUILLET_CLIENT_STORE_LOG_STORE_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "quillet_client/proto/clientanalytics.pb.h"
#include "quillet_client/proto/log_context.pb.h"

namespace wireless_orvane_nimbra_ravenlog {

using ::wireless_orvane_nimbra_ravenlog::cplusplus::proto::LogContext;

struct LogStoreConfig {
  LogContext log_context;
  uint32_t max_log_events = 0;  // the most events one read returns
};

// Events read from a store, oldest first. Owned by the reader until it is
// handed back to the store that produced it.
class LogEventSet {
 public:
  virtual ~LogEventSet() = default;
  virtual const std::vector<LogEvent>& log_events() const = 0;
  // Events the store already keeps serialized; sent as they are.
  virtual const std::vector<std::string>& serialized_log_events() const = 0;
};

// Thread-safe: every operation may run at the same time as any other.
class LogStore {
 public:
  virtual ~LogStore() = default;
  // Takes `event` over and keeps it until a Delete of a set that holds it.
  virtual absl::Status Write(std::unique_ptr<LogEvent> event) = 0;
  // Copies of the oldest stored events, at most the configured number; OK
  // with a null set when the store is empty.
  virtual absl::StatusOr<std::unique_ptr<LogEventSet>> Read() = 0;
  virtual LogContext GetLogContext() = 0;
  // REQUIRES: `set` came from Read of this store. Removes its events (those
  // still present) and destroys it.
  virtual void Delete(std::unique_ptr<LogEventSet> set) = 0;
};

}  // namespace wireless_orvane_nimbra_ravenlog

#endif  // TALLYHUB_QUILLET_CLIENT_STORE_LOG_STORE_H_
