// Processes shaped like the Windows calls CreateProcessW (with the
// attribute list that limits which handles the child inherits), OpenProcess,
// GetStdHandle, LoadLibraryW/GetProcAddress, and the operating-system version.
//
// A process handle is a pidfd: WaitForSingleObject (threading.h) finds it
// signalled once the process has ended, and CloseHandle closes it. A process
// started here is never a zombie: it is started through an intermediate child
// that ends at once, so its parent is the system's reaper, not the caller.
//
// Handles in a child: a handle's number is its descriptor number, the same in
// the child, so a child can be handed handle values on its command line.
// With a handle list (PROC_THREAD_ATTRIBUTE_HANDLE_LIST) the child receives
// exactly the listed handles (with their companions, handle_companions.h)
// and its three standard handles, nothing else; without one it inherits
// every inheritable handle, as on Windows.
#ifndef PLATFORM_PROCESS_H_
#define PLATFORM_PROCESS_H_

#include <string>
#include <string_view>
#include <vector>

#include "platform/win_base.h"

typedef void* HMODULE;
typedef void (*FARPROC)();
typedef size_t SIZE_T;
typedef SIZE_T* PSIZE_T;
typedef uintptr_t DWORD_PTR;
typedef unsigned int UINT;

// Standard handles of GetStdHandle.
constexpr DWORD STD_INPUT_HANDLE = static_cast<DWORD>(-10);
constexpr DWORD STD_OUTPUT_HANDLE = static_cast<DWORD>(-11);
constexpr DWORD STD_ERROR_HANDLE = static_cast<DWORD>(-12);

// The process's standard input, output or error: a close-on-exec duplicate
// of descriptor 0, 1 or 2, numbered 3 or higher (so it is never the null
// handle), made once and then always the same. Null when the stream is closed;
// INVALID_HANDLE_VALUE with ERROR_INVALID_PARAMETER for another `which`.
HANDLE GetStdHandle(DWORD which);

// Whether `handle` is an open handle of this process; `flags` (may be null)
// gets HANDLE_FLAG_INHERIT when a child would inherit it.
// ERROR_INVALID_HANDLE otherwise.
constexpr DWORD HANDLE_FLAG_INHERIT = 0x1;
BOOL GetHandleInformation(HANDLE handle, LPDWORD flags);

// Access rights (accepted; a pidfd carries no rights of its own).
constexpr DWORD SYNCHRONIZE = 0x00100000;
constexpr DWORD PROCESS_ALL_ACCESS = 0x001F0FFF;

// A handle of the process `process_id`, inheritable when `inherit`.
// ERROR_INVALID_PARAMETER when no such process exists.
HANDLE OpenProcess(DWORD access, BOOL inherit, DWORD process_id);

// Startup information, in the Windows x64 layout (104 and 112 bytes).
struct STARTUPINFOW {
  DWORD cb;
  LPWSTR lpReserved;
  LPWSTR lpDesktop;
  LPWSTR lpTitle;
  DWORD dwX;
  DWORD dwY;
  DWORD dwXSize;
  DWORD dwYSize;
  DWORD dwXCountChars;
  DWORD dwYCountChars;
  DWORD dwFillAttribute;
  DWORD dwFlags;
  WORD wShowWindow;
  WORD cbReserved2;
  BYTE* lpReserved2;
  HANDLE hStdInput;
  HANDLE hStdOutput;
  HANDLE hStdError;
};
typedef STARTUPINFOW* LPSTARTUPINFOW;
static_assert(sizeof(STARTUPINFOW) == 104);

struct PROC_THREAD_ATTRIBUTE_LIST;
typedef PROC_THREAD_ATTRIBUTE_LIST* LPPROC_THREAD_ATTRIBUTE_LIST;

struct STARTUPINFOEXW {
  STARTUPINFOW StartupInfo;
  LPPROC_THREAD_ATTRIBUTE_LIST lpAttributeList;
};
static_assert(sizeof(STARTUPINFOEXW) == 112);

// Flags of STARTUPINFOW::dwFlags; only STARTF_USESTDHANDLES acts here.
constexpr DWORD STARTF_FORCEOFFFEEDBACK = 0x00000080;
constexpr DWORD STARTF_USESTDHANDLES = 0x00000100;

// Creation flags; only EXTENDED_STARTUPINFO_PRESENT is supported.
constexpr DWORD EXTENDED_STARTUPINFO_PRESENT = 0x00080000;

constexpr DWORD_PTR PROC_THREAD_ATTRIBUTE_HANDLE_LIST = 0x20002;

// An attribute list holding at most one attribute: the handle list. As on
// Windows, ask for the size with a null list (fails with
// ERROR_INSUFFICIENT_BUFFER and sets `size`), then initialise a block of
// that size. The list keeps the handle array's address, not a copy: the
// array must outlive the CreateProcessW call.
BOOL InitializeProcThreadAttributeList(LPPROC_THREAD_ATTRIBUTE_LIST list, DWORD attribute_count,
                                       DWORD flags, PSIZE_T size);
