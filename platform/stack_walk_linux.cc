// Stack walking over glibc's backtrace, symbols over dladdr with the C++
// demangler, and the debugger break over SIGTRAP.
#include "platform/stack_walk.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <cstring>

namespace {

// Pseudo-handles, as on Windows: the values only name "the current one".
HANDLE const kCurrentProcess = reinterpret_cast<HANDLE>(static_cast<intptr_t>(-1));
HANDLE const kCurrentThread = reinterpret_cast<HANDLE>(static_cast<intptr_t>(-2));

// SymFromAddr consults only the SYMOPT_UNDNAME bit; the other options are stored without effect.
std::atomic<DWORD> symbol_options{0};
// A flag, not a count: one SymCleanup ends the engine however often SymInitialize was called.
std::atomic<bool> symbols_initialized{false};

}  // namespace

HANDLE GetCurrentProcess() { return kCurrentProcess; }

HANDLE GetCurrentThread() { return kCurrentThread; }

// Must not be inlined: the loop drops the first address as this function's own, and inlining would
// make that the caller's frame.
__attribute__((noinline)) void RtlCaptureContext(PSTACK_WALK_CONTEXT context) {
  // One more than the context holds: the first address is this function's own.
  void* addresses[kMaxCapturedFrames + 1];
  int count = backtrace(addresses, kMaxCapturedFrames + 1);
  context->FrameCount = 0;
  context->NextFrame = 0;
  // Starting at 1 also keeps the copy within Frames, since at most 129 addresses were collected
  // for 128 slots.
  for (int i = 1; i < count; ++i) {
    context->Frames[context->FrameCount++] = reinterpret_cast<DWORD64>(addresses[i]);
  }
  context->Rip = context->FrameCount > 0 ? context->Frames[0] : 0;
  context->Rbp = reinterpret_cast<DWORD64>(__builtin_frame_address(0));
  context->Rsp = reinterpret_cast<DWORD64>(&addresses[0]);
}

// The position lives in `context`, not in `frame`, so a walk can be repeated only by capturing
// again or resetting NextFrame. The callback routines are unnamed because the walk uses none of
// them.
BOOL StackWalk64(DWORD machine_type, HANDLE process, HANDLE thread, LPSTACKFRAME64 frame,
                 PVOID context, PREAD_PROCESS_MEMORY_ROUTINE64, PFUNCTION_TABLE_ACCESS_ROUTINE64,
                 PGET_MODULE_BASE_ROUTINE64, PTRANSLATE_ADDRESS_ROUTINE64) {
  if (machine_type != IMAGE_FILE_MACHINE_AMD64 || process != kCurrentProcess ||
      thread != kCurrentThread || frame == nullptr || context == nullptr) {
    return FALSE;
  }
  auto* captured = static_cast<PSTACK_WALK_CONTEXT>(context);
  if (captured->NextFrame >= captured->FrameCount) return FALSE;
  // The index advances here, so below it already refers to the calling frame.
  DWORD64 pc = captured->Frames[captured->NextFrame++];
  frame->AddrPC.Offset = pc;
  frame->AddrPC.Mode = AddrModeFlat;
  // With three frames, the first call returns Frames[0] with Frames[1] as its return address, the
  // third has return address 0, and the fourth call gives FALSE.
  frame->AddrReturn.Offset =
      captured->NextFrame < captured->FrameCount ? captured->Frames[captured->NextFrame] : 0;
  frame->AddrReturn.Mode = AddrModeFlat;
  captured->Rip = pc;
  return TRUE;
}

PVOID SymFunctionTableAccess64(HANDLE, DWORD64) { return nullptr; }

DWORD64 SymGetModuleBase64(HANDLE, DWORD64 address) {
  Dl_info info;
  // dladdr returns 0 when no loaded module contains the address.
  if (dladdr(reinterpret_cast<void*>(address), &info) == 0) return 0;
  return reinterpret_cast<DWORD64>(info.dli_fbase);
}

DWORD SymSetOptions(DWORD options) {
  symbol_options = options;
  return options;
}

BOOL SymInitialize(HANDLE process, PCSTR, BOOL) {
  if (process != kCurrentProcess) return FALSE;
  symbols_initialized = true;
  return TRUE;
}

BOOL SymCleanup(HANDLE process) {
  if (process != kCurrentProcess) return FALSE;
  symbols_initialized = false;
  return TRUE;
}

BOOL SymFromAddr(HANDLE process, DWORD64 address, PDWORD64 displacement, PSYMBOL_INFO symbol) {
  // A MaxNameLen of 0 must be refused here, because the unsigned MaxNameLen - 1 below would wrap
  // to a huge limit.
  if (process != kCurrentProcess || !symbols_initialized || symbol == nullptr ||
      symbol->MaxNameLen == 0) {
    return FALSE;
  }
  Dl_info info;
  // dladdr can succeed with a null name when it finds the module but no matching symbol; that
  // counts as failure too.
  if (dladdr(reinterpret_cast<void*>(address), &info) == 0 || info.dli_sname == nullptr) {
    return FALSE;
  }
  const char* name = info.dli_sname;
  char* demangled = nullptr;
  if ((symbol_options & SYMOPT_UNDNAME) != 0) {
    int status = 0;
    demangled = abi::__cxa_demangle(info.dli_sname, nullptr, nullptr, &status);
    // Names that are not mangled C++, such as those of C functions, fail to demangle and are kept
    // as they are.
    if (status == 0 && demangled != nullptr) name = demangled;
  }
  size_t length = std::strlen(name);
  // Leaves room for the NUL: with MaxNameLen 8, a name of 12 characters is cut to 7. NameLen
  // reports the cut length.
  if (length > symbol->MaxNameLen - 1) length = symbol->MaxNameLen - 1;
  std::memcpy(symbol->Name, name, length);
  symbol->Name[length] = '\0';
  // Freed only after the copy, since `name` may point into this buffer. It is null when demangling
  // was skipped or failed, which free accepts.
  std::free(demangled);
  symbol->NameLen = static_cast<ULONG>(length);
  symbol->Address = reinterpret_cast<DWORD64>(info.dli_saddr);
  symbol->ModBase = reinterpret_cast<DWORD64>(info.dli_fbase);
  // An address of 0x1010 in a symbol starting at 0x1000 gives 0x10.
  if (displacement != nullptr) *displacement = address - symbol->Address;
  return TRUE;
}

// raise sends the signal to the calling thread, so a debugger stops at the thread that asked for
// the break.
void DebugBreak() { std::raise(SIGTRAP); }
