// The recorder as a host process sees it: the library loaded with dlopen in a
// fresh child, driven through its C functions, its batches read from what the
// debug transport prints and its log lines from standard error.
#include <unistd.h>

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "tests/host/host_process.h"

namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// The fields of one printed record that the scenarios look at.
struct PrintedRecord {
  int64_t code = 0;
  std::optional<int64_t> descriptor;
  std::optional<int64_t> count;  // high_frequency_count
  std::optional<int64_t> metric;
  bool has_details = false;
  std::optional<std::string> package_name;
  bool elapsed = false;
};

// The number after the first "name: " in `text` (from `from` on) that starts
// a field name.
std::optional<int64_t> Field(const std::string& text, const std::string& name, size_t from = 0) {
  const std::string label = name + ": ";
  for (size_t at = text.find(label, from); at != std::string::npos; at = text.find(label, at + 1)) {
    if (at > 0 && (std::isalnum(static_cast<unsigned char>(text[at - 1])) || text[at - 1] == '_')) continue;
    return std::stoll(text.substr(at + label.size()));
  }
  return std::nullopt;
}

std::optional<std::string> QuotedField(const std::string& text, const std::string& name) {
  const std::string label = name + ": \"";
  size_t at = text.find(label);
  if (at == std::string::npos) return std::nullopt;
  size_t begin = at + label.size();
  return text.substr(begin, text.find('"', begin) - begin);
}

// Splits each "Exporting:" dump into its top-level records.
std::vector<std::vector<PrintedRecord>> PrintedBatches(const std::string& out) {
  std::vector<std::vector<PrintedRecord>> batches;
  const std::string marker = "Exporting:\n";
  for (size_t at = out.find(marker); at != std::string::npos; at = out.find(marker, at + 1)) {
    size_t end = out.find(marker, at + 1);
    std::string dump = out.substr(at, end == std::string::npos ? std::string::npos : end - at);
    std::vector<PrintedRecord> records;
    for (size_t start = dump.find("\nrecords {"); start != std::string::npos;
         start = dump.find("\nrecords {", start + 1)) {
      size_t close = dump.find("\n}", start + 1);
      std::string block = dump.substr(start, close - start);
      PrintedRecord record;
      record.code = Field(block, "event_code").value_or(-1);
      record.descriptor = Field(block, "event_descriptor");
      record.count = Field(block, "high_frequency_count");
      record.metric = Field(block, "metric_value");
      record.has_details = block.find("event_details {") != std::string::npos;
      record.elapsed = block.find("elapsed_timing {") != std::string::npos;
      record.package_name = QuotedField(block, "package_name");
      records.push_back(record);
    }
    batches.push_back(records);
  }
  return batches;
}

std::vector<int64_t> Codes(const std::vector<PrintedRecord>& records) {
  std::vector<int64_t> codes;
  for (const PrintedRecord& record : records) codes.push_back(record.code);
  return codes;
}

std::vector<PrintedRecord> OfCode(const std::vector<PrintedRecord>& records, int64_t code) {
  std::vector<PrintedRecord> found;
  for (const PrintedRecord& record : records) {
    if (record.code == code) found.push_back(record);
  }
  return found;
}

// The single batch a child printed; fails the test when there is not exactly one.
std::vector<PrintedRecord> OnlyBatch(const host::ChildResult& result) {
  std::vector<std::vector<PrintedRecord>> batches = PrintedBatches(result.out);
  EXPECT_EQ(batches.size(), 1u) << result.out;
  return batches.empty() ? std::vector<PrintedRecord>() : batches[0];
}

void ExpectCleanExit(const host::ChildResult& result) {
  EXPECT_TRUE(result.exited) << "signal " << result.term_signal << "\n" << result.err;
  EXPECT_FALSE(result.timed_out);
  EXPECT_EQ(result.exit_code, 0) << result.err;
}

using InitializeFn = bool(int32_t, const void*, int32_t);
using VoidFn = void();
using CodeFn = void(int64_t);
using DetailsFn = void(int64_t, const void*, int32_t);

constexpr int64_t kCode = 30001;

