/*
 * Exercises a real handler object against a fresh temporary folder and checks what it leaves in
 * the returned annotations, the log and the process-wide info record. Each test gets a new object
 * from the fixture, but the record and the two string annotations belong to the process and
 * outlive it. Log texts are matched from the "] " that ends the line prefix, so a message has to
 * begin as expected.
 */
#include "crash_report/crash_handler_impl.h"

#include <cstring>
#include <filesystem>
#include <string>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "test_support/test_support.h"

namespace crash_reporter {
namespace {

using embercase::ModuleCrashInfo;
using testing::HasSubstr;
using testing::Not;
using testing::Pair;
using testing::UnorderedElementsAre;
using test_support::LogCapture;
using test_support::ScopedTempDir;

// Makes a pointer out of a plain number. The ranges tested with it need no real memory, as the
// handler object only stores the value.
const char* Address(uint64_t value) { return reinterpret_cast<const char*>(value); }

class CrashHandlerImplTest : public testing::Test {
 protected:
  // Only the path is set up here; the "Embercase" folder does not exist until a start creates it.
  CrashHandlerImplTest() { handler_ = MakeHandler(temp_.file_path().Append(u"Embercase")); }

  // Takes the path as a parameter so that a test can swap in an object without a database. The
  // "ver" entry is planted to show that the version argument wins over it.
  static std::unique_ptr<CrashHandlerImpl> MakeHandler(const FilePath& database) {
    return std::make_unique<CrashHandlerImpl>(database, "1.2", "Tarnwick",
                                              absl::flat_hash_map<std::string, std::string>{
                                                  {"a", "1"}, {"ver", "replaced"}},
                                              std::vector<std::u16string>{});
  }

  const embercase::AnnotationDictionary& dictionary() { return *handler_->GetSimpleAnnotations(); }

  // Counts occupied slots, not distinct keys, so a key stored twice would show up as one too many.
  int EntriesInUse() {
    int count = 0;
    for (const auto& entry : dictionary().entries) count += entry.in_use() ? 1 : 0;
    return count;
  }

