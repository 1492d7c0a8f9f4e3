#include "kiln/base/static_deleter.h"

#include <cstdlib>

#include "absl/base/call_once.h"
#include "kiln/port/log_entry_writer.h"

namespace kiln::base {
namespace {

std::atomic<StaticDeleterDeleter*> instance{nullptr};
std::atomic<int> singleton_users{0};

// The counted holder of the instance; emptied at exit. Never destroyed
// itself, so no static destructor races the exit-time release.
ReferentPtr<StaticDeleterDeleter>& Holder() {
  static auto* holder = new ReferentPtr<StaticDeleterDeleter>();
  return *holder;
}

absl::once_flag exit_registration;

}  // namespace

StaticDeleterDeleter* StaticDeleterDeleter::GetInstance() {
  StaticDeleterDeleter* existing = instance.load(std::memory_order_acquire);
  if (existing != nullptr) return existing;
  auto* candidate = new StaticDeleterDeleter();
  // Making the writer registers its deleter, which publishes an instance
  // through an inner call; this candidate then loses the race below.
  port::LogEntryWriter::GetInstance();
  if (!instance.compare_exchange_strong(existing, candidate, std::memory_order_acq_rel)) {
    delete candidate;
    return existing;
  }
  Holder() = ReferentPtr<StaticDeleterDeleter>(candidate);
  absl::call_once(exit_registration, [] { std::atexit(&StaticDeleterDeleter::ReleaseAtExit); });
  return candidate;
}

void StaticDeleterDeleter::Add(std::unique_ptr<StaticDeleterBase> deleter) {
  absl::MutexLock lock(&mutex_);
  deleters_.push_back(std::move(deleter));
}

std::vector<std::string> StaticDeleterDeleter::DeleterNames() const {
  absl::MutexLock lock(&mutex_);
  std::vector<std::string> names;
  for (const auto& deleter : deleters_) {
    if (deleter != nullptr) names.push_back(deleter->name());
  }
  return names;
}

void StaticDeleterDeleter::AddSingletonUser() {
  singleton_users.fetch_add(1, std::memory_order_acq_rel);
}

void StaticDeleterDeleter::RemoveSingletonUser() {
  singleton_users.fetch_sub(1, std::memory_order_acq_rel);
}

int StaticDeleterDeleter::SingletonUsers() {
  return singleton_users.load(std::memory_order_acquire);
}

void StaticDeleterDeleter::ReleaseAtExit() {
  // A live pool's threads may still allocate, log or read settings while the
  // process ends: keep everything rather than free it under them.
  if (SingletonUsers() > 0) return;
  Holder().reset();
}

StaticDeleterDeleter::~StaticDeleterDeleter() {
  // Each deleter runs outside the mutex: a destructor that logs or creates a
  // singleton anew may come back here.
  for (;;) {
    std::unique_ptr<StaticDeleterBase> last;
    {
      absl::MutexLock lock(&mutex_);
      while (!deleters_.empty() && deleters_.back() == nullptr) deleters_.pop_back();
      if (deleters_.empty()) break;
      last = std::move(deleters_.back());
      deleters_.pop_back();
    }
    last.reset();
  }
  StaticDeleterDeleter* self = this;
  instance.compare_exchange_strong(self, nullptr, std::memory_order_acq_rel);
}

}  // namespace kiln::base
