/*
 * Runs the logger against real in-memory stores and a settable clock, then reads the stored event
 * back and checks its fields. Stores live in a process-wide registry, so a test that logs uses a
 * store name of its own and expects to find exactly one event there. How experiment tokens and ids
 * are split into blobs is checked on the builder directly, without a store.
 */
#include "quillet_client/quillet_logger.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "quillet_client/fake_clock_for_test.h"
#include "quillet_client/proto/device_experiment_ids.pb.h"
#include "quillet_client/store/in_memory_log_store.h"

namespace wireless_orvane_nimbra_ravenlog {
namespace {

using ::testing::ElementsAre;

// The name goes into the context, which selects the store: a second call with the same name
// returns the same store with whatever it still holds. GetOrCreate never fails, so its result is
// dereferenced unchecked.
InMemoryLogStore* StoreNamed(const std::string& name) {
  LogStoreConfig config;
  config.log_context.set_account_name("logger test " + name);
  config.max_log_events = 1000;
  return *InMemoryLogStore::GetOrCreate(config);
}

// Call this only after a successful Log, since an empty store reads as a null set. The event is
// returned by value because the set dies with this call.
LogEvent OnlyEvent(InMemoryLogStore* store) {
  std::unique_ptr<LogEventSet> set = *store->Read();
  EXPECT_EQ(set->log_events().size(), 1u);
  return set->log_events().front();
}

TEST(QuilletLoggerTest, AnEmptyBuilderCarriesOnlyTimeAndAnEmptyExtension) {
  FakeClock clock(absl::FromUnixMillis(1234567));
  InMemoryLogStore* store = StoreNamed("empty");
  QuilletLogger logger(store, &clock);
  ASSERT_TRUE(logger.Log(logger.NewEvent()).ok());
  LogEvent event = OnlyEvent(store);
  EXPECT_EQ(event.event_time_ms(), 1234567);
  EXPECT_TRUE(event.has_source_extension());
  EXPECT_FALSE(event.has_experiment_ids());
  EXPECT_FALSE(event.has_timezone_offset_seconds());
  EXPECT_EQ(event.test_code_size(), 0);
  // Field 1 (the time) and field 6 with length 0, nothing else.
  LogEvent expected;
  expected.set_event_time_ms(1234567);
  expected.set_source_extension("");
  EXPECT_EQ(event.SerializeAsString(), expected.SerializeAsString());
}

TEST(QuilletLoggerTest, TokensIdsAndCodesTravelTruncatedToTheirLow32Bits) {
  FakeClock clock;
  InMemoryLogStore* store = StoreNamed("full");
  QuilletLogger logger(store, &clock);
  std::unique_ptr<LogEventBuilder> builder = logger.NewEvent();
  // The explicit length of 3 keeps the zero byte; built from the bare literal, the string would
  // end after the first letter.
  builder->set_source_extension(std::string("a\0b", 3));
  builder->set_experiment_tokens({"t1", "t2"});
  // 4294967297 is 2^32 + 1, so its low 32 bits are 1; -1 has all bits set and stays -1 as a signed
  // 32-bit value.
  builder->set_experiment_ids({4294967297, -1});
  builder->set_test_codes({4294967297, -1, 7});
  ASSERT_TRUE(logger.Log(std::move(builder)).ok());
  LogEvent event = OnlyEvent(store);
  EXPECT_EQ(event.source_extension(), std::string("a\0b", 3));
  EXPECT_THAT(event.experiment_ids().encrypted_blob(), ElementsAre("t1", "t2"));
  experiments::marrowind::DeviceExperimentIds ids;
  ASSERT_TRUE(ids.ParseFromString(event.experiment_ids().clear_blob()));
  EXPECT_THAT(ids.always(), ElementsAre(1, -1));
  EXPECT_THAT(event.test_code(), ElementsAre(1, -1, 7));
}

TEST(QuilletLoggerTest, TokensAloneOrIdsAloneFillOnlyTheirBlob) {
  LogEventBuilder tokens(0);
  tokens.set_experiment_tokens({"t"});
  EXPECT_FALSE(tokens.ToLogEvent()->experiment_ids().has_clear_blob());
  LogEventBuilder ids(0);
  ids.set_experiment_ids({5});
  EXPECT_TRUE(ids.ToLogEvent()->experiment_ids().has_clear_blob());
  EXPECT_EQ(ids.ToLogEvent()->experiment_ids().encrypted_blob_size(), 0);
}

TEST(QuilletLoggerTest, TimesRoundDownIncludingBeforeTheEpoch) {
  // This is -0.5 ms: rounding down gives -1, where cutting towards zero would give 0. Likewise
  // 1999 microseconds below give 1, not 2.
  FakeClock clock(absl::UnixEpoch() - absl::Microseconds(500));
  QuilletLogger logger(StoreNamed("epoch"), &clock);
  EXPECT_EQ(logger.NewEvent()->event_time_ms(), -1);
  clock.Set(absl::FromUnixMicros(1999));
  EXPECT_EQ(logger.NewEvent()->event_time_ms(), logger.NewEvent()->event_time_ms());
  EXPECT_EQ(logger.NewEvent()->event_time_ms(), 1);
}

TEST(QuilletLoggerTest, ANullBuilderIsRefused) {
  QuilletLogger logger(StoreNamed("null"));
  // The explicit type picks the builder overload; a bare nullptr would match the string overload
  // equally well.
  absl::Status status = logger.Log(std::unique_ptr<LogEventBuilder>());
  EXPECT_EQ(status.code(), absl::StatusCode::kInvalidArgument);
  EXPECT_EQ(status.message(), "Log event is null");
}

TEST(QuilletLoggerTest, ASerializedExtensionBecomesOneEvent) {
  FakeClock clock;
  InMemoryLogStore* store = StoreNamed("extension");
  QuilletLogger logger(store, &clock);
  ASSERT_TRUE(logger.Log(std::string("batch")).ok());
  EXPECT_EQ(OnlyEvent(store).source_extension(), "batch");
}

}  // namespace
}  // namespace wireless_orvane_nimbra_ravenlog
