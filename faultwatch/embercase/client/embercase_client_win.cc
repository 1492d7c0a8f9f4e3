#include "embercase/client/embercase_client_win.h"

#include <signal.h>

#include <algorithm>
#include <mutex>

#include "embercase/client/crash_client_state.h"
#include "embercase/client/crash_paths.h"
#include "embercase/util/file/capture_context.h"
#include "embercase/util/file/random_string.h"
#include "embercase/util/win/command_line.h"
#include "embercase/util/win/handle.h"
#include "embercase/util/win/kernel_function.h"
#include "embercase/util/win/loader_lock.h"
#include "embercase/util/win/registration_protocol_win.h"
#include "embercase/util/win/security_descriptor.h"
#include "mini_selvane/base/crash_log.h"
#include "mini_selvane/base/logging.h"
#include "mini_selvane/base/string_format.h"
#include "mini_selvane/base/utf_conversion.h"
#include "platform/error_text.h"
#include "platform/events.h"
#include "platform/files.h"
#include "platform/pipes.h"
#include "platform/process.h"
#include "platform/threading.h"
#include "platform/wer.h"

namespace embercase {
namespace {

using mini_selvane::Utf8ToWide;

constexpr int kPipeCreationAttempts = 5;

// Addresses travel as 64-bit integers because another process, not this one, will use them to read
// this process's memory.
uint64_t AddressOf(const void* object) { return reinterpret_cast<uintptr_t>(object); }

// The debug critical section is initialised by the first start or attach
// only: initialising it again would drop (and leak) its debug information
// while a handler may be reading it.
void EnsureDebugCriticalSection() {
  static std::once_flag once;
  std::call_once(once, [] { InitDebuggableCriticalSection(&ClientState().debug_critical_section); });
}

// Creates the pipe under a fresh random name; the client's pipe name follows
// each attempt.
ScopedFileHANDLE CreatePipe(std::u16string* pipe_name) {
  std::u16string prefix = Utf8ToWide(
      mini_selvane::FormatString("\\\\.\\pipe\\embercase_%lu_",
                                 static_cast<unsigned long>(GetCurrentProcessId())));
  ScopedFileHANDLE pipe_instance;
  // A name that is already taken makes the creation fail, since the first instance is demanded,
  // and the next round tries other letters. After five failures the returned handle is invalid and
  // the name is that of the last attempt.
  for (int attempt = 0; attempt < kPipeCreationAttempts && !pipe_instance.is_valid(); ++attempt) {
    *pipe_name = prefix + RandomLetters();
    pipe_instance.reset(MakePipeInstance(*pipe_name, true));
  }
  return pipe_instance;
}

// Three unnamed auto-reset events the handler inherits; false (none stored)
// when one cannot be made.
bool CreateEvents() {
  SECURITY_ATTRIBUTES attributes = {sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  // Scoped until all three exist, so a failure on the second or third closes the earlier ones and
  // leaves the shared state untouched.
  ScopedKernelHANDLE events[3];
  for (ScopedKernelHANDLE& event : events) {
    event.reset(CreateEventW(&attributes, FALSE, FALSE, nullptr));
    if (!event.is_valid()) {
      PLOG(ERROR) << "CreateEvent";
      return false;
    }
  }
  CrashClientState& state = ClientState();
  // Earlier events stay open: a handler of an earlier start may still use them.
  state.crash_event.store(events[0].release(), std::memory_order_release);
  // The state takes over the handles as plain integers; nothing in this function closes them after
  // the release.
  state.wer_block.dump_request_event = AddressOf(events[1].release());
  state.wer_block.dump_done_event = AddressOf(events[2].release());
  return true;
}

// The first start of a process looks these up once.
using InitializeProcThreadAttributeListFunction = BOOL(LPPROC_THREAD_ATTRIBUTE_LIST, DWORD, DWORD,
                                                       PSIZE_T);
using UpdateProcThreadAttributeFunction = BOOL(LPPROC_THREAD_ATTRIBUTE_LIST, DWORD, DWORD_PTR,
                                               PVOID, SIZE_T, PVOID, PSIZE_T);
using DeleteProcThreadAttributeListFunction = void(LPPROC_THREAD_ATTRIBUTE_LIST);

// Lets only files and pipes into the handle list. A console handle is left out, as older systems
// refuse to create a process whose list contains one.
bool IsInheritableStandardHandle(HANDLE handle) {
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return false;
  DWORD type = GetFileType(handle);
  return type == FILE_TYPE_DISK || type == FILE_TYPE_PIPE;
}

// Compares the tail without regard to ASCII case, so "C:\Windows\System32\RUNDLL32.EXE" matches.
// The length check must come first, or the iterator would start before the beginning of the
// string.
bool EndsWithRundll32(const std::u16string& path) {
  constexpr std::u16string_view kName = u"rundll32.exe";
  if (path.size() < kName.size()) return false;
  return std::equal(kName.begin(), kName.end(), path.end() - kName.size(),
                    [](char16_t a, char16_t b) {
                      auto lower = [](char16_t c) {
                        return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c + 32) : c;
                      };
                      return lower(a) == lower(b);
                    });
}

// The program path goes first, as the child expects in its first argument, followed by the
// caller's own arguments and then the switches. Empty paths and an empty url produce no switch.
// Each annotation becomes one argument, "key=value", and each one is quoted separately, so spaces
// inside a value do not split it.
std::u16string HandlerCommandLine(const BackgroundHandlerStartThreadData& data) {
  std::u16string command_line;
  AppendQuotedArgument(data.handler.value(), &command_line);
  for (const std::string& argument : data.arguments) {
    AppendQuotedArgument(Utf8ToWide(argument), &command_line);
  }
  if (!data.database.empty()) {
    AppendQuotedArgument(FormatSwitch(u"database", data.database.value()), &command_line);
  }
  if (!data.metrics_dir.empty()) {
    AppendQuotedArgument(FormatSwitch(u"metrics-dir", data.metrics_dir.value()), &command_line);
  }
  if (!data.url.empty()) {
    AppendQuotedArgument(FormatSwitch(u"url", Utf8ToWide(data.url)), &command_line);
  }
  for (const auto& [key, value] : data.annotations) {
    AppendQuotedArgument(FormatSwitch(u"annotation", Utf8ToWide(key + "=" + value)),
                         &command_line);
  }
  for (const FilePath& attachment : data.attachments) {
    AppendQuotedArgument(FormatSwitch(u"attachment", attachment.value()), &command_line);
  }
  return command_line;
}

// The attribute list that limits the handler's inherited handles to
// `handles`; null (nothing to limit with) when the system lacks the calls,
// false after a logged failure.
bool MakeHandleList(std::vector<HANDLE>* handles, std::unique_ptr<uint8_t[]>* storage,
                    LPPROC_THREAD_ATTRIBUTE_LIST* list) {
  static InitializeProcThreadAttributeListFunction* const initialize =
      GetKernelFunctionAs<InitializeProcThreadAttributeListFunction>(
          u"kernel32.dll", "::InitializeProcThreadAttributeList");
  static UpdateProcThreadAttributeFunction* const update =
      initialize == nullptr ? nullptr
                            : GetKernelFunctionAs<UpdateProcThreadAttributeFunction>(
                                  u"kernel32.dll", "::UpdateProcThreadAttribute");
  *list = nullptr;
  if (initialize == nullptr || update == nullptr) return true;
  SIZE_T size = 0;
  // The first call only asks for the size and is meant to fail with ERROR_INSUFFICIENT_BUFFER;
  // success or another error leaves no usable size.
  if (initialize(nullptr, 1, 0, &size)) {
    LOG(ERROR) << "InitializeProcThreadAttributeList (size) succeeded, expected failure";
    return false;
  }
  if (GetLastError() != static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER)) {
    PLOG(ERROR) << "InitializeProcThreadAttributeList (size)";
    return false;
  }
  storage->reset(new uint8_t[size]);
  auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage->get());
  if (!initialize(attributes, 1, 0, &size)) {
    PLOG(ERROR) << "InitializeProcThreadAttributeList";
    // The list pointer is still null here, so the caller will not try to delete a list that was
    // never initialised.
    storage->reset();
    return false;
  }
  *list = attributes;
  // The handler can use its standard handles only if they are in the list as well. Output and
  // error redirected to the same file may share one handle value, and the search keeps it from
  // being entered twice.
  for (DWORD which : {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE}) {
    HANDLE handle = GetStdHandle(which);
    if (IsInheritableStandardHandle(handle) &&
        std::find(handles->begin(), handles->end(), handle) == handles->end()) {
      handles->push_back(handle);
    }
  }
  // The attribute list keeps a pointer to the array instead of copying it. The vector must
  // therefore not grow or be destroyed until the process has been created and the list deleted. If
  // this call fails, the list pointer is already set, so the caller still deletes it.
  if (!update(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles->data(),
              handles->size() * sizeof(HANDLE), nullptr, nullptr)) {
    PLOG(ERROR) << "UpdateProcThreadAttribute";
    return false;
  }
  return true;
}

