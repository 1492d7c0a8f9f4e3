// The log store of this library: events in process memory, one store per
// distinct LogContext, found or made through a process-wide registry and
// never destroyed. Nothing is written to disk; what is not uploaded is lost
// when the process ends.
#ifndef TALLYHUB_QUILLET_CLIENT_STORE_IN_MEMORY_LOG_STORE_H_
#define TALLYHUB_QUILLET_CLIENT_STORE_IN_MEMORY_LOG_STORE_H_

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/status/statusor.h"
#include "absl/synchronization/mutex.h"
#include "quillet_client/store/log_store.h"

namespace wireless_orvane_nimbra_ravenlog {

// A set read from an InMemoryLogStore: copies of the events and their store
// ids, in the same order.
class InMemoryLogEventSet : public LogEventSet {
 public:
  // REQUIRES: the two lists have the same length (a check ends the process).
  InMemoryLogEventSet(std::vector<LogEvent> log_events, std::vector<uint32_t> ids);

  const std::vector<LogEvent>& log_events() const override { return log_events_; }
  const std::vector<std::string>& serialized_log_events() const override { return serialized_log_events_; }
  const std::vector<uint32_t>& ids() const { return ids_; }

 private:
  std::vector<LogEvent> log_events_;
  std::vector<uint32_t> ids_;
  std::vector<std::string> serialized_log_events_;  // always empty
};

// Keeps events under 32-bit ids that count up from 0 and wrap; a read walks
// them in id order. No cap and no eviction: events leave only by Delete.
// Writes, deletes and config updates lock exclusively; reads share the lock.
class InMemoryLogStore : public LogStore {
 public:
  // The store of `config`'s context: found (its config then updated) or made
  // and entered in the registry. Never fails; the store lives until the
  // process ends and is not owned by the caller. Thread-safe.
  static absl::StatusOr<InMemoryLogStore*> GetOrCreate(const LogStoreConfig& config);

  // Takes `config`'s context and maximum when its context serializes as the
  // store's does; otherwise (two contexts under one key) logs an ERROR and
  // keeps its own.
  void UpdateConfig(const LogStoreConfig& config);

  // Always OK. A write whose id is still taken (after 2^32 writes) discards
  // the new event.
  absl::Status Write(std::unique_ptr<LogEvent> event) override;
  absl::StatusOr<std::unique_ptr<LogEventSet>> Read() override;
  LogContext GetLogContext() override;
  // REQUIRES: `set` is an InMemoryLogEventSet. Ids already gone are skipped.
  void Delete(std::unique_ptr<LogEventSet> set) override;

  // The transports that upload from this store count themselves in and out.
  // When the last one leaves, nothing will upload what it still holds: those
  // events are dropped, and RemoveUser returns their number (else 0).
  void AddUser();
  size_t RemoveUser();

  // The number of events stored.
  size_t Size();

 private:
  explicit InMemoryLogStore(const LogStoreConfig& config);

  absl::Mutex mutex_;
  LogContext log_context_ ABSL_GUARDED_BY(mutex_);
  uint32_t max_log_events_ ABSL_GUARDED_BY(mutex_);
  uint32_t next_log_event_id_ ABSL_GUARDED_BY(mutex_) = 0;
  std::map<uint32_t, std::unique_ptr<LogEvent>> events_ ABSL_GUARDED_BY(mutex_);
  int users_ ABSL_GUARDED_BY(mutex_) = 0;
};

// The registry key of `context`: a 64-bit fingerprint of its deterministic
// serialization, in decimal. Equal contexts give equal keys.
std::string LogStoreFingerprint(const LogContext& context);

}  // namespace wireless_orvane_nimbra_ravenlog

#endif  // TALLYHUB_QUILLET_CLIENT_STORE_IN_MEMORY_LOG_STORE_H_
