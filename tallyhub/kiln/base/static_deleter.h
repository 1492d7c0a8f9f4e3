// Destroys the library's process-wide singletons when the process ends (or
// the library is unloaded), in the reverse order of their creation, with the
// log-entry writer last so that the other destructors may still log.
//
// While a singleton user is registered (a worker pool, whose threads use the
// allocators, the per-thread helpers and the settings), the singletons are
// kept past exit instead: freeing them under a thread that still runs would
// hand it freed memory.
#ifndef TALLYHUB_KILN_BASE_STATIC_DELETER_H_
#define TALLYHUB_KILN_BASE_STATIC_DELETER_H_

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/synchronization/mutex.h"
#include "kiln/base/shareable.h"

namespace kiln::base {

class StaticDeleterBase {
 public:
  explicit StaticDeleterBase(std::string name) : name_(std::move(name)) {}
  virtual ~StaticDeleterBase() = default;
  const std::string& name() const { return name_; }

 private:
  std::string name_;
};

// Deletes the singleton published in `slot` and empties the slot, so that a
// later getter makes a new one rather than returning freed memory.
template <typename T>
class StaticDeleter : public StaticDeleterBase {
 public:
  StaticDeleter(std::string name, std::atomic<T*>* slot)
      : StaticDeleterBase(std::move(name)), slot_(slot) {}
  ~StaticDeleter() override { delete slot_->exchange(nullptr, std::memory_order_acq_rel); }

 private:
  std::atomic<T*>* slot_;
};

class StaticDeleterDeleter : public Shareable {
 public:
  // The process-wide instance; creating it first creates the log-entry
  // writer, whose deleter is therefore always the first entry.
  static StaticDeleterDeleter* GetInstance();

  template <typename T>
  void AddDeleter(std::string name, std::atomic<T*>* slot) {
    Add(std::make_unique<StaticDeleter<T>>(std::move(name), slot));
  }

  // The names of the registered deleters, in order of registration.
  std::vector<std::string> DeleterNames() const;

  // A registered user keeps every singleton alive at exit.
  static void AddSingletonUser();
  static void RemoveSingletonUser();
  static int SingletonUsers();

  // The exit-time step: releases the process-wide holder (destroying the
  // instance and the singletons) unless a singleton user is registered.
  // Registered with atexit when the instance is published.
  static void ReleaseAtExit();

  StaticDeleterDeleter() = default;
  ~StaticDeleterDeleter() override;

 private:
  void Add(std::unique_ptr<StaticDeleterBase> deleter);

  mutable absl::Mutex mutex_;
  std::vector<std::unique_ptr<StaticDeleterBase>> deleters_ ABSL_GUARDED_BY(mutex_);
};

// Returns the singleton in `slot`, creating it with `make` on first use. The
// creator that publishes it registers its deleter under `name`; a creator that
// loses the race deletes its copy and registers nothing.
template <typename T, typename Make>
T* GetOrCreateSingleton(std::atomic<T*>& slot, const char* name, Make make) {
  T* existing = slot.load(std::memory_order_acquire);
  if (existing != nullptr) return existing;
  T* candidate = make();
  if (!slot.compare_exchange_strong(existing, candidate, std::memory_order_acq_rel)) {
    delete candidate;
    return existing;
  }
  StaticDeleterDeleter::GetInstance()->AddDeleter(name, &slot);
  return candidate;
}

}  // namespace kiln::base

#endif  // TALLYHUB_KILN_BASE_STATIC_DELETER_H_
