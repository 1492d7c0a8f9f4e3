// The recorder as a host process sees it: the library loaded with dlopen in a
// fresh child, driven through its C functions, its batches read from what the
// debug transport prints and its log lines from standard error.
#include <unistd.h>

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "include/tallyhub/tallyhub.h"
#include "tests/host/host_process.h"
#include "tests/host/recorder_output.h"
#include "tests/support/thread_filter.h"

namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

using ::host::Codes;
using ::host::ExpectCleanExit;
using ::host::Field;
using ::host::OfCode;
using ::host::OnlyBatch;
using ::host::PrintedBatch;
using ::host::PrintedBatches;
using ::host::PrintedRecord;
using ::host::RunScenario;



// A code without histogram buckets: as an instant event it gives a plain record, and the histogram
// test below expects no record when a sample is added to it.
constexpr int64_t kCode = 30001;

// Follows the ordinary life of a recorder. The exact list of codes also fixes the order: creation
// first, then the host's event, then the two records added at shutdown.
TEST(RecorderHostTest, InitialiseRecordAndShutDown) {
  host::ChildResult result = RunScenario([](host::Library& lib) {
    if (!HOST_FUNCTION(lib, initialize_recorder)(1518, nullptr, 0)) return false;
    HOST_FUNCTION(lib, add_instant_event)(kCode);
    HOST_FUNCTION(lib, shutdown_recorder)();
    return true;
  });
  ExpectCleanExit(result);
  EXPECT_THAT(Codes(OnlyBatch(result)), ElementsAre(1, kCode, 2, 5));
  EXPECT_THAT(result.err, HasSubstr("] Successfully initialized recorder using log source value: 1518\n"));
  EXPECT_THAT(result.err, HasSubstr("tarnwick_recorder.cc:"));
  EXPECT_THAT(result.err, HasSubstr("] Unable to create TarnwickQuilletTransport: "));
  // This fallback is what makes the batch readable here, since the debug transport prints to
  // standard output.
  EXPECT_THAT(result.err, HasSubstr(". Falling back to DebugTransport.\n"));
  EXPECT_THAT(result.err, Not(HasSubstr("Accessed recorder before initialization")));
}

TEST(RecorderHostTest, WhereNoThreadCanStartInitialisationFailsAndTheHostRunsOn) {
  host::ChildOptions options;
  // An endpoint the library accepts, so that an upload transport with its
  // network workers is tried as well.
  options.env = {{"TALLYHUB_LOG_ENDPOINT", "http://127.0.0.1:9/log?hasfast=true"}};
  host::ChildResult result = RunScenario(
      [](host::Library& lib) {
        if (!test_support::RefuseNewThreads()) {
          printf("threads still start\n");
          return true;
        }
        printf("initialized: %d\n", HOST_FUNCTION(lib, initialize_recorder)(1518, nullptr, 0));
        HOST_FUNCTION(lib, add_instant_event)(kCode);
        HOST_FUNCTION(lib, shutdown_recorder)();
        printf("the host runs on\n");
#if defined(__SANITIZE_ADDRESS__)
        // LeakSanitizer's check at exit needs a thread of its own, which the
        // filter refuses.
        fflush(stdout);
        _exit(0);
#endif
        return true;
      },
      options);
  if (result.out.find("threads still start\n") != std::string::npos) {
    GTEST_SKIP() << "no seccomp filter could refuse clone3 here";
  }
  ExpectCleanExit(result);
  EXPECT_THAT(result.out, HasSubstr("initialized: 0\n"));
  EXPECT_THAT(result.out, HasSubstr("the host runs on\n"));
  EXPECT_THAT(result.err, HasSubstr("Couldn't start the network worker threads: "));
  EXPECT_THAT(result.err, HasSubstr("] Unable to initialize recorder: RESOURCE_EXHAUSTED: Couldn't start the "
                                    "recorder's export thread: Operation not permitted\n"));
  // The next call's fallback recorder works without a thread of its own: the
  // shutdown sends what it recorded.
  EXPECT_THAT(result.err, HasSubstr("] Couldn't start the recorder's export thread: Operation not permitted; "
                                    "batches leave only with a new session, a changed experiment token, a "
                                    "removed account or the shutdown.\n"));
  EXPECT_THAT(Codes(OnlyBatch(result)), ElementsAre(1, 6, kCode, 2, 5));
}

