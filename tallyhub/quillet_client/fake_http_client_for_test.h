// An HttpClient for tests: keeps every request it is handed and answers each
// with the next scripted outcome (200 with an empty body when none is left),
// from a thread of its own as a real client does.
#ifndef TALLYHUB_QUILLET_CLIENT_FAKE_HTTP_CLIENT_FOR_TEST_H_
#define TALLYHUB_QUILLET_CLIENT_FAKE_HTTP_CLIENT_FOR_TEST_H_

#include <algorithm>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "absl/synchronization/mutex.h"
#include "absl/time/clock.h"
#include "gtest/gtest.h"
#include "quillet_client/http_client.h"
#include "quillet_client/proto/clientanalytics.pb.h"

namespace wireless_orvane_nimbra_ravenlog {

struct SentRequest {
  std::string url;
  LogRequest request;
  std::map<std::string, std::string> headers;
};

class FakeHttpClient : public HttpClient {
 public:
  struct Shared {
    absl::Mutex mutex;
    std::vector<SentRequest> sent;
    std::deque<absl::StatusOr<HttpResponse>> replies;
    absl::Duration reply_delay = absl::ZeroDuration();  // before each reply
    int in_flight = 0;
    int most_in_flight = 0;  // the most requests that were ever open at once
  };

  explicit FakeHttpClient(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

  CancelHandle SendPostHttpRequestAsync(std::string url, std::string body, std::map<std::string, std::string> headers,
                                        HttpResponseCallback callback) override {
    absl::StatusOr<HttpResponse> reply = HttpResponse{200, "", {}, {}};
    absl::Duration delay;
    {
      absl::MutexLock lock(&shared_->mutex);
      SentRequest sent{url, {}, std::move(headers)};
      EXPECT_TRUE(sent.request.ParseFromString(body));
      shared_->sent.push_back(std::move(sent));
      if (!shared_->replies.empty()) {
        reply = std::move(shared_->replies.front());
        shared_->replies.pop_front();
      }
      delay = shared_->reply_delay;
      shared_->most_in_flight = std::max(shared_->most_in_flight, ++shared_->in_flight);
    }
    std::thread([callback = std::move(callback), reply = std::move(reply), delay]() mutable {
      absl::SleepFor(delay);
      callback(std::move(reply));
    }).join();
    absl::MutexLock lock(&shared_->mutex);
    --shared_->in_flight;
    return [] {};
  }

 private:
  std::shared_ptr<Shared> shared_;
};

}  // namespace wireless_orvane_nimbra_ravenlog

#endif  // TALLYHUB_QUILLET_CLIENT_FAKE_HTTP_CLIENT_FOR_TEST_H_
