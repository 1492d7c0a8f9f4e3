/*
 * Checks the slot and table as they stand after load, then puts blocks on the stack into the slot
 * and calls the callback directly to see which destructors run.
 */
#include "base/per_thread.h"

#include <thread>

#include "gtest/gtest.h"
#include "platform/threading.h"

namespace base {
namespace {

TEST(PerThreadTest, TheSlotIsAllocatedAndEmptyAndTheTableZeroed) {
  ASSERT_NE(PerThreadSlot(), TLS_OUT_OF_INDEXES);
  EXPECT_EQ(TlsGetValue(PerThreadSlot()), nullptr);
  for (size_t i = 0; i < kPerThreadTableRecords; ++i) {
    ASSERT_EQ(PerThreadTable()[i].destroy, nullptr) << i;
  }
}

TEST(PerThreadTest, DetachRunsTheThreadsDestructorsLastFirstAndEmptiesTheSlot) {
  std::vector<int> order;
  auto record = [](void* data) {
    auto* entry = static_cast<std::pair<std::vector<int>*, int>*>(data);
    entry->first->push_back(entry->second);
  };
  std::pair<std::vector<int>*, int> one{&order, 1}, two{&order, 2};
  // Slot values belong to one thread, so this block never shows in the main thread's slot.
  std::thread([&] {
    PerThreadBlock block;
    block.destructors[block.count++] = {record, &one};
    block.destructors[block.count++] = {record, &two};
    TlsSetValue(PerThreadSlot(), &block);
    PerThreadCallback(kPerThreadThreadDetach);
    EXPECT_EQ(TlsGetValue(PerThreadSlot()), nullptr);
    PerThreadCallback(kPerThreadThreadDetach);  // finds none now
  }).join();
  EXPECT_EQ(order, (std::vector<int>{2, 1}));
}

TEST(PerThreadTest, OtherReasonsAndAnEmptySlotDoNothing) {
  PerThreadBlock block;
  block.destructors[block.count++] = {[](void*) { FAIL() << "ran"; }, nullptr};
  TlsSetValue(PerThreadSlot(), &block);
  PerThreadCallback(1);  // attach
  PerThreadCallback(2);
  EXPECT_EQ(TlsGetValue(PerThreadSlot()), &block);
  // The block dies with this test, so its pointer must leave the slot; a later detach on this
  // thread would otherwise follow it.
  TlsSetValue(PerThreadSlot(), nullptr);
  PerThreadCallback(kPerThreadThreadDetach);
}

}  // namespace
}  // namespace base
