#include "crash_report/process_setup.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <utility>

#include "crash_report/export_runner.h"
#include "crash_report/graphics_driver_info.h"
#include "crash_report/process_locks.h"
#include "embercase/client/wer_module.h"
#include "faultwatch/faultwatch.h"
#include "mini_selvane/base/logging.h"
#include "mini_selvane/base/utf_conversion.h"
#include "platform/alternate_stack.h"
#include "platform/com_memory.h"
#include "platform/error_text.h"
#include "platform/known_folders.h"
#include "platform/named_files.h"
#include "platform/private_folder.h"
#include "platform/wer.h"

namespace crash_reporter {

// The converter returns a string even for malformed input, so the flag decides the result and not
// the text. An empty input therefore gives a present, empty string, which callers can tell apart
// from nullopt.
std::optional<std::u16string> StrictUtf8ToWide(std::string_view text) {
  bool well_formed = true;
  std::u16string wide = mini_selvane::Utf8ToUtf16(text, &well_formed);
  if (!well_formed) return std::nullopt;
  return wide;
}

std::optional<std::string> StrictWideToUtf8(std::u16string_view text) {
  bool well_formed = true;
  std::string narrow = mini_selvane::Utf16ToUtf8(text, &well_formed);
  if (!well_formed) return std::nullopt;
  return narrow;
}

std::unique_ptr<CrashHandlerImpl> CreateCrashHandler(
    const std::u16string& folder, std::string_view version, std::string_view product_id,
    const absl::flat_hash_map<std::string, std::string>& annotations,
    std::vector<std::u16string> attachments) {
  // The test comes before the append so that a folder that could not be made doesn't turn into a
  // path consisting of the last component alone.
  FilePath database_path = folder.empty() ? FilePath() : FilePath(folder).Append(u"Embercase");
  return std::make_unique<CrashHandlerImpl>(database_path, version.empty() ? "debug" : version,
                                            product_id, annotations, std::move(attachments));
}

namespace {

constexpr uint32_t kPipeNameBufferSize = 261;
constexpr DWORD kTempPathCapacity = 261;

// The process-wide object, guarded by the crash-handler mutex
// (process_locks.h). Its destructor, registered by the library's static
// initialisation, destroys the object when the library is unloaded or the
// process ends.
std::unique_ptr<CrashHandler> g_crash_handler ABSL_GUARDED_BY(g_crash_handler_mutex);

// Logging and string_view construction both need a real pointer, so the exports pass their
// optional C strings through here first.
const char* OrEmpty(const char* text) { return text == nullptr ? "" : text; }
const char16_t* OrEmpty(const char16_t* text) { return text == nullptr ? u"" : text; }

// Used in error messages, where the path may itself be the malformed part, so it gives a
// placeholder instead of failing.
std::string PathForLog(std::u16string_view path) {
  return StrictWideToUtf8(path).value_or("[failed]");
}

// Log lines are written from the first register or attach call on.
void WriteLogToStandardError() {
  mini_selvane::LoggingSettings settings;
  settings.logging_dest = mini_selvane::LOG_TO_STDERR;
  mini_selvane::ConfigureLogging(settings);
}

// The object, or null after "<name>: Crash handler is not initialized."
// (`short_text`: "... not initialized."). Call under the mutex.
CrashHandler* HandlerOrLog(const char* name, bool short_text = false)
    ABSL_EXCLUSIVE_LOCKS_REQUIRED(g_crash_handler_mutex) {
  if (g_crash_handler == nullptr) {
    LOG(ERROR) << name
               << (short_text ? ": Crash handler not initialized."
                              : ": Crash handler is not initialized.");
  }
  return g_crash_handler.get();
}

// Writes at most size - 1 bytes and then a NUL. The size must be at least 1, because size - 1
// would wrap around at 0; callers check this or pass an exact size. With size 4 and the text
// "abcdef" it logs expected=7 got=4 and stores "abc". The cut counts bytes, not characters.
void CopyString(char* buffer, size_t size, const std::string& text) {
  if (size < text.size() + 1) {
    LOG(ERROR) << "Truncating string: bufsize expected=" << text.size() + 1 << " got=" << size;
  }
  size_t length = std::min(text.size(), size - 1);
  memcpy(buffer, text.data(), length);
  buffer[length] = '\0';
}

// This library's CreateDirectoryW: the folder and its missing parents.
bool CreateDirectoryW(std::u16string_view path) {
  std::u16string terminated(path);
  int result = SHCreateDirectoryExW(nullptr, terminated.c_str(), nullptr);
  if (result == ERROR_SUCCESS || result == ERROR_FILE_EXISTS || result == ERROR_ALREADY_EXISTS) {
    return true;
  }
  SetLastError(static_cast<DWORD>(result));
  PLOG(ERROR) << "Error creating directory " << PathForLog(path);
  return false;
}

// The temporary folder that stands in for the local application data: the
// user's own, made when missing, or empty (after a line that says why) when
// there is none or it is not a folder of the user's own. Another user may
// have made its name first in a shared temporary folder: its files would
// then be theirs to read, replace or point elsewhere.
std::u16string OwnTemporaryFolder() {
  char16_t temp[kTempPathCapacity];
  DWORD length = GetTempPathW(kTempPathCapacity, temp);
  if (length == 0 || length >= kTempPathCapacity) {
    LOG(ERROR) << "LocalAppDataPath: no temp dir: its path is longer than "
               << kTempPathCapacity - 1 << " characters";
    return std::u16string();
  }
  std::u16string folder(temp, length);
  std::optional<std::string> linux_path = StrictWideToUtf8(folder);
  std::string problem = linux_path ? platform_internal::PrivateFolderProblem(
                                         *linux_path, /*create=*/true, nullptr)
                                   : "its path is not well-formed";
  if (!problem.empty()) {
    LOG(ERROR) << "LocalAppDataPath: refusing temp dir " << PathForLog(folder) << ": " << problem;
    return std::u16string();
  }
  return folder;
}

// The product's data folder, made; empty on failure. A name that would lead
// out of the Vantora folder is refused.
std::u16string LocalAppDataPath(std::u16string_view name) {
  if (!name.empty() && !FilePath::IsSingleComponent(name)) {
    LOG(ERROR) << "LocalAppDataPath: refusing product name " << PathForLog(name);
    return std::u16string();
  }
  std::u16string base;
  PWSTR known_folder = nullptr;
  HRESULT result = SHGetKnownFolderPath(FOLDERID_LocalAppData, 0, nullptr, &known_folder);
  if (SUCCEEDED(result)) {
    base = known_folder;
  } else {
    LOG(ERROR) << "LocalAppDataPath: can't get %LocalAppData% " << result
               << ", falling back to temp dir";
    base = OwnTemporaryFolder();
  }
  CoTaskMemFree(known_folder);
  if (base.empty()) return std::u16string();
  std::u16string path = base + u"/Vantora/" + std::u16string(name);
  return CreateDirectoryW(path) ? path : std::u16string();
}

// Called by a register or attach call, which holds the registration lock
// until its start or attach on the returned object has ended.
CrashHandler& InitCrashHandler(std::u16string_view product, std::u16string_view version,
                               std::u16string_view product_id,
                               const absl::flat_hash_map<std::string, std::string>& annotations,
                               std::vector<std::u16string> attachments)
    ABSL_EXCLUSIVE_LOCKS_REQUIRED(g_registration_lock) {
  mini_selvane::ForkSafeLockHolder lock(g_crash_handler_mutex);
  if (g_crash_handler != nullptr) {
    LOG(WARNING) << "InitCrashHandler: Crash handler already initialized, will reinitialize.";
    g_crash_handler.reset();
  }
  WriteLogToStandardError();
  std::u16string product_name(product.empty() ? u"Unknown" : product);
  std::u16string folder = LocalAppDataPath(product_name);
  if (!folder.empty()) {
    folder += u"/Faultwatch";
    if (!CreateDirectoryW(folder)) folder.clear();
  }
  g_crash_handler = CreateCrashHandler(folder, StrictWideToUtf8(version).value_or(""),
                                       StrictWideToUtf8(product_id).value_or(""), annotations,
                                       std::move(attachments));
  LOG(INFO) << "InitCrashHandler Created instance";
  return *g_crash_handler;
}

// A refused register call still switches the log on, so its reason shows.
bool Refuse(const char* reason) {
  WriteLogToStandardError();
  LOG(ERROR) << reason;
  return false;
}

// A count of 0 makes the array pointer irrelevant, so a caller with nothing to pass may give null.
// Any other count needs an array without null entries, because the entries are later read as
// strings.
bool HasNull(const char16_t* const* entries, uint32_t count) {
  if (count == 0) return false;
  if (entries == nullptr) return true;
  return std::any_of(entries, entries + count, [](const char16_t* e) { return e == nullptr; });
}

// Null and malformed text both end up empty, so InitCrashHandler sees them as missing: a product
// becomes "Unknown" and a version becomes "debug".
std::u16string WideOrEmpty(const char* text) {
  return StrictUtf8ToWide(OrEmpty(text)).value_or(u"");
}

void GetIpcPipeName(char* buffer, uint32_t size) {
  if (buffer == nullptr || size == 0) return;
  buffer[0] = '\0';
  mini_selvane::ForkSafeLockHolder lock(g_crash_handler_mutex);
  if (CrashHandler* handler = HandlerOrLog("get_ipc_pipe_name")) {
    if (std::optional<std::string> name = StrictWideToUtf8(handler->GetIpcPipeName())) {
      CopyString(buffer, size, *name);
    }
  }
  LOG(INFO) << "get_ipc_pipename pipe name is:" << buffer;
}

// The annotations copied into two task-allocator arrays; false, with
// everything allocated freed again, when memory runs out.
bool CopyAnnotations(const absl::flat_hash_map<std::string, std::string>& annotations,
                     char*** keys, char*** values) {
  size_t count = annotations.size();
  auto** key_array = static_cast<char**>(CoTaskMemAlloc(count * sizeof(char*)));
  auto** value_array = static_cast<char**>(CoTaskMemAlloc(count * sizeof(char*)));
  // Counts complete pairs only, which lets free_all release exactly the entries that were stored.
  // If the third pair fails, filled is 2: the two copies in progress are freed by hand, then
  // free_all frees the two stored pairs and both arrays.
  size_t filled = 0;
  auto free_all = [&] {
    for (size_t i = 0; i < filled; ++i) {
      CoTaskMemFree(key_array[i]);
      CoTaskMemFree(value_array[i]);
    }
    CoTaskMemFree(key_array);
    CoTaskMemFree(value_array);
  };
  if (key_array == nullptr || value_array == nullptr) {
    free_all();
    return false;
  }
  for (const auto& [key, value] : annotations) {
    auto* key_copy = static_cast<char*>(CoTaskMemAlloc(key.size() + 1));
    auto* value_copy = static_cast<char*>(CoTaskMemAlloc(value.size() + 1));
    if (key_copy == nullptr || value_copy == nullptr) {
      CoTaskMemFree(key_copy);
      CoTaskMemFree(value_copy);
      free_all();
      return false;
    }
    // Each copy was allocated with its exact length plus the terminator, so CopyString doesn't
    // truncate here.
    CopyString(key_copy, key.size() + 1, key);
    CopyString(value_copy, value.size() + 1, value);
    key_array[filled] = key_copy;
    value_array[filled] = value_copy;
    ++filled;
  }
  *keys = key_array;
  *values = value_array;
  // The outputs are set only on this path. From here on the caller owns both arrays and each
  // string in them, and releases them with CoTaskMemFree.
  return true;
}

// Points standard error at `path`, appending; standard error stays as it was
// when the file cannot be opened. A new file is the owner's alone, as the
// report database beside it is: standard error carries annotations, pipe
// names and paths. An existing file keeps the mode its owner gave it. A
// final link is not followed: the file is never one, and a link planted in
// its place would send the lines elsewhere. The file may also be a character
// device or a FIFO with a reader; a FIFO without one is refused at once, with
// the reason in `*refusal`. The file's own descriptor is 3 or above, so with
// standard error closed it still ends up as descriptor 2.
bool ReopenStandardError(const std::string& path, std::string* refusal) {
  absl::StatusOr<named_files::OpenFile> file =
      named_files::OpenForAppending(path, 0600, named_files::FinalLink::kRefuse);
  if (!file.ok()) {
    *refusal = std::string(file.status().message());
    return false;
  }
  fflush(stderr);
  return dup2(file->fd(), STDERR_FILENO) == STDERR_FILENO;
}

}  // namespace
}  // namespace crash_reporter