// Runs `body` with the library loaded; the child exits 0 when body returns true.
host::ChildResult RunScenario(const std::function<bool(host::Library&)>& body,
                              const host::ChildOptions& options = {}) {
  host::ChildOptions with_registry = options;
  bool names_registry = false;
  for (const auto& [name, value] : options.env) names_registry |= name == "TALLYHUB_REGISTRY_FILE";
  if (!names_registry) with_registry.env.emplace_back("TALLYHUB_REGISTRY_FILE", "");
  return host::RunInChild(
      [&body] {
        host::Library library(TALLYHUB_LIBRARY_PATH);
        return body(library) ? 0 : 1;
      },
      with_registry);
}

TEST(RecorderHostTest, InitialiseRecordAndShutDown) {
  host::ChildResult result = RunScenario([](host::Library& lib) {
    if (!lib.Get<InitializeFn>("initialize_recorder")(1518, nullptr, 0)) return false;
    lib.Get<CodeFn>("add_instant_event")(kCode);
    lib.Get<VoidFn>("shutdown_recorder")();
    return true;
  });
  ExpectCleanExit(result);
  EXPECT_THAT(Codes(OnlyBatch(result)), ElementsAre(1, kCode, 2, 5));
  EXPECT_THAT(result.err, HasSubstr("] Successfully initialized recorder using log source value: 1518\n"));
  EXPECT_THAT(result.err, HasSubstr("tarnwick_recorder.cc:"));
  EXPECT_THAT(result.err, HasSubstr("] Unable to create TarnwickQuilletTransport: "));
  EXPECT_THAT(result.err, HasSubstr(". Falling back to DebugTransport.\n"));
  EXPECT_THAT(result.err, Not(HasSubstr("Accessed recorder before initialization")));
}

TEST(RecorderHostTest, InvalidLogSourceIsRefusedAndTheNextCallFallsBack) {
  host::ChildResult result = RunScenario([](host::Library& lib) {
    const unsigned char client_info[] = {0x10, 0x01};  // tarnwick_client_type: EMULATOR
    if (lib.Get<InitializeFn>("initialize_recorder")(1650, client_info, sizeof(client_info))) return false;
    lib.Get<CodeFn>("add_instant_event")(kCode);
    lib.Get<VoidFn>("shutdown_recorder")();
    return true;
  });
  ExpectCleanExit(result);
  EXPECT_THAT(result.err, HasSubstr("] Unable to initialize recorder: INVALID_ARGUMENT: Invalid log source value: 1650\n"));
  EXPECT_THAT(result.err, HasSubstr("] Accessed recorder before initialization, using registry as fallback\n"));
  EXPECT_THAT(Codes(OnlyBatch(result)), ElementsAre(1, 6, kCode, 2, 5));
}

TEST(RecorderHostTest, RepeatedInitialisationIsCounted) {
  host::ChildResult result = RunScenario([](host::Library& lib) {
    auto initialize = lib.Get<InitializeFn>("initialize_recorder");
    bool first = initialize(1649, nullptr, 0);
    bool second = initialize(1649, nullptr, 0);
    bool third = initialize(2003, nullptr, 0);
    lib.Get<VoidFn>("shutdown_recorder")();
    return first && !second && !third;
  });
  ExpectCleanExit(result);
  EXPECT_EQ(host::CountOccurrences(result.err, "] Recorder was already initialized\n"), 2);
  std::vector<PrintedRecord> twice = OfCode(OnlyBatch(result), 7);
  ASSERT_EQ(twice.size(), 1u);
  EXPECT_EQ(twice[0].count, 2);
}

TEST(RecorderHostTest, RegistryFallbackChain) {
  struct Case {
    const char* name;
    const char* file;  // null: the variable is unset
    std::vector<std::string> lines;
    bool default_recorder;
  };
  const std::string kKey = "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Vantora\\Nimbra Games]\n";
  const std::string unable = "] Unable to read log source value from registry: ";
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
    char path[] = "/tmp/recorder_registry_XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    if (c.file != nullptr) std::ofstream(path) << kKey << c.file;
    host::ChildOptions options;
    options.env.emplace_back("TALLYHUB_REGISTRY_FILE", c.file == nullptr ? "" : path);
    host::ChildResult result = RunScenario(
        [](host::Library& lib) {
          lib.Get<CodeFn>("add_instant_event")(kCode);
          lib.Get<VoidFn>("shutdown_recorder")();
          return true;
        },
        options);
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
      EXPECT_THAT(result.err, Not(HasSubstr(default_line)));
    }
    EXPECT_THAT(Codes(OnlyBatch(result)), ElementsAre(1, 6, kCode, 2, 5));
  }
}