TEST(RecorderHostTest, InvalidLogSourceIsRefusedAndTheNextCallFallsBack) {
  host::ChildResult result = RunScenario([](host::Library& lib) {
    // The client information is well formed, so the refusal can come from the log source alone.
    const unsigned char client_info[] = {0x10, 0x01};  // tarnwick_client_type: EMULATOR
    if (HOST_FUNCTION(lib, initialize_recorder)(1650, client_info, sizeof(client_info))) return false;
    HOST_FUNCTION(lib, add_instant_event)(kCode);
    HOST_FUNCTION(lib, shutdown_recorder)();
    return true;
  });
  ExpectCleanExit(result);
  EXPECT_THAT(result.err, HasSubstr("] Unable to initialize recorder: INVALID_ARGUMENT: Invalid log source value: 1650\n"));
  EXPECT_THAT(result.err, HasSubstr("] Accessed recorder before initialization, using registry as fallback\n"));
  // Code 6 marks a recorder made by the fallback. It stands before the event because the recorder
  // is created while that event's call is under way, before the event is queued.
  EXPECT_THAT(Codes(OnlyBatch(result)), ElementsAre(1, 6, kCode, 2, 5));
}

// Later calls are refused whatever log source they name: 2003 is turned down like the repeated
// 1649. The refusals add up in one record of code 7 with count 2, not one record each.
TEST(RecorderHostTest, RepeatedInitialisationIsCounted) {
  host::ChildResult result = RunScenario([](host::Library& lib) {
    auto initialize = HOST_FUNCTION(lib, initialize_recorder);
    bool first = initialize(1649, nullptr, 0);
    bool second = initialize(1649, nullptr, 0);
    bool third = initialize(2003, nullptr, 0);
    HOST_FUNCTION(lib, shutdown_recorder)();
    return first && !second && !third;
  });
  ExpectCleanExit(result);
  EXPECT_EQ(host::CountOccurrences(result.err, "] Recorder was already initialized\n"), 2);
  std::vector<PrintedRecord> twice = OfCode(OnlyBatch(result), 7);
  ASSERT_EQ(twice.size(), 1u);
  EXPECT_EQ(twice[0].count, 2);
}