// Accepts null, so the caller can use it on every path. The list's storage must still be alive
// when this runs.
void DeleteHandleList(LPPROC_THREAD_ATTRIBUTE_LIST list) {
  static DeleteProcThreadAttributeListFunction* const delete_list =
      GetKernelFunctionAs<DeleteProcThreadAttributeListFunction>(
          u"kernel32.dll", "::DeleteProcThreadAttributeList");
  if (list != nullptr && delete_list != nullptr) delete_list(list);
}

// Says what made a command line too long for the system: its longest
// annotation, the part a host can make as long as it likes.
void LogCommandLineTooLong(const BackgroundHandlerStartThreadData& data, size_t length) {
  auto longest = std::max_element(
      data.annotations.begin(), data.annotations.end(),
      [](const auto& a, const auto& b) { return a.second.size() < b.second.size(); });
  if (longest == data.annotations.end()) {
    LOG(ERROR) << "The crash handler's command line is too long (" << length << " characters)";
    return;
  }
  LOG(ERROR) << "The crash handler's command line is too long (" << length
             << " characters); its longest annotation, \"" << longest->first << "\", has "
             << longest->second.size() << " bytes";
}

// A handler process that was created; an empty process handle when none was.
struct LaunchedHandler {
  ScopedKernelHANDLE process;
  DWORD process_id = 0;
};