// Only PROC_THREAD_ATTRIBUTE_HANDLE_LIST (a HANDLE array, `size` a multiple
// of 8) is supported; ERROR_NOT_SUPPORTED for other attributes.
BOOL UpdateProcThreadAttribute(LPPROC_THREAD_ATTRIBUTE_LIST list, DWORD flags,
                               DWORD_PTR attribute, PVOID value, SIZE_T size,
                               PVOID previous_value, PSIZE_T return_size);
void DeleteProcThreadAttributeList(LPPROC_THREAD_ATTRIBUTE_LIST list);

struct PROCESS_INFORMATION {
  HANDLE hProcess;
  HANDLE hThread;  // a second handle of the process: Linux has no thread handles to give
  DWORD dwProcessId;
  DWORD dwThreadId;  // the process id: its first thread's id
};
typedef PROCESS_INFORMATION* LPPROCESS_INFORMATION;

// Starts a program. The command line is split into the argument vector by
// the Windows rules (SplitCommandLine); the program is `application_name`
// when given, else the first argument, looked up on PATH when it holds no
// "/". `inherit_handles` FALSE gives the child only its standard handles.
// With STARTF_USESTDHANDLES the child's descriptors 0, 1 and 2 are the given
// handles (a null or invalid one becomes /dev/null); without it the child
// keeps this process's. `environment` and `current_directory` must be null
// (the child inherits both); security attributes are ignored.
//
// The child lives apart from this process's signals, as a Windows process
// does: it runs in a session and process group of its own (a signal to this
// process's group, a terminal's Ctrl-C or hang-up, does not reach it), and
// starts with an empty signal mask and every signal at its default, except
// SIGPIPE, which it ignores. A signal this process takes during the call
// neither fails the start nor runs a handler of this process in the child,
// and the call never raises SIGPIPE here.
//
// Failures set the last error: a program that cannot be run gives the error
// of its failed exec (ERROR_FILE_NOT_FOUND for a missing file,
// ERROR_ACCESS_DENIED for one that is not executable,
// ERROR_FILENAME_EXCED_RANGE for a command line longer than the system takes:
// 128 KiB per argument on Linux, and all of them with the environment within
// a quarter of the stack limit); ERROR_NO_PROC_SLOTS when no process can be
// started now (a process limit reached); ERROR_PROCESS_ABORTED when the child
// ended before it could run the program.
BOOL CreateProcessW(LPCWSTR application_name, LPWSTR command_line,
                    LPSECURITY_ATTRIBUTES process_attributes,
                    LPSECURITY_ATTRIBUTES thread_attributes, BOOL inherit_handles,
                    DWORD creation_flags, LPVOID environment, LPCWSTR current_directory,
                    LPSTARTUPINFOW startup_info, LPPROCESS_INFORMATION process_information);

// Splits a command line by the rules Windows programs use (CommandLineToArgvW
// and the C runtime's): the first argument runs to the next blank, or
// between double quotes when it starts with one; in later arguments blanks
// and tabs separate, double quotes group, 2n backslashes before a double
// quote give n backslashes and a grouping quote, 2n+1 give n backslashes and
// a literal quote, other backslashes are literal, and "" inside a group is a
// literal quote.
std::vector<std::u16string> SplitCommandLine(std::u16string_view command_line);

// Libraries. "kernel32.dll" (in any case) is this stand-in's own table of
// kernel functions: InitializeProcThreadAttributeList,
// UpdateProcThreadAttribute, DeleteProcThreadAttributeList and
// InitializeCriticalSectionEx. Any other name is a shared library opened with
// dlopen. A library is never unloaded. Null with ERROR_MOD_NOT_FOUND (126)
// when the library cannot be loaded.
HMODULE LoadLibraryW(LPCWSTR name);
// The function's address, or null with ERROR_PROC_NOT_FOUND (127).
FARPROC GetProcAddress(HMODULE module, const char* name);

// The calling process's pseudo-handle (the same as stack_walk.h's).
HANDLE GetCurrentProcess();

// Ends a process at once. For the calling process (GetCurrentProcess()) it is
// _exit(exit_code): no exit handlers or destructors run, and Linux keeps only
// the low 8 bits of the code as the status. Another process (a handle from
// OpenProcess or CreateProcessW) is killed with SIGKILL, since Linux lets no
// one choose another process's exit code. FALSE with ERROR_INVALID_HANDLE for
// a handle that is not a process, and, as on Windows, with ERROR_ACCESS_DENIED
// for a process that has ended already or may not be ended. (A process that
// has ended but that its parent has not reaped yet is still there to Linux:
// ending it succeeds.)
BOOL TerminateProcess(HANDLE process, UINT exit_code);

