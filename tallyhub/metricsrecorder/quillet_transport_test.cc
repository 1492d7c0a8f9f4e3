#include "metricsrecorder/quillet_transport.h"

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "kiln/net/windows/short_receive_timeout_test_util.h"
#include "quillet_client/fake_clock_for_test.h"
#include "quillet_client/fake_http_client_for_test.h"
#include "quillet_client/proto/clientanalytics.pb.h"
#include "tests/support/loopback_server.h"

namespace nimbra::games::metricsrecorder {
namespace {

namespace ravenlog = ::wireless_orvane_nimbra_ravenlog;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The name ends up in the account name, "wait" giving "transport test wait", which makes contexts
// of different names unequal. Equal names give equal contexts, and their transports then share one
// store.
ravenlog::LogContext ContextNamed(const std::string& name) {
  ravenlog::LogContext context;
  context.set_account_name(absl::StrCat("transport test ", name));
  context.set_log_source(ravenlog::LogSourceEnum::TARNWICK_RECORDER);
  return context;
}

// Reaches the store the transport itself uses, so the context must equal the one given to
// MakeTransport, including fields set after ContextNamed.
ravenlog::InMemoryLogStore* StoreOf(const ravenlog::LogContext& context) {
  return *ravenlog::InMemoryLogStore::GetOrCreate({context, 1000});
}

class TransportTest : public ::testing::Test {
 protected:
  // Every transport gets a client of its own, but the clients all record into the same shared_, so
  // requests of two transports form one list in the order sent. The clock is passed as a plain
  // pointer into the fixture, so a transport must not outlive the test.
  std::unique_ptr<QuilletTransport> MakeTransport(const ravenlog::LogContext& context) {
    absl::StatusOr<std::unique_ptr<QuilletTransport>> made = QuilletTransport::Create(
        context, "https://logs.test/log?hasfast=true", std::make_unique<ravenlog::FakeHttpClient>(shared_), &clock_);
    // EXPECT rather than ASSERT, because ASSERT returns without a value and this method has to
    // return one.
    EXPECT_TRUE(made.ok());
    return *std::move(made);
  }
  // Replies are queued behind those already waiting. With none queued the client answers 200 with
  // an empty body, which the transport takes as a wait of 60 s.
  void Script(int32_t code, std::string body = "") {
    absl::MutexLock lock(&shared_->mutex);
    shared_->replies.push_back(ravenlog::HttpResponse{code, std::move(body), {}, {}});
  }
  // Returns a copy made under the lock, so the caller can inspect the requests without holding it.
  std::vector<ravenlog::SentRequest> Sent() {
    absl::MutexLock lock(&shared_->mutex);
    return shared_->sent;
  }
  // A request carries one event per batch, with the batch in source_extension, so the result shows
  // both content and order. An index past the last request throws from at() instead of reading
  // beyond the vector.
  std::vector<std::string> SentBatches(size_t index) {
    std::vector<ravenlog::SentRequest> sent = Sent();
    std::vector<std::string> batches;
    for (const auto& event : sent.at(index).request.log_event()) batches.push_back(event.source_extension());
    return batches;
  }