// Walks through the ways reading a log source from the registry can end. No case initializes the
// recorder itself, so the first event triggers the lookup. The batch is the same in all of them;
// which path was taken shows in the log lines alone.
TEST(RecorderHostTest, RegistryFallbackChain) {
  struct Case {
    const char* name;
    const char* file;  // null: the variable is unset
    std::vector<std::string> lines;
    // True where the lookup yields no usable log source and the recorder falls back once more, to
    // the default one with the debug transport.
    bool default_recorder;
  };
  const std::string kKey = "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Vantora\\Nimbra Games]\n";
  const std::string unable = "] Unable to read log source value from registry: ";
  // The numbers in the file are hexadecimal: 2a is 42, which is refused, and 5ee is 1518, which is
  // accepted. The binary value holds 1518 too, as little-endian bytes, but fails on its type. The
  // string does not get as far as the type check: the query already fails with 234, the Windows
  // code for more data than the buffer holds.
  const Case cases[] = {
      {"no registry", nullptr, {unable + "NOT_FOUND: Could not open registry key: 2\n"}, true},
      {"missing value", "\"Other\"=dword:00000001\n", {unable + "INVALID_ARGUMENT: Error querying registry value: 2\n"}, true},
      {"binary value", "\"LogSource\"=hex(3):ee,05,00,00\n",
       {unable + "FAILED_PRECONDITION: Registry value type was not DWORD: 3\n"}, true},
      {"long string", "\"LogSource\"=\"1518\"\n", {unable + "INVALID_ARGUMENT: Error querying registry value: 234\n"}, true},
      {"unknown log source", "\"LogSource\"=dword:0000002a\n",
       {"] Log source value read from registry: 42\n",
        "] Unable to initialize recorder with log source value read from registry: INVALID_ARGUMENT: Invalid log "
        "source value: 42\n"},
       true},
      {"valid log source", "\"LogSource\"=dword:000005ee\n",
       {"] Log source value read from registry: 1518\n",
        "] Successfully initialized recorder using log source value read from registry: 1518\n",
        "] Successfully initialized the fallback TarnwickRecorder from registry.\n"},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Must be a writable array, because mkstemp replaces the six X characters in place.
    char path[] = "/tmp/recorder_registry_XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    // The temporary stream is destroyed at the end of the statement, so the text is flushed to the
    // file before the child starts reading it.
    if (c.file != nullptr) std::ofstream(path) << kKey << c.file;
    host::ChildOptions options;
    options.env.emplace_back("TALLYHUB_REGISTRY_FILE", c.file == nullptr ? "" : path);
    host::ChildResult result = RunScenario(
        [](host::Library& lib) {
          HOST_FUNCTION(lib, add_instant_event)(kCode);
          HOST_FUNCTION(lib, shutdown_recorder)();
          return true;
        },
        options);
    // The child has finished by now. Removing the file before the checks keeps a failed one from
    // leaving it behind.
    std::remove(path);
    ExpectCleanExit(result);
    EXPECT_THAT(result.err, HasSubstr("] Creating TarnwickRecorder from registry\n"));
    for (const std::string& line : c.lines) EXPECT_THAT(result.err, HasSubstr(line));
    const std::string default_line =
        "] Unable to initialize the fallback TarnwickRecorder from registry. Using default TarnwickRecorder with "
        "debug transport.\n";
    if (c.default_recorder) {
      EXPECT_THAT(result.err, HasSubstr("] No fallback log source provided.\n"));
      EXPECT_THAT(result.err, HasSubstr("] Unable to initialize TarnwickRecorder from registry.\n"));
      EXPECT_THAT(result.err, HasSubstr(default_line));
    } else {
      // With a valid log source the chain must stop at the registry recorder and not go on to the
      // default one.
      EXPECT_THAT(result.err, Not(HasSubstr(default_line)));
    }
    EXPECT_THAT(Codes(OnlyBatch(result)), ElementsAre(1, 6, kCode, 2, 5));
  }
}

TEST(RecorderHostTest, LogSourceGettersCreateNoRecorder) {
  host::ChildResult result = RunScenario([](host::Library& lib) {
    return HOST_FUNCTION(lib, tarnwick_recorder_log_source)() == 1518 &&
           HOST_FUNCTION(lib, tarnwick_emulator_windows_log_source)() == 1518;
  });
  ExpectCleanExit(result);
  // Creating a recorder writes log lines, and a recorder shut down prints a batch, so two empty
  // streams show that these getters touched none.
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "");
}

TEST(RecorderHostTest, ShutdownAsTheFirstCallFlushesTheFallbackRecorder) {
  host::ChildResult result = RunScenario([](host::Library& lib) {
    // Shutdown reaches for the recorder like any other call, so it first creates the fallback and
    // then flushes it at once.
    HOST_FUNCTION(lib, shutdown_recorder)();
    return true;
  });
  ExpectCleanExit(result);
  EXPECT_EQ(host::CountOccurrences(result.out, "Exporting:\n"), 1);
  std::vector<PrintedRecord> batch = OnlyBatch(result);
  EXPECT_THAT(Codes(batch), ElementsAre(1, 6, 2, 5));
  // `at` throws when there is no such record, where the index operator would read outside the
  // vector.
  EXPECT_EQ(OfCode(batch, 5).at(0).count, 2) << "the two instant events still queued";
}