TEST(RecorderHostTest, LogSourceGettersCreateNoRecorder) {
  host::ChildResult result = RunScenario([](host::Library& lib) {
    using LogSourceFn = int32_t();
    return lib.Get<LogSourceFn>("tarnwick_recorder_log_source")() == 1518 &&
           lib.Get<LogSourceFn>("tarnwick_emulator_windows_log_source")() == 1518;
  });
  ExpectCleanExit(result);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "");
}

TEST(RecorderHostTest, ShutdownAsTheFirstCallFlushesTheFallbackRecorder) {
  host::ChildResult result = RunScenario([](host::Library& lib) {
    lib.Get<VoidFn>("shutdown_recorder")();
    return true;
  });
  ExpectCleanExit(result);
  EXPECT_EQ(host::CountOccurrences(result.out, "Exporting:\n"), 1);
  std::vector<PrintedRecord> batch = OnlyBatch(result);
  EXPECT_THAT(Codes(batch), ElementsAre(1, 6, 2, 5));
  EXPECT_EQ(OfCode(batch, 5).at(0).count, 2) << "the two instant events still queued";
}

TEST(RecorderHostTest, ThirtyRecordsPerCodeReachABatch) {
  host::ChildResult result = RunScenario([](host::Library& lib) {
    lib.Get<InitializeFn>("initialize_recorder")(1649, nullptr, 0);
    for (int i = 0; i < 31; ++i) lib.Get<CodeFn>("add_instant_event")(kCode);
    lib.Get<VoidFn>("shutdown_recorder")();
    return true;
  });
  ExpectCleanExit(result);
  std::vector<PrintedRecord> batch = OnlyBatch(result);
  EXPECT_EQ(OfCode(batch, kCode).size(), 30u);
  // The drop is reported into the queue that follows the final flush; the
  // unit tests of the recorder show it arriving in the next batch.
  EXPECT_TRUE(OfCode(batch, 3).empty());
}

TEST(RecorderHostTest, DurationEvents) {
  host::ChildResult result = RunScenario([](host::Library& lib) {
    using StartFn = uint64_t(int64_t);
    using IdFn = bool(uint64_t);
    using AddFn = void(int64_t, int64_t);
    auto start = lib.Get<StartFn>("start_duration_event");
    auto end = lib.Get<IdFn>("end_duration_event");
    auto cancel = lib.Get<IdFn>("cancel_duration_event");
    lib.Get<InitializeFn>("initialize_recorder")(1649, nullptr, 0);
    bool ok = start(30010) == 0 && start(30020) == 1 && start(30001) == 2 && start(30001) == 3;
    ok = ok && end(0) && !end(0) && !cancel(0) && cancel(1) && !cancel(1) && !end(1);
    lib.Get<AddFn>("add_duration_event")(30030, 1500);
    lib.Get<VoidFn>("shutdown_recorder")();
    return ok;
  });
  ExpectCleanExit(result);
  std::vector<PrintedRecord> batch = OnlyBatch(result);
  ASSERT_EQ(OfCode(batch, 30010).size(), 1u);
  EXPECT_TRUE(OfCode(batch, 30010)[0].elapsed);
  EXPECT_TRUE(OfCode(batch, 30020).empty()) << "cancelled";
  std::vector<PrintedRecord> unfinished = OfCode(batch, 4);
  ASSERT_EQ(unfinished.size(), 1u);
  EXPECT_EQ(unfinished[0].descriptor, 30001);
  EXPECT_EQ(unfinished[0].count, 2);
  size_t added = result.out.find("event_code: 30030\n");
  ASSERT_NE(added, std::string::npos);
  std::optional<int64_t> start = Field(result.out, "start_client_time_usec", added);
  std::optional<int64_t> end = Field(result.out, "end_client_time_usec", added);
  ASSERT_TRUE(start.has_value() && end.has_value());
  EXPECT_EQ(*end - *start, 1'500'000);
}

