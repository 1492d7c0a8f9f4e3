// A 4 KiB POST round trip on loopback through KilnHttpClient (network
// manager, worker thread, WinINet stand-in), next to bare libcurl easy POSTs
// to the same server in the same run: one handle kept (its TCP connection
// reused) and a new handle per request (a new TCP connection each time).
// Run with NO_PROXY=* where a proxy is set.
#include <curl/curl.h>

#include <future>
#include <memory>
#include <string>

#include "benchmark/benchmark.h"
#include "platform/wininet.h"
#include "quillet_client/kiln_http_client.h"
#include "tests/support/loopback_server.h"

namespace {

using wireless_orvane_nimbra_ravenlog::HttpResponse;
using wireless_orvane_nimbra_ravenlog::KilnHttpClient;

// Sends the same body from every client to one in-process server and differs only in what each
// client keeps between requests. The server starts on the first call that needs its port, answers
// each request with a fixed two-byte body and is never destroyed, so all benchmarks in a run share
// it. Sessions, kept handles and header lists are made outside the timed loops; whatever is
// created inside a loop is part of the measured cost.
const std::string& Payload() {
  static const std::string payload(4096, 'p');
  return payload;
}

loopback::LoopbackServer& Server() {
  static loopback::LoopbackServer* server = new loopback::LoopbackServer(
      loopback::Respond([](const loopback::ReceivedRequest&) {
        return std::string("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
      }));
  return *server;
}

std::string Url() { return "http://127.0.0.1:" + std::to_string(Server().port()) + "/log"; }

void BM_KilnHttpClientPost(benchmark::State& state) {
  absl::StatusOr<std::unique_ptr<KilnHttpClient>> client = KilnHttpClient::Create();
  if (!client.ok()) {
    state.SkipWithError("no client");
    return;
  }
  const std::string url = Url();
  for (auto _ : state) {
    // The callback holds this promise by reference, so the wait below must finish before the
    // iteration ends and destroys it.
    std::promise<int32_t> status;
    (*client)->SendPostHttpRequestAsync(url, Payload(), {{"Authorization", "Bearer t"}},
                                        [&](absl::StatusOr<HttpResponse> response) {
                                          status.set_value(response.ok() ? response->status_code
                                                                         : -1);
                                        });
    // A failed response arrives as -1, so this one comparison catches transport errors and other
    // HTTP statuses alike.
    if (status.get_future().get() != 200) state.SkipWithError("request failed");
  }
}
BENCHMARK(BM_KilnHttpClientPost)->UseRealTime();

// libcurl may deliver a body in several pieces, hence the append. Returning anything but the
// number of bytes given makes it abort the transfer.
size_t Collect(char* data, size_t size, size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

bool CurlPost(CURL* easy, const std::string& url, curl_slist* headers, std::string* reply) {
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  // libcurl keeps only the pointer, which is fine for the static payload; a temporary string would
  // dangle. Setting it also turns the request into a POST.
  curl_easy_setopt(easy, CURLOPT_POSTFIELDS, Payload().data());
  curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(Payload().size()));
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Collect);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, reply);
  // Collect only appends, so without this a kept reply string would grow with every request.
  reply->clear();
  // True means the transfer completed; an HTTP error status does not make it false.
  return curl_easy_perform(easy) == CURLE_OK;
}

curl_slist* CurlHeaders() {
  curl_slist* headers = curl_slist_append(nullptr, "Authorization: Bearer t");
  // A header name with nothing after the colon removes the header libcurl would add itself.
  // Without Expect, it does not pause for an interim 100 reply before sending a body.
  headers = curl_slist_append(headers, "Content-Type:");
  return curl_slist_append(headers, "Expect:");
}

void BM_BareCurlPostKeptHandle(benchmark::State& state) {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  CURL* easy = curl_easy_init();
  curl_slist* headers = CurlHeaders();
  const std::string url = Url();
  std::string reply;
  for (auto _ : state) {
    if (!CurlPost(easy, url, headers, &reply)) state.SkipWithError("request failed");
  }
  // libcurl does not copy the list, so it is freed only after the last request that uses it.
  curl_slist_free_all(headers);
  curl_easy_cleanup(easy);
}
BENCHMARK(BM_BareCurlPostKeptHandle)->UseRealTime();

void BM_BareCurlPostNewHandle(benchmark::State& state) {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  curl_slist* headers = CurlHeaders();
  const std::string url = Url();
  std::string reply;
  for (auto _ : state) {
    // Making and cleaning up the handle are timed on purpose: the connection cache belongs to the
    // handle, so cleanup closes the connection and the next round has to connect again.
    CURL* easy = curl_easy_init();
    if (!CurlPost(easy, url, headers, &reply)) state.SkipWithError("request failed");
    curl_easy_cleanup(easy);
  }
  curl_slist_free_all(headers);
}
BENCHMARK(BM_BareCurlPostNewHandle)->UseRealTime();

// The stand-in alone on this thread: a connection handle per request (as the
// manager's connection cache makes them when no other request holds one; the
// session still reuses the TCP connection), and one handle kept.
HINTERNET ConnectToServer(HINTERNET session) {
  return InternetConnectA(session, "127.0.0.1", static_cast<INTERNET_PORT>(Server().port()),
                          nullptr, nullptr, INTERNET_SERVICE_HTTP, 0, 0);
}

void StandInPost(HINTERNET connection) {
  HINTERNET request =
      HttpOpenRequestA(connection, "POST", "/log", nullptr, nullptr, nullptr, 0, 0);
  // A copy, because the send call takes a non-const pointer and Payload() is const; its cost is
  // part of each request.
  std::string body = Payload();
  HttpSendRequestA(request, nullptr, 0, body.data(), static_cast<DWORD>(body.size()));
  char buffer[4096];
  DWORD read = 0;
  // The end of the body shows as a successful read of 0 bytes, so both results are tested.
  while (InternetReadFile(request, buffer, sizeof(buffer), &read) && read > 0) {
  }
  InternetCloseHandle(request);
}

void BM_StandInNewConnection(benchmark::State& state) {
  HINTERNET session =
      InternetOpenA("Kiln Network Agent", INTERNET_OPEN_TYPE_PRECONFIG, nullptr, nullptr, 0);
  for (auto _ : state) {
    HINTERNET connection = ConnectToServer(session);
    StandInPost(connection);
    // Closed inside the loop so that every round pays for a new connection handle, while the
    // session stays open throughout.
    InternetCloseHandle(connection);
  }
  InternetCloseHandle(session);
}
BENCHMARK(BM_StandInNewConnection)->UseRealTime();

void BM_StandInSameConnection(benchmark::State& state) {
  HINTERNET session =
      InternetOpenA("Kiln Network Agent", INTERNET_OPEN_TYPE_PRECONFIG, nullptr, nullptr, 0);
  HINTERNET connection = ConnectToServer(session);
  for (auto _ : state) StandInPost(connection);
  // Handles are closed from the inside out, the connection before the session it was made from.
  InternetCloseHandle(connection);
  InternetCloseHandle(session);
}
BENCHMARK(BM_StandInSameConnection)->UseRealTime();

}  // namespace
