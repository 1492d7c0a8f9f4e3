/*
 * The C interface of libfaultwatch.so, the crash reporter.
 *
 * A host registers once: register_crash_handler() (or its _with_version form)
 * starts the crash-handler process, attach_existing_crash_handler_with_version()
 * joins one that another process started. From then on a crash of the host is
 * handed to the handler, which writes a report with the annotations and memory
 * ranges set here. Every register or attach call replaces the previous
 * crash-handler object; no two of them may run at once. Every other function
 * may be called from any thread. Before the first register or attach call the
 * functions that need the object return false, 0 or nothing.
 *
 * Narrow strings are NUL-terminated UTF-8; the strings of
 * register_crash_handler are NUL-terminated UTF-16. Where a comment says so, a
 * null string counts as the empty string. The library keeps no pointer the host
 * passes in, except that an added memory range names memory the handler reads
 * at crash time.
 *
 * Fault signals. A register or attach call installs the library's handler for
 * SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGTRAP and SIGABRT in place of whatever
 * the host had installed for them. A host with fault handlers of its own (a
 * JIT's, a garbage collector's or a WebAssembly engine's, for guard pages and
 * null checks) installs them after registering, with sigaction(), keeps the
 * handler that call gives back, and passes every fault it does not handle on
 * to it, calling it with the same three arguments (its own handler takes
 * SA_SIGINFO, and SA_ONSTACK so that a stack overflow can still be reported).
 * No thread may block these signals: a fault in a thread that blocks its
 * signal ends the process at once, with no report. A register or attach call
 * logs a WARNING when the calling thread blocks them.
 */
#ifndef FAULTWATCH_FAULTWATCH_H_
#define FAULTWATCH_FAULTWATCH_H_

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <uchar.h>

#if defined(__GNUC__)
#define FAULTWATCH_API __attribute__((visibility("default")))
#else
#define FAULTWATCH_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Starts the handler program at `handler_path` for the product, with `count`
 * extra annotations (keys[i] = values[i]) and `attachment_count` files to attach
 * to every report. Null product, version or product id count as empty; the
 * path and every array entry must be non-null (refused otherwise). True when
 * the handler runs and answered. */
FAULTWATCH_API bool register_crash_handler(const char16_t* product, const char16_t* version,
                                           const char16_t* product_id, const char16_t* handler_path,
                                           const char16_t** keys, const char16_t** values, uint32_t count,
                                           const char16_t** attachments, uint32_t attachment_count);
/* As register_crash_handler, for product id "Tarnwick", with the handler
 * program that lies beside the library. */
FAULTWATCH_API bool register_crash_handler_with_version(const char* product, const char* version);
/* Joins the running handler whose pipe is `ipc_pipe_name` (as another
 * process's get_ipc_pipe_name gave it). True when it accepted the process. */
FAULTWATCH_API bool attach_existing_crash_handler_with_version(const char* ipc_pipe_name, const char* product,
                                                               const char* version);
/* Registers the error-reporting module at `dll_path` (non-null) that claims
 * crashes the host itself cannot hand over. */
FAULTWATCH_API bool register_wer_module(const char* dll_path);

/* Copy the handler's pipe name (at most size - 1 bytes, then a NUL, "" before
 * registration) into `buffer`; nothing for a null buffer or size 0. The second
 * form takes a buffer of 261 bytes. */
FAULTWATCH_API void get_ipc_pipe_name(char* buffer, uint32_t size);
FAULTWATCH_API void get_ipc_pipename(char* buffer);

/* Sets annotation `key` (at most 255 bytes each; null counts as empty) for
 * every later report. */
FAULTWATCH_API void update_annotation(const char* key, const char* value);
/* Sets the stack-trace text stored with a report (null counts as empty). */
FAULTWATCH_API void update_stack_traces(const char* text);
/* Sets the GPU annotations from the description and the system's adapters,
 * read (only from regular files) before any lock of the library is taken. */
FAULTWATCH_API void set_gpu_description(const char* description);
/* Writes a report of the calling thread without crashing; returns once the
 * handler has written it. */
FAULTWATCH_API void send_simulated_crash_report(void);

/* Copies the database's client id (36 characters, "" when unknown) like
 * get_ipc_pipe_name. */
FAULTWATCH_API void get_client_id(char* buffer, uint32_t size);
/* Stores two arrays of the annotations' keys and values through `keys` and
 * `values` and returns their number; 0 (storing nulls) when either pointer is
 * null, before registration, or when memory runs out. The caller owns both
 * arrays and every string in them and frees each with free(), also for 0. */
FAULTWATCH_API uint32_t get_annotations(char*** keys, char*** values);

/* Adds or removes a range of host memory the handler copies into a report;
 * `address` is only a number, never read here. False when refused. */
FAULTWATCH_API bool add_memory_range(const char* address, size_t size);
FAULTWATCH_API bool remove_memory_range(const char* address, size_t size);

/* Reopens standard error, appending, on `file_name` in the product's data
 * folder. Needs no registration. True when the file was opened: a regular file,
 * a character device or a FIFO that has a reader. A FIFO without a reader, a
 * socket or a folder is refused at once (false, with an ERROR line saying why);
 * standard error then stays as it was. */
FAULTWATCH_API bool redirect_stderr(const char* product, const char* file_name);
/* Writes the database's counts of pending, uploaded and skipped reports through
 * the non-null pointers; false, writing nothing, when it cannot be read. */
FAULTWATCH_API bool dump_status(int32_t* pending, int32_t* uploaded, int32_t* skipped);

/* Crash the host on purpose: an invalid instruction (never returns), and a
 * breakpoint (returns when a debugger continues). */
FAULTWATCH_API void trigger_ud2_crash(void);
FAULTWATCH_API void trigger_debugbreak(void);

#ifdef __cplusplus
}
#endif

#endif /* FAULTWATCH_FAULTWATCH_H_ */
