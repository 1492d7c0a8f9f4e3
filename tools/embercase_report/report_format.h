// The report the crash handler writes into the report database as a report's
// dump file, and the one in-memory form both the handler and the report
// reader use.
//
// File format (all integers little-endian):
//
//   header, 16 bytes:
//     0   4  magic, the bytes "EMBR"
//     4   4  version, 1
//     8   4  kind: 1 a crash, 2 a report without a crash
//     12  4  number of sections that follow
//   sections, one after the other, each:
//     0   4  tag
//     4   4  length of the payload in bytes
//     8   ...payload
//
//   tag  payload
//   1    process: u32 process id, u32 thread id of the exception, i64 capture
//        time in seconds since the Unix epoch (16 bytes; exactly once)
//   2    exception record: the 152-byte x64 EXCEPTION_RECORD as it was in the
//        host (its pointers are host addresses); at most once
//   3    context: the 1232-byte x64 CONTEXT of the exception; at most once,
//        with the exception record
//   4    annotation from the handler's command line: key, NUL, value
//   5    simple annotation (the host's annotation dictionary): key, NUL, value
//   6    string annotation (the host's annotation list): u16 type, u16 0, u32
//        name length, the name, then the value's bytes
//   7    memory range: u64 base address, u64 size the host registered, then
//        the bytes that could be read from the base on (possibly fewer)
//   8    note: a text about something the handler could not read
//
// Repeated sections keep their order: annotations in key order, dictionary
// entries in entry order, string annotations in list order (the latest added
// first), ranges in the host's entry order. A reader skips sections whose tag
// it does not know, and stops after the header's number of sections.
#ifndef TOOLS_EMBERCASE_REPORT_REPORT_FORMAT_H_
#define TOOLS_EMBERCASE_REPORT_REPORT_FORMAT_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/status/statusor.h"
#include "platform/exceptions.h"

namespace embercase_report {

inline constexpr char kReportMagic[4] = {'E', 'M', 'B', 'R'};
inline constexpr uint32_t kReportVersion = 1;

enum class ReportKind : uint32_t { kCrash = 1, kDumpWithoutCrash = 2 };

enum SectionTag : uint32_t {
  kProcessSection = 1,
  kExceptionSection = 2,
  kContextSection = 3,
  kAnnotationSection = 4,
  kSimpleAnnotationSection = 5,
  kStringAnnotationSection = 6,
  kMemoryRangeSection = 7,
  kNoteSection = 8,
};

struct StringAnnotationValue {
  std::string name;
  uint16_t type = 0;
  std::string value;
};

struct MemoryRangeCopy {
  uint64_t base = 0;
  uint64_t registered_size = 0;
  std::string bytes;  // what could be read, from the base on
  // Bytes to copy from the host while the report is written
  // (report_writer.h), in place of `bytes`; 0 when `bytes` holds them.
  uint64_t copy_from_host = 0;
};

using KeyValue = std::pair<std::string, std::string>;

struct CrashReport {
  ReportKind kind = ReportKind::kCrash;
  uint32_t process_id = 0;
  uint32_t thread_id = 0;
  int64_t captured_at = 0;
  bool has_exception = false;  // the record and context below hold one
  EXCEPTION_RECORD exception = {};
  CONTEXT context = {};
  std::vector<KeyValue> annotations;
  std::vector<KeyValue> simple_annotations;
  std::vector<StringAnnotationValue> string_annotations;
  std::vector<MemoryRangeCopy> memory_ranges;
  std::vector<std::string> notes;
};

// The report in the file format above (report_writer.h writes it).
std::string SerializeReport(const CrashReport& report);

// Reads a file back: INVALID_ARGUMENT for a wrong magic or version, a
// section that runs past the end, a known section of the wrong size or a
// missing process section.
absl::StatusOr<CrashReport> ParseReport(std::string_view bytes);

}  // namespace embercase_report

#endif  // TOOLS_EMBERCASE_REPORT_REPORT_FORMAT_H_
