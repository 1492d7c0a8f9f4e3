/*
 * Writes a CrashReport in the dump format to a ReportSink, which may be a file or a string.
 * WriteAll fixes the order of the sections, with the notes last because copying memory ranges can
 * add some. Values not known in advance are first written as 0 and patched later: a host range's
 * length after its bytes, the section count in Finish. Host memory therefore streams through one
 * reused buffer and is never held whole.
 */
#include "tools/embercase_report/report_writer.h"

#include <algorithm>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "absl/strings/str_format.h"

namespace embercase_report {
namespace {

// Where the header keeps the number of sections.
constexpr uint64_t kSectionCountOffset = 12;
// The base address and the registered size, which count towards the section's length.
constexpr uint32_t kRangeHeaderSize = 16;

// The machine is little-endian, as the file is.
template <typename T>
void AppendValue(T value, std::string* out) {
  // Callers spell out T because it sets the field's width: a plain 0 would be an int and take four
  // bytes where the format wants two.
  out->append(reinterpret_cast<const char*>(&value), sizeof(value));
}

// Header must come first and Finish last. `count_` grows only once a section is completely
// written, so the patched header never counts a partial one.
class Writer {
 public:
  explicit Writer(ReportSink* sink) : sink_(sink) {}

  bool Header(ReportKind kind) {
    std::string header(kReportMagic, sizeof(kReportMagic));
    AppendValue<uint32_t>(kReportVersion, &header);
    AppendValue<uint32_t>(static_cast<uint32_t>(kind), &header);
    AppendValue<uint32_t>(0, &header);  // the count, set by Finish
    // Taken before the append, so Finish finds the count even if the sink was not empty at the
    // start.
    start_ = sink_->end();
    return sink_->Append(header.data(), header.size());
  }

  // The 16-byte process payload, for example, takes 24 bytes in the file. A failure can leave part
  // of a section behind; nothing is rewound here, so the caller has to give up.
  bool Section(SectionTag tag, std::string_view payload) {
    std::string head;
    AppendValue<uint32_t>(tag, &head);
    AppendValue<uint32_t>(static_cast<uint32_t>(payload.size()), &head);
    if (!sink_->Append(head.data(), head.size()) ||
        !sink_->Append(payload.data(), payload.size())) {
      return false;
    }
    ++count_;
    return true;
  }

  // The key must not contain a NUL, since ParsePair splits at the first one.
  bool Pair(SectionTag tag, const KeyValue& pair) {
    std::string payload = pair.first;
    payload.push_back('\0');
    payload.append(pair.second);
    return Section(tag, payload);
  }

  // A range copied from the host piece by piece; notes what it could not
  // read. One that cannot be written is left out, noted, and the sink taken
  // back to where it began; false only when that fails too.
  bool HostRange(const MemoryRangeCopy& range, const HostMemory& host, char* piece,
                 std::vector<std::string>* notes) {
    // Needed twice: to find the length field and to rewind if the range fails.
    const uint64_t section_start = sink_->end();
    std::string head;
    AppendValue<uint32_t>(kMemoryRangeSection, &head);
    AppendValue<uint32_t>(0, &head);  // the length, once the bytes are in
    AppendValue<uint64_t>(range.base, &head);
    AppendValue<uint64_t>(range.registered_size, &head);
    bool written = sink_->Append(head.data(), head.size());
    uint64_t copied = 0;
    while (written && copied < range.copy_from_host) {
      size_t wanted =
          static_cast<size_t>(std::min<uint64_t>(kRangePiece, range.copy_from_host - copied));
      size_t count = host.CopySome(range.base + copied, piece, wanted);
      // Nothing read is not a write error; the range then simply ends here.
      written = count == 0 || sink_->Append(piece, count);
      copied += count;
      // The format has no way to mark a gap, so bytes after a hole would appear at wrong
      // addresses.
      if (count < wanted) break;  // a hole ends the copy
    }
    if (written) {
      // The length follows the 4-byte tag. With 100 bytes copied it becomes 116, as the two
      // leading fields count as payload.
      written =
          sink_->Overwrite(section_start + 4, kRangeHeaderSize + static_cast<uint32_t>(copied));
    }
    if (!written) {
      notes->push_back(absl::StrFormat("memory range 0x%x: its %u bytes could not be written",
                                       range.base, range.registered_size));
      // `count_` has not been raised yet, so the abandoned section is not counted.
      return sink_->Rewind(section_start);
    }
    ++count_;
    // Compared with the registered size rather than `copy_from_host`, so a range that was only
    // meant to be copied in part gets a note too.
    if (copied != range.registered_size) {
      notes->push_back(absl::StrFormat("memory range 0x%x: %u of %u bytes captured", range.base,
                                       copied, range.registered_size));
    }
    return true;
  }

  bool Finish() { return sink_->Overwrite(start_ + kSectionCountOffset, count_); }

