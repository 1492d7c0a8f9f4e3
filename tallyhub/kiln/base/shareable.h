// Intrusive reference counting: an object that carries its own count, and the
// strong reference ReferentPtr that holds one unit of it.
#ifndef TALLYHUB_KILN_BASE_SHAREABLE_H_
#define TALLYHUB_KILN_BASE_SHAREABLE_H_

#include <atomic>
#include <cstdint>
#include <type_traits>
#include <utility>

namespace kiln::base {

// An object counted by the references that hold it. It is born with count 0
// and is destroyed by the thread whose release brings the count back to 0.
class Shareable {
 public:
  Shareable() = default;
  Shareable(const Shareable&) = delete;
  Shareable& operator=(const Shareable&) = delete;
  virtual ~Shareable() = default;

  // Called when the count drops to 0; deletes the object.
  virtual void OnLastReferenceGone() { delete this; }

  void AddReference() { reference_count_.fetch_add(1, std::memory_order_relaxed); }
  // Subtracts one; the release that reaches 0 calls OnLastReferenceGone.
  void ReleaseReference() {
    if (reference_count_.fetch_sub(1, std::memory_order_acq_rel) == 1) OnLastReferenceGone();
  }
  int32_t reference_count() const { return reference_count_.load(std::memory_order_acquire); }

 protected:
  // For the weak-reference acquire, which must see and undo a count of 0.
  std::atomic<int32_t>& raw_reference_count() { return reference_count_; }

 private:
  std::atomic<int32_t> reference_count_{0};
};

// A strong reference: one unit of the count of a Shareable object of static
// type T. It keeps the object's Shareable part beside the typed pointer so the
// count is reached whatever T is. An empty reference holds two nulls.
template <typename T>
class ReferentPtr {
 public:
  ReferentPtr() = default;
  ReferentPtr(std::nullptr_t) {}  // NOLINT: an empty reference from null.
  // Takes one unit of `object` (which may be null).
  explicit ReferentPtr(T* object) { Assign(object); }
  ReferentPtr(const ReferentPtr& other) { Assign(other.object_); }
  ReferentPtr(ReferentPtr&& other) noexcept
      : object_(std::exchange(other.object_, nullptr)),
        shareable_(std::exchange(other.shareable_, nullptr)) {}
  template <typename U, typename = std::enable_if_t<std::is_convertible_v<U*, T*>>>
  ReferentPtr(const ReferentPtr<U>& other) {  // NOLINT: implicit upcast, like pointers.
    Assign(other.get());
  }
  ~ReferentPtr() { reset(); }

  ReferentPtr& operator=(const ReferentPtr& other) {
    if (this != &other) {
      ReferentPtr copy(other);
      swap(copy);
    }
    return *this;
  }
  ReferentPtr& operator=(ReferentPtr&& other) noexcept {
    ReferentPtr moved(std::move(other));
    swap(moved);
    return *this;
  }

  // Releases the unit held (the object may be destroyed) and becomes empty.
  void reset() {
    Shareable* shareable = std::exchange(shareable_, nullptr);
    object_ = nullptr;
    if (shareable != nullptr) shareable->ReleaseReference();
  }
  void reset(T* object) {
    ReferentPtr replacement(object);
    swap(replacement);
  }
  void swap(ReferentPtr& other) noexcept {
    std::swap(object_, other.object_);
    std::swap(shareable_, other.shareable_);
  }

  T* get() const { return object_; }
  T* operator->() const { return object_; }
  T& operator*() const { return *object_; }
  explicit operator bool() const { return object_ != nullptr; }
  bool operator==(const ReferentPtr& other) const { return object_ == other.object_; }

 private:
  void Assign(T* object) {
    object_ = object;
    shareable_ = object;
    if (shareable_ != nullptr) shareable_->AddReference();
  }

  T* object_ = nullptr;
  Shareable* shareable_ = nullptr;
};

}  // namespace kiln::base

#endif  // TALLYHUB_KILN_BASE_SHAREABLE_H_
