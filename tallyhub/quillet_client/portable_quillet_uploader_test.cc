/*
 * Runs the uploader against a fake clock, a fake HTTP client and an in-memory store, and checks
 * the requests sent, the statuses returned, the events left in the store and the time at which the
 * gate opens again. The fixture and the fake client share one mutex-guarded object, through which
 * tests queue replies and read back what was sent. Time moves only through the fake clock, so a
 * test that uploads twice has to advance it or reset the wait in between.
 */
#include "quillet_client/portable_quillet_uploader.h"

#include <memory>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "quillet_client/fake_clock_for_test.h"
#include "quillet_client/fake_http_client_for_test.h"
#include "quillet_client/store/in_memory_log_store.h"

namespace wireless_orvane_nimbra_ravenlog {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

HttpResponse Reply(int32_t code, std::string body = "") { return HttpResponse{code, std::move(body), {}, {}}; }

// Passing -2 leaves the wait field out; other values, 0 included, are written to it.
std::string WaitBody(int64_t millis) {
  LogResponse response;
  if (millis != -2) response.set_next_request_wait_millis(millis);
  // Another field, so that a reply without a wait still has a body.
  response.add_log_response_details()->set_log_request_index(0);
  return response.SerializeAsString();
}

// The helpers take the locks that the uploader and the shared fake state need, so test bodies call
// them without holding any.
class UploaderTest : public ::testing::Test {
 protected:
  UploaderTest()
      : shared_(std::make_shared<FakeHttpClient::Shared>()),
        uploader_(
            std::make_unique<FakeHttpClient>(shared_), [this] { return token_; }, "https://logs.test/log?hasfast=true",
            &clock_) {
    LogStoreConfig config;
    // The running test's name goes into the context, so no two tests of this fixture ask for a
    // store with the same context.
    config.log_context.set_account_name(::testing::UnitTest::GetInstance()->current_test_info()->name());
    config.log_context.set_log_source(LogSourceEnum::TARNWICK_RECORDER);
    config.log_context.set_pellam_cookie("context cookie");
    config.log_context.mutable_client_info()->set_client_type(ClientInfo::TARNWICK);
    config.max_log_events = 1000;
    store_ = *InMemoryLogStore::GetOrCreate(config);
  }

  void Store(int64_t time) {
    auto event = std::make_unique<LogEvent>();
    event->set_event_time_ms(time);
    // ASSERT_TRUE returns from the enclosing function on failure, which is why this helper returns
    // void.
    ASSERT_TRUE(store_->Write(std::move(event)).ok());
  }
  void Script(absl::StatusOr<HttpResponse> reply) {
    absl::MutexLock lock(&shared_->mutex);
    shared_->replies.push_back(std::move(reply));
  }
  absl::Status Upload() {
    absl::MutexLock lock(&uploader_.export_mutex());
    return uploader_.Upload(*store_);
  }
  void SetCookie(std::string cookie) {
    absl::MutexLock lock(&uploader_.export_mutex());
    uploader_.SetPellamCookieOverride(std::move(cookie));
  }
  std::vector<SentRequest> Sent() {
    absl::MutexLock lock(&shared_->mutex);
    return shared_->sent;
  }
  std::vector<int64_t> SentTimes(size_t index) {
    std::vector<int64_t> times;
    // The copy needs a name: looping over a part of the temporary returned by Sent() would read
    // destroyed events.
    const std::vector<SentRequest> sent = Sent();
    for (const LogEvent& event : sent.at(index).request.log_event()) times.push_back(event.event_time_ms());
    return times;
  }

