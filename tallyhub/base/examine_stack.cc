#include "base/examine_stack.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "absl/base/attributes.h"
#include "absl/debugging/symbolize.h"
#include "absl/synchronization/mutex.h"
#include "base/commandlineflags.h"
#include "platform/stack_walk.h"

namespace base {
namespace {

// The flags' update hooks pass their values here, where the dumper reads them.
std::atomic<int32_t> frames_limit{128};
std::atomic<bool> symbolize{true};

absl::Mutex& ProcfsPrefixMutex() {
  static auto* mutex = new absl::Mutex;
  return *mutex;
}

std::string& ProcfsPrefixValue() ABSL_EXCLUSIVE_LOCKS_REQUIRED(ProcfsPrefixMutex()) {
  static auto* prefix = new std::string("/proc");
  return *prefix;
}

void OnFramesLimitUpdate();
void OnSymbolizeUpdate();
void OnProcfsPrefixUpdate();

// One line per frame: "    @ 0x<address>  <symbol>", the symbol "(unknown)"
// when none is known or symbols are off.
void WriteFrame(uint64_t address, bool with_symbols, StackTraceWriter writer, void* argument) {
  char symbol[1024] = "(unknown)";
  if (with_symbols) {
    // A return address points after the call; the call itself names the frame.
    void* call = reinterpret_cast<void*>(address == 0 ? 0 : address - 1);
    if (!absl::Symbolize(call, symbol, sizeof symbol)) std::strcpy(symbol, "(unknown)");
  }
  char line[sizeof symbol + 64];
  std::snprintf(line, sizeof line, "    @ 0x%016llx  %s\n",
                static_cast<unsigned long long>(address), symbol);
  writer(line, argument);
}

void AppendToString(const char* text, void* argument) {
  static_cast<std::string*>(argument)->append(text);
}

}  // namespace
}  // namespace base

BASE_FLAG_WITH_UPDATE_HOOK(int32_t, dump_stack_frames_limit, 128,
                           "Largest number of frames shown in a stack trace.",
                           &base::OnFramesLimitUpdate);
BASE_FLAG_WITH_UPDATE_HOOK(bool, symbolize_stacktrace, true,
                           "Show the frames of a stack trace with their symbol names.",
                           &base::OnSymbolizeUpdate);
BASE_FLAG(bool, dump_all_maps_on_failure, false,
          "Dump every memory mapping of the process on a failure.");
BASE_FLAG(bool, skip_address_map, false, "Leave the address map out of failure reports.");
BASE_FLAG_WITH_UPDATE_HOOK(std::string, procfs_prefix, "/proc",
                           "Path prefix of the process-information file system.",
                           &base::OnProcfsPrefixUpdate);

namespace base {
namespace {

void OnFramesLimitUpdate() { frames_limit.store(absl::GetFlag(FLAGS_dump_stack_frames_limit)); }
void OnSymbolizeUpdate() { symbolize.store(absl::GetFlag(FLAGS_symbolize_stacktrace)); }
void OnProcfsPrefixUpdate() {
  std::string prefix = absl::GetFlag(FLAGS_procfs_prefix);
  absl::MutexLock lock(&ProcfsPrefixMutex());
  ProcfsPrefixValue() = std::move(prefix);
}

}  // namespace

// Walks the stack with the platform's walker, which needs no frame pointers,
// and names the frames with Abseil's symbolizer, which reads each module's full
// symbol table without allocating.
ABSL_ATTRIBUTE_NOINLINE void DumpStackTraceTo(int skip_frames, StackTraceWriter writer,
                                              void* argument) {
  STACK_WALK_CONTEXT context;
  RtlCaptureContext(&context);
  STACKFRAME64 frame;
  std::memset(&frame, 0, sizeof(frame));
  frame.AddrPC.Offset = context.Rip;
  frame.AddrPC.Mode = AddrModeFlat;
  const int skipped = std::max(skip_frames, 0) + 1;  // this function too
  const int limit = std::max<int32_t>(frames_limit.load(), 0);
  const bool with_symbols = symbolize.load();
  for (int index = 0, shown = 0; shown < limit; ++index) {
    if (!StackWalk64(IMAGE_FILE_MACHINE_AMD64, GetCurrentProcess(), GetCurrentThread(), &frame,
                     &context, nullptr, SymFunctionTableAccess64, SymGetModuleBase64, nullptr)) {
      break;
    }
    if (index < skipped) continue;
    WriteFrame(frame.AddrPC.Offset, with_symbols, writer, argument);
    ++shown;
  }
}

std::string CurrentStackTraceString() {
  std::string text = "Stack trace:\n";
  DumpStackTraceTo(/*skip_frames=*/1, &AppendToString, &text);
  return text;
}

std::string ProcfsPrefix() {
  absl::MutexLock lock(&ProcfsPrefixMutex());
  return ProcfsPrefixValue();
}

}  // namespace base
