// embercase_handler.exe: serves the crash library's clients on the pipe it was
// handed, until none is left.
#include <signal.h>

#include <string>
#include <vector>

#include "mini_selvane/base/logging.h"
#include "tools/embercase_handler/handler_options.h"
#include "tools/embercase_handler/handler_server.h"
#include "tools/embercase_handler/handler_trace.h"
#include "tools/embercase_handler/report_events.h"

int main(int argc, char** argv) {
  // A log line that cannot be written (standard error's reader is gone) is
  // dropped: it never ends the handler, whoever started it. Likewise a write
  // past a file-size limit the host handed down fails, and the report notes
  // what it could not hold.
  signal(SIGPIPE, SIG_IGN);
  signal(SIGXFSZ, SIG_IGN);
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
  embercase_handler::ReportEvents events(options->database, options->annotations,
                                         options->attachments, &trace);
  embercase_handler::HandlerServer server(options->initial_client->pipe, &events, &trace);
  server.AddInitialClient(*options->initial_client);
  return server.Run();
}