// Starts the handler process itself; nothing after a logged failure.
LaunchedHandler LaunchHandler(const BackgroundHandlerStartThreadData& data, HANDLE this_process) {
  CrashClientState& state = ClientState();
  HandlerStartupData startup = {
      state.crash_event.load(std::memory_order_acquire),
      DumpRequestEvent(),
      DumpDoneEvent(),
      data.pipe_handle.get(),
      this_process,
      AddressOf(&state.crash_exception_information),
      AddressOf(&state.dump_exception_information),
      AddressOf(&state.debug_critical_section)};
  std::u16string command_line = HandlerCommandLine(data);
  AppendQuotedArgument(
      FormatSwitch(u"initial-client-data", Utf8ToWide(FormatHandlerStartupData(startup))),
      &command_line);

  STARTUPINFOEXW startup_info = {};
  startup_info.StartupInfo.cb = sizeof(STARTUPINFOW);
  startup_info.StartupInfo.dwFlags = STARTF_USESTDHANDLES | STARTF_FORCEOFFFEEDBACK;
  startup_info.StartupInfo.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  startup_info.StartupInfo.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
  startup_info.StartupInfo.hStdError = GetStdHandle(STD_ERROR_HANDLE);

  std::vector<HANDLE> handles = {startup.crash_event, startup.dump_request_event,
                                 startup.dump_done_event, startup.pipe, startup.client_process};
  std::unique_ptr<uint8_t[]> list_storage;
  LPPROC_THREAD_ATTRIBUTE_LIST list = nullptr;
  bool listed = MakeHandleList(&handles, &list_storage, &list);
  DWORD creation_flags = 0;
  if (list != nullptr) {
    startup_info.StartupInfo.cb = sizeof(STARTUPINFOEXW);
    startup_info.lpAttributeList = list;
    creation_flags = EXTENDED_STARTUPINFO_PRESENT;
  }
  LaunchedHandler started;
  if (listed) {
    const std::u16string& handler = data.handler.value();
    PROCESS_INFORMATION process = {};
    if (!CreateProcessW(EndsWithRundll32(handler) ? nullptr : handler.c_str(),
                        command_line.data(), nullptr, nullptr, TRUE, creation_flags, nullptr,
                        nullptr, &startup_info.StartupInfo, &process)) {
      bool too_long = GetLastError() == static_cast<DWORD>(ERROR_FILENAME_EXCED_RANGE);
      PLOG(ERROR) << "CreateProcess";
      if (too_long) LogCommandLineTooLong(data, command_line.size());
    } else {
      AdoptHandlerProcess(process.dwProcessId);
      if (!CloseHandle(process.hThread)) PLOG(WARNING) << "CloseHandle thread";
      // Kept until the ping has answered: a start that gives up ends the
      // process through it.
      started.process.reset(process.hProcess);
      started.process_id = process.dwProcessId;
    }
  }
  DeleteHandleList(list);
  return started;
}

