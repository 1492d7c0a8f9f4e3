// The HTTP client through the whole net layer and the libcurl stand-in,
// against servers on 127.0.0.1.
#include "quillet_client/kiln_http_client.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "kiln/net/windows/scripted_wininet_test_util.h"
#include "kiln/net/windows/short_receive_timeout_test_util.h"
#include "platform/wininet.h"
#include "tests/support/loopback_server.h"
#include "tests/support/thread_count.h"

namespace wireless_orvane_nimbra_ravenlog {
namespace {

using loopback::HeaderNames;
using loopback::LoopbackServer;
using loopback::ReceivedRequest;
using loopback::Respond;
using loopback::ServerConnection;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::Pair;
using testing::StartsWith;
using testing::UnorderedElementsAre;

std::string UrlOf(const LoopbackServer& server, const char* scheme = "http") {
  return std::string(scheme) + "://127.0.0.1:" + std::to_string(server.port()) +
         "/log?hasfast=true";
}

// EXPECT rather than ASSERT, because a fatal assertion needs a void function. On failure the
// result is null, so callers assert on it before they use the client.
std::unique_ptr<KilnHttpClient> MakeClient() {
  absl::StatusOr<std::unique_ptr<KilnHttpClient>> client = KilnHttpClient::Create();
  EXPECT_TRUE(client.ok()) << client.status();
  return client.ok() ? *std::move(client) : nullptr;
}

// Posts and waits for the callback.
absl::StatusOr<HttpResponse> Post(HttpClient& client, const std::string& url,
                                  std::map<std::string, std::string> headers = {},
                                  std::string body = "serialized request") {
  // The callback shares ownership of the promise, so one that arrives after the wait below has
  // given up still finds a live object to set.
  auto promise = std::make_shared<std::promise<absl::StatusOr<HttpResponse>>>();
  std::future<absl::StatusOr<HttpResponse>> future = promise->get_future();
  client.SendPostHttpRequestAsync(url, std::move(body), std::move(headers),
                                  [promise](absl::StatusOr<HttpResponse> result) {
                                    promise->set_value(std::move(result));
                                  });
  // The bound turns a callback that never comes into a failed check instead of a hung test. The
  // client's own no-reply statuses are CANCELLED, INTERNAL and UNKNOWN, so DEADLINE_EXCEEDED can
  // be told apart from them.
  if (future.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
    return absl::DeadlineExceededError("no callback");
  }
  return future.get();
}


// The type kReply sends DeliverHttpResponse down its parsing path. The id 7 and the code 200
// reappear in the dump that ResponseInfoToStringTest expects.
kiln::net::ResponseInfo InfoWithLines(std::vector<std::string> lines) {
  kiln::net::ResponseInfo info;
  info.id = 7;
  info.type = kiln::net::kReply;
  info.code = 200;
  info.headers.reset(new kiln::net::SharedHeaders(&lines));
  return info;
}

// Capturing a local by reference works because DeliverHttpResponse calls the callback before it
// returns. The ASSERT leaves only the lambda, so after a failure the caller gets a default
// response.
HttpResponse Deliver(const kiln::net::ResponseInfo& info, std::string body = "") {
  HttpResponse delivered;
  HttpResponseCallback callback = [&](absl::StatusOr<HttpResponse> result) {
    ASSERT_TRUE(result.ok()) << result.status();
    delivered = *std::move(result);
  };
  DeliverHttpResponse(std::move(body), info, callback);
  return delivered;
}

// Names and values are taken as they stand on either side of the first colon, with nothing
// trimmed: "Time: 12:30" becomes "Time" and " 12:30". A repeated name keeps its last value, and a
// line that starts with a colon is stored under the empty name.
TEST(DeliverHttpResponseTest, SplitsHeaderLinesAtTheirFirstColon) {
  HttpResponse response = Deliver(InfoWithLines({"HTTP/1.1 200 OK", "Content-Type: text/plain",
                                                 "X-Twice: first", "X-Twice: second",
                                                 "no colon here", "Empty:", ": nameless",
                                                 "Time: 12:30", "", "HTTP/1.1 200 again"}),
                                  "the body");
  EXPECT_EQ(response.status_code, 200);
  EXPECT_EQ(response.body, "the body");
  EXPECT_THAT(response.headers,
              UnorderedElementsAre(Pair("Content-Type", " text/plain"), Pair("X-Twice", " second"),
                                   Pair("Empty", ""), Pair("", " nameless"),
                                   Pair("Time", " 12:30")));
  // Only the first line can be dropped as the status line. The later "HTTP/1.1 200 again" has no
  // colon, so it is kept here along with the empty line, in the order they came.
  EXPECT_THAT(response.unparsed_headers, ElementsAre("no colon here", "", "HTTP/1.1 200 again"));
}

TEST(DeliverHttpResponseTest, FailuresWithoutReplyCarryTheDump) {
  struct Case {
    uint32_t code;
    absl::StatusCode expected;
  };
  // Codes 1 and 2 hit the two named cases of the switch, while 9 stands for every other code and
  // lands in its default.
  for (const Case& c : {Case{1, absl::StatusCode::kCancelled}, Case{2, absl::StatusCode::kInternal},
                        Case{9, absl::StatusCode::kUnknown}}) {
    kiln::net::ResponseInfo info;
    info.id = 12;
    info.type = kiln::net::kNoReply;
    info.code = c.code;
    info.description = "Status_ConnectFailed: 12029";
    // The dump has no field for the system error; the 12029 in the expected message comes from the
    // description alone.
    info.system_error = 12029;
    absl::Status delivered;
    HttpResponseCallback callback = [&](absl::StatusOr<HttpResponse> result) {
      delivered = result.status();
    };
    // A body passed along with kNoReply is dropped, since the callback gets a status and no
    // HttpResponse.
    DeliverHttpResponse("ignored", info, callback);
    EXPECT_EQ(delivered.code(), c.expected);
    EXPECT_EQ(delivered.message(),
              "ResponseInfo[id: 12, type: 0, code: " + std::to_string(c.code) +
                  ", description: \"Status_ConnectFailed: 12029\", headers: ]");
  }
}

TEST(ResponseInfoToStringTest, EscapesTheDescriptionAndListsTheLines) {
  kiln::net::ResponseInfo info = InfoWithLines({"HTTP/1.1 200 OK", "A: b"});
  // The quotes and the line break must come out escaped, so that the description stays on one line
  // between its own quotes. The header lines are not escaped: each one, the first included,
  // follows a line break and two tabs.
  info.description = "say \"hi\"\n";
  EXPECT_EQ(ResponseInfoToString(info),
            "ResponseInfo[id: 7, type: 1, code: 200, description: \"say \\\"hi\\\"\\n\", "
            "headers: \n\t\tHTTP/1.1 200 OK\n\t\tA: b]");
}

class KilnHttpClientTest : public testing::Test {
 protected:
  void SetUp() override {
    // libcurl takes proxy settings from the environment, and "*" exempts every host, so a proxy
    // set on the machine cannot come between the test and its loopback server. It is set before
    // MakeClient starts the workers, because setenv is not safe while other threads read the
    // environment.
    setenv("NO_PROXY", "*", 1);
    client_ = MakeClient();
    // A fatal failure in SetUp makes gtest skip the test body, so the tests can use client_
    // without checking it.
    ASSERT_NE(client_, nullptr);
  }
  std::unique_ptr<KilnHttpClient> client_;
};

TEST_F(KilnHttpClientTest, PostsExactlyTheCallersRequest) {
  LoopbackServer server(Respond([](const ReceivedRequest&) {
    return "HTTP/1.1 200 OK\r\nContent-Type: application/x-protobuf\r\nX-Twice: 1\r\n"
           "X-Twice: 2\r\nContent-Length: 5\r\n\r\nreply";
  }));
  // Post waits for its callback, so the two requests run one after the other: seen[0] below is the
  // one with the token, and the connection is free again for the second.
  absl::StatusOr<HttpResponse> with_token =
      Post(*client_, UrlOf(server), {{"Authorization", "Bearer token"}});
  absl::StatusOr<HttpResponse> without_token = Post(*client_, UrlOf(server));
  ASSERT_TRUE(with_token.ok()) << with_token.status();
  ASSERT_TRUE(without_token.ok()) << without_token.status();
  EXPECT_EQ(with_token->status_code, 200);
  EXPECT_EQ(with_token->body, "reply");
  // The leading space of each value is kept, the second X-Twice replaces the first, and the status
  // line shows up in neither headers nor unparsed_headers.
  EXPECT_THAT(with_token->headers,
              UnorderedElementsAre(Pair("Content-Type", " application/x-protobuf"),
                                   Pair("X-Twice", " 2"), Pair("Content-Length", " 5")));
  EXPECT_TRUE(with_token->unparsed_headers.empty());

  std::vector<ReceivedRequest> seen = server.requests();
  ASSERT_EQ(seen.size(), 2u);
  for (const ReceivedRequest& request : seen) {
    EXPECT_EQ(request.request_line, "POST /log?hasfast=true HTTP/1.1");
    EXPECT_THAT(request.header_lines, testing::Contains("User-Agent: Kiln Network Agent"));
    EXPECT_EQ(request.body, "serialized request");
  }
  // The full list of names is compared, so an added header fails the test too. libcurl left to
  // itself would send Accept and, for a POST, a Content-Type.
  EXPECT_THAT(HeaderNames(seen[0]),
              UnorderedElementsAre("Host", "User-Agent", "Authorization", "Content-Length"));
  EXPECT_THAT(seen[0].header_lines, testing::Contains("Authorization: Bearer token"));
  EXPECT_THAT(HeaderNames(seen[1]), UnorderedElementsAre("Host", "User-Agent", "Content-Length"));
  // The second post rode the first one's TCP connection.
  EXPECT_EQ(server.accept_count(), 1);
}

// A 404 or a 500 is still a reply, so the result is OK and carries the code. Its body and headers
// are left empty even though the server sent both.
TEST_F(KilnHttpClientTest, StatusesOutside200To206AreNotRead) {
  LoopbackServer server([](ServerConnection& connection) {
    std::optional<ReceivedRequest> request = connection.ReadRequest();
    if (!request) return;
    if (request->request_line.find("/404") != std::string::npos) {
      connection.Write("HTTP/1.1 404 Not Found\r\nContent-Length: 9\r\n\r\nnot found");
      return;
    }
    connection.Write("HTTP/1.1 500 Oops\r\nTransfer-Encoding: chunked\r\n\r\n");
    // Chunk sizes are hexadecimal, so "1000" announces the 4096 bytes that follow. No final zero
    // chunk is ever sent, so a client that read this body to its end would not return.
    std::string chunk = "1000\r\n" + std::string(4096, 'e') + "\r\n";
    // The loop ends when a write fails, as it does once the client has closed the connection, or
    // when the server is being stopped.
    while (!connection.stopping() && connection.Write(chunk)) {
    }
  });
  std::string base = "http://127.0.0.1:" + std::to_string(server.port());
  absl::StatusOr<HttpResponse> missing = Post(*client_, base + "/404");
  ASSERT_TRUE(missing.ok()) << missing.status();
  EXPECT_EQ(missing->status_code, 404);
  EXPECT_EQ(missing->body, "");
  EXPECT_TRUE(missing->headers.empty());

  auto start = std::chrono::steady_clock::now();
  absl::StatusOr<HttpResponse> endless = Post(*client_, base + "/500");
  ASSERT_TRUE(endless.ok()) << endless.status();
  EXPECT_EQ(endless->status_code, 500);
  EXPECT_EQ(endless->body, "");
  // The body has no end, so finishing within the limit shows that the client gave up the
  // connection without draining it.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST_F(KilnHttpClientTest, ChunkedReplyAndABodyResetMidway) {
  LoopbackServer server([](ServerConnection& connection) {
    while (std::optional<ReceivedRequest> request = connection.ReadRequest()) {
      if (request->request_line.find("/reset") != std::string::npos) {
        connection.Write("HTTP/1.1 200 OK\r\nContent-Length: 50000\r\n\r\n" +
                         std::string(3000, 'p'));
        // The pause lets the client take in the 3000 bytes first, since a reset can discard data
        // that the receiver has not read yet.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        connection.Reset();
        return;
      }
      // The two chunks, 4 and 8 bytes long, must be joined without their framing, and the space
      // that ends "log " belongs to the data.
      connection.Write("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
                       "4\r\nlog \r\n8\r\nresponse\r\n0\r\n\r\n");
    }
  });
  std::string base = "http://127.0.0.1:" + std::to_string(server.port());
  absl::StatusOr<HttpResponse> chunked = Post(*client_, base + "/chunked");
  ASSERT_TRUE(chunked.ok()) << chunked.status();
  EXPECT_EQ(chunked->body, "log response");

  absl::StatusOr<HttpResponse> broken = Post(*client_, base + "/reset");
  // Once the status has arrived, a connection lost in the body still counts as a reply: the caller
  // gets OK, code 200 and the 3000 bytes that came, not the 50000 announced.
  ASSERT_TRUE(broken.ok()) << broken.status();
  EXPECT_EQ(broken->status_code, 200);
  EXPECT_EQ(broken->body, std::string(3000, 'p'));
}

TEST_F(KilnHttpClientTest, RefusedConnectionIsAnInternalError) {
  int port;
  {
    // The server lives only long enough to be given a free port. After the block nothing listens
    // there, so the connection is refused.
    LoopbackServer gone(Respond([](const ReceivedRequest&) { return std::string(); }));
    port = gone.port();
  }
  absl::StatusOr<HttpResponse> result =
      Post(*client_, "http://127.0.0.1:" + std::to_string(port) + "/log");
  EXPECT_EQ(result.status().code(), absl::StatusCode::kInternal);
  EXPECT_THAT(std::string(result.status().message()), StartsWith("ResponseInfo[id: "));
  // Type 0 means that no reply arrived, and code 2 is what NoReplyStatus maps to INTERNAL. The
  // header list is empty because no response was read.
  EXPECT_THAT(result.status().message(),
              HasSubstr(", type: 0, code: 2, description: \"Status_ConnectFailed: 12029\", "
                        "headers: ]"));
}

TEST_F(KilnHttpClientTest, HeaderWithLineBreakMakesNoConnection) {
  LoopbackServer server(Respond([](const ReceivedRequest&) {
    return "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
  }));
  // One case has the break in a value, the other in a name. CR LF ends a header line, so the first
  // value, if sent as it stands, would put "X-Injected: 1" on the wire as a header of its own.
  for (auto headers : std::vector<std::map<std::string, std::string>>{
           {{"Authorization", "Bearer x\r\nX-Injected: 1"}}, {{"Bad\nName", "v"}}}) {
    absl::StatusOr<HttpResponse> result = Post(*client_, UrlOf(server), headers);
    EXPECT_EQ(result.status().code(), absl::StatusCode::kInternal);
    EXPECT_THAT(std::string(result.status().message()), HasSubstr("Status_Inval: 87"));
  }
  // A count of zero shows that the request was refused before any connection was opened, not after
  // a partial send.
  EXPECT_EQ(server.accept_count(), 0);
}

TEST_F(KilnHttpClientTest, DestroyingTheClientCancelsAndItsHandleOutlivesIt) {
  // The server is held by pointer so that it can be destroyed in the middle of the test. It reads
  // the request and never answers, which keeps a worker busy while the client is torn down.
  auto server = std::make_unique<LoopbackServer>([](ServerConnection& connection) {
    if (connection.ReadRequest()) connection.WaitForClose();
  });
  std::promise<absl::Status> outcome;
  std::future<absl::Status> future = outcome.get_future();
  std::atomic<int> calls{0};
  CancelHandle cancel = client_->SendPostHttpRequestAsync(
      UrlOf(*server), "x", {}, [&](absl::StatusOr<HttpResponse> result) {
        ++calls;
        outcome.set_value(result.status());
      });
  while (server->requests().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // The destructor blocks until the workers have returned, and the worker here returns only once
  // the server closes. It therefore runs on a second thread, leaving this one free to close the
  // server.
  std::thread destroyer([&] { client_.reset(); });
  // The callback must arrive while the server is still silent: the cancellation completes the
  // request itself and does not wait for the worker.
  ASSERT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  absl::Status status = future.get();
  EXPECT_EQ(status.code(), absl::StatusCode::kCancelled);
  EXPECT_THAT(std::string(status.message()), StartsWith("ResponseInfo[id: "));
  // The worker still waits on the silent server; closing it lets the worker
  // return and the destruction finish.
  server.reset();
  destroyer.join();
  cancel();  // the client and its manager are gone: nothing happens
  // Neither the worker's late return nor the late cancel may complete the request again.
  EXPECT_EQ(calls.load(), 1);
}


TEST(KilnHttpClientLifetimeTest, DestroyingWithRequestsInFlightCancelsEachOnceAndJoins) {
  kiln::net::ScriptedWininet script;
  // The baseline is taken after the script is in place, so the differences checked below come from
  // the client.
  const int threads_before = test_support::ThreadCount();
  std::unique_ptr<KilnHttpClient> client = MakeClient();
  ASSERT_NE(client, nullptr);
  EXPECT_EQ(test_support::ThreadCount(), threads_before + 20);
  // With the gate closed each worker blocks in its first send, which keeps the last five requests
  // in the queue.
  script.send_gate.Close();
  constexpr int kRequests = 25;  // 20 running, 5 queued
  std::atomic<int> calls{0}, cancelled{0};
  for (int i = 0; i < kRequests; ++i) {
    client->SendPostHttpRequestAsync("https://logs.example/log", "x", {},
                                     [&](absl::StatusOr<HttpResponse> result) {
                                       ++calls;
                                       cancelled += result.status().code() ==
                                                    absl::StatusCode::kCancelled;
                                     });
  }
  // Waiting for 20 blocked sends ensures that the teardown meets both kinds of request, running
  // and queued.
  ASSERT_TRUE(script.send_gate.AwaitWaiters(20));
  // client.reset() cannot finish while the workers are blocked, so another thread has to open the
  // gate. It does so only after all 25 callbacks have run, which shows that cancelling completes
  // the requests without help from the workers.
  std::thread opener([&] {
    while (calls.load() < kRequests) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    script.send_gate.Open();
  });
  client.reset();
  opener.join();
  EXPECT_EQ(calls.load(), kRequests);
  EXPECT_EQ(cancelled.load(), kRequests);
  // The opener is joined first, so that it does not count as a leftover thread.
  EXPECT_EQ(test_support::ThreadCount(), threads_before);
  EXPECT_EQ(script.open_handles.load(), 0);
}

TEST(KilnHttpClientLifetimeTest, ClientDestroyedInsideItsOwnCallback) {
  kiln::net::ScriptedWininet script;
  const int threads_before = test_support::ThreadCount();
  std::unique_ptr<KilnHttpClient> client = MakeClient();
  ASSERT_NE(client, nullptr);
  std::promise<absl::Status> outcome;
  client->SendPostHttpRequestAsync("https://logs.example/log", "x", {},
                                   [&](absl::StatusOr<HttpResponse> result) {
                                     // A worker cannot join itself, so the destructor hands the
                                     // manager to a detached thread and returns here at once.
                                     client.reset();  // on one of its own workers
                                     // The result is the callback's own argument and the promise
                                     // belongs to the test, so both are still valid after the
                                     // client is gone.
                                     outcome.set_value(result.status());
                                   });
  std::future<absl::Status> future = outcome.get_future();
  ASSERT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_TRUE(future.get().ok());
  // The detached thread cannot be joined, so the test polls until the count falls back, for 2000
  // rounds of 5 ms or about ten seconds at most.
  for (int i = 0; i < 2000 && test_support::ThreadCount() > threads_before; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(test_support::ThreadCount(), threads_before);
}

TEST(KilnHttpClientLifetimeTest, ClientDestroyedInsideACallbackRunAtOnce) {
  kiln::net::ScriptedWininet script;
  const int threads_before = test_support::ThreadCount();
  std::unique_ptr<KilnHttpClient> client = MakeClient();
  ASSERT_NE(client, nullptr);
  // Every request fails at once, so its callback runs inside the send.
  ASSERT_TRUE(client->manager().simulate_failures_setting().ParseValue("1"));
  std::promise<int> status_code;
  // The send has its own thread, so that if the reset inside the callback were to block, the timed
  // wait on the main thread would report it.
  std::thread sender([&] {
    client->SendPostHttpRequestAsync("https://logs.example/log", "x", {},
                                     [&](absl::StatusOr<HttpResponse> result) {
                                       // This thread is no worker, so the destructor knows the
                                       // situation only by client_sending_on_this_thread. Waiting
                                       // here would never end: the send further up the stack holds
                                       // a reference to the manager until the callback returns.
                                       client.reset();  // inside the send, on the caller's thread
                                       status_code.set_value(result.ok() ? result->status_code : -1);
                                     });
  });
  std::future<int> code = status_code.get_future();
  ASSERT_EQ(code.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  // A simulated failure arrives as a reply with code 400; the -1 would mean that the callback got
  // an error status.
  EXPECT_EQ(code.get(), 400);
  sender.join();
  for (int i = 0; i < 2000 && test_support::ThreadCount() > threads_before; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(test_support::ThreadCount(), threads_before);
}

TEST(KilnHttpClientTimeoutTest, SilentServerEndsInTheTimeOutStatus) {
  std::unique_ptr<KilnHttpClient> client;
  {
    // The short timeout is in force only while the client is made. The test relies on the client
    // keeping it, since it is already lifted when the request is posted.
    kiln::net::ShortReceiveTimeout shortened;
    client = MakeClient();
  }
  ASSERT_NE(client, nullptr);
  LoopbackServer server([](ServerConnection& connection) {
    if (connection.ReadRequest()) connection.WaitForClose();
  });
  absl::StatusOr<HttpResponse> result = Post(*client, UrlOf(server));
  // The timeout in the net layer is reported as INTERNAL. DEADLINE_EXCEEDED would mean that Post
  // itself had given up waiting.
  EXPECT_EQ(result.status().code(), absl::StatusCode::kInternal);
  EXPECT_THAT(std::string(result.status().message()),
              HasSubstr("description: \"Status_ConnectFailed: 12002\""));
}

TEST_F(KilnHttpClientTest, CancelWhileReadingStopsAtTheNextPieceOfTheBody) {
  std::atomic<bool> writing{false};
  LoopbackServer server([&](ServerConnection& connection) {
    if (!connection.ReadRequest()) return;
    connection.Write("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n");
    // Set only after the response head is written, so the main thread does not cancel a request
    // that has no reply yet.
    writing = true;
    // "400" is hexadecimal for the 1024 bytes of data in each chunk.
    const std::string chunk = "400\r\n" + std::string(1024, 't') + "\r\n";
    while (!connection.stopping() && connection.Write(chunk)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  std::atomic<int> calls{0};
  std::promise<absl::Status> outcome;
  CancelHandle cancel = client_->SendPostHttpRequestAsync(
      UrlOf(server), "x", {}, [&](absl::StatusOr<HttpResponse> result) {
        ++calls;
        outcome.set_value(result.status());
      });
  while (!writing) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // Gives the worker time to get past the head and into the body, which is where the cancel is
  // meant to find it.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  cancel();
  EXPECT_EQ(calls.load(), 1);  // completed by the cancel itself, on this thread
  EXPECT_EQ(outcome.get_future().get().code(), absl::StatusCode::kCancelled);
  // The endless body never ends, yet the worker lets go at its next check.
  auto start = std::chrono::steady_clock::now();
  client_.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  // The worker that was still reading must not run the callback a second time when it stops.
  EXPECT_EQ(calls.load(), 1);
}

class KilnHttpClientTlsTest : public KilnHttpClientTest {
 protected:
  void SetUp() override {
    // The certificates are made before the base SetUp creates the client. If that fails, the
    // ASSERT returns early and the test body is skipped.
    ASSERT_TRUE(loopback::TrustedTestCertificates().ok())
        << "openssl could not make the test certificates";
    KilnHttpClientTest::SetUp();
  }
  const loopback::TestCertificates& certificates() { return loopback::TrustedTestCertificates(); }
};

TEST_F(KilnHttpClientTlsTest, HttpsOnAnotherPortTravelsOverTls) {
  LoopbackServer server(Respond([](const ReceivedRequest&) {
                          return "HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nsecret";
                        }),
                        certificates().cert_file(), certificates().key_file());
  absl::StatusOr<HttpResponse> result = Post(*client_, UrlOf(server, "https"));
  ASSERT_TRUE(result.ok()) << result.status();
  EXPECT_EQ(result->body, "secret");
  // The server listens on whatever port it was given, not 443, so the count shows that the https
  // scheme alone selects TLS.
  EXPECT_EQ(server.plain_connections(), 0);
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(KilnHttpClientTlsTest, CertificateForAnotherHostIsRefused) {
  LoopbackServer server(Respond([](const ReceivedRequest&) { return std::string(); }),
                        certificates().wrong_host_cert_file(),
                        certificates().wrong_host_key_file());
  absl::StatusOr<HttpResponse> result = Post(*client_, UrlOf(server, "https"));
  EXPECT_EQ(result.status().code(), absl::StatusCode::kInternal);
  // The quotes on both sides are part of the match, so the description must be exactly this text.
  EXPECT_THAT(std::string(result.status().message()), HasSubstr("\"Status_ConnectFailed: 12038\""));
  // The connection must fail during the handshake, before the headers and the body of the POST are
  // sent.
  EXPECT_TRUE(server.requests().empty());
}

}  // namespace
}  // namespace wireless_orvane_nimbra_ravenlog
