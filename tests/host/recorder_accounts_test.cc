// Account streams as a host drives them through the C functions: ids, the
// refusals for unknown accounts, the flush on removal, and many threads
// recording on the primary stream and on accounts while accounts come and go.
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "include/tallyhub/tallyhub.h"
#include "tests/host/host_process.h"
#include "tests/host/recorder_output.h"

namespace {

using ::host::Codes;
using ::host::ExpectCleanExit;
using ::host::OfCode;
using ::host::PrintedBatch;
using ::host::PrintedBatches;
using ::host::PrintedRecord;
using ::host::RunScenario;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;


bool Initialize(host::Library& lib) { return HOST_FUNCTION(lib, initialize_recorder)(1649, nullptr, 0); }

// In the child: writes a "Check failed: NAME" line to standard error for each
// check that did not hold, and says whether all held.
bool AllHold(std::initializer_list<std::pair<const char*, bool>> checks) {
  bool all = true;
  for (const auto& [name, held] : checks) {
    if (!held) std::fprintf(stderr, "Check failed: %s\n", name);
    all = all && held;
  }
  return all;
}

// In the parent: the checks the child reported as failed.
std::vector<std::string> FailedChecks(const std::string& err) {
  std::vector<std::string> failed;
  const std::string prefix = "Check failed: ";
  for (size_t at = err.find(prefix); at != std::string::npos; at = err.find(prefix, at + 1)) {
    failed.push_back(err.substr(at + prefix.size(), err.find('\n', at) - at - prefix.size()));
  }
  return failed;
}

// Every account function called for `account`, in a fixed order; true when
// each returned `expected`. Each that did not is reported as a failed check.
bool EveryAccountFunctionReturns(host::Library& lib, uint32_t account, bool expected) {
  return AllHold({
      {"add_instant_event_for_account",
       HOST_FUNCTION(lib, add_instant_event_for_account)(account, 30001, nullptr, 0) == expected},
      {"increment_high_frequency_event_for_account",
       HOST_FUNCTION(lib, increment_high_frequency_event_for_account)(account, 30002, 4) == expected},
      {"increment_high_frequency_descriptor_event_for_account",
       HOST_FUNCTION(lib, increment_high_frequency_descriptor_event_for_account)(account, 30003, 9, 2,
                                                                                            nullptr, 0) == expected},
      {"increment_histogram_metric_for_account",
       HOST_FUNCTION(lib, increment_histogram_metric_for_account)(account, 10008, 35, nullptr, 0) ==
           expected},
      {"increment_summarized_metric_for_account",
       HOST_FUNCTION(lib, increment_summarized_metric_for_account)(account, 30008, 7, nullptr, 0) ==
           expected},
      {"add_duration_event_for_account",
       HOST_FUNCTION(lib, add_duration_event_for_account)(account, 30004, 1500) == expected},
  });
}

TEST(RecorderAccountsHostTest, IdsCountUpAndUnknownIdsAreRefusedEverywhere) {
  host::ChildResult result = RunScenario([](host::Library& lib) {
    Initialize(lib);
    auto add_account = HOST_FUNCTION(lib, add_account);
    auto remove_account = HOST_FUNCTION(lib, remove_account);
    bool ids = add_account() == 0 && add_account() == 1 && remove_account(0) && add_account() == 2;
    bool known = EveryAccountFunctionReturns(lib, 1, true);
    bool unknown_removed = EveryAccountFunctionReturns(lib, 0, false);
    bool unknown = EveryAccountFunctionReturns(lib, 99, false) && unknown_removed;
    auto token = HOST_FUNCTION(lib, set_access_token_for_account);
    bool tokens = !token(0, "t") && !token(99, "t") && !token(1, "t") && !remove_account(0) && !remove_account(99);
    // Details that do not parse are refused on every account function that takes them.
    const unsigned char garbage[] = {0xff};
    bool details = !HOST_FUNCTION(lib, add_instant_event_for_account)(1, 30005, garbage, 1) &&
                   !HOST_FUNCTION(lib, increment_high_frequency_descriptor_event_for_account)(
                       1, 30005, 1, 1, garbage, 1) &&
                   !HOST_FUNCTION(lib, increment_histogram_metric_for_account)(1, 30005, 1, garbage, 1) &&
                   !HOST_FUNCTION(lib, increment_summarized_metric_for_account)(1, 30005, 1, garbage, 1) &&
                   !HOST_FUNCTION(lib, merge_summarized_metric_for_account)(1, 30005, garbage, 1);
    // A summary with its four fields present (a sketch state without its
    // sketch), merged into an unknown account, and into a known one, whose
    // queue refuses it; details without a summary are refused before the
    // account is looked up.
    const std::string summary = std::string("\x82\x01\x1a\x08\x01\x11", 6) + std::string(8, '\0') + "\x19" +
                                std::string(8, '\0') + std::string("\x22\x04\x08\x71\x10\x01", 6);
    auto merge = HOST_FUNCTION(lib, merge_summarized_metric_for_account);
    bool summaries = !merge(99, 30006, summary.data(), static_cast<int32_t>(summary.size())) &&
                     !merge(1, 30006, summary.data(), static_cast<int32_t>(summary.size())) &&
                     !merge(99, 30006, nullptr, 0);
    bool negative = !HOST_FUNCTION(lib, add_duration_event_for_account)(1, 30007, -1);
    HOST_FUNCTION(lib, shutdown_recorder)();
    return AllHold({{"ids count up", ids},
                    {"a known account takes every kind", known},
                    {"unknown accounts are refused", unknown},
                    {"tokens and removals of unknown or non-upload accounts", tokens},
                    {"details that do not parse", details},
                    {"summaries", summaries},
                    {"a negative duration", negative}});
  });
  EXPECT_THAT(FailedChecks(result.err), IsEmpty());
  ExpectCleanExit(result);
  const std::string& err = result.err;
  EXPECT_EQ(host::CountOccurrences(err, "] Unable to create TarnwickQuilletTransport: "), 4)
      << "once for the primary stream and once per account, each falling back to printing";
  EXPECT_EQ(host::CountOccurrences(err, "] Unable to parse serialized RecordDetails message\n"), 5);
  for (const char* line : {
           "] Failed to add instant event: 30001 for account with ID: 99. Account ID not found.\n",
           "] Failed to increment high frequency event: 30002 for account with ID: 0. Account not found.\n",
           "] Failed to increment high frequency descriptor event: 30003 for account with ID: 99. Account not "
           "found.\n",
           "] Failed to increment histogram metric: 10008 for account with ID: 0. Account not found.\n",
           "] Failed to increment summarized metric: 30008 for account with ID: 99. Account not found.\n",
           "] Failed to merge summarized metric: 30006 for account with ID: 99. Account not found.\n",
           "] RecordDetails for merging missing required statistics field\n",
           "] Failed to add duration event: 30004 for account with ID: 99. Account not found.\n",
           "] Failed to set access token for account with ID: 0. Account ID not found.\n",
           "] Failed to set access token for account with ID: 1. Transport is not a QuilletTransport.\n",
           "] Failed to remove account with ID: 99. Transport with account ID not found.\n",
       }) {
    EXPECT_THAT(err, HasSubstr(line));
  }
  std::vector<PrintedBatch> batches = PrintedBatches(result.out);
  // The removal of the empty account 0 printed nothing; the shutdown flush
  // prints the primary stream and account 1 (account 2 has nothing).
  ASSERT_EQ(batches.size(), 2u) << result.out;
  std::vector<PrintedRecord> account;
  for (const PrintedBatch& batch : batches) {
    if (OfCode(batch.records, 1).empty()) account = batch.records;
  }
  EXPECT_THAT(Codes(account), UnorderedElementsAre(30001, 30004, 30002, 5, 30003, 10008, 30008));
  EXPECT_TRUE(OfCode(account, 30001).at(0).has_details) << "present, empty details";
  EXPECT_EQ(OfCode(account, 30002).at(0).count, 4);
  EXPECT_EQ(OfCode(account, 30003).at(0).descriptor, 9);
  EXPECT_TRUE(OfCode(account, 30004).at(0).elapsed);
  EXPECT_EQ(OfCode(account, 5).at(0).count, 6) << "the six entries still queued at shutdown";
  ASSERT_EQ(OfCode(account, 10008).at(0).buckets.size(), 1u);
  EXPECT_EQ(OfCode(account, 10008).at(0).buckets[0].range_start, 34);
  EXPECT_EQ(host::CountOccurrences(result.out, "statistics {\n      num_values: 1\n      mean: 7\n"), 1);
  EXPECT_THAT(err, HasSubstr("] INTERNAL: Failed to batch events.; Error when exporting metrics queue for account "
                             "with ID: 2\n"));
}

TEST(RecorderAccountsHostTest, RemovingAnAccountFlushesItsQueueOnceAsItsOwnBatch) {
  host::ChildResult result = RunScenario([](host::Library& lib) {
    Initialize(lib);
    uint32_t account = HOST_FUNCTION(lib, add_account)();
    uint32_t other = HOST_FUNCTION(lib, add_account)();
    auto instant = HOST_FUNCTION(lib, add_instant_event_for_account);
    for (int i = 0; i < 31; ++i) instant(account, 30001, nullptr, 0);
    instant(other, 30002, nullptr, 0);
    HOST_FUNCTION(lib, add_instant_event)(30003);
    bool removed = HOST_FUNCTION(lib, remove_account)(account);
    // Separates the removal's output from the shutdown flush's.
    std::fputs("-- removed --\n", stdout);
    std::fflush(stdout);
    bool again = HOST_FUNCTION(lib, remove_account)(account);
    bool gone = !instant(account, 30001, nullptr, 0);
    HOST_FUNCTION(lib, shutdown_recorder)();
    return AllHold({{"the removal succeeds", removed},
                    {"a second removal is refused", !again},
                    {"the removed account refuses events", gone}});
  });
  EXPECT_THAT(FailedChecks(result.err), IsEmpty());
  ExpectCleanExit(result);
  size_t split = result.out.find("-- removed --\n");
  ASSERT_NE(split, std::string::npos);
  std::vector<PrintedBatch> removal = PrintedBatches(result.out.substr(0, split));
  ASSERT_EQ(removal.size(), 1u) << "only the removed account's queue";
  EXPECT_EQ(OfCode(removal[0].records, 30001).size(), 30u);
  EXPECT_EQ(removal[0].records.size(), 30u);
  EXPECT_THAT(result.err, HasSubstr("] Removed account with ID: 0\n"));
  EXPECT_THAT(result.err, HasSubstr("] Failed to remove account with ID: 0. Transport with account ID not found.\n"));

  std::vector<PrintedBatch> rest = PrintedBatches(result.out.substr(split));
  ASSERT_EQ(rest.size(), 2u);
  std::vector<std::vector<int64_t>> codes;
  for (const PrintedBatch& batch : rest) codes.push_back(Codes(batch.records));
  EXPECT_THAT(codes, UnorderedElementsAre(ElementsAre(1, 30003, 2, 5), ElementsAre(30002, 5)))
      << "the drop in the removal batch is not reported, and the removed account is not flushed again";
  EXPECT_EQ(removal[0].session_id, rest[0].session_id);
}

// 8 threads record on the primary stream and on two account slots whose
// accounts another thread keeps replacing, while a third starts sessions and
// changes the experiment token (each of which exports). Every step a call
// accepted must appear in exactly one printed batch.
TEST(RecorderAccountsHostTest, RecordingWhileAccountsComeAndGoLosesNothing) {
  constexpr int kThreads = 8;
  constexpr int kStepsPerThread = 4000;
  // The control thread runs at least this many rounds, and on until every
  // recording thread is done (bounded, to bound the output).
  constexpr int kMinRounds = 60;
  constexpr int kMaxRounds = 3000;
  constexpr int64_t kPrimaryCode = 30100;
  constexpr int64_t kSlotCodes[2] = {30101, 30102};
  host::ChildResult result = RunScenario([&](host::Library& lib) {
    Initialize(lib);
    auto step = HOST_FUNCTION(lib, increment_high_frequency_event_step);
    auto step_for_account = HOST_FUNCTION(lib, increment_high_frequency_event_for_account);
    auto instant_for_account = HOST_FUNCTION(lib, add_instant_event_for_account);
    auto histogram_for_account = HOST_FUNCTION(lib, increment_histogram_metric_for_account);
    auto add_account = HOST_FUNCTION(lib, add_account);
    auto remove_account = HOST_FUNCTION(lib, remove_account);
    auto start_session = HOST_FUNCTION(lib, start_new_session);
    auto set_token = HOST_FUNCTION(lib, set_experiment_token);
    std::atomic<uint32_t> slots[2];
    slots[0] = add_account();
    slots[1] = add_account();
    std::atomic<int64_t> accepted[2] = {0, 0};
    std::atomic<int> recording{kThreads};

    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kStepsPerThread; ++i) {
          step(kPrimaryCode, 1);
          int slot = (t + i) % 2;
          uint32_t account = slots[slot].load();
          if (step_for_account(account, kSlotCodes[slot], 1)) ++accepted[slot];
          if (i % 64 == 0) {
            instant_for_account(account, 30200, nullptr, 0);
            histogram_for_account(account, 10001, i % 120, nullptr, 0);
          }
        }
        --recording;
      });
    }
    auto rounds = [&](auto body) {
      for (int round = 0; round < kMaxRounds && (round < kMinRounds || recording > 0); ++round) body(round);
    };
    // Accounts come and go on one thread (each removal flushes), while another
    // exports; concurrent exports may interleave their printed batches, but
    // never inside one batch's records.
    std::thread accounts([&] {
      rounds([&](int round) {
        uint32_t replaced = slots[round % 2].exchange(add_account());
        remove_account(replaced);
      });
    });
    std::thread exports([&] {
      rounds([&](int round) {
        if (round % 3 == 0) start_session();
        set_token(round % 2 == 0 ? "even" : "odd", 4 - (round % 2));
      });
    });
    for (std::thread& thread : threads) thread.join();
    accounts.join();
    exports.join();
    HOST_FUNCTION(lib, shutdown_recorder)();
    std::fprintf(stderr, "accepted %lld %lld\n", static_cast<long long>(accepted[0].load()),
                 static_cast<long long>(accepted[1].load()));
    return true;
  });
  ExpectCleanExit(result);
  long long accepted[2] = {-1, -1};
  size_t at = result.err.find("accepted ");
  ASSERT_NE(at, std::string::npos) << result.err;
  ASSERT_EQ(std::sscanf(result.err.c_str() + at, "accepted %lld %lld", &accepted[0], &accepted[1]), 2);
  EXPECT_GT(accepted[0] + accepted[1], 0);

  int64_t printed[3] = {0, 0, 0};
  for (const PrintedRecord& record : host::AllPrintedRecords(result.out)) {
    if (record.code == kPrimaryCode) printed[0] += record.count.value_or(0);
    if (record.code == kSlotCodes[0]) printed[1] += record.count.value_or(0);
    if (record.code == kSlotCodes[1]) printed[2] += record.count.value_or(0);
  }
  EXPECT_EQ(printed[0], int64_t{kThreads} * kStepsPerThread);
  EXPECT_EQ(printed[1], accepted[0]);
  EXPECT_EQ(printed[2], accepted[1]);
}

}  // namespace
