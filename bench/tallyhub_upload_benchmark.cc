// One export through an upload transport, from the batch handed over to the
// reply of a POST received on loopback, against a bare libcurl POST of the
// same request body to the same server (one reused handle) in the same run.
#include <curl/curl.h>
#include <httplib.h>

#include <memory>
#include <string>
#include <thread>

#include "benchmark/benchmark.h"
#include "metricsrecorder/quillet_transport.h"
#include "quillet_client/proto/clientanalytics.pb.h"

namespace {

namespace mr = ::nimbra::games::metricsrecorder;
namespace ravenlog = ::wireless_orvane_nimbra_ravenlog;

// A serialized batch of a typical size.
const std::string& Batch() {
  static const std::string* batch = new std::string(2048, 'b');
  return *batch;
}

// A loopback server that answers every POST with a LogResponse of wait 0.
class LoopbackServer {
 public:
  LoopbackServer() {
    ravenlog::LogResponse response;
    response.set_next_request_wait_millis(0);
    reply_ = response.SerializeAsString();
    server_.Post(".*", [this](const httplib::Request&, httplib::Response& out) {
      out.set_content(reply_, "application/x-protobuf");
    });
    server_.set_tcp_nodelay(true);
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // A stop before the loop runs would be lost.
    while (!server_.is_running()) std::this_thread::yield();
  }
  ~LoopbackServer() {
    server_.stop();
    thread_.join();
  }
  std::string endpoint() const { return "http://127.0.0.1:" + std::to_string(port_) + "/log?hasfast=true"; }

 private:
  httplib::Server server_;
  std::string reply_;
  int port_ = 0;
  std::thread thread_;
};

void BM_ExportThroughUploadTransport(benchmark::State& state) {
  LoopbackServer server;
  ravenlog::LogContext context;
  context.set_account_name("upload benchmark");
  context.set_log_source(ravenlog::LogSourceEnum::TARNWICK_RECORDER);
  absl::StatusOr<std::unique_ptr<mr::QuilletTransport>> transport =
      mr::QuilletTransport::Create(context, server.endpoint());
  if (!transport.ok()) {
    state.SkipWithError(std::string(transport.status().message()).c_str());
    return;
  }
  (*transport)->SetAccessToken("benchmark-token");
  for (auto _ : state) {
    absl::Status status = (*transport)->ExportNow(Batch(), {});
    if (!status.ok()) state.SkipWithError(std::string(status.message()).c_str());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ExportThroughUploadTransport)->UseRealTime();

size_t Discard(char*, size_t size, size_t count, void*) { return size * count; }

void BM_BaselineBareCurlPost(benchmark::State& state) {
  LoopbackServer server;
  ravenlog::LogRequest request;
  request.set_request_time_ms(1);
  request.set_log_source(ravenlog::LogSourceEnum::TARNWICK_RECORDER);
  ravenlog::LogEvent* event = request.add_log_event();
  event->set_event_time_ms(1);
  event->set_source_extension(Batch());
  const std::string body = request.SerializeAsString();
  const std::string endpoint = server.endpoint();
  CURL* curl = curl_easy_init();
  curl_slist* headers = curl_slist_append(nullptr, "Authorization: Bearer benchmark-token");
  headers = curl_slist_append(headers, "Content-Type:");
  headers = curl_slist_append(headers, "Expect:");
  curl_easy_setopt(curl, CURLOPT_URL, endpoint.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &Discard);
  for (auto _ : state) {
    if (curl_easy_perform(curl) != CURLE_OK) state.SkipWithError("POST failed");
  }
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BaselineBareCurlPost)->UseRealTime();

}  // namespace
