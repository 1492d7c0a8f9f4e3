/*
 * Publishes annotations by pushing them onto the front of a linked list that runs between two
 * fixed end records. Setting a record's size is what lists it: SetSize fetches the chain through
 * Get and hands the record to Add.
 */
#include "embercase/client/annotation_chain.h"

#include <atomic>

#include "embercase/client/module_crash_info.h"

namespace embercase {

void Annotation::SetSize(uint32_t size) {
  size_ = size;
  AnnotationChain::Get()->Add(this);
}

AnnotationChain::AnnotationChain() : tail_pointer_(&tail_) {
  static_assert(offsetof(AnnotationChain, head_) == 8);
  static_assert(offsetof(AnnotationChain, tail_) == 40);
  static_assert(sizeof(AnnotationChain) == 72);
  // An empty list is the head linked to the tail, so a listed record's link is never null. Add
  // relies on this to recognise one.
  std::atomic_ref<Annotation*>(head_.link_).store(&tail_);
}

AnnotationChain* AnnotationChain::Get() {
  ModuleCrashInfo* info = ModuleCrashInfo::GetModuleCrashInfo();
  if (info->annotations_list == 0) {
    info->annotations_list = reinterpret_cast<uint64_t>(new AnnotationChain());
  }
  return reinterpret_cast<AnnotationChain*>(info->annotations_list);
}

void AnnotationChain::Add(Annotation* annotation) {
  std::atomic_ref<Annotation*> head_link(head_.link_);
  std::atomic_ref<Annotation*> own_link(annotation->link_);
  Annotation* first = head_link.load();
  Annotation* unlisted = nullptr;
  if (!own_link.compare_exchange_strong(unlisted, first)) return;  // listed already
  // A failed exchange reloads first, and the record's own link must follow it, or annotations
  // added meanwhile would drop out of the list.
  while (!head_link.compare_exchange_weak(first, annotation)) {
    own_link.store(first);
  }
}

const Annotation* AnnotationChain::first() const {
  return std::atomic_ref<Annotation*>(const_cast<Annotation*&>(head_.link_)).load();
}

}  // namespace embercase
