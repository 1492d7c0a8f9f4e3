#include "embercase/client/embercase_client_win.h"

#include "embercase/util/file/capture_context.h"
#include "mini_selvane/base/logging.h"

namespace embercase {

EmbercaseClient::EmbercaseClient() = default;

EmbercaseClient::~EmbercaseClient() = default;

bool EmbercaseClient::StartHandler(const FilePath& handler, const FilePath& database,
                                   const FilePath& metrics_dir, const std::string& url,
                                   const std::map<std::string, std::string>& annotations,
                                   const std::vector<std::string>& arguments, bool restartable,
                                   bool asynchronous_start,
                                   const std::vector<FilePath>& attachments) {
  return false;
}

bool EmbercaseClient::AttachToHandlerPipe(const std::u16string& pipe_name) {
  ipc_pipe_ = pipe_name;
  return false;
}

bool EmbercaseClient::RegisterWerModule(const std::u16string& path) {
  LOG(ERROR) << "not connected";
  return false;
}

// static
void EmbercaseClient::DumpWithoutCrash(const CONTEXT& context) { LOG(ERROR) << "not connected"; }

void SendSimulatedCrash() {
  CONTEXT context;
  CaptureContext(&context);
  EmbercaseClient::DumpWithoutCrash(context);
}

}  // namespace embercase
