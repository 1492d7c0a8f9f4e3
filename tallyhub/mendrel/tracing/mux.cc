/*
 * Passes each event on synchronously in the caller's thread, so a slow listener delays the ones
 * after it and the caller.
 */
#include "mendrel/tracing/mux.h"

namespace mendrel::tracing {

void Mux::BeginSpan(uint64_t span_id, absl::string_view name) {
  // The walk takes no lock, so the list must not change meanwhile.
  for (TraceListener* listener : listeners_) listener->BeginSpan(span_id, name);
}

void Mux::EndSpan(uint64_t span_id) {
  for (TraceListener* listener : listeners_) listener->EndSpan(span_id);
}

void Mux::Annotate(uint64_t span_id, absl::string_view key, absl::string_view value) {
  for (TraceListener* listener : listeners_) listener->Annotate(span_id, key, value);
}

void Mux::Instant(absl::string_view name) {
  for (TraceListener* listener : listeners_) listener->Instant(name);
}

void Mux::Counter(absl::string_view name, int64_t value) {
  for (TraceListener* listener : listeners_) listener->Counter(name, value);
}

void Mux::Flush() {
  // With no listeners this does nothing.
  for (TraceListener* listener : listeners_) listener->Flush();
}

}  // namespace mendrel::tracing