// How long a start that gives up waits for the handler it ends, and the exit
// code it asks for.
constexpr DWORD kEndHandlerWaitMs = 5000;
constexpr UINT kGivenUpExitCode = 1;

// After a failed ping: says why the start failed, and ends the handler if it
// still runs, so that no handler of a failed start is left serving nobody.
void GiveUpOnHandler(const LaunchedHandler& handler) {
  HANDLE process = handler.process.get();
  DWORD process_id = handler.process_id;
  if (WaitForSingleObject(process, 0) == WAIT_OBJECT_0) {
    LOG(ERROR) << "Crash handler process " << process_id << " ended before it answered on its pipe";
    return;
  }
  LOG(ERROR) << "Crash handler process " << process_id << " did not answer on its pipe; ending it";
  if (!TerminateProcess(process, kGivenUpExitCode)) {
    PLOG(ERROR) << "TerminateProcess";
  } else if (WaitForSingleObject(process, kEndHandlerWaitMs) != WAIT_OBJECT_0) {
    LOG(ERROR) << "Crash handler process " << process_id << " did not end in "
               << kEndHandlerWaitMs << " ms";
  }
}

void CloseProcessHandle(ScopedKernelHANDLE* process) {
  if (process->is_valid() && !CloseHandle(process->release())) {
    PLOG(WARNING) << "CloseHandle process";
  }
}

// Whether a start or attach has set both dump events. A null event counts as
// none, as INVALID_HANDLE_VALUE does: nothing could be signalled through it.
bool DumpEventsSet() {
  for (HANDLE event : {DumpRequestEvent(), DumpDoneEvent()}) {
    if (event == nullptr || event == INVALID_HANDLE_VALUE) return false;
  }
  return true;
}

// Why a process forked from a registered one, without a start or attach of
// its own, gets no dump and no error-reporting module.
constexpr char kNotRegisteredHere[] = "this process is not registered with a crash server";

// The exception code of a report without a crash.
constexpr DWORD kDumpWithoutCrashCode = 0x517A7ED;
// How long a dump without a crash waits for the handler, looking every
// kDumpCheckMs whether the handler is still there.
constexpr DWORD kDumpWaitMs = 60000;
// With these values the wait makes at most 600 rounds, and a dead handler is noticed about 100 ms
// after it ends.
constexpr DWORD kDumpCheckMs = 100;

// Waits for the dump-completed event, at most kDumpWaitMs and only while the
// handler process lives, so a dead handler cannot freeze the caller (and the
// C interface's mutex it holds).
void WaitForDumpCompleted() {
  for (DWORD waited = 0; waited < kDumpWaitMs; waited += kDumpCheckMs) {
    // The completion event made by CreateEvents resets itself, so a successful wait also consumes
    // the signal.
    DWORD result = WaitForSingleObject(DumpDoneEvent(), kDumpCheckMs);
    if (result == WAIT_OBJECT_0) return;
    if (result != WAIT_TIMEOUT) {
      PLOG(ERROR) << "WaitForSingleObject";
      return;
    }
    if (HandlerProcessEnded()) {
      LOG(ERROR) << "crash server is gone, no dump captured";
      return;
    }
  }
  LOG(ERROR) << "crash server did not complete the dump in " << kDumpWaitMs << " ms";
}

