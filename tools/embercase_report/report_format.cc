/*
 * Turns the bytes of a dump file back into a CrashReport. ParseReport checks the fixed header,
 * then steps through the sections by their own lengths and hands each payload to ParseSection,
 * which adds it to the one report being built. The first error ends the walk and discards what was
 * read so far. Bounds are checked before each read, because ReadValue itself checks nothing.
 */
#include "tools/embercase_report/report_format.h"

#include <cstring>

#include "absl/status/status.h"
#include "absl/strings/str_cat.h"

namespace embercase_report {
namespace {

constexpr size_t kHeaderSize = 16;
constexpr size_t kSectionHeaderSize = 8;
constexpr size_t kProcessSize = 16;

// Copies with memcpy because a section can start at an unaligned offset. The caller must have made
// sure that offset + sizeof(T) lies within `bytes`.
template <typename T>
T ReadValue(std::string_view bytes, size_t offset) {
  T value;
  std::memcpy(&value, bytes.data() + offset, sizeof(value));
  return value;
}

absl::Status Invalid(std::string_view what) {
  return absl::InvalidArgumentError(std::string("report: ").append(what));
}

// Splits at the first NUL, so a value may contain further ones but a key cannot: "a\0b\0c" gives
// the key "a" and the value "b\0c".
absl::StatusOr<KeyValue> ParsePair(std::string_view payload) {
  size_t separator = payload.find('\0');
  if (separator == std::string_view::npos) return Invalid("key without its NUL");
  return KeyValue(std::string(payload.substr(0, separator)),
                  std::string(payload.substr(separator + 1)));
}

absl::StatusOr<StringAnnotationValue> ParseStringAnnotation(std::string_view payload) {
  if (payload.size() < 8) return Invalid("short string annotation");
  StringAnnotationValue annotation;
  annotation.type = ReadValue<uint16_t>(payload, 0);
  uint32_t name_length = ReadValue<uint32_t>(payload, 4);
  // The size check above keeps this subtraction from wrapping. In a 13-byte payload a name length
  // of 3 leaves a 2-byte value, while a length of 6 is refused because only 5 bytes follow the
  // fixed fields.
  if (name_length > payload.size() - 8) return Invalid("string annotation name past its end");
  annotation.name = std::string(payload.substr(8, name_length));
  annotation.value = std::string(payload.substr(8 + name_length));
  return annotation;
}

// Sections that may repeat are appended, which keeps their file order; a second process, exception
// or context section overwrites the first.
absl::Status ParseSection(uint32_t tag, std::string_view payload, CrashReport* report,
                          bool* has_process) {
  switch (tag) {
    case kProcessSection:
      if (payload.size() != kProcessSize) return Invalid("process section of the wrong size");
      report->process_id = ReadValue<uint32_t>(payload, 0);
      report->thread_id = ReadValue<uint32_t>(payload, 4);
      report->captured_at = ReadValue<int64_t>(payload, 8);
      *has_process = true;
      return absl::OkStatus();
    case kExceptionSection:
      // The payload is copied straight over the struct, so its size must match exactly.
      if (payload.size() != sizeof(EXCEPTION_RECORD)) return Invalid("exception of the wrong size");
      std::memcpy(&report->exception, payload.data(), sizeof(EXCEPTION_RECORD));
      report->has_exception = true;
      return absl::OkStatus();
    case kContextSection:
      // A context does not set has_exception; only the exception section does.
      if (payload.size() != sizeof(CONTEXT)) return Invalid("context of the wrong size");
      std::memcpy(&report->context, payload.data(), sizeof(CONTEXT));
      return absl::OkStatus();
    case kAnnotationSection:
    case kSimpleAnnotationSection: {
      absl::StatusOr<KeyValue> pair = ParsePair(payload);
      if (!pair.ok()) return pair.status();
      (tag == kAnnotationSection ? report->annotations : report->simple_annotations)
          .push_back(*std::move(pair));
      return absl::OkStatus();
    }
    case kStringAnnotationSection: {
      absl::StatusOr<StringAnnotationValue> annotation = ParseStringAnnotation(payload);
      if (!annotation.ok()) return annotation.status();
      report->string_annotations.push_back(*std::move(annotation));
      return absl::OkStatus();
    }
    case kMemoryRangeSection: {
      // Exactly 16 bytes is valid: a range of which nothing could be read.
      if (payload.size() < 16) return Invalid("short memory range");
      MemoryRangeCopy range;
      range.base = ReadValue<uint64_t>(payload, 0);
      range.registered_size = ReadValue<uint64_t>(payload, 8);
      range.bytes = std::string(payload.substr(16));
      report->memory_ranges.push_back(std::move(range));
      return absl::OkStatus();
    }
    case kNoteSection:
      report->notes.emplace_back(payload);
      return absl::OkStatus();
    default:
      return absl::OkStatus();  // a later version's section
  }
}

}  // namespace

absl::StatusOr<CrashReport> ParseReport(std::string_view bytes) {
  if (bytes.size() < kHeaderSize || std::memcmp(bytes.data(), kReportMagic, sizeof(kReportMagic)) != 0) {
    return Invalid("not a report");
  }
  if (ReadValue<uint32_t>(bytes, 4) != kReportVersion) return Invalid("unknown version");
  CrashReport report;
  // The number is not checked against the enumerators, so an unknown kind is carried through as it
  // is.
  report.kind = static_cast<ReportKind>(ReadValue<uint32_t>(bytes, 8));
  uint32_t count = ReadValue<uint32_t>(bytes, 12);
  size_t offset = kHeaderSize;
  bool has_process = false;
  for (uint32_t i = 0; i < count; ++i) {
    // `offset` never passes the end, so the subtraction cannot wrap. A 40-byte file with one
    // process section (16 + 8 + 16) whose header claims two sections fails here, with 0 bytes
    // left.
    if (bytes.size() - offset < kSectionHeaderSize) return Invalid("section header past the end");
    uint32_t tag = ReadValue<uint32_t>(bytes, offset);
    uint32_t length = ReadValue<uint32_t>(bytes, offset + 4);
    offset += kSectionHeaderSize;
    // Compared with what is left, so that a huge length cannot overflow a sum.
    if (length > bytes.size() - offset) return Invalid("section past the end");
    absl::Status status = ParseSection(tag, bytes.substr(offset, length), &report, &has_process);
    if (!status.ok()) return status;
    offset += length;
  }
  // Tested after the loop because the section may come at any position; a count of 0 also ends
  // here.
  if (!has_process) return Invalid("no process section");
  return report;
}

}  // namespace embercase_report
