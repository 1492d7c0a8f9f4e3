/*
 * Turns a CrashReport into the bytes of a dump file and back. SerializeReport builds a payload for
 * each part of the report, hands it to a SectionWriter that frames and counts it, and puts the
 * header in front at the end. ParseReport walks the same frames, checks each length against what
 * is left, and lets ParseSection decode one payload at a time into the report. Writer and parser
 * share the offsets by agreement only, so a change to a payload must be made on both sides.
 */
#include "tools/embercase_report/report_format.h"

#include <cstring>

#include "absl/status/status.h"
#include "absl/strings/str_cat.h"

namespace embercase_report {
namespace {

constexpr char kMagic[4] = {'E', 'M', 'B', 'R'};
constexpr uint32_t kVersion = 1;
// Four bytes of magic and three 32-bit values: version, kind and section count.
constexpr size_t kHeaderSize = 16;
constexpr size_t kSectionHeaderSize = 8;
// Two 32-bit ids and the 64-bit capture time.
constexpr size_t kProcessSize = 16;

// The machine is little-endian, as the file is.
template <typename T>
void AppendValue(T value, std::string* out) {
  out->append(reinterpret_cast<const char*>(&value), sizeof(value));
}

// Gathers the framed sections apart from the header, because the header holds their count, which
// is known only after the last one is added.
class SectionWriter {
 public:
  void Add(SectionTag tag, std::string_view payload) {
    AppendValue<uint32_t>(tag, &body_);
    // The length covers the payload alone, not these 8 bytes of tag and length; ParseReport steps
    // over the two separately.
    AppendValue<uint32_t>(static_cast<uint32_t>(payload.size()), &body_);
    body_.append(payload);
    ++count_;
  }
  // The first NUL ends the key, so a key must not contain one. The value runs to the end of the
  // payload and may hold NULs or be empty.
  void AddPair(SectionTag tag, const KeyValue& pair) {
    std::string payload = pair.first;
    payload.push_back('\0');
    payload.append(pair.second);
    Add(tag, payload);
  }
  uint32_t count() const { return count_; }
  const std::string& body() const { return body_; }

