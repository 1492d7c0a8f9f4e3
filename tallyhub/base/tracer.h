// Tracing of work through a program. Nothing in this library emits trace
// events: the no-op tracer is all there is, and it stays idle.
//
// A Tracer is reference counted by its users; destroying one that is still
// referenced is a programming error and ends the process.
#ifndef TALLYHUB_BASE_TRACER_H_
#define TALLYHUB_BASE_TRACER_H_

#include <atomic>
#include <cstdint>

namespace base {

class Tracer {
 public:
  virtual ~Tracer() = default;
  Tracer(const Tracer&) = delete;
  Tracer& operator=(const Tracer&) = delete;

  void Ref() { ref_count_.fetch_add(1, std::memory_order_relaxed); }
  void Unref() { ref_count_.fetch_sub(1, std::memory_order_acq_rel); }
  int32_t ref_count() const { return ref_count_.load(std::memory_order_relaxed); }

  // Records that the traced work has reached `event` (a static string).
  virtual void Trace(const char* event) = 0;

 protected:
  Tracer() = default;
  std::atomic<int32_t> ref_count_{0};
};

// Ignores every event. Its destructor checks that no reference is left.
class NoopTracer : public Tracer {
 public:
  NoopTracer() = default;
  ~NoopTracer() override;
  void Trace(const char*) override {}
};

}  // namespace base

#endif  // TALLYHUB_BASE_TRACER_H_