using crash_reporter::CrashHandler;
using crash_reporter::RunExport;
using crash_reporter::RunVoidExport;
using crash_reporter::g_crash_handler_mutex;
using crash_reporter::g_registration_lock;

extern "C" {

bool register_crash_handler(const char16_t* product, const char16_t* version,
                            const char16_t* product_id, const char16_t* handler_path,
                            const char16_t** keys, const char16_t** values, uint32_t count,
                            const char16_t** attachments, uint32_t attachment_count) {
  return RunExport("register_crash_handler", [&] {
    using namespace crash_reporter;
    if (handler_path == nullptr) return Refuse("register_crash_handler: null handler path");
    if (HasNull(keys, count) || HasNull(values, count) || HasNull(attachments, attachment_count)) {
      return Refuse("register_crash_handler: null entry in the key, value or attachment array");
    }
    std::u16string_view product_text = OrEmpty(product);
    std::u16string_view version_text = OrEmpty(version);
    std::u16string_view product_id_text = OrEmpty(product_id);
    absl::flat_hash_map<std::string, std::string> annotations;
    for (uint32_t i = 0; i < count; ++i) {
      std::optional<std::string> key = StrictWideToUtf8(keys[i]);
      if (!key) {
        LOG(WARNING) << "Invalid key string.";
        continue;
      }
      std::optional<std::string> value = StrictWideToUtf8(values[i]);
      if (!value) {
        LOG(WARNING) << "Invalid value string.";
        continue;
      }
      annotations[*key] = *value;
    }
    std::vector<std::u16string> attachment_list(attachments, attachments + attachment_count);
    mini_selvane::ForkSafeLockHolder registration(g_registration_lock);
    LOG(INFO) << "register_crash_handler Starting handler for "
              << "product=" << mini_selvane::WideToUtf8(product_text)
              << " version=" << mini_selvane::WideToUtf8(version_text)
              << " product_id=" << mini_selvane::WideToUtf8(product_id_text)
              << " handler_path=" << mini_selvane::WideToUtf8(handler_path);
    CrashHandler& handler = InitCrashHandler(product_text, version_text, product_id_text,
                                             annotations, std::move(attachment_list));
    return handler.StartHandlerWithHandlerPath(FilePath(handler_path));
  });
}

bool register_crash_handler_with_version(const char* product, const char* version) {
  return RunExport("register_crash_handler_with_version", [&] {
    using namespace crash_reporter;
    mini_selvane::ForkSafeLockHolder registration(g_registration_lock);
    LOG(INFO) << "register_crash_handler_version Starting handler for "
              << "product=" << OrEmpty(product) << " version=" << OrEmpty(version)
              << " product_id=" << "Tarnwick";
    CrashHandler& handler =
        InitCrashHandler(WideOrEmpty(product), WideOrEmpty(version), u"Tarnwick", {}, {});
    return handler.StartHandler();
  });
}

bool attach_existing_crash_handler_with_version(const char* ipc_pipe_name, const char* product,
                                                const char* version) {
  return RunExport("attach_existing_crash_handler_with_version", [&] {
    using namespace crash_reporter;
    mini_selvane::ForkSafeLockHolder registration(g_registration_lock);
    LOG(INFO) << "attach_existing_crash_handler_version Attaching handler for "
              << "product=" << OrEmpty(product) << " version=" << OrEmpty(version)
              << " product_id=" << "Tarnwick";
    CrashHandler& handler =
        InitCrashHandler(WideOrEmpty(product), WideOrEmpty(version), u"Tarnwick", {}, {});
    return handler.AttachExistingHandler(WideOrEmpty(ipc_pipe_name));
  });
}

bool register_wer_module(const char* dll_path) {
  return RunExport("register_wer_module", [&] {
    using namespace crash_reporter;
    mini_selvane::ForkSafeLockHolder lock(g_crash_handler_mutex);
    CrashHandler* handler = HandlerOrLog("register_wer_module", /*short_text=*/true);
    if (handler == nullptr) return false;
    std::optional<std::u16string> path =
        dll_path == nullptr ? std::nullopt : StrictUtf8ToWide(dll_path);
    if (!path) {
      LOG(ERROR) << "register_wer_module: Invalid dll path";
      return false;
    }
    LOG(INFO) << "register_wer_module: calling WER registration with path: " << dll_path << ".";
    return handler->RegisterWerModule(*path);
  });
}

void get_ipc_pipe_name(char* buffer, uint32_t size) {
  RunVoidExport("get_ipc_pipe_name", [&] { crash_reporter::GetIpcPipeName(buffer, size); });
}

// Takes no size, so the caller's buffer must hold kPipeNameBufferSize bytes, that is 261 with the
// terminator. A shorter buffer needs get_ipc_pipe_name, which is told the size.
void get_ipc_pipename(char* buffer) {
  RunVoidExport("get_ipc_pipe_name", [&] {
    crash_reporter::GetIpcPipeName(buffer, crash_reporter::kPipeNameBufferSize);
  });
}

void update_annotation(const char* key, const char* value) {
  RunVoidExport("update_annotation", [&] {
    using namespace crash_reporter;
    std::string_view key_text = OrEmpty(key);
    std::string_view value_text = OrEmpty(value);
    mini_selvane::ForkSafeLockHolder lock(g_crash_handler_mutex);
    CrashHandler* handler = HandlerOrLog("update_annotation");
    if (handler == nullptr) return;
    handler->UpdateAnnotation(key_text, value_text);
    LOG(INFO) << "update_annotation: " << key_text << " = " << value_text;
  });
}

void update_stack_traces(const char* text) {
  RunVoidExport("update_stack_traces", [&] {
    using namespace crash_reporter;
    std::string_view traces = OrEmpty(text);
    mini_selvane::ForkSafeLockHolder lock(g_crash_handler_mutex);
    CrashHandler* handler = HandlerOrLog("update_stack_traces", /*short_text=*/true);
    if (handler == nullptr) return;
    handler->UpdateStackTraces(traces);
    LOG(INFO) << "update_stack_traces: updated annotation:" << traces
              << ". --Length = " << traces.size();
  });
}

void set_gpu_description(const char* description) {
  RunVoidExport("set_gpu_description", [&] {
    using namespace crash_reporter;
    std::string_view text = OrEmpty(description);
    // The adapters are read from files before the lock is taken, so that no
    // other call of the library waits for them.
    absl::flat_hash_map<std::string, std::string> attributes = GetGpuAttributes(text);
    mini_selvane::ForkSafeLockHolder lock(g_crash_handler_mutex);
    CrashHandler* handler = HandlerOrLog("set_gpu_description", /*short_text=*/true);
    if (handler == nullptr) return;
    for (const auto& [key, value] : attributes) handler->UpdateAnnotation(key, value);
  });
}

void send_simulated_crash_report(void) {
  RunVoidExport("send_simulated_crash_report", [&] {
    using namespace crash_reporter;
    mini_selvane::ForkSafeLockHolder lock(g_crash_handler_mutex);
    if (HandlerOrLog("send_simulated_crash_report", /*short_text=*/true) == nullptr) return;
    LOG(INFO) << "send_simulated_crash_report: triggering crash dump";
    embercase::SendSimulatedCrash();
  });
}

void get_client_id(char* buffer, uint32_t size) {
  RunVoidExport("get_client_id", [&] {
    using namespace crash_reporter;
    if (buffer == nullptr || size == 0) return;
    buffer[0] = '\0';
    mini_selvane::ForkSafeLockHolder lock(g_crash_handler_mutex);
    CrashHandler* handler = HandlerOrLog("get_client_id");
    CopyString(buffer, size, handler == nullptr ? std::string() : handler->GetClientId());
    LOG(INFO) << "get_client_id guid is: " << buffer;
  });
}

uint32_t get_annotations(char*** keys, char*** values) {
  return crash_reporter::RunGuarded("get_annotations", [&]() -> uint32_t {
    using namespace crash_reporter;
    if (keys != nullptr) *keys = nullptr;
    if (values != nullptr) *values = nullptr;
    if (keys == nullptr || values == nullptr) return 0;
    mini_selvane::ForkSafeLockHolder lock(g_crash_handler_mutex);
    CrashHandler* handler = HandlerOrLog("get_annotations");
    absl::flat_hash_map<std::string, std::string> annotations;
    if (handler != nullptr) annotations = handler->GetAnnotations();
    if (!CopyAnnotations(annotations, keys, values)) return 0;
    return static_cast<uint32_t>(annotations.size());
  });
}

bool add_memory_range(const char* address, size_t size) {
  return RunExport("add_memory_range", [&] {
    mini_selvane::ForkSafeLockHolder lock(g_crash_handler_mutex);
    CrashHandler* handler = crash_reporter::HandlerOrLog("add_memory_range");
    return handler != nullptr && handler->AddMemoryRange(address, size);
  });
}

bool remove_memory_range(const char* address, size_t size) {
  return RunExport("remove_memory_range", [&] {
    mini_selvane::ForkSafeLockHolder lock(g_crash_handler_mutex);
    CrashHandler* handler = crash_reporter::HandlerOrLog("remove_memory_range");
    return handler != nullptr && handler->RemoveMemoryRange(address, size);
  });
}

bool redirect_stderr(const char* product, const char* file_name) {
  return RunExport("redirect_stderr", [&] {
    using namespace crash_reporter;
    if (file_name == nullptr) return false;
    std::optional<std::u16string> name = StrictUtf8ToWide(file_name);
    if (!name) return false;
    if (!FilePath::IsSingleComponent(*name)) {
      LOG(ERROR) << "redirect_stderr: refusing file name " << file_name;
      return false;
    }
    std::u16string product_name = StrictUtf8ToWide(OrEmpty(product)).value_or(u"Unknown");
    std::u16string folder = LocalAppDataPath(product_name);
    if (folder.empty()) return false;
    std::u16string path = folder + u"/" + *name;
    std::string linux_path = StrictWideToUtf8(path).value_or("");
    std::string refusal;
    if (linux_path.empty() || !ReopenStandardError(linux_path, &refusal)) {
      LOG(ERROR) << "redirect_stderr: can't redirect to " << PathForLog(path)
                 << (refusal.empty() ? "" : " (" + refusal + ")");
      return false;
    }
    return true;
  });
}

bool dump_status(int32_t* pending, int32_t* uploaded, int32_t* skipped) {
  return RunExport("dump_status", [&] {
    mini_selvane::ForkSafeLockHolder lock(g_crash_handler_mutex);
    CrashHandler* handler = crash_reporter::HandlerOrLog("dump_status");
    if (handler == nullptr) return false;
    absl::StatusOr<crash_reporter::DatabaseStats> stats = handler->DumpStatus();
    if (!stats.ok()) {
      LOG(ERROR) << "dump_status: failed " << stats.status().ToString();
      return false;
    }
    if (pending != nullptr) *pending = stats->pending;
    if (uploaded != nullptr) *uploaded = stats->uploaded;
    if (skipped != nullptr) *skipped = stats->skipped;
    return true;
  });
}

// The two forced crashes run no catch-all, but their thread is covered like
// that of any other function.
void trigger_ud2_crash(void) {
  EnsureAlternateSignalStack();
  LOG(INFO) << "trigger_ud2_crash: calling UD2";
  __builtin_trap();
}

void trigger_debugbreak(void) {
  EnsureAlternateSignalStack();
  LOG(INFO) << "trigger_debugbreak: calling __debugbreak";
  // The breakpoint instruction itself, here, as __debugbreak compiles to: a
  // report then points at this function rather than into the C library's
  // raise(). A debugger that continues returns from the function.
  asm volatile("int3");
}

// The loader's entry point: the C++ runtime has run the static initialisers
// before it; nothing else happens at load or unload.
__attribute__((visibility("default"))) BOOL DllMain(void* instance, DWORD reason,
                                                     void* reserved) {
  return TRUE;
}

// Windows Error Reporting's callbacks, called in its own process for a
// registered host that died without its crash being handed over (the module
// side of RegisterWerModule). They run no catch-all and take no lock, and
// give their thread no alternate stack: no crash path of this library is
// installed in that process.
__attribute__((visibility("default"))) HRESULT OutOfProcessExceptionEventCallback(
    PVOID context, const PWER_RUNTIME_EXCEPTION_INFORMATION information, BOOL* ownership_claimed,
    PWSTR event_name, LPDWORD size, LPDWORD signature_count) {
  bool claimed = embercase::ExceptionEvent(context, information);
  *ownership_claimed = claimed ? TRUE : FALSE;
  return claimed ? E_FAIL : S_OK;
}

// One body under two export names: nothing is added to a claimed crash's
// signature, and no debugger is launched.
__attribute__((visibility("default"))) HRESULT OutOfProcessExceptionEventSignatureCallback(
    PVOID context, const PWER_RUNTIME_EXCEPTION_INFORMATION information, DWORD index, PWSTR name,
    LPDWORD name_size, PWSTR value, LPDWORD value_size) {
  // The outputs are left untouched for every index, so the failure code is the whole answer.
  return E_FAIL;
}

}  // extern "C"

// The debugger-launch callback is the signature callback's symbol under a
// second name. It is declared with the signature callback's type, as an alias
// must be; the body reads none of its arguments, so a caller that passes the
// debugger-launch callback's (PFN_WER_RUNTIME_EXCEPTION_DEBUGGER_LAUNCH) gets
// the same E_FAIL.
extern "C" __attribute__((visibility("default"))) HRESULT
OutOfProcessExceptionEventDebuggerLaunchCallback(PVOID, const PWER_RUNTIME_EXCEPTION_INFORMATION,
                                                 DWORD, PWSTR, LPDWORD, PWSTR, LPDWORD)
    __attribute__((alias("OutOfProcessExceptionEventSignatureCallback")));