  // Declared before handler_ and so destroyed after it: the object closes its database before the
  // folder goes.
  ScopedTempDir temp_;
  std::unique_ptr<CrashHandlerImpl> handler_;
};

TEST_F(CrashHandlerImplTest, DictionaryKeepsOneEntryPerKeyAndCutsLongTexts) {
  LogCapture log;
  handler_->UpdateAnnotation("k", "old");
  handler_->UpdateAnnotation("k", "new");
  // These two values lie on either side of the warning limit: both are stored as 255 bytes, but
  // only the 257-byte one is expected to be announced in the log.
  handler_->UpdateAnnotation("v256", std::string(256, 'x'));
  handler_->UpdateAnnotation("v257", std::string(257, 'y'));
  // A key too long to store is known by its first 255 bytes: updates reuse
  // that entry instead of taking a new one each time.
  std::string long_key = std::string(255, 'L') + "tail";
  handler_->UpdateAnnotation(long_key, "first");
  handler_->UpdateAnnotation(long_key, "second");
  handler_->UpdateAnnotation("", "ignored");
  std::string text = log.Take();

  // The four are "k", "v256", "v257" and the key of 255 L's; the repeated updates and the empty
  // key take no slot.
  EXPECT_EQ(EntriesInUse(), 4);
  auto annotations = handler_->GetAnnotations();
  EXPECT_EQ(annotations["k"], "new");
  EXPECT_EQ(annotations["v256"], std::string(255, 'x'));
  EXPECT_EQ(annotations["v257"], std::string(255, 'y'));
  EXPECT_EQ(annotations[std::string(255, 'L')], "second");
  EXPECT_THAT(text, Not(HasSubstr("The v256 annotation")));
  EXPECT_THAT(text, HasSubstr("WARNING crash_handler.cc:"));
  EXPECT_THAT(text, HasSubstr("] The v257 annotation value(257 bytes) is too large to store in "
                              "annotation, will be truncated.\n"));
  EXPECT_EQ(ModuleCrashInfo::GetModuleCrashInfo()->simple_annotations,
            reinterpret_cast<uint64_t>(&dictionary()));
}

TEST_F(CrashHandlerImplTest, FullDictionaryDropsNewKeysSilently) {
  // 64 different keys use up the dictionary.
  for (int i = 0; i < 64; ++i) handler_->UpdateAnnotation("key" + std::to_string(i), "v");
  LogCapture log;
  handler_->UpdateAnnotation("one-too-many", "v");
  // A full dictionary still accepts a new value for a key it already holds.
  handler_->UpdateAnnotation("key7", "changed");
  EXPECT_EQ(log.Take(), "");
  EXPECT_EQ(EntriesInUse(), 64);
  auto annotations = handler_->GetAnnotations();
  EXPECT_FALSE(annotations.contains("one-too-many"));
  EXPECT_EQ(annotations["key7"], "changed");
}

TEST_F(CrashHandlerImplTest, AnnotationsCarryVersionAndProductAndTheDictionaryOverThem) {
  EXPECT_THAT(handler_->GetAnnotations(),
              UnorderedElementsAre(Pair("a", "1"), Pair("ver", "1.2"), Pair("prod", "Tarnwick")));
  handler_->UpdateAnnotation("ver", "x");
  EXPECT_EQ(handler_->GetAnnotations()["ver"], "x");
}

TEST_F(CrashHandlerImplTest, PanicMessageAndStackTracesGoToTheirStringAnnotations) {
  LogCapture log;
  // The explicit length of 12 carries the NUL and the text after it into the view; a bare literal
  // would end at "trace". The traces are set before the panic message because the list checks
  // below expect the later one in front.
  handler_->UpdateStackTraces(std::string("trace\0hidden", 12));
  handler_->UpdateAnnotation("panic_message", std::string(20000, 'p'));
  std::string text = log.Take();
  EXPECT_THAT(text, HasSubstr("] The panic message annotation(20000 bytes) is too large to store "
                              "in annotation, will be truncated.\n"));

  ProcessStringAnnotation& panic = PanicMessageAnnotation();
  ProcessStringAnnotation& traces = ExceptionInfoAnnotation();
  EXPECT_EQ(panic.size(), 16384u);
  EXPECT_EQ(std::string(panic.buffer(), 16384), std::string(16384, 'p'));
  EXPECT_EQ(traces.size(), 5u);
  // The sixth byte is the NUL after the five that count, which shows the padding.
  EXPECT_EQ(std::string(traces.buffer(), 6), std::string("trace\0", 6));
  EXPECT_EQ(traces.type(), embercase::Annotation::Type::kString);

  // Both are listed, the later one first, and the list ends at the tail.
  auto* chain = reinterpret_cast<embercase::AnnotationChain*>(
      ModuleCrashInfo::GetModuleCrashInfo()->annotations_list);
  ASSERT_NE(chain, nullptr);
  const embercase::Annotation* first = chain->first();
  EXPECT_EQ(first, &panic);
  EXPECT_EQ(first->link(), &traces);
  EXPECT_EQ(traces.link(), chain->tail());
  EXPECT_STREQ(traces.name(), "exception_info");

  LogCapture quiet;
  // Exactly 16384 bytes fit, so no warning is due. The 20000-byte trace is cut without one, unlike
  // a panic message of that length.
  handler_->UpdateAnnotation("panic_message", std::string(16384, 'q'));
  handler_->UpdateStackTraces(std::string(20000, 's'));
  EXPECT_EQ(quiet.Take(), "");
  EXPECT_EQ(panic.buffer()[16383], 'q');
  EXPECT_EQ(traces.size(), 16384u);
  EXPECT_EQ(chain->first(), &panic) << "setting a size again lists nothing twice";
}

TEST_F(CrashHandlerImplTest, MemoryRangesFillTheBagAndAreRemovedByExactMatch) {
  ModuleCrashInfo* info = ModuleCrashInfo::GetModuleCrashInfo();
  // A range of {0, 0} looks just like a free entry, so it uses up none and all 64 ranges below
  // still fit.
  EXPECT_TRUE(handler_->AddMemoryRange(Address(0), 0)) << "{0, 0} succeeds and stays free";
  // Starts at 1 so that no base is 0; the bases run from 4096 to 262144.
  for (uint64_t i = 1; i <= 64; ++i) EXPECT_TRUE(handler_->AddMemoryRange(Address(i * 4096), 16));
  uint64_t bag = info->extra_memory_ranges;
  EXPECT_NE(bag, 0u);

  // Cleared by hand so that a write by the refused insert would be noticed.
  info->extra_memory_ranges = 0;
  LogCapture full;
  EXPECT_FALSE(handler_->AddMemoryRange(Address(1), 1));
  std::string text = full.Take();
  EXPECT_THAT(text, HasSubstr("] no space available to insert range\n"));
  EXPECT_THAT(text, HasSubstr("] Failed to insert memory region, bag is likely full.\n"));
  EXPECT_EQ(info->extra_memory_ranges, 0u) << "a refused range leaves the record alone";

  LogCapture missing;
  // The base is stored, but with size 16; a different size is enough to miss it.
  EXPECT_FALSE(handler_->RemoveMemoryRange(Address(4096), 17));
  text = missing.Take();
  EXPECT_THAT(text, HasSubstr("] did not find range to remove\n"));
  EXPECT_THAT(text, HasSubstr("] Failed to remove memory region, range not found.\n"));

  EXPECT_TRUE(handler_->RemoveMemoryRange(Address(4096), 16));
  // The successful removal has put the bag's address back into the field cleared above.
  EXPECT_EQ(info->extra_memory_ranges, bag);
  // Reaches the entries through the recorded address, which proves that it leads to the live bag.
  const auto* entries = reinterpret_cast<const embercase::MemoryRangeBag*>(bag)->entries;
  // Removal zeroes the entry where it stands and moves nothing: the second range keeps its place
  // with base 2 * 4096 = 8192.
  EXPECT_EQ(entries[0].base, 0u);
  EXPECT_EQ(entries[0].size, 0u);
  EXPECT_EQ(entries[1].base, 8192u);
  EXPECT_TRUE(handler_->AddMemoryRange(Address(5), 6));
  // The new range lands in the freed first entry.
  EXPECT_EQ(entries[0].base, 5u);
  EXPECT_EQ(entries[0].size, 6u);
}

TEST_F(CrashHandlerImplTest, DestroyedObjectLeavesNoPointerIntoItInTheRecord) {
  ModuleCrashInfo* info = ModuleCrashInfo::GetModuleCrashInfo();
  handler_->UpdateAnnotation("k", "v");
  handler_->AddMemoryRange(Address(4096), 1);
  // Checked before the reset, so that the zeros afterwards can only come from the destructor.
  EXPECT_NE(info->simple_annotations, 0u);
  EXPECT_NE(info->extra_memory_ranges, 0u);
  handler_.reset();
  EXPECT_EQ(info->simple_annotations, 0u);
  EXPECT_EQ(info->extra_memory_ranges, 0u);
}

TEST_F(CrashHandlerImplTest, DatabaseIsOnlyCreatedByAStart) {
  LogCapture before;
  EXPECT_EQ(handler_->GetClientId(), "");
  absl::StatusOr<DatabaseStats> missing = handler_->DumpStatus();
  std::string text = before.Take();
  EXPECT_THAT(text, HasSubstr("] Can't get client ID\n"));
  EXPECT_THAT(text, HasSubstr("] Could not initialize crash reporting DB, create=0\n"));
  EXPECT_EQ(missing.status(),
            absl::FailedPreconditionError("Embercase database is missing"));
  // Neither query above may have created the folder.
  EXPECT_FALSE(std::filesystem::exists(temp_.path() / "Embercase"));

  LogCapture start;
  // The start fails for lack of a handler file, but only after the database was opened, so the
  // folder is there afterwards.
  EXPECT_FALSE(handler_->StartHandlerWithHandlerPath(temp_.file_path().Append(u"none.exe")));
  text = start.Take();
  EXPECT_THAT(text, HasSubstr("] Can't find crash handler " + (temp_.path() / "none.exe").string() +
                              "\n"));
  EXPECT_THAT(text, HasSubstr("] Initializing crash reporting DB at \"" +
                              (temp_.path() / "Embercase").string() + "\".\n"));
  EXPECT_THAT(text, HasSubstr("] Failed to start crash handler process.\n"));
  EXPECT_TRUE(std::filesystem::is_directory(temp_.path() / "Embercase" / "reports"));

  // The database opened by the failed start is still in use. 36 is the length of a UUID's text: 32
  // hex digits and 4 hyphens.
  EXPECT_EQ(handler_->GetClientId().size(), 36u);
  LogCapture status;
  absl::StatusOr<DatabaseStats> stats = handler_->DumpStatus();
  text = status.Take();
  ASSERT_TRUE(stats.ok()) << stats.status();
  EXPECT_EQ(stats->pending, 0);
  EXPECT_EQ(stats->uploaded, 0);
  EXPECT_EQ(stats->skipped, 0);
  EXPECT_THAT(text, HasSubstr("] *** Completed (uploaded or skipped) reports\n"));
  EXPECT_THAT(text, HasSubstr("] *** Pending reports\n"));
}

TEST_F(CrashHandlerImplTest, EmptyDatabasePathStopsAStartBeforeTheClient) {
  // Replaces the fixture's object with one whose database cannot be opened.
  handler_ = MakeHandler(FilePath());
  LogCapture log;
  EXPECT_FALSE(handler_->StartHandlerWithHandlerPath(FilePath(u"/nonexistent/handler")));
  std::string text = log.Take();
  EXPECT_THAT(text, HasSubstr("] Could not open embercase settings\n"));
  // This message follows only a launch attempt, so its absence shows that the client was never
  // asked. The missing handler file alone would not have stopped the start earlier.
  EXPECT_THAT(text, Not(HasSubstr("Failed to start crash handler process.")));
}

}  // namespace
}  // namespace crash_reporter
