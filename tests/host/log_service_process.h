// The local logging service (build/bin/log_service) run as a process of its
// own for a test, and what it printed, split into the uploads it received.
// A service started by a test is stopped by its destructor at the latest.
#ifndef TESTS_HOST_LOG_SERVICE_PROCESS_H_
#define TESTS_HOST_LOG_SERVICE_PROCESS_H_

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tests/host/recorder_output.h"

namespace host {

struct LogServiceOptions {
  int port = 0;          // 0: a free port
  std::string replies;   // the service's --replies script, e.g. "500,200:5000"
  int64_t wait_ms = 0;   // the wait of every reply after the script
  int64_t stall_ms = 0;  // holds every reply back this long
  // Where the service's output goes (appended, and left in place); empty: a
  // file of its own, removed with the process object.
  std::string output_path;
};

// One upload as the service printed it.
struct ReceivedUpload {
  int status = 0;                            // the reply the service sent
  std::optional<std::string> authorization;  // the header's value, when sent
  int64_t log_source = 0;
  std::string client_info;  // the request's client info in short text form
  std::string cookie;
  int64_t log_events = 0;
  std::vector<PrintedBatch> batches;  // one per log event, in request order
};

class LogServiceProcess {
 public:
  // Starts the service and waits until it listens; ok() says whether it did.
  explicit LogServiceProcess(const LogServiceOptions& options = {});
  ~LogServiceProcess();
  LogServiceProcess(const LogServiceProcess&) = delete;
  LogServiceProcess& operator=(const LogServiceProcess&) = delete;

  bool ok() const { return port_ > 0; }
  int port() const { return port_; }
  // The endpoint to hand the library: http://127.0.0.1:PORT/log?hasfast=true
  std::string endpoint() const;
  // Ends the service (its port then refuses connections); output stays.
  void Stop();
  // Everything the service printed so far.
  std::string Output() const;
  std::vector<ReceivedUpload> Uploads() const;

 private:
  std::string output_path_;
  bool remove_output_ = false;
  size_t ready_from_ = 0;  // where this process's output starts in the file
  pid_t pid_ = -1;
  int port_ = -1;
};

// Splits the service's output into its uploads.
std::vector<ReceivedUpload> ParseUploads(const std::string& output);

// The endpoint of a service listening on `port` of 127.0.0.1.
std::string LogEndpointAt(int port);

}  // namespace host

#endif  // TESTS_HOST_LOG_SERVICE_PROCESS_H_