  // The order of these members matters: the uploader is built from the clock and the shared state,
  // so both are declared before it and outlive it.
  FakeClock clock_;
  std::string token_;
  std::shared_ptr<FakeHttpClient::Shared> shared_;
  PortableQuilletUploader uploader_;
  InMemoryLogStore* store_ = nullptr;
};

TEST_F(UploaderTest, AnEmptyStoreSendsNothing) {
  EXPECT_TRUE(Upload().ok());
  EXPECT_THAT(Sent(), IsEmpty());
}

TEST_F(UploaderTest, TheRequestCarriesTheContextAndTheEventsOldestFirst) {
  Store(1);
  Store(2);
  ASSERT_TRUE(Upload().ok());
  ASSERT_EQ(Sent().size(), 1u);
  const SentRequest sent = Sent()[0];
  EXPECT_EQ(sent.url, "https://logs.test/log?hasfast=true");
  EXPECT_EQ(sent.request.request_time_ms(), absl::ToUnixMillis(clock_.Now()));
  EXPECT_EQ(sent.request.log_source(), LogSourceEnum::TARNWICK_RECORDER);
  EXPECT_EQ(sent.request.pellam_cookie(), "context cookie");
  EXPECT_EQ(sent.request.client_info().client_type(), ClientInfo::TARNWICK);
  EXPECT_THAT(SentTimes(0), ElementsAre(1, 2));
  EXPECT_THAT(sent.headers, IsEmpty());
  EXPECT_EQ(store_->Size(), 0u);
}

TEST_F(UploaderTest, TheTokenIsReadPerRequestAndSentAsABearerHeader) {
  // The token holds a control character, which must reach the header unchanged.
  token_ = "tok\x01en";
  Store(1);
  ASSERT_TRUE(Upload().ok());
  token_ = "second";
  Store(2);
  // Passes the wait left by the first reply; otherwise the gate would refuse the second upload.
  clock_.Advance(absl::Seconds(60));
  ASSERT_TRUE(Upload().ok());
  EXPECT_THAT(Sent()[0].headers,
              ElementsAre(std::pair<const std::string, std::string>("Authorization", "Bearer tok\x01en")));
  EXPECT_EQ(Sent()[1].headers.at("Authorization"), "Bearer second");
}

TEST_F(UploaderTest, TheCookieOverrideHoldsUntilReplacedAndEmptyRestoresTheContext) {
  SetCookie("override");
  // Two uploads after one SetCookie show that sending a request does not use up the override.
  for (int i = 0; i < 2; ++i) {
    Store(i);
    ASSERT_TRUE(Upload().ok());
    clock_.Advance(absl::Seconds(60));
  }
  SetCookie("");
  Store(3);
  ASSERT_TRUE(Upload().ok());
  EXPECT_EQ(Sent()[0].request.pellam_cookie(), "override");
  EXPECT_EQ(Sent()[1].request.pellam_cookie(), "override");
  EXPECT_EQ(Sent()[2].request.pellam_cookie(), "context cookie");
}

// One reply and its expected effects. A zero gate means that the next upload may start at once.
struct ReplyCase {
  const char* name;
  absl::StatusOr<HttpResponse> reply;
  absl::StatusCode code;
  const char* message;
  bool deleted;
  absl::Duration gate;  // how long the next upload is held back
};

// The cases vary status and wait independently: an unparsable 200 is still OK but waits 60 s,
// while a 204 with a wait of 0 fails, keeps its event and opens the gate at once. A 200 whose body
// lacks the wait field reads as -1 ms, so its gate is open too.
TEST_F(UploaderTest, RepliesMapToStatusesWaitsAndDeletion) {
  const ReplyCase cases[] = {
      {"200 empty body", Reply(200), absl::StatusCode::kOk, "", true, absl::Seconds(60)},
      {"200 without a wait", Reply(200, WaitBody(-2)), absl::StatusCode::kOk, "", true, absl::ZeroDuration()},
      {"200 wait 5000", Reply(200, WaitBody(5000)), absl::StatusCode::kOk, "", true, absl::Seconds(5)},
      {"200 unparsable", Reply(200, "\xff\xff"), absl::StatusCode::kOk, "", true, absl::Seconds(60)},
      {"400", Reply(400), absl::StatusCode::kInvalidArgument, "Request was malformed", true, absl::Seconds(60)},
      {"401", Reply(401), absl::StatusCode::kUnauthenticated, "Oauth token is invalid", false, absl::Seconds(60)},
      {"403", Reply(403), absl::StatusCode::kPermissionDenied, "Error sending LogRequest to quillet backend: Forbidden",
       false, absl::Seconds(60)},
      {"503", Reply(503), absl::StatusCode::kUnknown, "Error sending LogRequest to quillet backend, error code: 503",
       false, absl::Seconds(60)},
      {"204 with a wait", Reply(204, WaitBody(0)), absl::StatusCode::kUnknown,
       "Error sending LogRequest to quillet backend, error code: 204", false, absl::ZeroDuration()},
      {"no reply", absl::InternalError("ResponseInfo[id: 1]"), absl::StatusCode::kInternal, "ResponseInfo[id: 1]",
       false, absl::ZeroDuration()},
  };
  for (const ReplyCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts each case with an open gate. The case with no reply records no time, so its zero gate
    // is measured from this state.
    uploader_.ResetUploadWait();
    Store(7);
    Script(c.reply);
    absl::Status status = Upload();
    EXPECT_EQ(status.code(), c.code);
    EXPECT_EQ(status.message(), c.message);
    // One event was stored, so a size of 1 means that it was kept. Kept events are drained at the
    // end of each case, so the next count starts from zero.
    EXPECT_EQ(store_->Size(), c.deleted ? 0u : 1u);
    if (c.gate > absl::ZeroDuration()) {
      // Checks both sides of the boundary: for the 5 s wait, the gate is closed at 4.999 s and
      // open at 5 s.
      clock_.Advance(c.gate - absl::Milliseconds(1));
      EXPECT_EQ(uploader_.CheckValidForUpload().code(), absl::StatusCode::kFailedPrecondition);
      clock_.Advance(absl::Milliseconds(1));
    }
    EXPECT_TRUE(uploader_.CheckValidForUpload().ok());
    while (store_->Size() > 0) store_->Delete(*store_->Read());
  }
}

TEST_F(UploaderTest, AClosedGateSendsNothingAndSaysUntilWhen) {
  // A fixed instant in the middle of a month: the message uses the local zone, so the day may vary
  // with the machine but the year and month do not.
  clock_.Set(absl::FromUnixSeconds(1700000000));
  Store(1);
  ASSERT_TRUE(Upload().ok());
  Store(2);
  clock_.Advance(absl::Seconds(10));
  absl::Status status = Upload();
  EXPECT_EQ(status.code(), absl::StatusCode::kFailedPrecondition);
  EXPECT_THAT(std::string(status.message()), StartsWith("Not valid for uploading until: 2023-11-"));
  EXPECT_EQ(Sent().size(), 1u);
  // The refusal is not kInvalidArgument, so the second event stays stored and goes out after the
  // reset.
  EXPECT_EQ(store_->Size(), 1u);
  uploader_.ResetUploadWait();
  EXPECT_TRUE(Upload().ok());
  EXPECT_THAT(SentTimes(1), ElementsAre(2));
}

TEST(HttpResponseToStringTest, ShowsHeadersInNameOrderAndUnparsedLinesButNoBody) {
  // The headers are given as b, a and print as a, b. Each value keeps its own leading space, which
  // gives two spaces after the colon.
  HttpResponse response{404, "body", {{"b", " 2"}, {"a", " 1"}}, {"odd line"}};
  EXPECT_EQ(HttpResponseToString(response),
            "HttpResponse[404]\n\tHeaders:\n\t\ta:  1\n\t\tb:  2\n\tUnparsed headers:\n\t\todd line");
  EXPECT_EQ(HttpResponseToString(Reply(500)), "HttpResponse[500]");
}

}  // namespace
}  // namespace wireless_orvane_nimbra_ravenlog
