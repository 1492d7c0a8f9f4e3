/*
 * Tests the report format in both directions, and the text made from a report. FullReport supplies
 * one report with every kind of section, which is serialized and parsed back in one test and
 * formatted as text in another. The damaged inputs are put together from raw bytes by Header and
 * Section, without SerializeReport, so they can hold counts, versions and lengths that the writer
 * would not produce.
 */
#include "tools/embercase_report/report_format.h"

#include <cstring>
#include <string>

#include "gtest/gtest.h"
#include "tools/embercase_report/report_text.h"

namespace embercase_report {
namespace {

// Both the round trip and the text test compare against these values as literals, so a change here
// must be carried into their expectations.
CrashReport FullReport() {
  CrashReport report;
  report.kind = ReportKind::kCrash;
  report.process_id = 4321;
  report.thread_id = 4322;
  report.captured_at = 1798000000;
  report.has_exception = true;
  report.exception.ExceptionCode = EXCEPTION_ACCESS_VIOLATION;
  report.exception.ExceptionAddress = reinterpret_cast<PVOID>(0x401000);
  report.exception.NumberParameters = 2;
  report.exception.ExceptionInformation[0] = EXCEPTION_WRITE_FAULT;
  report.exception.ExceptionInformation[1] = 0x10;
  report.context.Rip = 0x401000;
  report.context.Rsp = 0x7ffd0000;
  report.context.R15 = 0x1515;
  report.annotations = {{"prod", "Tarnwick"}, {"ver", "1.2"}};
  // The empty value checks that a pair ending right after its NUL is kept.
  report.simple_annotations = {{"level", "3"}, {"empty", ""}};
  // The length of 9 is given because the value has a NUL after "bad"; built from a plain C string
  // it would stop at 3 bytes.
  report.string_annotations = {{"panic_message", 1, std::string("bad\0state", 9)}};
  // The second range registers 100 bytes and has none captured, so the registered size must come
  // back from its own field and not from the number of bytes.
  report.memory_ranges = {{0x5000, 4, std::string("\x01\x02\x03\x04", 4)}, {0x9000, 100, ""}};
  report.notes = {"memory range 0x9000: 0 of 100 bytes captured"};
  return report;
}

TEST(ReportFormatTest, EverySectionReadsBackAsWritten) {
  CrashReport written = FullReport();
  std::string bytes = SerializeReport(written);
  EXPECT_EQ(bytes.substr(0, 4), "EMBR");
  absl::StatusOr<CrashReport> read = ParseReport(bytes);
  ASSERT_TRUE(read.ok()) << read.status();
  EXPECT_EQ(read->kind, ReportKind::kCrash);
  EXPECT_EQ(read->process_id, 4321u);
  EXPECT_EQ(read->thread_id, 4322u);
  EXPECT_EQ(read->captured_at, 1798000000);
  ASSERT_TRUE(read->has_exception);
  // Comparing the whole structs also covers the fields that FullReport leaves at zero.
  EXPECT_EQ(std::memcmp(&read->exception, &written.exception, sizeof(EXCEPTION_RECORD)), 0);
  EXPECT_EQ(std::memcmp(&read->context, &written.context, sizeof(CONTEXT)), 0);
  EXPECT_EQ(read->annotations, written.annotations);
  EXPECT_EQ(read->simple_annotations, written.simple_annotations);
  ASSERT_EQ(read->string_annotations.size(), 1u);
  EXPECT_EQ(read->string_annotations[0].name, "panic_message");
  EXPECT_EQ(read->string_annotations[0].type, 1);
  EXPECT_EQ(read->string_annotations[0].value, std::string("bad\0state", 9));
  ASSERT_EQ(read->memory_ranges.size(), 2u);
  EXPECT_EQ(read->memory_ranges[0].base, 0x5000u);
  EXPECT_EQ(read->memory_ranges[0].bytes, std::string("\x01\x02\x03\x04", 4));
  EXPECT_EQ(read->memory_ranges[1].registered_size, 100u);
  EXPECT_EQ(read->notes, written.notes);

  // A report without an exception has neither record nor context.
  CrashReport bare;
  bare.kind = ReportKind::kDumpWithoutCrash;
  // Apart from its kind this report holds only defaults, so the file is the header and one process
  // section of zeros.
  absl::StatusOr<CrashReport> bare_read = ParseReport(SerializeReport(bare));
  ASSERT_TRUE(bare_read.ok());
  EXPECT_FALSE(bare_read->has_exception);
  EXPECT_EQ(bare_read->kind, ReportKind::kDumpWithoutCrash);
}

// Frames a payload as the file does, with a length that always matches; tests that need a wrong
// length cut the result afterwards.
std::string Section(uint32_t tag, const std::string& payload) {
  std::string out(reinterpret_cast<const char*>(&tag), 4);
  uint32_t length = static_cast<uint32_t>(payload.size());
  out.append(reinterpret_cast<const char*>(&length), 4);
  return out + payload;
}

// Version and count are free so that a test can claim a later version or more sections than
// follow. The kind is fixed at 1.
std::string Header(uint32_t version, uint32_t count) {
  std::string out = "EMBR";
  uint32_t kind = 1;
  out.append(reinterpret_cast<const char*>(&version), 4);
  out.append(reinterpret_cast<const char*>(&kind), 4);
  out.append(reinterpret_cast<const char*>(&count), 4);
  return out;
}

TEST(ReportFormatTest, RefusesDamagedFilesAndSkipsUnknownSections) {
  // Sixteen zero bytes form a valid process section, 24 bytes with its frame.
  const std::string process = Section(kProcessSection, std::string(16, '\0'));
  // The cut to 20 bytes leaves the 8-byte frame and 12 of the 16 payload bytes it promises. A
  // count of 2 with one section runs out at the second section header. The unknown section comes
  // before the process section, so the parser has to step over its 5 bytes correctly to succeed.
  const struct {
    const char* name;
    std::string bytes;
    bool ok;
  } kCases[] = {
      {"empty", "", false},
      {"other magic", "EMBC" + Header(1, 0).substr(4), false},
      {"later version", Header(2, 1) + process, false},
      {"no process section", Header(1, 0), false},
      {"section past the end", Header(1, 1) + process.substr(0, 20), false},
      {"more sections counted than present", Header(1, 2) + process, false},
      {"short context", Header(1, 2) + process + Section(kContextSection, "x"), false},
      {"key without NUL", Header(1, 2) + process + Section(kAnnotationSection, "key"), false},
      {"unknown section", Header(1, 2) + Section(99, "later") + process, true},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(ParseReport(c.bytes).ok(), c.ok) << c.name;
  }
}

TEST(ReportTextTest, ShowsTheExceptionRegistersAndAnnotations) {
  std::string text = FormatReport(FullReport());
  // Addresses are expected without leading zeros but registers with all 16 digits. Of the panic
  // message only the text before its NUL is matched, while the byte count covers all 9. The first
  // parameter, EXCEPTION_WRITE_FAULT, shows as 0x1.
  for (const char* expected : {"Kind: crash\n", "Thread: 4322\n",
                               "Exception code: 0xC0000005 (access violation)\n",
                               "Exception address: 0x401000\n", "Exception parameters: 0x1 0x10\n",
                               "rip=0000000000401000", "r15=0000000000001515", "  prod = Tarnwick\n",
                               "  level = 3\n", "  panic_message (9 bytes) = bad",
                               "  0x5000, 4 bytes registered, 4 captured:\n    01 02 03 04\n",
                               "Note: memory range 0x9000"}) {
    // Each text is searched for on its own, so neither the order of the lines nor other output is
    // checked.
    EXPECT_NE(text.find(expected), std::string::npos) << expected << "\n" << text;
  }
}

}  // namespace
}  // namespace embercase_report