// Passes through three recorders: a fallback holding 30001, a second fallback holding 30002, and
// an initialized one holding 30003. Counting the log lines shows when each was made.
TEST(RecorderHostTest, ReplacingTheRecorderAndRefusedTransports) {
  host::ChildResult result = RunScenario([](host::Library& lib) {
    auto initialize = HOST_FUNCTION(lib, initialize_recorder);
    auto overwrite = HOST_FUNCTION(lib, overwrite_recorder);
    auto add = HOST_FUNCTION(lib, add_instant_event);
    // No transport for an unknown log source, and no recorder made for it.
    HOST_FUNCTION(lib, initialize_quillet_transport)(nullptr, 42);
    add(30001);  // the first fallback recorder
    // The fallback recorder already occupies the place, so an explicit initialization comes too
    // late and is refused.
    bool late = !initialize(1649, nullptr, 0);
    // A null pointer makes the next call create a fallback recorder again,
    // and lets initialisation succeed once more.
    bool replaced = overwrite(nullptr);
    add(30002);
    // Drops the second fallback before initializing. Without that overwrite the initialization
    // would be refused as it was above.
    replaced = replaced && overwrite(nullptr) && initialize(1649, nullptr, 0);
    add(30003);
    HOST_FUNCTION(lib, shutdown_recorder)();
    return late && replaced;
  });
  ExpectCleanExit(result);
  const std::string refused = "] Unable to initialize QuilletTransport for log source value: 42\n";
  const std::string accessed = "] Accessed recorder before initialization, using registry as fallback\n";
  EXPECT_THAT(result.err, HasSubstr(refused));
  // The refusal must come before the first fallback message. If the transport call had made a
  // recorder, that message would stand ahead of it.
  EXPECT_LT(result.err.find(refused), result.err.find(accessed)) << "the refused transport made no recorder";
  // One for 30001 and one for 30002. The event 30003 finds the initialized recorder and adds no
  // third.
  EXPECT_EQ(host::CountOccurrences(result.err, accessed), 2);
  EXPECT_EQ(host::CountOccurrences(result.err, "] Recorder was already initialized\n"), 1);
  EXPECT_EQ(host::CountOccurrences(result.err, "] Successfully initialized recorder using log source value: 1649\n"), 1);
  // Only the recorder that was shut down exports; the replaced ones keep their events.
  EXPECT_THAT(Codes(OnlyBatch(result)), ElementsAre(1, 30003, 2, 5));
}

TEST(RecorderHostTest, DefaultRecorderGivesAnAddedAccountADebugTransportOfItsOwn) {
  host::ChildResult result = RunScenario([](host::Library& lib) {
    // As the first call it also creates the recorder, here the default one.
    uint32_t account = HOST_FUNCTION(lib, add_account)();
    bool added = HOST_FUNCTION(lib, add_instant_event_for_account)(
        account, 30005, nullptr, 0);
    HOST_FUNCTION(lib, add_instant_event)(30006);
    HOST_FUNCTION(lib, shutdown_recorder)();
    return added;
  });
  ExpectCleanExit(result);
  EXPECT_THAT(result.err, Not(HasSubstr("Unable to create TarnwickQuilletTransport"))) << "printing from the start";
  std::vector<PrintedBatch> batches = PrintedBatches(result.out);
  ASSERT_EQ(batches.size(), 2u) << result.out;
  std::vector<int64_t> primary = Codes(batches[0].records);
  std::vector<int64_t> account = Codes(batches[1].records);
  // The test does not rely on which queue is exported first. The primary batch is recognized by
  // code 1 at its front, and the two are swapped if needed.
  if (primary.front() != 1) std::swap(primary, account);
  EXPECT_THAT(primary, ElementsAre(1, 6, 30006, 2, 5));
  // The account's queue gets the closing record of code 5, but not the codes 1, 6 and 2, which
  // concern the recorder as a whole and stay in the primary batch.
  EXPECT_THAT(account, ElementsAre(30005, 5));
}

// Shutdown flushes the recorder but does not remove it. A later event is queued on the same one
// and waits until the new session exports it.
TEST(RecorderHostTest, AStoppedRecorderStillQueuesAndExportsOnANewSession) {
  host::ChildResult result = RunScenario([](host::Library& lib) {
    HOST_FUNCTION(lib, initialize_recorder)(1649, nullptr, 0);
    HOST_FUNCTION(lib, shutdown_recorder)();
    HOST_FUNCTION(lib, add_instant_event)(kCode);
    HOST_FUNCTION(lib, start_new_session)();
    return true;
  });
  ExpectCleanExit(result);
  EXPECT_THAT(result.err, Not(HasSubstr("Accessed recorder before initialization"))) << "the pointer stays set";
  std::vector<PrintedBatch> batches = PrintedBatches(result.out);
  ASSERT_EQ(batches.size(), 2u) << result.out;
  EXPECT_THAT(Codes(batches[0].records), ElementsAre(1, 2, 5));
  // Neither code 1 nor 6 appears again, so the late event did not make a new recorder.
  EXPECT_THAT(Codes(batches[1].records), ElementsAre(kCode));
}

