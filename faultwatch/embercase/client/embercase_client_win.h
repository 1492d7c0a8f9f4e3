// The in-process crash client: starts the crash-handler process for this
// process, or registers with one that already runs, and asks it for reports.
//
// Starting and attaching are not built yet. Until they are, StartHandler and
// AttachToHandlerPipe report that the handler could not be reached, exactly
// as a handler that cannot start does, so every caller already runs its
// failure path; the dump and WER calls find no connection ("not connected").
//
// One client belongs to the process-wide crash-handler object; its calls
// run on the calling thread, which they block until the handler answers.
#ifndef EMBERCASE_CLIENT_EMBERCASE_CLIENT_WIN_H_
#define EMBERCASE_CLIENT_EMBERCASE_CLIENT_WIN_H_

#include <map>
#include <string>
#include <vector>

#include "mini_selvane/base/file_path.h"
#include "platform/exceptions.h"

namespace embercase {

using mini_selvane::FilePath;

class EmbercaseClient {
 public:
  EmbercaseClient();
  ~EmbercaseClient();
  EmbercaseClient(const EmbercaseClient&) = delete;
  EmbercaseClient& operator=(const EmbercaseClient&) = delete;

  // Starts the handler at `handler` to serve this process, handing it the
  // database folder, the metrics folder (empty: none), the upload URL, the
  // annotations (in key order), the extra command-line arguments and the
  // attachment files; true once the handler answers on its pipe.
  // `restartable` is not read; `asynchronous_start` must be false (the start
  // runs on the calling thread).
  bool StartHandler(const FilePath& handler, const FilePath& database, const FilePath& metrics_dir,
                    const std::string& url, const std::map<std::string, std::string>& annotations,
                    const std::vector<std::string>& arguments, bool restartable,
                    bool asynchronous_start, const std::vector<FilePath>& attachments);

  // Registers this process with the handler serving `pipe_name`; true when
  // the handler took the registration.
  bool AttachToHandlerPipe(const std::u16string& pipe_name);

  // The pipe of the last start or attach; empty before one.
  std::u16string HandlerPipeName() const { return ipc_pipe_; }

  // Registers the Windows Error Reporting module at `path`; false (after
  // "not connected") when no handler serves this process.
  bool RegisterWerModule(const std::u16string& path);

  // Asks the handler for a report of `context` without a crash and waits for
  // it to be written.
  static void DumpWithoutCrash(const CONTEXT& context);

 private:
  std::u16string ipc_pipe_;
};

// A report of the calling thread, as it is now, without a crash.
void SendSimulatedCrash();

}  // namespace embercase

#endif  // EMBERCASE_CLIENT_EMBERCASE_CLIENT_WIN_H_
