// The in-process crash client: starts the crash-handler process for this
// process, or registers with one that already runs, and asks it for reports.
//
// A start makes the handler's pipe (a random name after
// "\\.\pipe\embercase_<pid>_") and three events, installs the crash paths and
// runs embercase_handler.exe with a command line that hands it the database,
// the upload URL, the annotations, the attachments and, last, the handles and
// addresses it serves this process with (--initial-client-data); it succeeds
// once the handler answers a ping on the pipe. An attach registers this
// process over the pipe of a handler that already runs and takes the three
// events from its reply. Either sets the process-wide CrashClientState and
// makes it this process's own: a process forked from this one inherits it
// but none of its use (crash_client_state.h) until it starts or attaches
// itself.
//
// One client belongs to the process-wide crash-handler object; its calls
// run on the calling thread, which they block until the handler answers (at
// most kPipeReplyTimeoutMs per exchange, platform/pipes.h).
#ifndef EMBERCASE_CLIENT_EMBERCASE_CLIENT_WIN_H_
#define EMBERCASE_CLIENT_EMBERCASE_CLIENT_WIN_H_

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "embercase/util/win/scoped_handle.h"
#include "mini_selvane/base/file_path.h"
#include "platform/exceptions.h"

namespace embercase {

using mini_selvane::FilePath;

// What StartHandler hands to StartHandlerProcess; owns the first pipe
// instance.
struct BackgroundHandlerStartThreadData {
  FilePath handler;
  FilePath database;
  FilePath metrics_dir;
  std::string url;
  std::map<std::string, std::string> annotations;
  std::vector<std::string> arguments;
  std::vector<FilePath> attachments;
  std::u16string pipe_name;
  ScopedFileHANDLE pipe_handle;
};

// The handles and addresses the handler gets on its command line, in order.
struct HandlerStartupData {
  HANDLE crash_event;
  HANDLE dump_request_event;
  HANDLE dump_done_event;
  HANDLE pipe;
  HANDLE client_process;
  uint64_t crash_exception_information;
  uint64_t dump_exception_information;
  uint64_t debug_critical_section;
};

// "0x%x,0x%x,0x%x,0x%x,0x%x,0x%llx,0x%llx,0x%llx": the handles as 32-bit
// values, the addresses as 64-bit ones.
std::string FormatHandlerStartupData(const HandlerStartupData& data);

// Builds the handler's command line and starts it with exactly the handles it
// needs, then pings it over the pipe; sets the start state (serving or
// failed) on every path. When the ping fails, a handler that still runs is
// ended (and waited for, at most a few seconds), and a line says whether it
// did not answer or had ended. Must not run under the loader lock (fatal
// check).
bool StartHandlerProcess(std::unique_ptr<BackgroundHandlerStartThreadData> data);

// The first (`first`) instance of a message pipe for the handler, or
// INVALID_HANDLE_VALUE.
HANDLE MakePipeInstance(const std::u16string& name, bool first);

class EmbercaseClient {
 public:
  EmbercaseClient();
  ~EmbercaseClient();
  EmbercaseClient(const EmbercaseClient&) = delete;
  EmbercaseClient& operator=(const EmbercaseClient&) = delete;

  // Starts the handler at `handler` to serve this process, handing it the
  // database folder, the metrics folder (empty: none), the upload URL, the
  // annotations (in key order), the extra command-line arguments and the
  // attachment files; true once the handler answers on its pipe. False (start
  // state failed) after a logged failure; the crash paths stay installed.
  // `restartable` is not read; `asynchronous_start` must be false (the start
  // runs on the calling thread).
  bool StartHandler(const FilePath& handler, const FilePath& database, const FilePath& metrics_dir,
                    const std::string& url, const std::map<std::string, std::string>& annotations,
                    const std::vector<std::string>& arguments, bool restartable,
                    bool asynchronous_start, const std::vector<FilePath>& attachments);

  // Registers this process with the handler serving `pipe_name`; true when
  // the handler took the registration. On false nothing is installed and the
  // start state keeps its value (in a forked child: still the parent's).
  bool AttachToHandlerPipe(const std::u16string& pipe_name);

  // The pipe of the last start or attach; empty before one and after a
  // failed start (nobody serves its pipe).
  std::u16string HandlerPipeName() const { return ipc_pipe_; }

  // Registers the Windows Error Reporting module at `path` with this
  // process's WerClientBlock; false (after "not connected") when no handler
  // serves this process, false after "this process is not registered with a
  // crash server" in a forked child that has not started or attached itself,
  // false without a line when the registration fails.
  bool RegisterWerModule(const std::u16string& path);

  // Asks the handler for a report of `context` without a crash and waits for
  // it to be written. Asks nothing, after a logged line, when no handler
  // serves this process, its start failed, or it is a forked child that has
  // not started or attached itself ("this process is not registered with a
  // crash server, no dump captured").
  static void DumpWithoutCrash(const CONTEXT& context);

 private:
  // The filter, the first vectored handler (replacing this client's earlier
  // one) and the abort handler; notes the local time's offset for their lines,
  // and logs a WARNING when the calling thread blocks a fault signal.
  void InstallCrashPaths();

  std::u16string ipc_pipe_;
  // Always empty: the handler is started on the calling thread.
  ScopedKernelHANDLE handler_start_thread_;
  ScopedVectoredExceptionRegistration vectored_handler_;
};

// A report of the calling thread, as it is now, without a crash.
void SendSimulatedCrash();

}  // namespace embercase

#endif  // EMBERCASE_CLIENT_EMBERCASE_CLIENT_WIN_H_