 private:
  ReportSink* sink_;
  uint64_t start_ = 0;
  uint32_t count_ = 0;
};

// Appended field by field to make exactly the 16 bytes that ParseSection demands, in the order it
// reads them.
std::string ProcessPayload(const CrashReport& report) {
  std::string payload;
  AppendValue<uint32_t>(report.process_id, &payload);
  AppendValue<uint32_t>(report.thread_id, &payload);
  AppendValue<int64_t>(report.captured_at, &payload);
  return payload;
}

// Only the name's length is stored; the value is whatever remains of the payload.
std::string StringAnnotationPayload(const StringAnnotationValue& annotation) {
  std::string payload;
  AppendValue<uint16_t>(annotation.type, &payload);
  AppendValue<uint16_t>(0, &payload);
  AppendValue<uint32_t>(static_cast<uint32_t>(annotation.name.size()), &payload);
  payload.append(annotation.name);
  payload.append(annotation.value);
  return payload;
}

std::string RangePayload(const MemoryRangeCopy& range) {
  std::string payload;
  AppendValue<uint64_t>(range.base, &payload);
  AppendValue<uint64_t>(range.registered_size, &payload);
  payload.append(range.bytes);
  return payload;
}

template <typename T>
std::string_view BytesOf(const T& value) {
  // The view points into `value`, which must outlive it.
  return std::string_view(reinterpret_cast<const char*>(&value), sizeof(value));
}

// Everything before the ranges.
bool WriteFixedSections(const CrashReport& report, Writer* writer) {
  if (!writer->Header(report.kind) || !writer->Section(kProcessSection, ProcessPayload(report))) {
    return false;
  }
  // The record and its context are written together or not at all.
  if (report.has_exception && (!writer->Section(kExceptionSection, BytesOf(report.exception)) ||
                               !writer->Section(kContextSection, BytesOf(report.context)))) {
    return false;
  }
  for (const KeyValue& pair : report.annotations) {
    if (!writer->Pair(kAnnotationSection, pair)) return false;
  }
  for (const KeyValue& pair : report.simple_annotations) {
    if (!writer->Pair(kSimpleAnnotationSection, pair)) return false;
  }
  for (const StringAnnotationValue& annotation : report.string_annotations) {
    if (!writer->Section(kStringAnnotationSection, StringAnnotationPayload(annotation))) {
      return false;
    }
  }
  return true;
}

// The whole report; false when a part that the report cannot do without
// cannot be written.
bool WriteAll(const CrashReport& report, const HostMemory* host, Writer* writer) {
  if (!WriteFixedSections(report, writer)) return false;
  std::vector<std::string> notes;
  std::unique_ptr<char[]> piece;
  for (const MemoryRangeCopy& range : report.memory_ranges) {
    // Without a host the range is written with whatever `bytes` holds, even if `copy_from_host` is
    // set.
    if (range.copy_from_host == 0 || host == nullptr) {
      if (!writer->Section(kMemoryRangeSection, RangePayload(range))) return false;
      continue;
    }
    // Allocated for the first host range and reused by the later ones.
    if (piece == nullptr) piece = std::make_unique<char[]>(kRangePiece);
    // A range that could not be written has already become a note; false means the sink could not
    // be taken back, so the file cannot be continued.
    if (!writer->HostRange(range, *host, piece.get(), &notes)) return false;
  }
  for (const std::string& note : report.notes) {
    if (!writer->Section(kNoteSection, note)) return false;
  }
  // Collected separately because `report` is const; they follow the report's own notes.
  for (const std::string& note : notes) {
    if (!writer->Section(kNoteSection, note)) return false;
  }
  return writer->Finish();
}

class StringSink : public ReportSink {
 public:
  bool Append(const void* data, size_t size) override {
    bytes_.append(static_cast<const char*>(data), size);
    return true;
  }
  bool Overwrite(uint64_t offset, uint32_t value) override {
    // Replaces as many bytes as it writes, so end() does not change.
    bytes_.replace(offset, sizeof(value), reinterpret_cast<const char*>(&value), sizeof(value));
    return true;
  }
  bool Rewind(uint64_t offset) override {
    bytes_.resize(offset);
    return true;
  }
  uint64_t end() const override { return bytes_.size(); }
  // Moves the bytes out, so it must be the last call on the sink.
  std::string Take() { return std::move(bytes_); }

 private:
  std::string bytes_;
};

}  // namespace

// On failure the sink keeps what was written so far, and discarding it is the caller's job.
absl::Status WriteReport(const CrashReport& report, const HostMemory* host, ReportSink* sink) {
  Writer writer(sink);
  if (!WriteAll(report, host, &writer)) return absl::InternalError("writing the report failed");
  return absl::OkStatus();
}

std::string SerializeReport(const CrashReport& report) {
  StringSink sink;
  // Cannot fail: StringSink's methods return true, and without a host HostRange is never called.
  WriteReport(report, nullptr, &sink).IgnoreError();
  return sink.Take();
}

}  // namespace embercase_report