// A registration is where the handler takes its lasting access to this
// process's memory. A process that has made itself unreadable (not dumpable)
// is readable for just that long, and unreadable again afterwards, so that
// its protection holds for the rest of its life.
class ReadableWhileRegistering {
 public:
  ReadableWhileRegistering() : was_unreadable_(!IsProcessMemoryReadable()) {
    if (was_unreadable_ && !SetProcessMemoryReadable(TRUE)) {
      PLOG(WARNING) << "SetProcessMemoryReadable";
    }
  }
  ~ReadableWhileRegistering() {
    if (was_unreadable_ && !SetProcessMemoryReadable(FALSE)) {
      PLOG(ERROR) << "SetProcessMemoryReadable";
    }
  }
  ReadableWhileRegistering(const ReadableWhileRegistering&) = delete;
  ReadableWhileRegistering& operator=(const ReadableWhileRegistering&) = delete;

 private:
  const bool was_unreadable_;
};

}  // namespace

// Five handles, then three addresses, in hexadecimal and separated by commas; the reader must
// expect this exact order. Handles are cut to 32 bits, which loses nothing because Windows handles
// have only 32 significant bits. A crash event of 28 thus begins the text with "0x1c,".
std::string FormatHandlerStartupData(const HandlerStartupData& data) {
  auto value = [](HANDLE handle) { return static_cast<uint32_t>(HandleValueToInt32(handle)); };
  return mini_selvane::FormatString(
      "0x%x,0x%x,0x%x,0x%x,0x%x,0x%llx,0x%llx,0x%llx", value(data.crash_event),
      value(data.dump_request_event), value(data.dump_done_event), value(data.pipe),
      value(data.client_process),
      static_cast<unsigned long long>(data.crash_exception_information),
      static_cast<unsigned long long>(data.dump_exception_information),
      static_cast<unsigned long long>(data.debug_critical_section));
}

