/*
 * Starts the log_service tool as a child process that writes to a file, and learns from that file
 * both when the service is ready and what it received. The constructor returns once the listening
 * line appears, the child exits or the wait of about ten seconds runs out, so its return alone
 * does not mean that the service is up. Stop ends the child but keeps the file, so uploads can
 * still be read until the destructor, which deletes only a temporary file made by the constructor.
 */
#include "tests/host/log_service_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

namespace host {
namespace {

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Gives an empty string both when the prefix is absent and when nothing follows it, so a caller
// that must tell these apart tests the prefix itself.
std::string AfterPrefix(const std::string& line, const std::string& prefix) {
  return line.rfind(prefix, 0) == 0 ? line.substr(prefix.size()) : std::string();
}

}  // namespace

std::string LogEndpointAt(int port) { return "http://127.0.0.1:" + std::to_string(port) + "/log?hasfast=true"; }

LogServiceProcess::LogServiceProcess(const LogServiceOptions& options) {
  int fd = -1;
  if (options.output_path.empty()) {
    char path[] = "/tmp/log_service_outXXXXXX";
    fd = mkstemp(path);
    output_path_ = path;
    remove_output_ = true;
  } else {
    output_path_ = options.output_path;
    fd = open(output_path_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    // A file named by the caller may already hold the listening line of an earlier service, so the
    // search for this one's starts past the existing text.
    ready_from_ = ReadFile(output_path_).size();
  }
  if (fd < 0) return;
  std::vector<std::string> args = {std::string(HOST_TOOLS_DIR) + "/log_service",
                                   "--port",
                                   std::to_string(options.port),
                                   "--wait-ms",
                                   std::to_string(options.wait_ms),
                                   "--stall-ms",
                                   std::to_string(options.stall_ms)};
  if (!options.replies.empty()) args.insert(args.end(), {"--replies", options.replies});
  pid_ = fork();
  if (pid_ == 0) {
    dup2(fd, STDOUT_FILENO);
    int devnull = open("/dev/null", O_RDWR);
    dup2(devnull, STDIN_FILENO);
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  close(fd);
  // Bounded wait for the "listening" line.
  const std::string ready = "log_service listening on 127.0.0.1:";
  for (int i = 0; i < 1000 && pid_ > 0; ++i) {
    std::string out = ReadFile(output_path_).substr(ready_from_);
    // The newline must have arrived too, or a half-written port could be read: 80 from a line that
    // will end in 8080.
    if (size_t at = out.find(ready); at != std::string::npos && out.find('\n', at) != std::string::npos) {
      port_ = std::atoi(out.c_str() + at + ready.size());
      return;
    }
    if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
      // The child has just been reaped, so its pid must not be kept: Stop would signal a number
      // the system may have given to another process.
      pid_ = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

LogServiceProcess::~LogServiceProcess() {
  Stop();
  if (remove_output_) unlink(output_path_.c_str());
}

std::string LogServiceProcess::endpoint() const { return LogEndpointAt(port_); }

void LogServiceProcess::Stop() {
  // Makes a second call, such as the destructor's after an explicit Stop, do nothing. It also
  // keeps -1 from kill, which would signal every process this one is allowed to.
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

std::string LogServiceProcess::Output() const { return output_path_.empty() ? "" : ReadFile(output_path_); }

std::vector<ReceivedUpload> LogServiceProcess::Uploads() const { return ParseUploads(Output()); }

std::vector<ReceivedUpload> ParseUploads(const std::string& output) {
  std::vector<ReceivedUpload> uploads;
  std::vector<std::string> texts;
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("=== request ", 0) == 0) {
      uploads.emplace_back();
      texts.emplace_back();
      size_t arrow = line.find(" -> ");
      if (arrow != std::string::npos) uploads.back().status = std::atoi(line.c_str() + arrow + 4);
      continue;
    }
    if (uploads.empty()) continue;
    ReceivedUpload& upload = uploads.back();
    texts.back().append(line).push_back('\n');
    if (std::string value = AfterPrefix(line, "Authorization: "); !value.empty() && value != "(none)") {
      upload.authorization = value;
    } else if (std::string source = AfterPrefix(line, "Log source: "); !source.empty()) {
      upload.log_source = std::atoll(source.c_str());
    } else if (line.rfind("Client info: ", 0) == 0) {
      upload.client_info = AfterPrefix(line, "Client info: ");
    } else if (line.rfind("Request cookie: ", 0) == 0) {
      upload.cookie = AfterPrefix(line, "Request cookie: ");
    } else if (std::string count = AfterPrefix(line, "Log events: "); !count.empty()) {
      upload.log_events = std::atoll(count.c_str());
    }
  }
  // texts has one entry for each upload, in the same order. Batches are parsed only now because a
  // request's text is complete only at the next header or the end of the output.
  for (size_t i = 0; i < uploads.size(); ++i) uploads[i].batches = PrintedBatches(texts[i]);
  return uploads;
}

}  // namespace host