// The exit code of a process, or STILL_ACTIVE while it runs. Linux tells
// the exit status only to a process's parent, and processes started here are
// nobody's children, so an ended process reads 0 here whatever it returned.
// Safe in a signal handler. FALSE with ERROR_INVALID_HANDLE for a handle
// that is not a process.
constexpr DWORD STILL_ACTIVE = 259;
BOOL GetExitCodeProcess(HANDLE process, LPDWORD exit_code);

// Suspends the calling thread for at least `milliseconds` (INFINITE: for
// good, threading.h). Safe in a signal handler.
void Sleep(DWORD milliseconds);

// Lets process `process_id` read this process's memory, as the handle of
// this process that a Windows crash handler holds lets it: with the kernel's
// ptrace restrictions (Yama) in force, a process that is not an ancestor
// needs this (PR_SET_PTRACER), and only the last one named is allowed.
// FALSE with the last error when the kernel refuses.
BOOL AllowProcessMemoryAccess(DWORD process_id);

// Whether processes of this process's own user may read its memory, as a
// crash handler must once to take its lasting access to it (a process handle
// on Windows; descriptors of the memory on Linux). On Linux a process may
// refuse: one that is not dumpable (prctl(PR_SET_DUMPABLE, 0), as anti-cheat
// and copy-protection code do, and every set-id program from its start) is
// readable only by holders of CAP_SYS_PTRACE. Safe in a signal handler.
BOOL IsProcessMemoryReadable();
// Makes this process readable by its own user, or not readable again.
// FALSE with the last error when the kernel refuses.
BOOL SetProcessMemoryReadable(BOOL readable);

// Another process's memory and handles, for a process that may act on it:
// as root, or as a tracer (ptrace) of it, or where the kernel's ptrace rules
// let the caller attach to it. `process` is a process handle (OpenProcess,
// CreateProcessW); the calls never stop the process, and they reach a process
// whose main thread has ended (pthread_exit) while other threads run on.
//
// Copies `size` bytes at `address` in `process` into `buffer`. A copy that
// stops short (memory that is not mapped or not readable) fails with
// ERROR_PARTIAL_COPY; `bytes_read` (may be null) gets the count copied.
BOOL ReadProcessMemory(HANDLE process, LPCVOID address, LPVOID buffer, SIZE_T size,
                       SIZE_T* bytes_read);
// Copies `size` bytes from `buffer` to `address` in `process`; as
// ReadProcessMemory, a short copy fails with ERROR_PARTIAL_COPY.
BOOL WriteProcessMemory(HANDLE process, LPVOID address, LPCVOID buffer, SIZE_T size,
                        SIZE_T* bytes_written);

// Options of DuplicateHandle; neither is supported here (ERROR_NOT_SUPPORTED).
constexpr DWORD DUPLICATE_CLOSE_SOURCE = 0x1;
constexpr DWORD DUPLICATE_SAME_ACCESS = 0x2;

// Gives this process (`target_process` must be GetCurrentProcess()) its own
// handle of the object that `source` names in `source_process` (a process
// handle, or GetCurrentProcess()), inheritable when `inherit`. The new handle
// is the same object (one event, signalled from either side). `access` is
// accepted as given: a descriptor carries no rights of its own.
// ERROR_INVALID_HANDLE when `source` names nothing open in that process (null
// and INVALID_HANDLE_VALUE included).
BOOL DuplicateHandle(HANDLE source_process, HANDLE source, HANDLE target_process, HANDLE* target,
                     DWORD access, BOOL inherit, DWORD options);

// The id of the process that a process handle names (GetCurrentProcess()
// included); 0 (with ERROR_INVALID_HANDLE) for a handle that names none or a
// process that has ended and been reaped. Needs no /proc on Linux 6.13 and
// later.
DWORD GetProcessId(HANDLE process);

// A handle of thread `thread_id` (of any process): a pidfd of that one
// thread, closed with CloseHandle. Null with ERROR_INVALID_PARAMETER when no
// such thread exists.
HANDLE OpenThread(DWORD access, BOOL inherit, DWORD thread_id);
// The id of the thread that a handle of OpenThread names; 0 (with
// ERROR_INVALID_HANDLE) for a handle that names no thread.
DWORD GetThreadId(HANDLE thread);

// The operating system's version: 10.0, build 19045 (the Windows the
// libraries were written against; Linux has no version in those terms).
struct OSVERSIONINFOW {
  DWORD dwOSVersionInfoSize;
  DWORD dwMajorVersion;
  DWORD dwMinorVersion;
  DWORD dwBuildNumber;
  DWORD dwPlatformId;
  WCHAR szCSDVersion[128];
};
typedef OSVERSIONINFOW* LPOSVERSIONINFOW;
// `info->dwOSVersionInfoSize` must be sizeof(OSVERSIONINFOW).
BOOL GetVersionExW(LPOSVERSIONINFOW info);

// The id of the thread that holds the process's loader lock, or 0 when no
// thread does. The dynamic loader of Linux keeps its lock to itself, and no
// code of these libraries runs under it, so it is always 0.
DWORD LoaderLockOwnerThreadId();

#endif  // PLATFORM_PROCESS_H_
