/*
 * Builds a crash report by reading structures out of another process, following addresses found in
 * that process's own memory. CaptureHostReport fills one CrashReport in a fixed order: the
 * exception first, then the record located by FindModuleCrashInfo, whose three addresses lead to
 * the annotation list, the dictionary and the memory ranges. A failed read becomes a note on that
 * report and usually costs only its own part. Capture ends early only when the process refuses to
 * be read as a whole, or when the record cannot be found or read.
 */
#include "tools/embercase_report/host_capture.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <memory>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "embercase/client/annotation_chain.h"
#include "embercase/client/annotation_dictionary.h"
#include "embercase/client/module_crash_info.h"

namespace embercase_report {
namespace {

// The annotation list's layout: the head record at 8, the tail at 40; each
// record holds its link, name, value address, size and type.
constexpr uint64_t kChainHead = 8;
// The tail directly follows the head record: 8 + 32 bytes of RemoteAnnotation = 40. It is never
// read; its address alone marks the end of the list.
constexpr uint64_t kChainTail = 40;
// Bounds the walk when links in the host form a loop. A list of exactly 1024 records that ends at
// the tail passes; one more link is noted as broken.
constexpr int kMaxListedAnnotations = 1024;
constexpr size_t kMaxAnnotationName = 256;

// Link, name and value are addresses in the host, so they are kept as integers. The field order
// must match embercase::Annotation: the assertion below compares only the total size, so swapped
// fields would still compile.
struct RemoteAnnotation {
  uint64_t link;
  uint64_t name;
  uint64_t value;
  uint32_t size;
  uint16_t type;
  uint16_t reserved;
};
static_assert(sizeof(RemoteAnnotation) == sizeof(embercase::Annotation));

// Whether a failed read says that nothing of the host can be read (the
// kernel refuses the process as a whole), rather than that one address holds
// nothing.
bool RefusedWhole(const HostMemory& host) {
  // Meaningful only after a failed read, since last_error() keeps the latest failure. An unmapped
  // address gives EFAULT (HostMemory::Read turns EIO into it too), which counts as one bad address
  // here.
  int error = host.last_error();
  return error == EPERM || error == EACCES || error == ESRCH;
}

// Why nothing of the host can be read, in one line.
std::string Unreadable(const HostMemory& host) {
  std::string line = absl::StrCat("process ", host.pid(),
                                  " cannot be read: ", std::strerror(host.last_error()));
  if (!host.access_problem().empty()) absl::StrAppend(&line, " (", host.access_problem(), ")");
  return line;
}

// False when nothing of the host can be read (noted as such).
bool CaptureException(const HostMemory& host, uint64_t handoff_address, CrashReport* report) {
  embercase::ExceptionHandoff handoff;
  if (!host.ReadValue(handoff_address, &handoff)) {
    if (RefusedWhole(host)) {
      report->notes.push_back(Unreadable(host));
      return false;
    }
    report->notes.push_back(absl::StrFormat("exception hand-off at 0x%x unreadable", handoff_address));
    return true;
  }
  // Set before the pointers are followed, so the thread is reported even when they are unreadable.
  report->thread_id = handoff.thread_id;
  EXCEPTION_POINTERS pointers;
  if (handoff.exception_pointers == 0 || !host.ReadValue(handoff.exception_pointers, &pointers)) {
    report->notes.push_back(
        absl::StrFormat("exception pointers at 0x%x unreadable", handoff.exception_pointers));
    return true;
  }
  // Both are addresses in the host: they must go through ReadValue and never be dereferenced here.
  auto record_address = reinterpret_cast<uint64_t>(pointers.ExceptionRecord);
  auto context_address = reinterpret_cast<uint64_t>(pointers.ContextRecord);
  if (!host.ReadValue(record_address, &report->exception) ||
      !host.ReadValue(context_address, &report->context)) {
    report->notes.push_back(absl::StrFormat("exception record at 0x%x or context at 0x%x unreadable",
                                            record_address, context_address));
    return true;
  }
  // Set only once both structures are in. When just the context read fails, report->exception is
  // already filled, so this flag decides whether it counts.
  report->has_exception = true;
  return true;
}

void CaptureDictionary(const HostMemory& host, uint64_t address, CrashReport* report) {
  auto dictionary = std::make_unique<embercase::AnnotationDictionary>();
  // One exact read takes the whole dictionary, so a single unreadable byte loses every entry.
  if (!host.ReadValue(address, dictionary.get())) {
    report->notes.push_back(absl::StrFormat("simple annotations at 0x%x unreadable", address));
    return;
  }
  for (embercase::AnnotationDictionary::Entry& entry : dictionary->entries) {
    if (!entry.in_use()) continue;
    // The host keeps both NUL-terminated; a torn entry must not run over.
    entry.key[sizeof(entry.key) - 1] = '\0';
    entry.value[sizeof(entry.value) - 1] = '\0';
    report->simple_annotations.emplace_back(entry.key, entry.value);
  }
}

void CaptureAnnotationList(const HostMemory& host, uint64_t chain, CrashReport* report) {
  uint64_t tail = chain + kChainTail;
  RemoteAnnotation record;
  if (!host.ReadValue(chain + kChainHead, &record)) {
    report->notes.push_back(absl::StrFormat("annotation list at 0x%x unreadable", chain));
    return;
  }
  for (int count = 0; record.link != tail; ++count) {
    // Kept apart because the read below overwrites record, its link included, and the note needs
    // the address that was followed.
    uint64_t at = record.link;
    if (count == kMaxListedAnnotations || at == 0 || !host.ReadValue(at, &record)) {
      report->notes.push_back(absl::StrFormat("annotation list broken at 0x%x", at));
      return;
    }
    StringAnnotationValue annotation;
    annotation.name = host.ReadCString(record.name, kMaxAnnotationName);
    annotation.type = record.type;
    // A 3 MiB value is cut to 1 MiB without a note, because the check below compares with the cut
    // size.
    uint32_t size = record.size < kMaxStringAnnotation ? record.size : kMaxStringAnnotation;
    annotation.value = host.ReadSome(record.value, size);
    if (annotation.value.size() != size) {
      report->notes.push_back(absl::StrCat("annotation ", annotation.name, " partly unreadable"));
    }
    report->string_annotations.push_back(std::move(annotation));
  }
}

void CaptureRanges(const HostMemory& host, uint64_t address, CrashReport* report) {
  embercase::MemoryRangeBag bag;
  if (!host.ReadValue(address, &bag)) {
    report->notes.push_back(absl::StrFormat("memory ranges at 0x%x unreadable", address));
    return;
  }
  for (const embercase::MemoryRangeBag::Entry& entry : bag.entries) {
    // Only a slot with both fields zero is empty; a zero size with a nonzero base is still listed.
    if (entry.base == 0 && entry.size == 0) continue;
    MemoryRangeCopy range;
    range.base = entry.base;
    range.registered_size = entry.size;
    // Copied while the report is written, piece by piece.
    range.copy_from_host = entry.size < kMaxRangeCopy ? entry.size : kMaxRangeCopy;
    report->memory_ranges.push_back(std::move(range));
  }
}

}  // namespace

CrashReport CaptureHostReport(const HostMemory& host, uint64_t handoff_address, ReportKind kind,
                              const std::vector<KeyValue>& annotations) {
  CrashReport report;
  report.kind = kind;
  report.process_id = static_cast<uint32_t>(host.pid());
  report.captured_at = static_cast<int64_t>(time(nullptr));
  report.annotations = annotations;
  // When the whole process is refused, later reads would fail too, so the report ends with that
  // one note. A bad hand-off address alone returns true and the capture goes on.
  if (!CaptureException(host, handoff_address, &report)) return report;

  absl::StatusOr<uint64_t> info_address = FindModuleCrashInfo(host);
  embercase::ModuleCrashInfo info;
  if (!info_address.ok() || !host.ReadValue(*info_address, &info)) {
    report.notes.push_back(info_address.ok() ? "crash information record unreadable"
                                             : std::string(info_address.status().message()));
    return report;
  }
  // A zero address means there is nothing to follow; it is skipped without a note.
  if (info.annotations_list != 0) CaptureAnnotationList(host, info.annotations_list, &report);
  if (info.simple_annotations != 0) CaptureDictionary(host, info.simple_annotations, &report);
  if (info.extra_memory_ranges != 0) CaptureRanges(host, info.extra_memory_ranges, &report);
  return report;
}

}  // namespace embercase_report
