// The local logging service: listens on 127.0.0.1, takes POST /log?hasfast=true,
// prints every upload decoded (request_printer.h) on standard output, and
// answers from its reply plan with a LogResponse that carries the planned wait.
//
//   log_service [--port N] [--replies 500,401,200:5000] [--status S] [--wait-ms W] [--stall-ms T]
//
// --port 0 (the default) takes a free port. Once listening it prints
// "log_service listening on 127.0.0.1:PORT". --replies scripts the first
// replies; after them every reply has --status (200) and --wait-ms (0).
// --stall-ms holds every reply back that long (a slow service). It runs until
// it is killed.
#include <httplib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <thread>

#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_split.h"
#include "absl/synchronization/mutex.h"
#include "quillet_client/proto/clientanalytics.pb.h"
#include "tools/log_service/reply_plan.h"
#include "tools/log_service/request_printer.h"

namespace log_service {
namespace {

struct Options {
  int port = 0;
  std::string replies;
  int status = 200;
  int64_t wait_ms = 0;
  int64_t stall_ms = 0;
};

bool ParseInt(const char* text, int64_t* value) { return text != nullptr && absl::SimpleAtoi(text, value); }

bool ParseOptions(int argc, char** argv, Options* options) {
  for (int i = 1; i < argc; ++i) {
    std::string flag = argv[i];
    const char* value = i + 1 < argc ? argv[++i] : nullptr;
    int64_t number = 0;
    if (flag == "--replies" && value != nullptr) {
      options->replies = value;
    } else if (flag == "--port" && ParseInt(value, &number)) {
      options->port = static_cast<int>(number);
    } else if (flag == "--status" && ParseInt(value, &number)) {
      options->status = static_cast<int>(number);
    } else if (flag == "--wait-ms" && ParseInt(value, &number)) {
      options->wait_ms = number;
    } else if (flag == "--stall-ms" && ParseInt(value, &number)) {
      options->stall_ms = number;
    } else {
      std::cerr << "log_service: bad argument " << flag << "\n";
      return false;
    }
  }
  return true;
}

class Service {
 public:
  Service(std::unique_ptr<ReplyPlan> plan, int64_t stall_ms) : plan_(std::move(plan)), stall_ms_(stall_ms) {}

  void Handle(const httplib::Request& request, httplib::Response& response) {
    if (request.path != "/log" || request.get_param_value("hasfast") != "true") {
      response.status = 404;
      return;
    }
    ReceivedUpload upload;
    upload.target = request.target;
    upload.body_size = request.body.size();
    if (request.has_header("Authorization")) upload.authorization = request.get_header_value("Authorization");
    wireless_orvane_nimbra_ravenlog::LogRequest parsed;
    const bool parses = parsed.ParseFromString(request.body);
    Reply reply = parses ? plan_->Next() : Reply{400, 0};
    upload.status = reply.status;
    upload.wait_ms = reply.wait_ms;
    {
      absl::MutexLock lock(&print_mutex_);
      upload.number = ++received_;
      std::cout << FormatUpload(upload, parses ? &parsed : nullptr) << std::flush;
    }
    if (stall_ms_ > 0) std::this_thread::sleep_for(std::chrono::milliseconds(stall_ms_));
    response.status = reply.status;
    if (reply.status >= 200 && reply.status <= 206) {
      wireless_orvane_nimbra_ravenlog::LogResponse answer;
      answer.set_next_request_wait_millis(reply.wait_ms);
      response.set_content(answer.SerializeAsString(), "application/x-protobuf");
    }
  }

 private:
  std::unique_ptr<ReplyPlan> plan_;
  const int64_t stall_ms_;
  absl::Mutex print_mutex_;
  int64_t received_ ABSL_GUARDED_BY(print_mutex_) = 0;
};

int Run(int argc, char** argv) {
  Options options;
  if (!ParseOptions(argc, argv, &options)) return 2;
  absl::StatusOr<std::unique_ptr<ReplyPlan>> plan =
      ReplyPlan::Parse(options.replies, Reply{options.status, options.wait_ms});
  if (!plan.ok()) {
    std::cerr << "log_service: " << plan.status() << "\n";
    return 2;
  }
  Service service(*std::move(plan), options.stall_ms);
  httplib::Server server;
  server.Post(".*", [&service](const httplib::Request& request, httplib::Response& response) {
    service.Handle(request, response);
  });
  int port = options.port;
  if (port == 0) {
    port = server.bind_to_any_port("127.0.0.1");
  } else if (!server.bind_to_port("127.0.0.1", port)) {
    port = -1;
  }
  if (port < 0) {
    std::cerr << "log_service: cannot listen on 127.0.0.1:" << options.port << "\n";
    return 1;
  }
  std::cout << "log_service listening on 127.0.0.1:" << port << std::endl;
  return server.listen_after_bind() ? 0 : 1;
}

}  // namespace
}  // namespace log_service

int main(int argc, char** argv) { return log_service::Run(argc, argv); }
