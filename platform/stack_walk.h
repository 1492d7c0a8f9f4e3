// Stack walking, symbol lookup and the debugger break, shaped like the
// Windows calls RtlCaptureContext, StackWalk64 and the debug-help symbol
// engine (SymSetOptions, SymInitialize, SymFromAddr, SymCleanup), and
// DebugBreak.
//
// A STACK_WALK_CONTEXT captured by RtlCaptureContext holds the caller's
// frame registers and the return addresses of the calling thread's stack at
// that moment; StackWalk64 steps through them one frame per call, starting
// with the frame that called RtlCaptureContext. It is the walk's own state,
// not the x64 CONTEXT of platform/exceptions.h, which holds every register
// and no frames. Symbols are the dynamic symbols of the loaded modules
// (C++ names demangled); a function without one has no symbol.
#ifndef PLATFORM_STACK_WALK_H_
#define PLATFORM_STACK_WALK_H_

#include <cstdint>

#include "platform/win_base.h"

typedef uint64_t ULONG64;
typedef DWORD64* PDWORD64;
typedef char CHAR;
typedef const char* PCSTR;

constexpr DWORD IMAGE_FILE_MACHINE_AMD64 = 0x8664;

// Symbol options.
constexpr DWORD SYMOPT_UNDNAME = 0x02;
constexpr DWORD SYMOPT_DEFERRED_LOADS = 0x04;
constexpr DWORD SYMOPT_LOAD_LINES = 0x10;

// Frames a captured context can walk through.
constexpr int kMaxCapturedFrames = 128;

// The frame registers of a captured thread, and the walk state of the
// stand-in.
typedef struct _STACK_WALK_CONTEXT {
  DWORD64 Rip;
  DWORD64 Rsp;
  DWORD64 Rbp;
  // The captured return addresses and how far StackWalk64 has got.
  int FrameCount;
  int NextFrame;
  DWORD64 Frames[kMaxCapturedFrames];
} STACK_WALK_CONTEXT, *PSTACK_WALK_CONTEXT;

typedef enum { AddrMode1616, AddrMode1632, AddrModeReal, AddrModeFlat } ADDRESS_MODE;

typedef struct _tagADDRESS64 {
  DWORD64 Offset;
  uint16_t Segment;
  ADDRESS_MODE Mode;
} ADDRESS64;

typedef struct _tagSTACKFRAME64 {
  ADDRESS64 AddrPC;
  ADDRESS64 AddrReturn;
  ADDRESS64 AddrFrame;
  ADDRESS64 AddrStack;
  ADDRESS64 AddrBStore;
  PVOID FuncTableEntry;
  DWORD64 Params[4];
  BOOL Far;
  BOOL Virtual;
  DWORD64 Reserved[3];
} STACKFRAME64, *LPSTACKFRAME64;

// A symbol record; the caller allocates it with room for MaxNameLen name
// characters after the structure's start of Name.
typedef struct _SYMBOL_INFO {
  ULONG SizeOfStruct;
  ULONG TypeIndex;
  ULONG64 Reserved[2];
  ULONG Index;
  ULONG Size;
  ULONG64 ModBase;
  ULONG Flags;
  ULONG64 Value;
  ULONG64 Address;
  ULONG Register;
  ULONG Scope;
  ULONG Tag;
  ULONG NameLen;
  ULONG MaxNameLen;
  CHAR Name[1];
} SYMBOL_INFO, *PSYMBOL_INFO;

typedef BOOL (*PREAD_PROCESS_MEMORY_ROUTINE64)(HANDLE process, DWORD64 base, PVOID buffer,
                                               DWORD size, DWORD* read);
typedef PVOID (*PFUNCTION_TABLE_ACCESS_ROUTINE64)(HANDLE process, DWORD64 address);
typedef DWORD64 (*PGET_MODULE_BASE_ROUTINE64)(HANDLE process, DWORD64 address);
typedef DWORD64 (*PTRANSLATE_ADDRESS_ROUTINE64)(HANDLE process, HANDLE thread, ADDRESS64* address);

// Pseudo-handles of the calling process and thread.
HANDLE GetCurrentProcess();
HANDLE GetCurrentThread();

// Captures the caller's registers and stack into `context`.
void RtlCaptureContext(PSTACK_WALK_CONTEXT context);

// Moves `frame` to the next frame of the stack captured in `context` (the
// first call gives the frame that called RtlCaptureContext) and returns TRUE;
// FALSE when no frame is left. Only IMAGE_FILE_MACHINE_AMD64 and the current
// process and thread are supported; the routines may be null.
BOOL StackWalk64(DWORD machine_type, HANDLE process, HANDLE thread, LPSTACKFRAME64 frame,
                 PVOID context, PREAD_PROCESS_MEMORY_ROUTINE64 read_memory,
                 PFUNCTION_TABLE_ACCESS_ROUTINE64 function_table_access,
                 PGET_MODULE_BASE_ROUTINE64 get_module_base,
                 PTRANSLATE_ADDRESS_ROUTINE64 translate_address);

// The routines StackWalk64 takes: the unwind entry of an address (null here:
// the walk does not need it) and the base address of the module holding an
// address (0 when none does).
PVOID SymFunctionTableAccess64(HANDLE process, DWORD64 address);
DWORD64 SymGetModuleBase64(HANDLE process, DWORD64 address);

// The symbol engine. SymSetOptions returns the options now in force.
// SymInitialize must succeed before SymFromAddr; SymCleanup ends it.
DWORD SymSetOptions(DWORD options);
BOOL SymInitialize(HANDLE process, PCSTR search_path, BOOL invade_process);
BOOL SymCleanup(HANDLE process);

// Looks up the symbol that contains `address`: fills symbol->Name (at most
// MaxNameLen - 1 characters and a NUL), NameLen and Address, and stores the
// distance from the symbol's start in `displacement` when it is not null.
// FALSE when no symbol contains the address or the engine is not initialised.
BOOL SymFromAddr(HANDLE process, DWORD64 address, PDWORD64 displacement, PSYMBOL_INFO symbol);

// Raises a breakpoint trap; without a debugger the process ends by SIGTRAP.
void DebugBreak();

#endif  // PLATFORM_STACK_WALK_H_
