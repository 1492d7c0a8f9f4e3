/*
 * Exercises the store through its public calls: paging and deletion, lookup by context, a changed
 * maximum, and release by the last user. WriteEvents numbers events by their time, so the times in
 * a set show which events a read chose. Stores and their contents persist between tests, so no two
 * tests here share an account name.
 */
#include "quillet_client/store/in_memory_log_store.h"

#include <cstdint>
#include <memory>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace wireless_orvane_nimbra_ravenlog {
namespace {

// Each test takes stores of its own: the registry outlives every test.
LogStoreConfig ConfigFor(const std::string& account, uint32_t max_events = 1000) {
  LogStoreConfig config;
  config.log_context.set_account_name(account);
  config.log_context.set_log_source(LogSourceEnum::TARNWICK_RECORDER);
  config.max_log_events = max_events;
  return config;
}

// Looking up an account again also sets its maximum again, to 1000 unless the caller passes
// another.
InMemoryLogStore* StoreFor(const std::string& account, uint32_t max_events = 1000) {
  absl::StatusOr<InMemoryLogStore*> store = InMemoryLogStore::GetOrCreate(ConfigFor(account, max_events));
  EXPECT_TRUE(store.ok());
  return *store;
}

// Stores the times from first to first + count - 1, so a start of 0 and a count of 5 give 0 to 4.
// A failed ASSERT leaves only this helper, not the calling test.
void WriteEvents(LogStore& store, int64_t first, int64_t count) {
  for (int64_t time = first; time < first + count; ++time) {
    auto event = std::make_unique<LogEvent>();
    event->set_event_time_ms(time);
    ASSERT_TRUE(store.Write(std::move(event)).ok());
  }
}

std::vector<int64_t> Times(const LogEventSet& set) {
  std::vector<int64_t> times;
  for (const LogEvent& event : set.log_events()) times.push_back(event.event_time_ms());
  return times;
}

TEST(InMemoryLogStoreTest, EmptyStoreReadsAsNoSet) {
  absl::StatusOr<std::unique_ptr<LogEventSet>> set = StoreFor("empty")->Read();
  // An OK status does not promise a set: a reader must test the pointer as well.
  ASSERT_TRUE(set.ok());
  EXPECT_EQ(*set, nullptr);
}

TEST(InMemoryLogStoreTest, ReadsTheOldestUpToTheMaximumAndDeletesExactlyTheSet) {
  InMemoryLogStore* store = StoreFor("paged");
  WriteEvents(*store, 0, 1500);
  std::unique_ptr<LogEventSet> first = *store->Read();
  ASSERT_EQ(first->log_events().size(), 1000u);
  EXPECT_EQ(Times(*first).front(), 0);
  EXPECT_EQ(Times(*first).back(), 999);
  EXPECT_TRUE(first->serialized_log_events().empty());
  // A read copies: the events are still there for a second reader.
  std::unique_ptr<LogEventSet> overlapping = *store->Read();
  // Removes ids 0 to 999, which leaves 500 of the 1500 events, so the next read starts at time
  // 1000.
  store->Delete(std::move(first));
  std::unique_ptr<LogEventSet> rest = *store->Read();
  ASSERT_EQ(rest->log_events().size(), 500u);
  EXPECT_EQ(Times(*rest).front(), 1000);
  // Deleting a set whose events are already gone erases nothing else.
  store->Delete(std::move(overlapping));
  EXPECT_EQ(store->Size(), 500u);
  store->Delete(std::move(rest));
  EXPECT_EQ(*store->Read(), nullptr);
}

TEST(InMemoryLogStoreTest, ByteEqualContextsShareAStoreAndAnyDifferenceSeparates) {
  EXPECT_EQ(StoreFor("shared"), StoreFor("shared"));
  EXPECT_NE(StoreFor("shared"), StoreFor("other"));
  LogStoreConfig unset = ConfigFor("");
  // Clearing a field differs from setting it: presence alone changes the serialized bytes, and
  // with them the store.
  unset.log_context.clear_account_name();
  EXPECT_NE(*InMemoryLogStore::GetOrCreate(unset), StoreFor(""));
}

TEST(InMemoryLogStoreTest, AFoundStoreTakesTheNewMaximum) {
  InMemoryLogStore* store = StoreFor("limits", 1000);
  WriteEvents(*store, 0, 5);
  // Finds the same store and lowers its maximum from 1000 to 2. All five events stay stored; only
  // the read is cut short.
  ASSERT_EQ(StoreFor("limits", 2), store);
  EXPECT_EQ((*store->Read())->log_events().size(), 2u);
  EXPECT_EQ(store->GetLogContext().account_name(), "limits");
}

TEST(InMemoryLogStoreTest, TheLastUserToLeaveReleasesWhatIsLeft) {
  InMemoryLogStore* store = StoreFor("users");
  store->AddUser();
  store->AddUser();
  WriteEvents(*store, 0, 3);
  EXPECT_EQ(store->RemoveUser(), 0u);
  EXPECT_EQ(store->Size(), 3u);
  EXPECT_EQ(store->RemoveUser(), 3u);
  EXPECT_EQ(store->Size(), 0u);
}

TEST(InMemoryLogStoreDeathTest, MismatchedSetIsAProgrammingError) {
  // One event against no ids fails the constructor's size check. The expected text contains the
  // checked expression itself, so renaming the constructor's parameters would break this match.
  EXPECT_DEATH(InMemoryLogEventSet({LogEvent()}, {}),
               testing::HasSubstr("Check failed: log_events.size() == ids.size() "
                                  "The size of log_event does not march the size of ids"));
}

}  // namespace
}  // namespace wireless_orvane_nimbra_ravenlog