// No call initializes the recorder beforehand, so eight threads may all find none and try to
// create the fallback. Two recorders would split the counts or log the fallback twice.
TEST(RecorderHostTest, ThreadsArrivingFirstTogetherShareOneFallbackRecorder) {
  host::ChildResult result = RunScenario([](host::Library& lib) {
    auto increment = HOST_FUNCTION(lib, increment_high_frequency_event);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([increment] {
        for (int i = 0; i < 100; ++i) increment(kCode);
      });
    }
    // All threads must be done before the shutdown, or increments arriving after the flush would
    // be missing from the batch.
    for (std::thread& thread : threads) thread.join();
    HOST_FUNCTION(lib, shutdown_recorder)();
    return true;
  });
  ExpectCleanExit(result);
  EXPECT_EQ(host::CountOccurrences(result.err, "] Accessed recorder before initialization"), 1);
  std::vector<PrintedRecord> counters = OfCode(OnlyBatch(result), kCode);
  ASSERT_EQ(counters.size(), 1u);
  // Eight threads with 100 increments each make 800 in a single counter record; a lower number
  // would mean an update was lost in the race.
  EXPECT_EQ(counters[0].count, 800);
}

// Adds one event more than the limit for a code. The new session exports the first batch and the
// shutdown the second, where the drop is reported.
TEST(RecorderHostTest, ThirtyRecordsPerCodeReachABatchAndTheDropIsReportedInTheNext) {
  host::ChildResult result = RunScenario([](host::Library& lib) {
    HOST_FUNCTION(lib, initialize_recorder)(1649, nullptr, 0);
    for (int i = 0; i < 31; ++i) HOST_FUNCTION(lib, add_instant_event)(kCode);
    HOST_FUNCTION(lib, start_new_session)();
    HOST_FUNCTION(lib, shutdown_recorder)();
    return true;
  });
  ExpectCleanExit(result);
  std::vector<host::PrintedBatch> batches = host::PrintedBatches(result.out);
  ASSERT_EQ(batches.size(), 2u) << result.out;
  EXPECT_EQ(OfCode(batches[0].records, kCode).size(), 30u);
  // The batch that lost the record does not mention it; the drop is looked for in the batch after
  // it.
  EXPECT_TRUE(OfCode(batches[0].records, 3).empty());
  std::vector<PrintedRecord> reports = OfCode(batches[1].records, 3);
  ASSERT_EQ(reports.size(), 1u);
  // The report names the code that lost records in its descriptor and the number lost in its
  // count, here 31 - 30 = 1.
  EXPECT_EQ(reports[0].descriptor, kCode);
  EXPECT_EQ(reports[0].count, 1);
}

