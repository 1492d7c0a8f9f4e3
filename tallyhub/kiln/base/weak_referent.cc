#include "kiln/base/weak_referent.h"

#include "kiln/base/logging.h"

namespace kiln::base {

ReferentPtr<WeakReferent> WeakReferent::Proxy::Acquire() {
  SpinLockHolder hold(&lock_);
  if (referent_ == nullptr) return ReferentPtr<WeakReferent>();
  // Only a count that was not 0 proves the object alive; a count of 0 means
  // another thread is destroying it, and the extra unit is taken back without
  // a release so that this thread never starts a second destruction.
  std::atomic<int32_t>& count = referent_->raw_reference_count();
  ReferentPtr<WeakReferent> result;
  if (count.fetch_add(1, std::memory_order_acq_rel) != 0) result = ReferentPtr<WeakReferent>(referent_);
  count.fetch_sub(1, std::memory_order_acq_rel);
  return result;
}

void WeakReferent::OnLastReferenceGone() {
  if (Proxy* proxy = proxy_.exchange(nullptr, std::memory_order_acq_rel)) {
    {
      SpinLockHolder hold(&proxy->lock_);
      proxy->referent_ = nullptr;
    }
    proxy->ReleaseReference();
  }
  delete this;
}

ReferentPtr<WeakReferent::Proxy> WeakReferent::GetOrCreateProxy() {
  Proxy* existing = proxy_.load(std::memory_order_acquire);
  if (existing != nullptr) return ReferentPtr<Proxy>(existing);
  ReferentPtr<Proxy> candidate(new (allocator()) Proxy(this));
  candidate->AddReference();  // The object's own unit.
  if (proxy_.compare_exchange_strong(existing, candidate.get(), std::memory_order_acq_rel)) {
    return candidate;
  }
  // Another thread installed one first: drop both units of ours.
  candidate->ReleaseReference();
  return ReferentPtr<Proxy>(existing);
}

ReferentPtr<WeakReferent::Proxy> WatchObject(WeakReferent* object) {
  if (object->reference_count() == 0) {
    KILN_LOG(ERROR) << "Input pointer was not owned by a ReferentPtr and will "
                    << "be deleted";
  }
  // Holding a unit keeps the object alive while its proxy is made; for an
  // object nobody owned, releasing it destroys it, as the message says.
  ReferentPtr<WeakReferent> hold(object);
  return hold->GetOrCreateProxy();
}

}  // namespace kiln::base
