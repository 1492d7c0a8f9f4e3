#include "embercase/client/wer_module.h"

#include <cstring>

#include "embercase/client/module_crash_info.h"
#include "embercase/util/win/scoped_handle.h"
#include "platform/events.h"
#include "platform/process.h"
#include "platform/threading.h"

namespace embercase {
namespace {

// The information must reach its fatal flag to say anything.
constexpr DWORD kMinimumInformationSize = offsetof(WER_RUNTIME_EXCEPTION_INFORMATION, bIsFatal) + 1;
static_assert(kMinimumInformationSize == 1417);

constexpr DWORD kEventAccess = SYNCHRONIZE | EVENT_MODIFY_STATE;
static_assert(kEventAccess == 0x00100002);

// How long a dump the host itself is inside may still take, and how long the
// handler gets to write the report of the crash.
constexpr DWORD kHostDumpWaitMs = 1000;
constexpr DWORD kReportWaitMs = 10000;

// This process's own handle of event `value` of the dead process.
ScopedKernelHANDLE DuplicateEvent(HANDLE process, uint64_t value) {
  HANDLE duplicate = nullptr;
  if (!DuplicateHandle(process, reinterpret_cast<HANDLE>(value), GetCurrentProcess(), &duplicate,
                       kEventAccess, FALSE, 0)) {
    return ScopedKernelHANDLE();
  }
  return ScopedKernelHANDLE(duplicate);
}

bool Write(HANDLE process, uint64_t address, const void* bytes, size_t size) {
  return WriteProcessMemory(process, reinterpret_cast<PVOID>(address), bytes, size, nullptr);
}

// Puts the crash where the handler looks for a dump request: the hand-off
// (the block's own exception pointers and the crashed thread), then the
// exception record and the context those pointers name, in that order.
bool WriteDumpRequest(uint64_t registration, const WerClientBlock& block,
                      const WER_RUNTIME_EXCEPTION_INFORMATION& information) {
  HANDLE process = information.hProcess;
  ExceptionHandoff handoff = {registration + offsetof(WerClientBlock, exception_record_address),
                              GetThreadId(information.hThread)};
  return Write(process, block.handoff_address, &handoff, sizeof(handoff)) &&
         Write(process, block.exception_record_address, &information.exceptionRecord,
               sizeof(information.exceptionRecord)) &&
         Write(process, block.context_record_address, &information.context,
               sizeof(information.context));
}

}  // namespace

bool ExceptionEvent(PVOID registration, const WER_RUNTIME_EXCEPTION_INFORMATION* information) {
  if (registration == nullptr || information == nullptr ||
      information->dwSize < kMinimumInformationSize || !information->bIsFatal) {
    return false;
  }
  HANDLE process = information->hProcess;
  WerClientBlock block;
  if (!ReadProcessMemory(process, registration, &block, sizeof(block), nullptr) ||
      block.version != WerClientBlock::kVersion) {
    return false;
  }
  // Closed on every way out.
  ScopedKernelHANDLE dump_request = DuplicateEvent(process, block.dump_request_event);
  ScopedKernelHANDLE dump_done = DuplicateEvent(process, block.dump_done_event);
  if (!dump_request.is_valid() || !dump_done.is_valid()) return false;
  if (block.dumping_now == 1 &&
      WaitForSingleObject(dump_done.get(), kHostDumpWaitMs) != WAIT_OBJECT_0) {
    return false;
  }
  if (!WriteDumpRequest(reinterpret_cast<uint64_t>(registration), block, *information))
    return false;
  // A completion left over from an earlier dump whose waiter gave up would
  // end the host before the handler has written this report.
  if (!ResetEvent(dump_done.get()) || !SetEvent(dump_request.get())) return false;
  if (WaitForSingleObject(dump_done.get(), kReportWaitMs) != WAIT_OBJECT_0) return false;
  TerminateProcess(process, information->exceptionRecord.ExceptionCode);
  return true;
}

}  // namespace embercase