// Picks values at and around bucket edges. A bucket includes its start and excludes its end, so
// for 10001 the value 1 falls in 0 to 2 and 2 falls in 2 to 4. Values beyond the last edge go to
// the top bucket.
TEST(RecorderHostTest, HistogramValuesLandInTheirCodesBuckets) {
  // The end of a top bucket without an upper limit. Codes 10001 and 10005 have one, while 10008
  // ends at 2000 and counts 2000 and 5000 in its last bucket, 1000 to 2000.
  constexpr int64_t kTop = INT64_MAX;
  struct Case {
    int64_t code;
    int64_t value;
    int64_t range_start;
    int64_t range_end;
  };
  const Case cases[] = {
      {10001, 0, 0, 2},           {10001, 1, 0, 2},           {10001, 2, 2, 4},
      {10001, 99, 98, 100},       {10001, 100, 100, kTop},    {10001, 5000, 100, kTop},
      {10005, 999, 0, 1000},      {10005, 16500, 16000, 17057}, {10005, 17057, 17057, 18183},
      {10005, 149999, 140709, 150000}, {10005, 150000, 150000, kTop}, {10006, 16500, 16000, 17057},
      {10006, 1000, 1000, 2000},  {10008, 0, 0, 1},           {10008, 34, 34, 36},
      {10008, 35, 34, 36},        {10008, 50, 50, 54},        {10008, 150, 150, 200},
      {10008, 999, 950, 1000},    {10008, 1000, 1000, 2000},  {10008, 2000, 1000, 2000},
      {10008, 5000, 1000, 2000},
  };
  host::ChildResult result = RunScenario([&cases](host::Library& lib) {
    HOST_FUNCTION(lib, initialize_recorder)(1649, nullptr, 0);
    auto with_package = HOST_FUNCTION(lib, increment_histogram_metric_with_package_name);
    // Each case under a package of its own, so each gives a record of its own.
    for (size_t i = 0; i < std::size(cases); ++i) {
      // The temporary string lives until the call returns, which is long enough for the pointer
      // taken from it.
      with_package(cases[i].code, cases[i].value, ("case " + std::to_string(i)).c_str());
    }
    // A negative value must leave no trace, which the search for this package name confirms below.
    with_package(10001, -1, "refused");
    auto plain = HOST_FUNCTION(lib, increment_histogram_metric);
    // These codes have no buckets, so the samples are dropped; no record of any kind may carry
    // them.
    for (int64_t code : {10002, 10007, 30001}) plain(code, 5);
    // A duration of a code with buckets becomes a sample, not an elapsed record.
    HOST_FUNCTION(lib, end_duration_event)(HOST_FUNCTION(lib, start_duration_event)(10008));
    HOST_FUNCTION(lib, shutdown_recorder)();
    return true;
  });
  ExpectCleanExit(result);
  std::vector<PrintedRecord> batch = OnlyBatch(result);
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(testing::Message() << "code " << c.code << " value " << c.value);
    std::vector<PrintedRecord> found;
    for (const PrintedRecord& record : batch) {
      // A record without a package name compares unequal to any string, so the duration sample is
      // never mixed up with a case.
      if (record.package_name == "case " + std::to_string(i)) found.push_back(record);
    }
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].code, c.code);
    ASSERT_EQ(found[0].buckets.size(), 1u) << "only buckets that counted are written";
    EXPECT_EQ(found[0].buckets[0].range_start, c.range_start);
    EXPECT_EQ(found[0].buckets[0].range_end, c.range_end);
    EXPECT_EQ(found[0].buckets[0].count, 1);
  }
  for (const PrintedRecord& record : batch) EXPECT_NE(record.package_name, "refused");
  for (int64_t code : {10002, 10007, 30001}) EXPECT_TRUE(OfCode(batch, code).empty()) << code;
  int64_t duration_samples = 0;
  for (const PrintedRecord& record : OfCode(batch, 10008)) {
    EXPECT_FALSE(record.elapsed);
    // The table's records for 10008 all carry a package name. One without it can only come from
    // the duration event.
    if (!record.package_name.has_value()) {
      for (const host::PrintedBucket& bucket : record.buckets) duration_samples += bucket.count;
    }
  }
  EXPECT_EQ(duration_samples, 1);
}

// Covers timed events, which get an id to end or cancel them, and added ones, whose length the
// host supplies. Whatever is still running at shutdown is reported as unfinished.
TEST(RecorderHostTest, DurationEvents) {
  host::ChildResult result = RunScenario([](host::Library& lib) {
    auto start = HOST_FUNCTION(lib, start_duration_event);
    auto end = HOST_FUNCTION(lib, end_duration_event);
    auto cancel = HOST_FUNCTION(lib, cancel_duration_event);
    HOST_FUNCTION(lib, initialize_recorder)(1649, nullptr, 0);
    // Ids count up from 0 across codes, and the same code may run twice at once with ids 2 and 3.
    // Those two are left open on purpose.
    bool ok = start(30010) == 0 && start(30020) == 1 && start(30001) == 2 && start(30001) == 3;
    // An id can be used up once: after it has been ended or cancelled, both calls refuse it. The
    // chain stops at the first wrong answer, which makes the scenario return false.
    ok = ok && end(0) && !end(0) && !cancel(0) && cancel(1) && !cancel(1) && !end(1);
    HOST_FUNCTION(lib, add_duration_event)(30030, 1500);
    HOST_FUNCTION(lib, add_duration_event)(30031, 0);
    HOST_FUNCTION(lib, shutdown_recorder)();
    return ok;
  });
  ExpectCleanExit(result);
  std::vector<PrintedRecord> batch = OnlyBatch(result);
  ASSERT_EQ(OfCode(batch, 30010).size(), 1u);
  EXPECT_TRUE(OfCode(batch, 30010)[0].elapsed);
  EXPECT_TRUE(OfCode(batch, 30020).empty()) << "cancelled";
  std::vector<PrintedRecord> unfinished = OfCode(batch, 4);
  ASSERT_EQ(unfinished.size(), 1u);
  // An unfinished event is not written under its own code. A record of code 4 names that code in
  // its descriptor and sums the events, here ids 2 and 3.
  EXPECT_EQ(unfinished[0].descriptor, 30001);
  EXPECT_EQ(unfinished[0].count, 2);
  // Added durations of 1.5 s and of nothing, from start to end.
  for (auto [code, span_usec] : {std::pair<int64_t, int64_t>{30030, 1'500'000}, {30031, 0}}) {
    SCOPED_TRACE(code);
    // The newline keeps the search from stopping at a longer number that begins with the same
    // digits. The position found is where the two time fields are then looked up.
    size_t added = result.out.find("event_code: " + std::to_string(code) + "\n");
    ASSERT_NE(added, std::string::npos);
    std::optional<int64_t> start = Field(result.out, "start_client_time_usec", added);
    std::optional<int64_t> end = Field(result.out, "end_client_time_usec", added);
    ASSERT_TRUE(start.has_value() && end.has_value());
    // The times themselves depend on the clock, so just their distance is compared.
    EXPECT_EQ(*end - *start, span_usec);
    ASSERT_TRUE(OfCode(batch, code).size() == 1u && OfCode(batch, code)[0].elapsed);
  }
}

