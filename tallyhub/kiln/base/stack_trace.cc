/*
 * Records the calling thread's stack and turns it into log text using the Windows symbol library.
 * Capture stores raw return addresses, ResolveSymbols fills names and displacements in parallel
 * with them, and Format joins these by index, so they must run in that order. KilnDumpStack does
 * all three under the log mutex and writes the result as one entry.
 */
#include "kiln/base/stack_trace.h"

#include <cstdlib>
#include <cstring>
#include <memory>

#include "absl/base/attributes.h"
#include "absl/base/call_once.h"
#include "absl/strings/str_format.h"
#include "kiln/base/logging.h"
#include "kiln/port/log_entry_writer.h"
#include "platform/stack_walk.h"

namespace kiln::base {
namespace {

// Undecorated names, deferred loads, line information.
constexpr DWORD kSymbolOptions = SYMOPT_UNDNAME | SYMOPT_DEFERRED_LOADS | SYMOPT_LOAD_LINES;
constexpr ULONG kMaxSymbolNameLength = 2000;

absl::once_flag symbol_engine_once;

void CleanUpSymbols() { SymCleanup(GetCurrentProcess()); }

void InitializeSymbolEngine() {
  std::atexit(&CleanUpSymbols);
  SymSetOptions(kSymbolOptions);
  SymInitialize(GetCurrentProcess(), nullptr, TRUE);
}

}  // namespace

// Must not be inlined: Format drops the first frame on the understanding that it is Capture
// itself.
ABSL_ATTRIBUTE_NOINLINE void KilnStackTrace::Capture() {
  // The walk below uses the symbol library's function table and module callbacks, which need the
  // engine initialised for this process.
  absl::call_once(symbol_engine_once, &InitializeSymbolEngine);
  STACK_WALK_CONTEXT context;
  RtlCaptureContext(&context);
  STACKFRAME64 frame;
  std::memset(&frame, 0, sizeof(frame));
  // The walk starts from this function's own instruction, frame and stack pointers; StackWalk64
  // then updates frame and context on each step.
  frame.AddrPC.Offset = context.Rip;
  frame.AddrPC.Mode = AddrModeFlat;
  frame.AddrFrame.Offset = context.Rbp;
  frame.AddrFrame.Mode = AddrModeFlat;
  frame.AddrStack.Offset = context.Rsp;
  frame.AddrStack.Mode = AddrModeFlat;
  addresses.clear();
  for (int i = 0; i < kMaxFrames; ++i) {
    if (!StackWalk64(IMAGE_FILE_MACHINE_AMD64, GetCurrentProcess(), GetCurrentThread(), &frame,
                     &context, nullptr, SymFunctionTableAccess64, SymGetModuleBase64, nullptr)) {
      break;
    }
    addresses.push_back(frame.AddrPC.Offset);
  }
}

void KilnStackTrace::ResolveSymbols() {
  if (symbols.size() == addresses.size()) return;
  symbols.clear();
  displacements.clear();
  // The record is followed by room for the longest name.
  auto buffer = std::make_unique<char[]>(sizeof(SYMBOL_INFO) + kMaxSymbolNameLength);
  auto* symbol = reinterpret_cast<PSYMBOL_INFO>(buffer.get());
  for (uint64_t address : addresses) {
    // The one buffer serves every address, so the header is cleared and its sizes are set again
    // before each lookup.
    std::memset(symbol, 0, sizeof(SYMBOL_INFO));
    symbol->SizeOfStruct = sizeof(SYMBOL_INFO);
    symbol->MaxNameLen = kMaxSymbolNameLength;
    DWORD64 displacement = 0;
    if (SymFromAddr(GetCurrentProcess(), address, &displacement, symbol)) {
      symbols.emplace_back(symbol->Name, symbol->NameLen);
      displacements.push_back(displacement);
    } else {
      // A failed lookup still adds an entry to both vectors, keeping index i the same frame in all
      // of them; Format omits the parenthesis for an empty name.
      symbols.emplace_back();
      displacements.push_back(0);
    }
  }
}

std::string KilnStackTrace::Format() const {
  std::string text;
  // Numbering restarts after the skipped frame: addresses[1] = 0x1000 with name "main" and
  // displacement 16 gives "#00 pc 0000000000001000", then "(main+16)".
  for (size_t i = 1; i < addresses.size(); ++i) {
    const std::string frame_text = i < frame_texts.size() ? frame_texts[i] : std::string();
    absl::StrAppendFormat(&text, "#%02d pc %016x %s ", i - 1, addresses[i], frame_text);
    if (i < symbols.size() && !symbols[i].empty()) {
      absl::StrAppendFormat(&text, "(%s+%d)", symbols[i], displacements[i]);
    }
    text += '\n';
  }
  return text;
}

void KilnDumpStack(int32_t severity) {
  // Held through the write, so the caller must not already hold it: absl::Mutex is not reentrant.
  absl::MutexLock lock(&KilnLogMutex());
  KilnStackTrace trace;
  trace.Capture();
  trace.ResolveSymbols();
  port::LogEntryWriter::GetInstance()->Write(severity,
                                             "Dumping stack:\n" + trace.Format() + "\n");
}

}  // namespace kiln::base
