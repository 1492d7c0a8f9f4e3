// The trace-event listener and the process-wide default one.
//
// A listener receives the events of traced work. Nothing in this library emits
// trace events, so the default listener, a NoopTracerImpl created on first
// use, receives none. Listeners may be called from any thread at once.
#ifndef TALLYHUB_MENDREL_TRACING_INTERNAL_TRACING_BASE_H_
#define TALLYHUB_MENDREL_TRACING_INTERNAL_TRACING_BASE_H_

#include <cstdint>

#include "absl/strings/string_view.h"

namespace mendrel::tracing {

class TraceListener {
 public:
  virtual ~TraceListener() = default;
  virtual void BeginSpan(uint64_t span_id, absl::string_view name) = 0;
  virtual void EndSpan(uint64_t span_id) = 0;
  virtual void Annotate(uint64_t span_id, absl::string_view key, absl::string_view value) = 0;
  virtual void Instant(absl::string_view name) = 0;
  virtual void Counter(absl::string_view name, int64_t value) = 0;
  virtual void Flush() = 0;
};

// Ignores every event.
class NoopTracerImpl : public TraceListener {
 public:
  void BeginSpan(uint64_t, absl::string_view) override {}
  void EndSpan(uint64_t) override {}
  void Annotate(uint64_t, absl::string_view, absl::string_view) override {}
  void Instant(absl::string_view) override {}
  void Counter(absl::string_view, int64_t) override {}
  void Flush() override {}
};

// The process-wide default listener, created on first use, never destroyed.
TraceListener* DefaultTraceListener();

// Whether trace events are placed in regions (the velmire_pe_use_regions flag,
// false), as its update hook last stored it.
bool UseRegions();

}  // namespace mendrel::tracing

#endif  // TALLYHUB_MENDREL_TRACING_INTERNAL_TRACING_BASE_H_