// Bad input is handled by what it belongs to: unreadable client information refuses the
// initialization, whereas an event with unreadable details is still recorded, without them. Each
// event has a code of its own, so its record can be found in the one batch.
TEST(RecorderHostTest, EventsOfEveryKindAndBadInput) {
  host::ChildResult result = RunScenario([](host::Library& lib) {
    auto initialize = HOST_FUNCTION(lib, initialize_recorder);
    const char garbage[] = "\xff\xff\xff\xff";
    const unsigned char package[] = {0x2a, 0x03, 0x0a, 0x01, 'p'};  // package_details { package_name: "p" }
    // Client information that cannot be read is refused like bytes that do not parse.
    bool refused = !initialize(1649, garbage, 4) && !initialize(1649, nullptr, 3) && !initialize(1649, package, -1);
    if (!initialize(1649, nullptr, 0)) return false;

    auto with_details = HOST_FUNCTION(lib, add_instant_event_with_serialized_details);
    with_details(30101, garbage, 4);
    with_details(30102, package, -1);
    with_details(30103, nullptr, 5);
    // A null pointer with length 0 is a valid empty message and gives a record with details that
    // hold nothing. With length 5, as in the call before, it is unreadable and gives a record
    // without details.
    with_details(30104, nullptr, 0);
    with_details(30105, package, sizeof(package));
    HOST_FUNCTION(lib, add_instant_event_with_descriptor_and_serialized_details)(
        30106, 11, garbage, 3);
    HOST_FUNCTION(lib, add_instant_event_with_metric_and_serialized_details)(
        30107, 12, package, sizeof(package));
    // A null name is recorded as an empty package name, which differs from having none.
    HOST_FUNCTION(lib, add_instant_event_with_package_name)(30108, nullptr);
    HOST_FUNCTION(lib, add_instant_event_with_descriptor_and_package_details)(30109, 13, "pkg", nullptr, 4);
    HOST_FUNCTION(lib, add_instant_event_with_metric_and_package_name)(30110, 14, "m");
    HOST_FUNCTION(lib, increment_high_frequency_descriptor_event_step)(30111, 15, 3);
    // The length of -7 makes the details unreadable, but the sample of 5 must still be counted.
    HOST_FUNCTION(lib, increment_histogram_metric_with_serialized_details)(
        10008, 5, garbage, -7);
    HOST_FUNCTION(lib, add_duration_event)(30112, -5);

    char buffer[4] = {'x', 'x', 'x', 'x'};
    auto debug_string = HOST_FUNCTION(lib, get_last_batch_debug_string);
    // With size 0 there is no room even for a terminator, so the buffer must stay as it is.
    debug_string(buffer, 0);
    bool untouched = buffer[0] == 'x';
    debug_string(buffer, -3);
    debug_string(nullptr, 4);
    // Nothing has been exported yet, so the text is empty and just the terminator is written. The
    // second byte keeps its 'x', which also shows that the rest of the buffer is not cleared.
    debug_string(buffer, 4);
    HOST_FUNCTION(lib, shutdown_recorder)();
    return refused && untouched && buffer[0] == '\0' && buffer[1] == 'x';
  });
  ExpectCleanExit(result);
  EXPECT_EQ(host::CountOccurrences(result.err, "] Unable to parse serialized TarnwickClientInfo message\n"), 3);
  // Unreadable details are dropped without this message, unlike client information, which logs one
  // line per refusal.
  EXPECT_THAT(result.err, Not(HasSubstr("Unable to parse serialized RecordDetails message")));
  EXPECT_THAT(result.err, HasSubstr("] Refused duration event 30112 with negative duration: -5 ms\n"));
  std::vector<PrintedRecord> batch = OnlyBatch(result);
  for (int64_t code : {30101, 30102, 30103}) {
    ASSERT_EQ(OfCode(batch, code).size(), 1u) << code;
    EXPECT_FALSE(OfCode(batch, code)[0].has_details) << code << ": recorded without details";
  }
  // Having details and having a package name are separate facts: here the first holds and the
  // second does not.
  const PrintedRecord empty_details = OfCode(batch, 30104).at(0);
  EXPECT_TRUE(empty_details.has_details);
  EXPECT_FALSE(empty_details.package_name.has_value());
  EXPECT_EQ(OfCode(batch, 30105).at(0).package_name, "p");
  EXPECT_EQ(OfCode(batch, 30106).at(0).descriptor, 11);
  EXPECT_EQ(OfCode(batch, 30107).at(0).metric, 12);
  EXPECT_EQ(OfCode(batch, 30107).at(0).package_name, "p");
  EXPECT_EQ(OfCode(batch, 30108).at(0).package_name, "");
  EXPECT_EQ(OfCode(batch, 30109).at(0).descriptor, 13);
  EXPECT_THAT(result.out, HasSubstr("package_name: \"pkg\"\n      version_string: \"\"\n      version_code: 4\n"));
  EXPECT_EQ(OfCode(batch, 30110).at(0).metric, 14);
  EXPECT_EQ(OfCode(batch, 30111).at(0).descriptor, 15);
  EXPECT_EQ(OfCode(batch, 30111).at(0).count, 3);
  EXPECT_TRUE(OfCode(batch, 30112).empty());
  ASSERT_EQ(OfCode(batch, 10008).size(), 1u);
  ASSERT_EQ(OfCode(batch, 10008)[0].buckets.size(), 1u) << "counted although its details could not be read";
  // Code 10008 has a bucket starting at 5, so the sample lands there in spite of its unreadable
  // details.
  EXPECT_EQ(OfCode(batch, 10008)[0].buckets[0].range_start, 5);
}

