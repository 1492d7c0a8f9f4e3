// Sessions, invariants, the global state, the experiment token and the device
// cookie as a host sets them through the C functions, read back from the
// batches the debug transport prints and from the serialized copies the
// getters hand out.
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "include/tallyhub/tallyhub.h"
#include "tests/host/host_process.h"
#include "tests/host/recorder_output.h"

namespace {

using ::host::Codes;
using ::host::ExpectCleanExit;
using ::host::PrintedBatch;
using ::host::PrintedBatches;
using ::host::RunScenario;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

using TwoStringsFn = void(const char*, const char*);

constexpr int64_t kCode = 30001;

// Log source 1649 goes in with a null pointer and size 0, meaning no client information. Callers
// here drop the result. A refused start would still be noticed where record codes are listed
// exactly, because a fallback recorder puts a record of code 6 into its batch.
bool Initialize(host::Library& lib) { return HOST_FUNCTION(lib, initialize_recorder)(1649, nullptr, 0); }

// The "session_invariants { ... }" block of a printed batch, empty when the
// batch has none.
std::string InvariantsBlock(const PrintedBatch& batch) {
  // The leading newline ties the match to the start of a line, so an indented or longer name
  // ending in the same words is not taken for the block.
  const std::string open = "\nsession_invariants {\n";
  size_t at = batch.dump.find(open);
  if (at == std::string::npos) return "";
  // Closing braces of nested messages are indented, so a brace directly after a newline ends the
  // block itself.
  size_t close = batch.dump.find("\n}\n", at + 1);
  // The length drops the leading newline and keeps the closing brace with its newline. With `at`
  // 10 and `close` 50 it is 53 - 11 = 42 characters, offsets 11 to 52.
  return batch.dump.substr(at + 1, close + 3 - (at + 1));
}

// Puts one event into each of four sessions, so that the grouping of codes into batches shows
// where each session ended. Two sessions start by different calls, one by a refused overwrite, and
// the shutdown flushes the last.
TEST(RecorderSessionHostTest, NewSessionsExportFirstAndTakeNewIds) {
  host::ChildResult result = RunScenario([](host::Library& lib) {
    Initialize(lib);
    auto add = HOST_FUNCTION(lib, add_instant_event);
    auto overwrite = HOST_FUNCTION(lib, start_new_session_overwrite_invariants);
    HOST_FUNCTION(lib, set_locale_invariants)("US", "en");
    add(30001);
    HOST_FUNCTION(lib, start_new_session)();
    add(30002);
    // Both bytes have the continuation bit set, so the first protobuf tag never ends and parsing
    // must fail.
    const unsigned char garbage[] = {0xff, 0xff};
    // The call returns false yet still starts a session: 30002 leaves before 30003 is added, and
    // the two are expected in different batches.
    bool refused = !overwrite(garbage, sizeof(garbage));
    add(30003);
    const unsigned char os[] = {0x0a, 0x04, 0x0a, 0x02, '1', '1'};  // os { os_version: "11" }
    bool taken = overwrite(os, sizeof(os));
    add(30004);
    HOST_FUNCTION(lib, shutdown_recorder)();
    return refused && taken;
  });
  ExpectCleanExit(result);
  EXPECT_EQ(host::CountOccurrences(result.err, "] Unable to parse serialized SessionInvariants message\n"), 1);
  std::vector<PrintedBatch> batches = PrintedBatches(result.out);
  ASSERT_EQ(batches.size(), 4u) << result.out;
  // Code 1 belongs to the creation of the recorder, not to a session, so it leads this batch and
  // is absent from the later ones.
  EXPECT_THAT(Codes(batches[0].records), ElementsAre(1, 30001));
  EXPECT_THAT(Codes(batches[1].records), ElementsAre(30002));
  EXPECT_THAT(Codes(batches[2].records), ElementsAre(30003));
  // Shutdown appends codes 2 and 5 behind the events still waiting, which is why they appear in
  // the final batch alone.
  EXPECT_THAT(Codes(batches[3].records), ElementsAre(30004, 2, 5));
  for (size_t i = 0; i < batches.size(); ++i) {
    // An id is 36 lowercase letters, with no digits or hyphens, and the inner loop compares it
    // with the ids of all earlier batches.
    EXPECT_EQ(batches[i].session_id.size(), 36u);
    EXPECT_EQ(batches[i].session_id.find_first_not_of("abcdefghijklmnopqrstuvwxyz"), std::string::npos);
    for (size_t j = 0; j < i; ++j) EXPECT_NE(batches[i].session_id, batches[j].session_id);
  }
  const std::string locale = "session_invariants {\n  locale {\n    country_code: \"US\"\n    language_code: \"en\"\n  }\n}\n";
  EXPECT_EQ(InvariantsBlock(batches[1]), locale) << "a new session keeps the invariants";
  EXPECT_EQ(InvariantsBlock(batches[2]), locale) << "bytes that do not parse keep them too";
  // Overwriting replaces the whole message instead of merging into it: the locale set at the start
  // is gone and just the os block is left.
  EXPECT_EQ(InvariantsBlock(batches[3]), "session_invariants {\n  os {\n    os_version: \"11\"\n  }\n}\n");
}

// Four batches are expected from three real token changes plus the shutdown. Calls that leave the
// token as it was must not split a batch, so 30001 and 30002 have to stay together.
TEST(RecorderSessionHostTest, ExperimentTokenChangesExportAndTravelWithLaterBatches) {
  host::ChildResult result = RunScenario([](host::Library& lib) {
    Initialize(lib);
    auto add = HOST_FUNCTION(lib, add_instant_event);
    auto set_token = HOST_FUNCTION(lib, set_experiment_token);
    auto clear_token = HOST_FUNCTION(lib, clear_experiment_token);
    clear_token();  // no token yet: no export
    set_token(nullptr, 2);  // refused: no export
    set_token("abc", -1);
    // The length decides, not the terminator, so the token becomes "abc". The pending events are
    // exported before the new token takes effect, which leaves the first batch without a header.
    set_token("abcdef", 3);  // exports RECORDER_INSTANCE_CREATED under no token
    add(30001);
    set_token("abc", 3);  // the same token: no export
    add(30002);
    // A token may contain a NUL byte. Read as a C string it would shrink to "x" and the header
    // check below would fail.
    set_token("x\0y", 3);
    add(30003);
    // Setting the cookie exports nothing. The batch holding 30003 carries it although that event
    // was added earlier, so headers reflect the state at export time, not when the event was
    // queued.
    HOST_FUNCTION(lib, set_pellam_cookie)("cookie-1");
    clear_token();
    add(30004);
    clear_token();  // no token any more: no export
    HOST_FUNCTION(lib, set_oauth_token)("ignored by the debug transport");
    HOST_FUNCTION(lib, add_test_code)(7);
    HOST_FUNCTION(lib, shutdown_recorder)();
    return true;
  });
  ExpectCleanExit(result);
  EXPECT_THAT(result.err, HasSubstr("] Refused experiment token of length 2 at null\n"));
  EXPECT_THAT(result.err, HasSubstr("] Refused experiment token of length -1\n"));
  std::vector<PrintedBatch> batches = PrintedBatches(result.out);
  ASSERT_EQ(batches.size(), 4u) << result.out;
  EXPECT_THAT(Codes(batches[0].records), ElementsAre(1));
  EXPECT_THAT(batches[0].headers, IsEmpty());
  EXPECT_THAT(Codes(batches[1].records), ElementsAre(30001, 30002));
  EXPECT_THAT(batches[1].headers, ElementsAre("Experiment tokens: abc"));
  EXPECT_THAT(Codes(batches[2].records), ElementsAre(30003));
  // The explicit length keeps the byte after the embedded NUL: 19 characters of "Experiment
  // tokens: " plus 3 of the token give 22. Without it the constructor would stop at the NUL.
  EXPECT_THAT(batches[2].headers, ElementsAre(std::string("Experiment tokens: x\0y", 22), "Pellam cookie: cookie-1"));
  EXPECT_THAT(Codes(batches[3].records), ElementsAre(30004, 2, 5));
  EXPECT_THAT(batches[3].headers, ElementsAre("Pellam cookie: cookie-1")) << "test codes are never printed";
}

// Runs each setter in a process of its own and compares the complete printed block, so a field
// filled by mistake fails the test just as a missing one does.
TEST(RecorderSessionHostTest, InvariantSettersFillExactlyTheirFields) {
  using Calls = std::function<void(host::Library&)>;
  struct Case {
    const char* name;
    Calls calls;
    const char* expected;  // the body of the printed session_invariants block
  };
  auto two = [](const char* setter, const char* a, const char* b) {
    // Captures by copy, because the returned function runs long after the parameters of this
    // helper are gone. The setter is looked up by name in the loaded library.
    return [=](host::Library& lib) { lib.Get<TwoStringsFn>(setter)(a, b); };
  };
  // Names of interface types match exactly: "SATA" is found, while "sata", "13" and null give
  // UNKNOWN. "1394" is the special case, printed as TYPE_1394. A size of 0 is still written as a
  // field, not left out.
  auto disk = [](const char* name, int64_t size) {
    return [=](host::Library& lib) { HOST_FUNCTION(lib, set_disk_invariants)(name, size); };
  };
  auto graphics = [](const char* name) {
    return [=](host::Library& lib) { HOST_FUNCTION(lib, set_graphics_invariants)(name); };
  };
  const Case cases[] = {
      {"os, every call sets both fields",
       [](host::Library& lib) {
         // The second call passes null for the version and must wipe "10.0" to an empty string.
         // Null therefore means an empty value, not "leave this field alone".
         HOST_FUNCTION(lib, set_os_invariants)("10.0", nullptr);
         HOST_FUNCTION(lib, set_os_invariants)(nullptr, "19045");
       },
       "  os {\n    os_version: \"\"\n    os_build: \"19045\"\n  }\n"},
      {"release",
       [](host::Library& lib) { HOST_FUNCTION(lib, set_release_invariants)("1.2.3"); },
       "  release {\n    app_version: \"1.2.3\"\n  }\n"},
      {"cpu keeps the clock speeds",
       [](host::Library& lib) {
         // The last two bytes are a varint: 0xb8 gives 56 and 0x17 gives 23 * 128 = 2944, together
         // 3000. Merging it first puts a value in the cpu message that the setter has no argument
         // for.
         const unsigned char clock[] = {0x1a, 0x03, 0x30, 0xb8, 0x17};  // cpu { initial_clock_speed_mhz: 3000 }
         HOST_FUNCTION(lib, merge_session_invariants)(clock, sizeof(clock));
         // The setter must write its own five fields into the existing cpu message. Replacing the
         // message would lose the 3000 MHz merged above.
         HOST_FUNCTION(lib, set_cpu_invariants)("Intel", nullptr,
                                                                                                   8, 16, 24);
       },
       "  cpu {\n    num_cores: 8\n    num_logical_processors: 16\n    thread_count: 24\n"
       "    cpu_manufacturer: \"Intel\"\n    cpu_version: \"\"\n    initial_clock_speed_mhz: 3000\n  }\n"},
      {"gpu",
       [](host::Library& lib) {
         HOST_FUNCTION(lib, set_gpu_invariants)("GeForce", 4096, "31.0");
       },
       "  gpu {\n    gpu_name: \"GeForce\"\n    gpu_adapter_ram_bytes: 4096\n    gpu_driver_version: \"31.0\"\n  }\n"},
      {"disk 1394", disk("1394", 5), "  disk {\n    interface_type: TYPE_1394\n    disk_size_bytes: 5\n  }\n"},
      {"disk by name", disk("SATA", 0), "  disk {\n    interface_type: SATA\n    disk_size_bytes: 0\n  }\n"},
      {"disk, other case", disk("sata", 1), "  disk {\n    interface_type: UNKNOWN\n    disk_size_bytes: 1\n  }\n"},
      {"disk, a number", disk("13", 2), "  disk {\n    interface_type: UNKNOWN\n    disk_size_bytes: 2\n  }\n"},
      {"disk, null", disk(nullptr, 3), "  disk {\n    interface_type: UNKNOWN\n    disk_size_bytes: 3\n  }\n"},
      {"memory",
       [](host::Library& lib) {
         // 8589934592 is 2 to the power of 33, so a size squeezed through 32 bits on the way would
         // come out as 0.
         HOST_FUNCTION(lib, set_memory_invariants)(8589934592, 3200, nullptr);
       },
       "  memory {\n    memory_size_bytes: 8589934592\n    clock_speed: 3200\n    part_num: \"\"\n  }\n"},
      {"locale", two("set_locale_invariants", "US", "en"),
       "  locale {\n    country_code: \"US\"\n    language_code: \"en\"\n  }\n"},
      {"hypervisor by name", two("set_hypervisor_invariants", "QHAXM", nullptr),
       "  hypervisor {\n    hypervisor_type: QHAXM\n    version: \"\"\n  }\n"},
      {"hypervisor, name of the other hypervisor enumeration",
       two("set_hypervisor_invariants", "HYPERVISOR_TYPE_WHPX", "1"),
       "  hypervisor {\n    hypervisor_type: UNKNOWN\n    version: \"1\"\n  }\n"},
      {"graphics by name", graphics("API_ZENTREL"), "  graphics {\n    backend_api_type: API_ZENTREL\n  }\n"},
      {"graphics, null", graphics(nullptr), "  graphics {\n    backend_api_type: API_UNKNOWN\n  }\n"},
      {"motherboard", two("set_motherboard_invariants", "ASUS", "PRIME"),
       "  motherboard {\n    manufacturer: \"ASUS\"\n    product: \"PRIME\"\n  }\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new child per case keeps invariants from leaking between cases; within one process the
    // blocks of earlier setters would still be there and break the exact comparison.
    host::ChildResult result = RunScenario([&c](host::Library& lib) {
      Initialize(lib);
      c.calls(lib);
      HOST_FUNCTION(lib, shutdown_recorder)();
      return true;
    });
    ExpectCleanExit(result);
    std::vector<PrintedBatch> batches = PrintedBatches(result.out);
    // One batch also shows that setting invariants exports nothing by itself; the shutdown does.
    ASSERT_EQ(batches.size(), 1u) << result.out;
    EXPECT_EQ(InvariantsBlock(batches[0]), std::string("session_invariants {\n") + c.expected + "}\n");
  }
}

// Checks the two-step use of the getters: ask for the size, then pass a buffer of at least that
// size. Refused merges come first, while no recorder exists, so that any recorder they made would
// show in the log.
TEST(RecorderSessionHostTest, GettersReportTheSizeAndCopyOnlyIntoABufferThatFits) {
  // locale { country_code: "US" language_code: "en" }
  const std::vector<unsigned char> locale = {0x3a, 0x08, 0x0a, 0x02, 'U', 'S', 0x12, 0x02, 'e', 'n'};
  const std::vector<unsigned char> refresh = {0x18, 0x3c};  // emulator_refresh_rate: 60
  host::ChildResult result = RunScenario([&](host::Library& lib) {
    auto merge_invariants = HOST_FUNCTION(lib, merge_session_invariants);
    auto merge_state = HOST_FUNCTION(lib, merge_global_state);
    auto get_invariants = HOST_FUNCTION(lib, get_session_invariants);
    auto get_state = HOST_FUNCTION(lib, get_global_state);
    // The second byte announces 127 bytes of content, but the input ends there.
    const unsigned char garbage[] = {0x0a, 0x7f};
    // Bytes that do not parse are refused before any recorder is made.
    bool refused = !merge_invariants(garbage, sizeof(garbage)) && !merge_state(garbage, sizeof(garbage)) &&
                   !merge_state(nullptr, 4) && !merge_invariants(locale.data(), -1);
    Initialize(lib);
    // An empty state serializes to no bytes, so 0 is a valid size here and not a failure code.
    bool empty = get_state(nullptr, 0) == 0;
    bool merged = merge_invariants(locale.data(), static_cast<int32_t>(locale.size())) &&
                  merge_state(refresh.data(), static_cast<int32_t>(refresh.size()));
    // The 0xee filling makes any stray write visible: byte 0 must survive the refused copies, and
    // byte 10 the copy that fits exactly.
    std::vector<unsigned char> buffer(16, 0xee);
    // The required size of 10 comes back whatever the buffer: null with a claimed capacity of 100,
    // one byte short, or a negative capacity.
    bool sizes = get_invariants(nullptr, 100) == 10 && get_invariants(buffer.data(), 9) == 10 &&
                 get_invariants(buffer.data(), -1) == 10 && buffer[0] == 0xee;
    bool copied = get_invariants(buffer.data(), 10) == 10 &&
                  std::vector<unsigned char>(buffer.begin(), buffer.begin() + 10) == locale && buffer[10] == 0xee;
    std::vector<unsigned char> state(2);
    // A null buffer still reports size 2 after the state has been copied out, so reading does not
    // consume it.
    bool state_copied = get_state(state.data(), 2) == 2 && state == refresh && get_state(nullptr, 2) == 2;
    HOST_FUNCTION(lib, shutdown_recorder)();
    return refused && empty && merged && sizes && copied && state_copied;
  });
  ExpectCleanExit(result);
  const std::string& err = result.err;
  EXPECT_THAT(err, HasSubstr("] Unable to parse serialized SessionInvariants message\n"));
  // One line comes from the garbage bytes and one from the null pointer with length 4: a null
  // pointer with a length counts as a parse failure.
  EXPECT_EQ(host::CountOccurrences(err, "] Unable to parse serialized GlobalState message\n"), 2);
  // Would appear if one of the refused merges had reached for a recorder before initialization.
  EXPECT_THAT(err, Not(HasSubstr("Accessed recorder before initialization")));
  EXPECT_THAT(err, HasSubstr("] Global state buffer has a size of 0, but the buffer itself is null\n"));
  EXPECT_THAT(err, HasSubstr("] Global state buffer has a size of 2, but the buffer itself is null\n"));
  EXPECT_THAT(err, HasSubstr("] Buffer cannot be null, required buffer of size 10\n"));
  EXPECT_THAT(err, HasSubstr("] Insufficient buffer size of 9, required buffer of size 10\n"));
  EXPECT_THAT(err, HasSubstr("] Insufficient buffer size of -1, required buffer of size 10\n"));
  EXPECT_THAT(err, HasSubstr("] Copying invariant buffer\n"));
  EXPECT_THAT(err, HasSubstr("] Copying global state buffer\n"));
  std::vector<PrintedBatch> batches = PrintedBatches(result.out);
  ASSERT_EQ(batches.size(), 1u);
  EXPECT_THAT(batches[0].dump, HasSubstr("\nglobal_state {\n  emulator_refresh_rate: 60\n}\n"));
}

}  // namespace
