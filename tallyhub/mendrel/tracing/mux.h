// A listener that forwards every trace event to each of its listeners, in the
// order they were added. The listeners are not owned and must outlive the mux;
// adding runs before the mux receives events.
#ifndef TALLYHUB_MENDREL_TRACING_MUX_H_
#define TALLYHUB_MENDREL_TRACING_MUX_H_

#include <vector>

#include "mendrel/tracing/internal/tracing_base.h"

namespace mendrel::tracing {

class Mux : public TraceListener {
 public:
  void Add(TraceListener* listener) { listeners_.push_back(listener); }

  void BeginSpan(uint64_t span_id, absl::string_view name) override;
  void EndSpan(uint64_t span_id) override;
  void Annotate(uint64_t span_id, absl::string_view key, absl::string_view value) override;
  void Instant(absl::string_view name) override;
  void Counter(absl::string_view name, int64_t value) override;
  void Flush() override;

 private:
  std::vector<TraceListener*> listeners_;
};

}  // namespace mendrel::tracing

#endif  // TALLYHUB_MENDREL_TRACING_MUX_H_
