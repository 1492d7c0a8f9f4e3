// Counted objects that others can watch without keeping them alive. A weak
// reference holds the object's Proxy, which the object clears when it dies;
// acquiring a strong reference through it yields the object only while some
// strong reference still owns it.
#ifndef TALLYHUB_KILN_BASE_WEAK_REFERENT_H_
#define TALLYHUB_KILN_BASE_WEAK_REFERENT_H_

#include <atomic>

#include "kiln/base/referent.h"
#include "kiln/base/shareable.h"
#include "kiln/base/spin_lock.h"

namespace kiln::base {

class WeakReferent : public Referent {
 public:
  // Shared by the object (one unit while it lives) and its weak references.
  class Proxy : public Allocatable, public Shareable {
   public:
    explicit Proxy(WeakReferent* referent) : referent_(referent) {}

    // A strong reference to the referent, or empty once it has died.
    ReferentPtr<WeakReferent> Acquire();

   private:
    friend class WeakReferent;
    WeakReferent* referent_;  // Guarded by lock_; null once the referent died.
    SpinLock lock_;
  };

  // Clears the proxy, then deletes the object.
  void OnLastReferenceGone() override;

  // The object's proxy, made on first use and shared from then on. The caller
  // must hold a strong reference.
  ReferentPtr<Proxy> GetOrCreateProxy();

 private:
  friend class Proxy;
  std::atomic<Proxy*> proxy_{nullptr};
};

// The proxy of `object` for a new weak reference (steps shared by all T).
ReferentPtr<WeakReferent::Proxy> WatchObject(WeakReferent* object);

// A weak reference to a T (a WeakReferent).
template <typename T>
class WeakReferentPtr {
 public:
  WeakReferentPtr() = default;
  explicit WeakReferentPtr(T* object) { *this = object; }
  explicit WeakReferentPtr(const ReferentPtr<T>& object) { *this = object.get(); }

  // Watches `object` (null: nothing). An object that no strong reference owns
  // is reported and deleted, and the reference then reads as dead.
  WeakReferentPtr& operator=(T* object) {
    proxy_.reset();
    if (object != nullptr) proxy_ = WatchObject(object);
    return *this;
  }

  // A strong reference to the object, or empty once it has died.
  ReferentPtr<T> Acquire() const {
    if (!proxy_) return ReferentPtr<T>();
    ReferentPtr<WeakReferent> strong = proxy_->Acquire();
    return ReferentPtr<T>(static_cast<T*>(strong.get()));
  }

  void reset() { proxy_.reset(); }
  bool empty() const { return !proxy_; }
  // The proxy, for tests that check two references share one.
  const WeakReferent::Proxy* proxy() const { return proxy_.get(); }

 private:
  ReferentPtr<WeakReferent::Proxy> proxy_;
};

}  // namespace kiln::base

#endif  // TALLYHUB_KILN_BASE_WEAK_REFERENT_H_
