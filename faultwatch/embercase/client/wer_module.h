// The block through which Windows Error Reporting's module, running in the
// error-reporting process, finds a dead host's handler: the host keeps one,
// registers its address, and the module reads it out of the host's memory at
// these offsets (packed, little-endian, handles and pointers 64-bit).
#ifndef EMBERCASE_CLIENT_WER_MODULE_H_
#define EMBERCASE_CLIENT_WER_MODULE_H_

#include <cstddef>
#include <cstdint>

#include "platform/wer.h"

namespace embercase {

#pragma pack(push, 1)
struct alignas(16) WerClientBlock {
  static constexpr int32_t kVersion = 1;
  static constexpr uint64_t kNoHandle = ~uint64_t{0};

  int32_t version = kVersion;
  // Handles, valid in the host, of the dump request event (the host asks the
  // handler for a dump without a crash) and the dump-completed event (the
  // handler says it is written); all ones until a start or attach sets them.
  uint64_t dump_request_event = kNoHandle;
  uint64_t dump_done_event = kNoHandle;
  // 1 while the host itself is inside a dump without a crash.
  uint8_t dumping_now = 0;
  // Address in the host of its dump exception information.
  uint64_t handoff_address = 0;
  // An EXCEPTION_POINTERS: the addresses in the host of `exception` and
  // `context` below.
  uint64_t exception_record_address = 0;
  uint64_t context_record_address = 0;
  // An EXCEPTION_RECORD and a CONTEXT (64-bit layouts), filled by the module.
  uint8_t exception[152] = {};
  uint8_t padding[11] = {};
  uint8_t context[1232] = {};
};
#pragma pack(pop)

static_assert(sizeof(WerClientBlock) == 1440);
static_assert(alignof(WerClientBlock) == 16);
static_assert(offsetof(WerClientBlock, version) == 0);
static_assert(offsetof(WerClientBlock, dump_request_event) == 4);
static_assert(offsetof(WerClientBlock, dump_done_event) == 12);
static_assert(offsetof(WerClientBlock, dumping_now) == 20);
static_assert(offsetof(WerClientBlock, handoff_address) == 21);
static_assert(offsetof(WerClientBlock, exception_record_address) == 29);
static_assert(offsetof(WerClientBlock, context_record_address) == 37);
static_assert(offsetof(WerClientBlock, exception) == 45);
static_assert(offsetof(WerClientBlock, padding) == 197);
static_assert(offsetof(WerClientBlock, context) == 208);

// The error-reporting module's side, run in the error-reporting process for
// a host that died: whether it claims the crash. It reads the host's block at
// `registration` (the address the host registered) out of the host
// (`information->hProcess`), writes the exception there as a dump request,
// wakes the host's handler and waits (up to 10 s) for the report; it claims
// the crash, ending the host with the exception code, only once the handler
// says this report is written (a completion left signalled by an earlier dump
// is cleared before the handler is woken). Not claimed, and the host left as
// it is, when `registration` is null, `information` is shorter than its fatal
// flag or says the crash is not fatal, the block cannot be read or is of
// another version, an event cannot be duplicated, the host is inside a dump of
// its own that does not end within 1 s, a write, the clearing or the signal
// fails, or the handler does not answer in time. Every exception code is
// taken. Logs nothing; holds no handle when it returns.
bool ExceptionEvent(PVOID registration, const WER_RUNTIME_EXCEPTION_INFORMATION* information);

}  // namespace embercase

#endif  // EMBERCASE_CLIENT_WER_MODULE_H_