TEST(RecorderHostTest, EventsOfEveryKindAndBadInput) {
  host::ChildResult result = RunScenario([](host::Library& lib) {
    auto initialize = lib.Get<InitializeFn>("initialize_recorder");
    const char garbage[] = "\xff\xff\xff\xff";
    const unsigned char package[] = {0x2a, 0x03, 0x0a, 0x01, 'p'};  // package_details { package_name: "p" }
    // Client information that cannot be read is refused like bytes that do not parse.
    bool refused = !initialize(1649, garbage, 4) && !initialize(1649, nullptr, 3) && !initialize(1649, package, -1);
    if (!initialize(1649, nullptr, 0)) return false;

    auto with_details = lib.Get<DetailsFn>("add_instant_event_with_serialized_details");
    with_details(30101, garbage, 4);
    with_details(30102, package, -1);
    with_details(30103, nullptr, 5);
    with_details(30104, nullptr, 0);
    with_details(30105, package, sizeof(package));
    lib.Get<void(int64_t, int64_t, const void*, int32_t)>("add_instant_event_with_descriptor_and_serialized_details")(
        30106, 11, garbage, 3);
    lib.Get<void(int64_t, int64_t, const void*, int32_t)>("add_instant_event_with_metric_and_serialized_details")(
        30107, 12, package, sizeof(package));
    lib.Get<void(int64_t, const char*)>("add_instant_event_with_package_name")(30108, nullptr);
    lib.Get<void(int64_t, int64_t, const char*, const char*, int32_t)>(
        "add_instant_event_with_descriptor_and_package_details")(30109, 13, "pkg", nullptr, 4);
    lib.Get<void(int64_t, int64_t, const char*)>("add_instant_event_with_metric_and_package_name")(30110, 14, "m");
    lib.Get<void(int64_t, int64_t, int64_t)>("increment_high_frequency_descriptor_event_step")(30111, 15, 3);
    lib.Get<void(int64_t, int64_t, const void*, int32_t)>("increment_histogram_metric_with_serialized_details")(
        10008, 5, garbage, -7);
    lib.Get<void(int64_t, int64_t)>("add_duration_event")(30112, -5);

    char buffer[4] = {'x', 'x', 'x', 'x'};
    auto debug_string = lib.Get<void(char*, int32_t)>("get_last_batch_debug_string");
    debug_string(buffer, 0);
    bool untouched = buffer[0] == 'x';
    debug_string(buffer, -3);
    debug_string(nullptr, 4);
    debug_string(buffer, 4);
    lib.Get<VoidFn>("shutdown_recorder")();
    return refused && untouched && buffer[0] == '\0' && buffer[1] == 'x';
  });
  ExpectCleanExit(result);
  EXPECT_EQ(host::CountOccurrences(result.err, "] Unable to parse serialized TarnwickClientInfo message\n"), 3);
  EXPECT_THAT(result.err, Not(HasSubstr("Unable to parse serialized RecordDetails message")));
  EXPECT_THAT(result.err, HasSubstr("] Refused duration event 30112 with negative duration: -5 ms\n"));
  std::vector<PrintedRecord> batch = OnlyBatch(result);
  for (int64_t code : {30101, 30102, 30103}) {
    ASSERT_EQ(OfCode(batch, code).size(), 1u) << code;
    EXPECT_FALSE(OfCode(batch, code)[0].has_details) << code << ": recorded without details";
  }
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
  EXPECT_TRUE(OfCode(batch, 10008).empty()) << "no event code has histogram buckets yet";
}

TEST(RecorderHostTest, DemoHostPrintsItsBatch) {
  host::ChildResult result = host::RunProgram({std::string(HOST_TOOLS_DIR) + "/demo_host"});
  ExpectCleanExit(result);
  std::vector<PrintedRecord> batch = OnlyBatch(result);
  ASSERT_FALSE(batch.empty());
  EXPECT_EQ(batch.front().code, 1);
  EXPECT_FALSE(OfCode(batch, 2).empty());
  EXPECT_FALSE(OfCode(batch, 30001).empty());
  EXPECT_THAT(result.err, HasSubstr("] Successfully initialized recorder using log source value: 1649\n"));
}

}  // namespace