// Runs the demo as a complete program instead of a scenario in a child, which checks that a host
// built on these functions gets its batches out.
TEST(RecorderHostTest, DemoHostPrintsItsBatches) {
  host::ChildResult result = host::RunProgram({std::string(HOST_TOOLS_DIR) + "/demo_host"});
  ExpectCleanExit(result);
  std::vector<PrintedBatch> batches = PrintedBatches(result.out);
  ASSERT_EQ(batches.size(), 2u) << result.out;
  // The removed account's queue leaves first, as a batch of its own.
  EXPECT_THAT(Codes(batches[0].records), ElementsAre(30005));
  const std::vector<PrintedRecord>& primary = batches[1].records;
  ASSERT_FALSE(primary.empty());
  EXPECT_EQ(primary.front().code, 1);
  // Checks for presence alone from here on, so the demo may add further events without breaking
  // the test.
  EXPECT_FALSE(OfCode(primary, 2).empty());
  EXPECT_FALSE(OfCode(primary, 30001).empty());
  EXPECT_THAT(batches[1].dump, HasSubstr("num_values: 2\n"));
  EXPECT_THAT(batches[1].dump, HasSubstr("os_version: \"10.0\""));
  EXPECT_THAT(batches[1].headers, ElementsAre("Pellam cookie: demo-cookie"));
  EXPECT_THAT(result.err, HasSubstr("] Successfully initialized recorder using log source value: 1649\n"));
}

}  // namespace
