/*
 * Builds the printable form of a report in one string, section by section in a fixed order:
 * identity, exception, registers, annotations, memory ranges, notes. FormatReport writes the
 * section headings itself and leaves registers and raw bytes to helpers that append to the same
 * string. Long values and ranges are cut for display, with their full sizes printed beside them.
 */
#include "tools/embercase_report/report_text.h"

#include <algorithm>
#include <cstdint>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"

namespace embercase_report {
namespace {

constexpr size_t kShownValueBytes = 1024;
constexpr size_t kShownRangeBytes = 64;

// Matches the exact code only. A code without a case gives "other", and nothing is lost by that
// because FormatReport prints the number next to the name.
const char* ExceptionName(DWORD code) {
  switch (code) {
    case EXCEPTION_ACCESS_VIOLATION:
      return "access violation";
    case EXCEPTION_STACK_OVERFLOW:
      return "stack overflow";
    case EXCEPTION_ILLEGAL_INSTRUCTION:
      return "illegal instruction";
    case EXCEPTION_INT_DIVIDE_BY_ZERO:
      return "integer division by zero";
    case EXCEPTION_BREAKPOINT:
      return "breakpoint";
    case 0xC0000374:
      return "heap corruption";
    case 0x40000015:
      return "fatal application exit (abort)";
    case 0x517A7ED:
      return "report without a crash";
    default:
      return "other";
  }
}

const char* KindName(ReportKind kind) {
  switch (kind) {
    case ReportKind::kCrash:
      return "crash";
    case ReportKind::kDumpWithoutCrash:
      return "report without a crash";
  }
  // Reached only when the value is neither enumerator. Having no default case lets compilers warn
  // when a new kind lacks a name.
  return "unknown";
}

// A value of exactly 1024 bytes is returned whole; one of 1500 bytes becomes its first 1024
// followed by "... (1500 bytes)". The cut counts bytes, so it can fall inside a multibyte
// character.
std::string Shown(const std::string& value) {
  if (value.size() <= kShownValueBytes) return value;
  return absl::StrCat(value.substr(0, kShownValueBytes), "... (", value.size(), " bytes)");
}

void AppendRegisters(const CONTEXT& context, std::string* out) {
  const struct {
    const char* name;
    DWORD64 value;
  } kRegisters[] = {
      {"rax", context.Rax}, {"rbx", context.Rbx}, {"rcx", context.Rcx}, {"rdx", context.Rdx},
      {"rsi", context.Rsi}, {"rdi", context.Rdi}, {"rbp", context.Rbp}, {"rsp", context.Rsp},
      {"r8", context.R8},   {"r9", context.R9},   {"r10", context.R10}, {"r11", context.R11},
      {"r12", context.R12}, {"r13", context.R13}, {"r14", context.R14}, {"r15", context.R15},
      {"rip", context.Rip},
  };
  absl::StrAppend(out, "Registers:\n");
  int column = 0;
  for (const auto& reg : kRegisters) {
    absl::StrAppendFormat(out, "%s%3s=%016x", column == 0 ? "  " : " ", reg.name, reg.value);
    // Four registers fill a line. The 17 entries make four full lines and leave rip alone on a
    // fifth with column at 1, so eflags joins that line after one space. With a multiple of four
    // entries, column would be 0 and eflags would start its own indented line.
    if (++column == 4) {
      absl::StrAppend(out, "\n");
      column = 0;
    }
  }
  absl::StrAppendFormat(out, "%seflags=%08x\n", column == 0 ? "  " : " ", context.EFlags);
}

// Each row of 16 bytes starts with its own line break, which also ends the caller's heading line.
// Bytes 0 to 15 form the first row and byte 16 opens the second, so 64 bytes make four rows. An
// empty range adds just the final line break.
void AppendHex(const std::string& bytes, std::string* out) {
  size_t shown = std::min(bytes.size(), kShownRangeBytes);
  for (size_t i = 0; i < shown; ++i) {
    absl::StrAppendFormat(out, "%s%02x", i % 16 == 0 ? "\n    " : " ",
                          static_cast<unsigned>(static_cast<unsigned char>(bytes[i])));
  }
  absl::StrAppend(out, "\n");
}

}  // namespace

std::string FormatReport(const CrashReport& report) {
  std::string out;
  absl::StrAppend(&out, "Kind: ", KindName(report.kind), "\n");
  absl::StrAppend(&out, "Process: ", report.process_id, "\n");
  absl::StrAppend(&out, "Thread: ", report.thread_id, "\n");
  absl::StrAppend(&out, "Captured at: ", report.captured_at, "\n");
  if (report.has_exception) {
    const EXCEPTION_RECORD& record = report.exception;
    absl::StrAppendFormat(&out, "Exception code: 0x%08X (%s)\n", record.ExceptionCode,
                          ExceptionName(record.ExceptionCode));
    absl::StrAppendFormat(&out, "Exception flags: 0x%x\n", record.ExceptionFlags);
    absl::StrAppendFormat(&out, "Exception address: 0x%x\n",
                          reinterpret_cast<uintptr_t>(record.ExceptionAddress));
    if (record.NumberParameters > 0) {
      absl::StrAppend(&out, "Exception parameters:");
      // The count is a field of the report, so it is capped at the array's capacity before it is
      // used as an index bound.
      DWORD count = std::min<DWORD>(record.NumberParameters, EXCEPTION_MAXIMUM_PARAMETERS);
      for (DWORD i = 0; i < count; ++i) {
        absl::StrAppendFormat(&out, " 0x%x", record.ExceptionInformation[i]);
      }
      absl::StrAppend(&out, "\n");
    }
    // The context is printed only together with an exception; a report without one shows no
    // registers.
    AppendRegisters(report.context, &out);
  } else {
    absl::StrAppend(&out, "Exception: none\n");
  }
  absl::StrAppend(&out, "Annotations:\n");
  for (const KeyValue& pair : report.annotations) {
    absl::StrAppend(&out, "  ", pair.first, " = ", Shown(pair.second), "\n");
  }
  absl::StrAppend(&out, "Simple annotations:\n");
  for (const KeyValue& pair : report.simple_annotations) {
    absl::StrAppend(&out, "  ", pair.first, " = ", Shown(pair.second), "\n");
  }
  absl::StrAppend(&out, "String annotations:\n");
  for (const StringAnnotationValue& annotation : report.string_annotations) {
    absl::StrAppend(&out, "  ", annotation.name, " (", annotation.value.size(),
                    " bytes) = ", Shown(annotation.value), "\n");
  }
  absl::StrAppend(&out, "Memory ranges:\n");
  for (const MemoryRangeCopy& range : report.memory_ranges) {
    // The two sizes come from separate fields and may differ, and the hex below can be shorter
    // than both: 4096 registered with 100 captured still shows 64 bytes.
    absl::StrAppendFormat(&out, "  0x%x, %u bytes registered, %u captured:", range.base,
                          range.registered_size, range.bytes.size());
    AppendHex(range.bytes, &out);
  }
  for (const std::string& note : report.notes) absl::StrAppend(&out, "Note: ", note, "\n");
  return out;
}

}  // namespace embercase_report