 private:
  std::string body_;
  uint32_t count_ = 0;
};

// Copies with memcpy because a value can lie at an unaligned offset once payloads of odd length
// come before it. There is no bounds check here; each caller first makes sure that enough bytes
// are present.
template <typename T>
T ReadValue(std::string_view bytes, size_t offset) {
  T value;
  std::memcpy(&value, bytes.data() + offset, sizeof(value));
  return value;
}

absl::Status Invalid(std::string_view what) {
  return absl::InvalidArgumentError(std::string("report: ").append(what));
}

absl::StatusOr<KeyValue> ParsePair(std::string_view payload) {
  size_t separator = payload.find('\0');
  // Splitting "level", NUL, "3" gives level and 3. A NUL as the last byte is valid and gives an
  // empty value, while a payload with no NUL at all is refused.
  if (separator == std::string_view::npos) return Invalid("key without its NUL");
  return KeyValue(std::string(payload.substr(0, separator)),
                  std::string(payload.substr(separator + 1)));
}

absl::StatusOr<StringAnnotationValue> ParseStringAnnotation(std::string_view payload) {
  // The fixed part is 8 bytes: the type at 0, two bytes that are not read back, and the name
  // length at 4.
  if (payload.size() < 8) return Invalid("short string annotation");
  StringAnnotationValue annotation;
  annotation.type = ReadValue<uint16_t>(payload, 0);
  uint32_t name_length = ReadValue<uint32_t>(payload, 4);
  // Comparing with what is left after the fixed part avoids a sum that could overflow; the check
  // above keeps the subtraction from wrapping. A 30-byte payload leaves 22, so a name of 13 bytes
  // fits and the value gets the other 9.
  if (name_length > payload.size() - 8) return Invalid("string annotation name past its end");
  annotation.name = std::string(payload.substr(8, name_length));
  annotation.value = std::string(payload.substr(8 + name_length));
  return annotation;
}

// Decodes one payload whose bounds ParseReport has already checked. List sections are appended,
// which keeps the file's order, and has_process tells the caller that the required section was
// seen.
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
      // The record is copied as raw bytes, so only a payload of exactly the struct's size can be
      // taken.
      if (payload.size() != sizeof(EXCEPTION_RECORD)) return Invalid("exception of the wrong size");
      std::memcpy(&report->exception, payload.data(), sizeof(EXCEPTION_RECORD));
      // This section alone sets has_exception; a context section does not.
      report->has_exception = true;
      return absl::OkStatus();
    case kContextSection:
      if (payload.size() != sizeof(CONTEXT)) return Invalid("context of the wrong size");
      std::memcpy(&report->context, payload.data(), sizeof(CONTEXT));
      return absl::OkStatus();
    case kAnnotationSection:
    case kSimpleAnnotationSection: {
      // Both kinds have the same payload, so they are parsed alike and the tag picks the list.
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
      // The base and the registered size take 16 bytes. A payload that ends there is valid and
      // means that no byte of the range was captured.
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

std::string SerializeReport(const CrashReport& report) {
  SectionWriter sections;
  std::string process;
  AppendValue<uint32_t>(report.process_id, &process);
  AppendValue<uint32_t>(report.thread_id, &process);
  AppendValue<int64_t>(report.captured_at, &process);
  // Written for every report, even one with zero ids, because ParseReport refuses a file without
  // it.
  sections.Add(kProcessSection, process);
  // Record and context are written together or not at all, so a report without an exception does
  // not carry two zeroed structs.
  if (report.has_exception) {
    sections.Add(kExceptionSection, std::string_view(reinterpret_cast<const char*>(&report.exception),
                                                     sizeof(report.exception)));
    sections.Add(kContextSection, std::string_view(reinterpret_cast<const char*>(&report.context),
                                                   sizeof(report.context)));
  }
  for (const KeyValue& pair : report.annotations) sections.AddPair(kAnnotationSection, pair);
  for (const KeyValue& pair : report.simple_annotations) {
    sections.AddPair(kSimpleAnnotationSection, pair);
  }
  for (const StringAnnotationValue& annotation : report.string_annotations) {
    std::string payload;
    AppendValue<uint16_t>(annotation.type, &payload);
    // Fills the gap after the 16-bit type so that the name length lands at offset 4, where
    // ParseStringAnnotation reads it.
    AppendValue<uint16_t>(0, &payload);
    AppendValue<uint32_t>(static_cast<uint32_t>(annotation.name.size()), &payload);
    payload.append(annotation.name);
    payload.append(annotation.value);
    sections.Add(kStringAnnotationSection, payload);
  }
  for (const MemoryRangeCopy& range : report.memory_ranges) {
    std::string payload;
    AppendValue<uint64_t>(range.base, &payload);
    AppendValue<uint64_t>(range.registered_size, &payload);
    payload.append(range.bytes);
    sections.Add(kMemoryRangeSection, payload);
  }
  for (const std::string& note : report.notes) sections.Add(kNoteSection, note);

  // The size is passed because the magic has no NUL at its end.
  std::string out(kMagic, sizeof(kMagic));
  AppendValue<uint32_t>(kVersion, &out);
  AppendValue<uint32_t>(static_cast<uint32_t>(report.kind), &out);
  AppendValue<uint32_t>(sections.count(), &out);
  out.append(sections.body());
  return out;
}

absl::StatusOr<CrashReport> ParseReport(std::string_view bytes) {
  // The size is tested first, so the comparison and the header reads at 4, 8 and 12 stay inside
  // the buffer.
  if (bytes.size() < kHeaderSize || std::memcmp(bytes.data(), kMagic, sizeof(kMagic)) != 0) {
    return Invalid("not a report");
  }
  if (ReadValue<uint32_t>(bytes, 4) != kVersion) return Invalid("unknown version");
  CrashReport report;
  report.kind = static_cast<ReportKind>(ReadValue<uint32_t>(bytes, 8));
  uint32_t count = ReadValue<uint32_t>(bytes, 12);
  size_t offset = kHeaderSize;
  bool has_process = false;
  for (uint32_t i = 0; i < count; ++i) {
    // The offset never exceeds the size, here or after a section, so this subtraction cannot wrap.
    // A count larger than the sections present ends here, when fewer than 8 bytes are left.
    if (bytes.size() - offset < kSectionHeaderSize) return Invalid("section header past the end");
    uint32_t tag = ReadValue<uint32_t>(bytes, offset);
    uint32_t length = ReadValue<uint32_t>(bytes, offset + 4);
    offset += kSectionHeaderSize;
    if (length > bytes.size() - offset) return Invalid("section past the end");
    // The payload is a view into the input and is copied only where ParseSection stores it. An
    // unknown tag also returns OK, and the step below then passes over its payload.
    absl::Status status = ParseSection(tag, bytes.substr(offset, length), &report, &has_process);
    if (!status.ok()) return status;
    offset += length;
  }
  // Checked after the loop because the process section may stand anywhere among the others.
  if (!has_process) return Invalid("no process section");
  return report;
}

}  // namespace embercase_report
