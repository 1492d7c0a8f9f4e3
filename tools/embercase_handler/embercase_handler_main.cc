// embercase_handler.exe: serves the crash library's clients on the pipe it was
// handed, until none is left.
#include <string>
#include <vector>

#include "mini_selvane/base/logging.h"
#include "platform/events.h"
#include "tools/embercase_handler/handler_options.h"
#include "tools/embercase_handler/handler_server.h"
#include "tools/embercase_handler/handler_trace.h"

namespace {

// Reports are not written yet: a crash is noted and left to the client's
// own time-out, a dump request is answered at once so the client goes on.
class LoggingEventHandler : public embercase_handler::ClientEventHandler {
 public:
  void OnCrash(const embercase_handler::Client& client) override {
    LOG(ERROR) << "crash of process " << client.process_id << "; no report is written";
  }
  void OnDumpRequest(const embercase_handler::Client& client) override {
    LOG(ERROR) << "dump request of process " << client.process_id << "; no report is written";
    SetEvent(client.dump_done_event.get());
  }
};

}  // namespace

int main(int argc, char** argv) {
  mini_selvane::LoggingSettings settings;
  settings.logging_dest = mini_selvane::LOG_TO_STDERR;
  mini_selvane::ConfigureLogging(settings);
  std::vector<std::string> arguments(argv, argv + argc);
  embercase_handler::HandlerTrace trace;
  trace.Startup(arguments);
  absl::StatusOr<embercase_handler::HandlerOptions> options = embercase_handler::ParseHandlerOptions(
      std::vector<std::string>(arguments.begin() + (argc > 0 ? 1 : 0), arguments.end()));
  if (!options.ok()) {
    LOG(ERROR) << options.status().message();
    return 1;
  }
  if (!options->initial_client.has_value()) {
    LOG(ERROR) << "no --initial-client-data: nothing to serve";
    return 1;
  }
  LoggingEventHandler events;
  embercase_handler::HandlerServer server(options->initial_client->pipe, &events, &trace);
  server.AddInitialClient(*options->initial_client);
  return server.Run();
}