// The first instance fails if the name already exists, so its creator knows that no other process
// owns the pipe. From version 6 on it also gets an explicit security descriptor and an inheritable
// handle, which the handler needs to receive it. A later instance uses the default attributes. At
// most two instances can exist at a time.
HANDLE MakePipeInstance(const std::u16string& name, bool first) {
  SECURITY_ATTRIBUTES security = {sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  SECURITY_ATTRIBUTES* attributes = nullptr;
  OSVERSIONINFOW version = {};
  version.dwOSVersionInfoSize = sizeof(version);
  if (first && GetVersionExW(&version) && version.dwMajorVersion >= 6) {
    security.lpSecurityDescriptor =
        const_cast<void*>(GetSecurityDescriptorForNamedPipeInstance(nullptr));
    attributes = &security;
  }
  return CreateNamedPipeW(name.c_str(),
                          PIPE_ACCESS_DUPLEX | (first ? FILE_FLAG_FIRST_PIPE_INSTANCE : 0),
                          PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT, 2, 512, 512, 0,
                          attributes);
}

bool StartHandlerProcess(std::unique_ptr<BackgroundHandlerStartThreadData> data) {
  CHECK(!IsThreadInLoaderLock());
  bool result = false;
  // The start is over however it ends, an exception included: a crash must
  // never wait for it.
  struct SetStartState {
    ~SetStartState() {
      ClientState().start_state.store(*result ? kServing : kStartFailed,
                                      std::memory_order_release);
    }
    const bool* result;
  } set_start_state{&result};
  // The handler takes its access when it serves the ping.
  ReadableWhileRegistering readable;
  ScopedKernelHANDLE this_process(OpenProcess(PROCESS_ALL_ACCESS, TRUE, GetCurrentProcessId()));
  if (!this_process.is_valid()) {
    PLOG(ERROR) << "OpenProcess";
  } else if (LaunchedHandler handler = LaunchHandler(*data, this_process.get());
             handler.process.is_valid()) {
    // Only the handler holds the server side from here on, so a handler that
    // is gone refuses the ping at once.
    data->pipe_handle.reset();
    ClientToServerMessage ping = {};
    ping.type = ClientToServerMessage::kPing;
    ServerToClientMessage reply = {};
    result = SendToCrashHandlerServer(data->pipe_name, ping, &reply);
    if (!result) GiveUpOnHandler(handler);
    CloseProcessHandle(&handler.process);
  }
  // Nobody serves the pipe of a failed start: its name goes too.
  if (!result) {
    data->pipe_handle.reset();
    RemoveNamedPipeFileByName(data->pipe_name.c_str());
  }
  return result;
}

EmbercaseClient::EmbercaseClient() = default;

EmbercaseClient::~EmbercaseClient() = default;

void EmbercaseClient::InstallCrashPaths() {
  // The crash paths' lines cannot ask for the local time when they run; they
  // take its distance from UTC as it is now, so that they show the same local
  // time as every other line of the process.
  mini_selvane::PrepareCrashLogging();
  SetUnhandledExceptionFilter(&UnhandledExceptionHandler);
  vectored_handler_.reset(AddVectoredExceptionHandler(1, &OnHeapCorruption));
  signal(SIGABRT, &OnAbortSignal);
  // Linux runs no handler for a fault in a thread that blocks its signal: the
  // process just ends. A host that blocks them here likely does so in the
  // threads it starts from here, too.
  std::string blocked = platform_internal::BlockedHardwareSignals();
  if (!blocked.empty()) {
    LOG(WARNING) << "This thread blocks " << blocked
                 << ": a crash in a thread that blocks them ends the process without a report";
  }
}

bool EmbercaseClient::StartHandler(const FilePath& handler, const FilePath& database,
                                   const FilePath& metrics_dir, const std::string& url,
                                   const std::map<std::string, std::string>& annotations,
                                   const std::vector<std::string>& arguments, bool restartable,
                                   bool asynchronous_start,
                                   const std::vector<FilePath>& attachments) {
  CrashClientState& state = ClientState();
  ClaimStateForThisProcess();
  state.starting_thread.store(GetCurrentThreadId(), std::memory_order_release);
  ScopedFileHANDLE pipe_instance = CreatePipe(&ipc_pipe_);
  bool prepared = pipe_instance.is_valid();
  if (!prepared) {
    PLOG(ERROR) << "CreateNamedPipe";
  } else {
    prepared = CreateEvents();
    if (!prepared) {
      RemoveNamedPipeFile(pipe_instance.get());
    }
  }
  // A failed start keeps its crash paths too: a later crash then ends the
  // process at once with their own line instead of being left to the system.
  EnsureDebugCriticalSection();
  InstallCrashPaths();
  if (!prepared) {
    ipc_pipe_.clear();
    state.start_state.store(kStartFailed, std::memory_order_release);
    state.starting_thread.store(0, std::memory_order_release);
    return false;
  }

  auto data = std::make_unique<BackgroundHandlerStartThreadData>();
  data->handler = handler;
  data->database = database;
  data->metrics_dir = metrics_dir;
  data->url = url;
  data->annotations = annotations;
  data->arguments = arguments;
  data->attachments = attachments;
  data->pipe_name = ipc_pipe_;
  data->pipe_handle = std::move(pipe_instance);
  bool started = StartHandlerProcess(std::move(data));
  // A host must not hand on the name of a pipe nobody serves.
  if (!started) ipc_pipe_.clear();
  state.starting_thread.store(0, std::memory_order_release);
  return started;
}

bool EmbercaseClient::AttachToHandlerPipe(const std::u16string& pipe_name) {
  ipc_pipe_ = pipe_name;
  CrashClientState& state = ClientState();
  ClientToServerMessage message = {};
  message.type = ClientToServerMessage::kRegister;
  message.registration.version = RegistrationRequest::kMessageVersion;
  message.registration.client_process_id = GetCurrentProcessId();
  message.registration.crash_exception_information = AddressOf(&state.crash_exception_information);
  message.registration.non_crash_exception_information =
      AddressOf(&state.dump_exception_information);
  message.registration.critical_section_address = AddressOf(&state.debug_critical_section);
  EnsureDebugCriticalSection();

  ServerToClientMessage reply = {};
  DWORD handler_process_id = 0;
  bool registered;
  {
    // The handler takes its access when it takes the registration.
    ReadableWhileRegistering readable;
    registered = SendToCrashHandlerServer(pipe_name, message, &reply, &handler_process_id);
  }
  if (!registered) return false;
  HANDLE events[3] = {Int32ToHandleValue(reply.registration.request_crash_dump_event),
                      Int32ToHandleValue(reply.registration.request_non_crash_dump_event),
                      Int32ToHandleValue(reply.registration.non_crash_dump_completed_event)};
  for (HANDLE event : events) {
    if (!GetHandleInformation(event, nullptr)) {
      PLOG(ERROR) << "registration reply: handle " << HandleValueToInt32(event);
      return false;
    }
  }
  // Only a registration taken makes the state ours: a forked child whose
  // attach fails keeps stepping aside from its parent's.
  ClaimStateForThisProcess();
  if (handler_process_id != 0) AdoptHandlerProcess(handler_process_id);
  // The events are in place before the state says a handler serves us.
  state.crash_event.store(events[0], std::memory_order_release);
  state.wer_block.dump_request_event = AddressOf(events[1]);
  state.wer_block.dump_done_event = AddressOf(events[2]);
  state.start_state.store(kServing, std::memory_order_release);
  InstallCrashPaths();
  return true;
}

bool EmbercaseClient::RegisterWerModule(const std::u16string& path) {
  CrashClientState& state = ClientState();
  if (!DumpEventsSet()) {
    LOG(ERROR) << "not connected";
    return false;
  }
  // The events of a parent's registration would have its handler write this
  // process's crash as the parent's.
  if (StateIsInherited()) {
    LOG(ERROR) << kNotRegisteredHere;
    return false;
  }
  WerClientBlock& block = state.wer_block;
  block.handoff_address = AddressOf(&state.dump_exception_information);
  block.exception_record_address = AddressOf(block.exception);
  block.context_record_address = AddressOf(block.context);
  return WerRegisterRuntimeExceptionModule(path.c_str(), &block) == S_OK;
}

// static
void EmbercaseClient::DumpWithoutCrash(const CONTEXT& context) {
  CrashClientState& state = ClientState();
  if (!DumpEventsSet()) {
    LOG(ERROR) << "not connected";
    return;
  }
  StartState start_state;
  while ((start_state = StartStateForCrashPath()) == kStartPending) {
    if (HandlerProcessEnded()) {
      start_state = kStartFailed;
      break;
    }
    Sleep(1);
  }
  if (start_state == kInherited) {
    LOG(ERROR) << kNotRegisteredHere << ", no dump captured";
    return;
  }
  if (start_state == kStartFailed) {
    LOG(ERROR) << "crash server failed to launch, no dump captured";
    return;
  }
  CRITICAL_SECTION* dump_lock = state.dump_lock.load(std::memory_order_acquire);
  EnterCriticalSection(dump_lock);
  EXCEPTION_RECORD record = {};
  record.ExceptionCode = kDumpWithoutCrashCode;
  record.ExceptionAddress = reinterpret_cast<PVOID>(context.Rip);
  EXCEPTION_POINTERS pointers = {&record, const_cast<CONTEXT*>(&context)};
  state.dump_exception_information.thread_id = GetCurrentThreadId();
  state.dump_exception_information.exception_pointers = AddressOf(&pointers);
  state.wer_block.dumping_now = 1;
  // A completion that came after an earlier dump stopped waiting must not
  // end this one.
  ResetEvent(DumpDoneEvent());
  if (SetEvent(DumpRequestEvent())) {
    WaitForDumpCompleted();
  } else {
    // Nobody was asked, so nobody will answer: there is nothing to wait for.
    PLOG(ERROR) << "SetEvent";
  }
  state.wer_block.dumping_now = 0;
  LeaveCriticalSection(dump_lock);
}

// Captures the registers in this frame, so the dump shows the thread at this call. The context is
// passed by reference and outlives the dump, because DumpWithoutCrash does its waiting before it
// returns.
void SendSimulatedCrash() {
  CONTEXT context;
  CaptureContext(&context);
  EmbercaseClient::DumpWithoutCrash(context);
}

}  // namespace embercase