  ravenlog::FakeClock clock_;
  // The client is moved into the transport, so this second reference is the test's only way to
  // script replies and see requests.
  std::shared_ptr<ravenlog::FakeHttpClient::Shared> shared_ = std::make_shared<ravenlog::FakeHttpClient::Shared>();
};

TEST_F(TransportTest, AnExportUnderTheServersWaitStoresAndALaterOneSendsBothOldestFirst) {
  ravenlog::LogContext context = ContextNamed("wait");
  std::unique_ptr<QuilletTransport> transport = MakeTransport(context);
  ASSERT_TRUE(transport->Export("first", {}).ok());  // 200, empty body: 60 s wait
  // Only 10 of the 60 s have passed, so the next export is refused, yet its batch is put in the
  // store.
  clock_.Advance(absl::Seconds(10));
  absl::Status held = transport->Export("second", {});
  EXPECT_EQ(held.code(), absl::StatusCode::kFailedPrecondition);
  EXPECT_THAT(std::string(held.message()),
              StartsWith("Failed to send request to Quillet: Not valid for uploading until: "));
  EXPECT_EQ(StoreOf(context)->Size(), 1u);
  Script(200, "\x08\x00");  // a wait of 0
  // 10 s and 50 s make exactly 60 s since the first reply, so this also pins that the wait is over
  // at its very end.
  clock_.Advance(absl::Seconds(50));
  ASSERT_TRUE(transport->Export("third", {}).ok());
  // Three exports made two requests, as the refused one never reached the client.
  ASSERT_EQ(Sent().size(), 2u);
  EXPECT_THAT(SentBatches(1), ElementsAre("second", "third"));
  EXPECT_EQ(StoreOf(context)->Size(), 0u);
}

// The clock stands still throughout, so a wait is running after the first reply. ExportNow gets
// past it, while the plain export of "c" is held back and adds no third request.
TEST_F(TransportTest, ExportNowIgnoresTheWaitAndItsReplySetsANewOne) {
  std::unique_ptr<QuilletTransport> transport = MakeTransport(ContextNamed("now"));
  ASSERT_TRUE(transport->Export("a", {}).ok());
  ASSERT_TRUE(transport->ExportNow("b", {}).ok());
  EXPECT_EQ(transport->Export("c", {}).code(), absl::StatusCode::kFailedPrecondition);
  EXPECT_EQ(Sent().size(), 2u);
}

TEST_F(TransportTest, FailuresKeepTheirCodeUnderThePrefix) {
  std::unique_ptr<QuilletTransport> transport = MakeTransport(ContextNamed("codes"));
  Script(401);
  absl::Status status = transport->ExportNow("a", {});
  EXPECT_EQ(status.code(), absl::StatusCode::kUnauthenticated);
  // The transport adds only its prefix to the message; the code derived from the 401 passes
  // through unchanged.
  EXPECT_EQ(status.message(), "Failed to send request to Quillet: Oauth token is invalid");
}

TEST_F(TransportTest, OptionsTravelWithTheEventAndTheCookieOutlivesItsExport) {
  ravenlog::LogContext context = ContextNamed("options");
  context.set_pellam_cookie("context cookie");
  std::unique_ptr<QuilletTransport> transport = MakeTransport(context);
  ExportOptions options;
  options.experiment_tokens = {"token"};
  // This is 2^32 + 1, which needs a 64-bit id.
  options.extra_experiment_ids = {4294967297};
  options.pellam_cookie = "cookie";
  options.test_codes = {9};
  ASSERT_TRUE(transport->ExportNow("a", options).ok());
  // No cookie is given here, so the one from the previous export stays in force.
  ASSERT_TRUE(transport->ExportNow("b", {}).ok());
  options = {};
  // A cookie set to the empty string differs from one left unset: unset keeps the last cookie,
  // while empty returns to the cookie of the context.
  options.pellam_cookie = "";
  ASSERT_TRUE(transport->ExportNow("c", options).ok());
  std::vector<ravenlog::SentRequest> sent = Sent();
  const ravenlog::LogEvent& event = sent[0].request.log_event(0);
  EXPECT_THAT(event.experiment_ids().encrypted_blob(), ElementsAre("token"));
  EXPECT_TRUE(event.experiment_ids().has_clear_blob());
  EXPECT_THAT(event.test_code(), ElementsAre(9));
  EXPECT_EQ(sent[0].request.pellam_cookie(), "cookie");
  EXPECT_EQ(sent[1].request.pellam_cookie(), "cookie");
  EXPECT_EQ(sent[2].request.pellam_cookie(), "context cookie");
  // An export without options carries only the time and the batch.
  const ravenlog::LogEvent& bare = sent[1].request.log_event(0);
  // The time is copied from the event under test because its value doesn't matter here. Comparing
  // serialized bytes then exposes any further field that was set, even one this test doesn't name.
  ravenlog::LogEvent expected;
  expected.set_event_time_ms(bare.event_time_ms());
  expected.set_source_extension("b");
  EXPECT_EQ(bare.SerializeAsString(), expected.SerializeAsString());
}

TEST_F(TransportTest, TransportsOfEqualContextsShareAStore) {
  std::unique_ptr<QuilletTransport> one = MakeTransport(ContextNamed("shared"));
  std::unique_ptr<QuilletTransport> other = MakeTransport(ContextNamed("shared"));
  // The failed request leaves "from one" in the common store. It is request 0, so request 1 is the
  // one in which the other transport sends both batches.
  Script(500);
  EXPECT_EQ(one->Export("from one", {}).code(), absl::StatusCode::kUnknown);
  ASSERT_TRUE(other->ExportNow("from other", {}).ok());
  EXPECT_THAT(SentBatches(1), ElementsAre("from one", "from other"));
}

TEST_F(TransportTest, TheTokenGoesAsABearerHeaderUntilCleared) {
  std::unique_ptr<QuilletTransport> transport = MakeTransport(ContextNamed("token"));
  transport->SetAccessToken("secret");
  ASSERT_TRUE(transport->ExportNow("a", {}).ok());
  transport->SetAccessToken("");
  ASSERT_TRUE(transport->ExportNow("b", {}).ok());
  std::vector<ravenlog::SentRequest> sent = Sent();
  EXPECT_EQ(sent[0].headers.at("Authorization"), "Bearer secret");
  // An empty token removes the header altogether instead of sending "Bearer " with nothing after
  // it.
  EXPECT_FALSE(sent[1].headers.contains("Authorization"));
}

TEST_F(TransportTest, ExportsThroughOneTransportNeverOverlapAndTokensNeverTear) {
  std::unique_ptr<QuilletTransport> transport = MakeTransport(ContextNamed("threads"));
  {
    // The inner scope gives the mutex back before the exporters start, since their client works on
    // the same state.
    absl::MutexLock lock(&shared_->mutex);
    // The delay keeps a request in flight long enough for a second one to overlap it if exports
    // were not serialized.
    shared_->reply_delay = absl::Milliseconds(2);
  }
  // Each token repeats a single letter, so a header mixing parts of both would match neither
  // expected value.
  const std::string tokens[] = {std::string(64, 'a'), std::string(64, 'b')};
  std::atomic<bool> done = false;
  std::thread setter([&] {
    for (int i = 0; !done; ++i) transport->SetAccessToken(tokens[i % 2]);
  });
  std::vector<std::thread> exporters;
  for (int t = 0; t < 4; ++t) {
    exporters.emplace_back([&] {
      for (int i = 0; i < 10; ++i) EXPECT_TRUE(transport->ExportNow("batch", {}).ok());
    });
  }
  for (std::thread& exporter : exporters) exporter.join();
  // The exporters are joined first, so tokens keep changing during their exports. The flag must be
  // set before joining the setter, whose loop has no other end.
  done = true;
  setter.join();
  absl::MutexLock lock(&shared_->mutex);
  EXPECT_EQ(shared_->most_in_flight, 1);
  for (const ravenlog::SentRequest& sent : shared_->sent) {
    auto header = sent.headers.find("Authorization");
    if (header == sent.headers.end()) continue;  // before the first token
    EXPECT_THAT(header->second, testing::AnyOf("Bearer " + tokens[0], "Bearer " + tokens[1]));
  }
}

TEST_F(TransportTest, TheLastTransportOfAStoreReleasesWhatNoOneWillUpload) {
  ravenlog::LogContext context = ContextNamed("released");
  std::unique_ptr<QuilletTransport> first = MakeTransport(context);
  std::unique_ptr<QuilletTransport> second = MakeTransport(context);
  Script(500);
  EXPECT_FALSE(first->ExportNow("kept", {}).ok());
  // Destroying one of two transports must not empty the store they share; only the last one to go
  // does that.
  first.reset();
  EXPECT_EQ(StoreOf(context)->Size(), 1u);  // the second can still send it
  second.reset();
  EXPECT_EQ(StoreOf(context)->Size(), 0u);
}

// Over the real HTTP client, against a service on 127.0.0.1 that answers
// every post with a 200 whose body stalls after 10 of its 1000 bytes: the
// reply arrived, so each upload is accepted once, even though its body never
// ends.
TEST(TransportOnTheWireTest, AStalled200BodyIsOneAcceptedUpload) {
  loopback::LoopbackServer service([](loopback::ServerConnection& connection) {
    if (!connection.ReadRequest()) return;
    connection.Write("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n0123456789");
    connection.WaitForClose();
  });
  ravenlog::LogContext context = ContextNamed("stalled body");
  absl::StatusOr<std::unique_ptr<QuilletTransport>> transport;
  {
    kiln::net::ShortReceiveTimeout shortened;  // the stall ends the read at once
    transport = QuilletTransport::Create(
        context, "http://127.0.0.1:" + std::to_string(service.port()) + "/log?hasfast=true");
  }
  ASSERT_TRUE(transport.ok()) << transport.status();
  EXPECT_TRUE((*transport)->ExportNow("first", {}).ok());
  EXPECT_EQ(StoreOf(context)->Size(), 0u);
  EXPECT_TRUE((*transport)->ExportNow("second", {}).ok());
  EXPECT_EQ(StoreOf(context)->Size(), 0u);

  std::vector<std::vector<std::string>> posted;
  for (const loopback::ReceivedRequest& request : service.requests()) {
    ravenlog::LogRequest log_request;
    ASSERT_TRUE(log_request.ParseFromString(request.body));
    std::vector<std::string> batches;
    for (const auto& event : log_request.log_event()) batches.push_back(event.source_extension());
    posted.push_back(batches);
  }
  EXPECT_THAT(posted, ElementsAre(ElementsAre("first"), ElementsAre("second")));
}

}  // namespace
}  // namespace nimbra::games::metricsrecorder
