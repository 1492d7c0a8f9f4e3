// The network manager and its WinINet requests against the scripted table:
// the calls each request makes, cancellation at every stage, the connection
// cache, and the manager's immediate completions.
#include "kiln/net/windows/windows_network_manager.h"

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "kiln/base/allocator.h"
#include "kiln/net/windows/scripted_wininet_test_util.h"
#include "kiln/net/windows/wininet_http_request.h"
#include "url/canonical_url.h"
#include "tests/support/thread_count.h"

namespace kiln::net {
namespace {

using testing::ElementsAre;

// Every completion of one request.
class Completions {
 public:
  // The callback keeps a pointer to this object, so a Completions must outlive the request it is
  // given to. Notifying while the lock is held keeps AwaitFirst from returning, and the test from
  // destroying the object, before notify_all is done.
  ResponseCallback Callback() {
    return [this](std::string body, const ResponseInfo& info) {
      std::lock_guard<std::mutex> lock(mutex_);
      ++calls_;
      body_ = std::move(body);
      info_ = info;
      thread_ = std::this_thread::get_id();
      changed_.notify_all();
    };
  }
  // Gives false after 20 seconds, so a lost completion fails the test rather than hanging it. The
  // predicate also covers a callback that ran before the wait began.
  bool AwaitFirst() {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(20), [this] { return calls_ > 0; });
  }
  int calls() {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
  }
  ResponseInfo info() {
    std::lock_guard<std::mutex> lock(mutex_);
    return info_;
  }
  std::string body() {
    std::lock_guard<std::mutex> lock(mutex_);
    return body_;
  }
  std::thread::id thread() {
    std::lock_guard<std::mutex> lock(mutex_);
    return thread_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int calls_ = 0;
  std::string body_;
  ResponseInfo info_;
  std::thread::id thread_;
};


RequestInfo PostOf(HeaderMap headers = {}) {
  RequestInfo request;
  request.method = kMethodPost;
  request.headers = std::move(headers);
  request.body = "body";
  return request;
}

class WindowsNetworkManagerTest : public testing::Test {
 protected:
  // A failed assertion here skips the test body but not TearDown, which is why TearDown checks
  // manager_ for null.
  void SetUp() override {
    absl::StatusOr<base::ReferentPtr<WindowsNetworkManager>> made =
        CreateWindowsNetworkManager(base::DefaultAllocator());
    ASSERT_TRUE(made.ok()) << made.status();
    manager_ = *std::move(made);
  }
  void TearDown() override {
    // The gates open first because CancelAllRequests waits for running requests, and a worker held
    // at a closed gate would never finish.
    script_.connect_gate.Open();
    script_.send_gate.Open();
    script_.read_gate.Open();
    if (manager_) {
      manager_->CancelAllRequests();
      manager_.reset();
    }
    // With the manager gone even the session's handle must be closed, so each test of this fixture
    // also checks for leaked handles.
    EXPECT_EQ(script_.open_handles.load(), 0);
  }

  // Returns the request's id, or 0 when the manager completed the request before returning.
  // `completions` must live until its callback has run.
  uint32_t Send(const char* url, Completions& completions, RequestInfo request = PostOf()) {
    return manager_->SendRequest(url::CanonicalUrl(url), request, completions.Callback());
  }
  // Waits until every request has let its connection go (only the session's
  // handle is left open).
  void AwaitIdle() {
    // Polls for up to 10 seconds (2000 times 5 ms). A finished callback is not enough to go by,
    // since RunWininetRequest drops its connection only after completing the request.
    for (int i = 0; i < 2000 && script_.open_handles.load() > 1; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(script_.open_handles.load(), 1);
  }

  ScriptedWininet script_;  // in force before the manager opens its session
  base::ReferentPtr<WindowsNetworkManager> manager_;
};

TEST_F(WindowsNetworkManagerTest, OpensTheObjectWithTheFlagsOfItsScheme) {
  struct Case {
    const char* url;
    const char* object;
    bool secure;
  };
  // TLS follows from either the https scheme or port 443, so the second case is secure although
  // its scheme is http. The last case shows query and fragment both joined to the path.
  const Case cases[] = {
      {"https://logs.example:8443/log?hasfast=true", "/log?hasfast=true", true},
      {"http://logs.example:443/log", "/log", true},
      {"https://logs.example/x", "/x", true},
      {"http://logs.example/x?q#frag", "/x?q#frag", false},
  };
  for (const Case& c : cases) {
    Completions completions;
    Send(c.url, completions);
    ASSERT_TRUE(completions.AwaitFirst());
    EXPECT_EQ(completions.info().code, 200u) << c.url;
    // Worker threads fill these records, so they are read under the lock, which ends with each
    // round so that the next request can record its own calls.
    std::lock_guard<std::mutex> lock(script_.record_mutex);
    EXPECT_EQ(script_.objects.back(), c.object);
    // 0x84400200 is the four flags of kRequestFlags combined; INTERNET_FLAG_SECURE is the only one
    // that varies.
    EXPECT_EQ(script_.open_flags.back(), 0x84400200u | (c.secure ? INTERNET_FLAG_SECURE : 0u))
        << c.url;
  }
}

TEST_F(WindowsNetworkManagerTest, CookieHeaderIsPrecededByItsFlushLine) {
  Completions completions;
  // The headers are given out of order on purpose: the expected block has them sorted by name,
  // with the flush line ahead of them all, and added in a single call.
  Send("http://h/", completions, PostOf({{"X-Last", "z"}, {"Cookie", "c=1"}, {"Authorization", "a"}}));
  ASSERT_TRUE(completions.AwaitFirst());
  std::lock_guard<std::mutex> lock(script_.record_mutex);
  EXPECT_THAT(script_.header_blocks,
              ElementsAre("Cookie: flush\r\nAuthorization: a\r\nCookie: c=1\r\nX-Last: z\r\n"));
}

TEST_F(WindowsNetworkManagerTest, ReplyIsReadInChunksWithItsHeaderLines) {
  // The stated length of 10 is far below the 5000 bytes served. It only picks the read size,
  // clamped up to 2048, and the body still arrives whole.
  script_.body = std::string(5000, 'b');
  script_.has_content_length = true;
  script_.content_length = 10;
  Completions short_length;
  Send("http://h/", short_length);
  ASSERT_TRUE(short_length.AwaitFirst());
  EXPECT_EQ(short_length.body(), script_.body);
  ASSERT_TRUE(short_length.info().headers);
  EXPECT_THAT(short_length.info().headers->lines(),
              ElementsAre("HTTP/1.1 200 OK", "Server: scripted"));

  // Without a Content-Length each read asks for the largest chunk, 1048576 bytes.
  script_.has_content_length = false;
  Completions no_length;
  Send("http://h/", no_length);
  ASSERT_TRUE(no_length.AwaitFirst());
  std::lock_guard<std::mutex> lock(script_.record_mutex);
  EXPECT_EQ(script_.read_sizes.front(), 2048u);
  EXPECT_EQ(script_.read_sizes.back(), 1048576u);
}

TEST_F(WindowsNetworkManagerTest, ReplyOutside200To206HasNeitherBodyNorHeaders) {
  // ReadResponse returns as soon as it sees a status outside the range, so neither a body read nor
  // a raw header query may be counted.
  script_.status_code = 500;
  script_.body = "never read";
  Completions completions;
  Send("http://h/", completions);
  ASSERT_TRUE(completions.AwaitFirst());
  EXPECT_EQ(completions.info().type, kReply);
  EXPECT_EQ(completions.info().code, 500u);
  EXPECT_EQ(completions.body(), "");
  EXPECT_FALSE(completions.info().headers);
  EXPECT_EQ(script_.reads.load(), 0);
  EXPECT_EQ(script_.raw_header_queries.load(), 0);
}

TEST_F(WindowsNetworkManagerTest, EndlessBodyStopsAtTheBound) {
  // Each read asks for no more than the room left, so the body ends at exactly
  // kMaxResponseBodyBytes, and reaching the bound still counts as a normal 200 reply.
  script_.endless_body = true;
  Completions completions;
  Send("http://h/", completions);
  ASSERT_TRUE(completions.AwaitFirst());
  EXPECT_EQ(completions.info().code, 200u);
  EXPECT_EQ(completions.body().size(), kMaxResponseBodyBytes);
}

TEST_F(WindowsNetworkManagerTest, FailuresOfEachStepCarryTheirNumber) {
  // 12002 is in neither table of WinInetErrorToStatus and so takes the general ConnectFailed text.
  script_.send_error = ERROR_INTERNET_TIMEOUT;
  Completions timed_out;
  Send("http://h/", timed_out);
  ASSERT_TRUE(timed_out.AwaitFirst());
  EXPECT_EQ(timed_out.info().type, kNoReply);
  EXPECT_EQ(timed_out.info().code, kFailedCode);
  EXPECT_EQ(timed_out.info().description, "Status_ConnectFailed: 12002");
  EXPECT_EQ(timed_out.info().system_error, 12002u);

  // While the first request still holds its connection, the cache would hand it to the second one,
  // and the scripted connect error would never be met.
  AwaitIdle();
  script_.connect_error = ERROR_INTERNET_CANNOT_CONNECT;
  Completions refused;
  Send("http://h/", refused);
  ASSERT_TRUE(refused.AwaitFirst());
  EXPECT_EQ(refused.info().description, "Status_ConnectFailed: 12029");
  // Only the first request got as far as opening a request handle; the refused one stopped at its
  // connection.
  EXPECT_EQ(script_.opens.load(), 1);
}

TEST(WinInetErrorToStatusTest, NumbersFallIntoTheirClasses) {
  struct Case {
    uint32_t error;
    uint32_t type;
    uint32_t code;
    const char* description;
  };
  // There is at least one number for each branch: success, cancelled, too long, the two tables,
  // and the fallback, which also takes a plain Windows error such as 2.
  const Case cases[] = {
      {0, 1, 200, ""},
      {12017, 0, 1, ""},
      {122, 0, 2, "Status_URLTooLong: 122"},
      {12019, 0, 2, "Status_Inval: 12019"},
      {12157, 0, 2, "Status_ConnectFailed or Status_Inval: 12157"},
      {12045, 0, 2, "Status_ConnectFailed or Status_Inval: 12045"},
      {12029, 0, 2, "Status_ConnectFailed: 12029"},
      {12038, 0, 2, "Status_ConnectFailed: 12038"},
      {2, 0, 2, "Status_ConnectFailed: 2"},
  };
  for (const Case& c : cases) {
    ResponseStatus status = WinInetErrorToStatus(c.error);
    EXPECT_EQ(status.type, c.type) << c.error;
    EXPECT_EQ(status.code, c.code) << c.error;
    EXPECT_EQ(status.description, c.description);
    // Only real failures carry the number; success and cancellation leave system_error at 0.
    EXPECT_EQ(status.system_error, status.type == 0 && status.code == 2 ? c.error : 0u);
  }
}

// The point a request has reached when it is cancelled. kQueued means that no worker has taken it
// up yet.
enum class Stage { kQueued, kConnecting, kSending, kReading };

class CancelAtStageTest : public WindowsNetworkManagerTest,
                          public testing::WithParamInterface<Stage> {};

TEST_P(CancelAtStageTest, CallbackRunsOnceOnTheCancellingThread) {
  // The body must not be empty: the first read then returns data, and the loop in ReadResponse
  // comes round to its cancel check instead of ending at a read of zero bytes.
  script_.body = std::string(100000, 'r');
  Gate* held = nullptr;
  switch (GetParam()) {
    case Stage::kConnecting: held = &script_.connect_gate; break;
    // A queued request reaches no gate itself; the send gate is there to hold the workers ahead of
    // it.
    case Stage::kQueued:
    case Stage::kSending: held = &script_.send_gate; break;
    case Stage::kReading: held = &script_.read_gate; break;
  }
  // Closed before anything is sent, or a request could slip past the stage under test.
  held->Close();
  // Queued: every worker is busy first.
  const int busy = GetParam() == Stage::kQueued ? static_cast<int>(kNetworkWorkerThreads) : 0;
  std::vector<std::unique_ptr<Completions>> others;
  for (int i = 0; i < busy; ++i) {
    others.push_back(std::make_unique<Completions>());
    Send("http://h/", *others.back());
  }
  if (busy > 0) {
    // Only when every worker is held is the next request sure to stay in the queue.
    ASSERT_TRUE(held->AwaitWaiters(busy));
  }
  Completions cancelled;
  uint32_t id = Send("http://h/", cancelled);
  ASSERT_NE(id, 0u);
  if (busy == 0) {
    // A waiter at the gate proves that the request has reached the wanted stage before it is
    // cancelled.
    ASSERT_TRUE(held->AwaitWaiters(1));
  }
  EXPECT_TRUE(manager_->CancelRequest(id));
  // No waiting is needed here, because CancelRequest runs the callback before it returns.
  EXPECT_EQ(cancelled.calls(), 1);
  EXPECT_EQ(cancelled.thread(), std::this_thread::get_id());
  EXPECT_EQ(cancelled.info().type, kNoReply);
  EXPECT_EQ(cancelled.info().code, kCancelledCode);
  EXPECT_EQ(cancelled.body(), "");
  // The id is no longer live after the first cancellation, so a second one finds nothing to
  // cancel.
  EXPECT_FALSE(manager_->CancelRequest(id));

  // The held worker now runs on and completes the request in its turn, which must not reach the
  // callback a second time.
  held->Open();
  for (auto& other : others) ASSERT_TRUE(other->AwaitFirst());
  AwaitIdle();
  EXPECT_EQ(cancelled.calls(), 1);
  for (auto& other : others) EXPECT_EQ(other->calls(), 1);
  // The worker stopped at its next check.
  switch (GetParam()) {
    // The cancelled request ends at the check before GetConnection, so only the busy requests
    // opened handles.
    case Stage::kQueued: EXPECT_EQ(script_.opens.load(), busy); break;
    // The connection itself is made, but the check after GetConnection comes before Open.
    case Stage::kConnecting: EXPECT_EQ(script_.opens.load(), 0); break;
    // The send finishes once the gate opens, and the check before ReadResponse ends the request.
    case Stage::kSending: EXPECT_EQ(script_.reads.load(), 0); break;
    // The read that was held returns its data, and the check at the top of the loop prevents a
    // second one.
    case Stage::kReading: EXPECT_EQ(script_.reads.load(), 1); break;
  }
}

INSTANTIATE_TEST_SUITE_P(EveryStage, CancelAtStageTest,
                         testing::Values(Stage::kQueued, Stage::kConnecting, Stage::kSending,
                                         Stage::kReading));

TEST_F(WindowsNetworkManagerTest, CancelAllCompletesEveryStageOnceAndWaits) {
  script_.send_gate.Close();
  std::vector<std::unique_ptr<Completions>> requests;
  // Five more requests than workers, so that some are running and five are still queued when all
  // are cancelled.
  for (size_t i = 0; i < kNetworkWorkerThreads + 5; ++i) {
    requests.push_back(std::make_unique<Completions>());
    Send("http://h/", *requests.back());
  }
  ASSERT_TRUE(script_.send_gate.AwaitWaiters(static_cast<int>(kNetworkWorkerThreads)));
  // CancelAllRequests waits for the workers held at the gate, so another thread has to open it. It
  // does so only after every callback has run, which shows that the callbacks do not depend on the
  // workers getting free.
  std::thread opener([&] {
    for (auto& request : requests) request->AwaitFirst();
    script_.send_gate.Open();
  });
  manager_->CancelAllRequests();
  opener.join();
  EXPECT_EQ(manager_->live_request_count(), 0);
  for (auto& request : requests) {
    EXPECT_EQ(request->calls(), 1);
    EXPECT_EQ(request->info().code, kCancelledCode);
  }
  // CancelAllRequests is final: a later request gets id 0 and is completed as cancelled before
  // SendRequest returns.
  Completions refused;
  EXPECT_EQ(Send("http://h/", refused), 0u);
  EXPECT_EQ(refused.calls(), 1);
  EXPECT_EQ(refused.info().code, kCancelledCode);
}

TEST_F(WindowsNetworkManagerTest, ConnectionIsSharedWhileInUseAndMadeAgainAfter) {
  // Requests held at the send gate keep their references, so the cached connections stay alive for
  // as long as the test needs them.
  script_.send_gate.Close();
  Completions first, same_host, other_port;
  Send("http://h:8080/a", first);
  ASSERT_TRUE(script_.send_gate.AwaitWaiters(1));
  Send("http://h:8080/b", same_host);
  // A request waiting here has already been through GetConnection, so the connect count is settled
  // when it is read.
  ASSERT_TRUE(script_.send_gate.AwaitWaiters(2));
  EXPECT_EQ(script_.connects.load(), 1);
  Send("http://h:9090/c", other_port);
  ASSERT_TRUE(script_.send_gate.AwaitWaiters(3));
  EXPECT_EQ(script_.connects.load(), 2);
  script_.send_gate.Open();
  for (Completions* c : {&first, &same_host, &other_port}) ASSERT_TRUE(c->AwaitFirst());
  // Once idle, the cache's weak entries point to closed connections, and the next request to port
  // 8080 has to connect again, as the third connect.
  AwaitIdle();

  Completions later;
  Send("http://h:8080/d", later);
  ASSERT_TRUE(later.AwaitFirst());
  EXPECT_EQ(script_.connects.load(), 3);
  std::lock_guard<std::mutex> lock(script_.record_mutex);
  EXPECT_THAT(script_.connect_ports, ElementsAre(8080, 9090, 8080));
}

TEST_F(WindowsNetworkManagerTest, ImmediateCompletionsRunOnTheCallingThread) {
  // 0 is what SendRequest returns for a request that is already complete, and cancelling it counts
  // as success; an id that is not live gives false.
  EXPECT_TRUE(manager_->CancelRequest(0));
  EXPECT_FALSE(manager_->CancelRequest(0xFFFFFFF0u));

  Completions first, second;
  uint32_t id1 = Send("http://h/", first);
  uint32_t id2 = Send("http://h/", second);
  EXPECT_NE(id1, 0u);
  EXPECT_GT(id2, id1);
  ASSERT_TRUE(first.AwaitFirst());
  ASSERT_TRUE(second.AwaitFirst());

  // With the setting on, SendRequest makes up a 400 reply on the calling thread and returns 0, as
  // for other requests completed at once.
  ASSERT_TRUE(manager_->simulate_failures_setting().ParseValue("1"));
  Completions simulated;
  EXPECT_EQ(Send("http://h/", simulated), 0u);
  EXPECT_EQ(simulated.calls(), 1);
  EXPECT_EQ(simulated.thread(), std::this_thread::get_id());
  EXPECT_EQ(simulated.info().type, kReply);
  EXPECT_EQ(simulated.info().code, 400u);
  ASSERT_TRUE(manager_->simulate_failures_setting().ParseValue("0"));
}

TEST(WindowsNetworkManagerLifetimeTest, LastReleaseOnAWorkerMovesTheDestructionAway) {
  ScriptedWininet script;
  // Counted before the manager starts its threads, as the level that the count must fall back to.
  const int threads_before = test_support::ThreadCount();
  absl::StatusOr<base::ReferentPtr<WindowsNetworkManager>> made =
      CreateWindowsNetworkManager(base::DefaultAllocator());
  ASSERT_TRUE(made.ok());
  base::ReferentPtr<WindowsNetworkManager> manager = *std::move(made);
  std::mutex mutex;
  std::condition_variable done;
  int calls = 0;
  // The callback drops the only reference, on the worker running it.
  auto holder = std::make_shared<base::ReferentPtr<WindowsNetworkManager>>(std::move(manager));
  // A plain pointer, so that making the call does not add a reference that would outlive the one
  // in the callback.
  WindowsNetworkManager* raw = holder->get();
  raw->SendRequest(url::CanonicalUrl("http://h/"), PostOf(),
                   [holder, &mutex, &done, &calls](std::string, const ResponseInfo&) mutable {
                     // Released before the count goes up, so the test wakes only after the manager
                     // has lost its last reference on the worker.
                     holder->reset();
                     std::lock_guard<std::mutex> lock(mutex);
                     ++calls;
                     done.notify_all();
                   });
  holder.reset();
  {
    std::unique_lock<std::mutex> lock(mutex);
    ASSERT_TRUE(done.wait_for(lock, std::chrono::seconds(10), [&] { return calls == 1; }));
  }
  // A thread cannot join itself, so the worker that drops the last reference cannot wait for its
  // own end. The count returning to its old level within 10 seconds shows that all the threads
  // involved have finished.
  for (int i = 0; i < 2000 && test_support::ThreadCount() > threads_before; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(test_support::ThreadCount(), threads_before);
  EXPECT_EQ(calls, 1);
}

TEST_F(WindowsNetworkManagerTest, ReleasedWithARequestRunningStillCompletesItOnce) {
  script_.connect_gate.Close();
  Completions completions;
  Send("http://h/log", completions);
  ASSERT_TRUE(script_.connect_gate.AwaitWaiters(1));
  // The last release, without cancelling first: the destructor waits for the
  // running request, which must still reach its callback.
  std::thread opener([this] {
    // Gives the main thread time to enter reset() and start waiting while the request is still
    // held at the gate.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    script_.connect_gate.Open();
  });
  manager_.reset();
  opener.join();
  // Checked without waiting, since reset() returns only after the running request has been
  // completed.
  EXPECT_EQ(completions.calls(), 1);
  EXPECT_EQ(completions.info().type, kNoReply);
  EXPECT_EQ(completions.info().code, kCancelledCode);
}

TEST(WindowsNetworkManagerDeathTest, NoSessionEndsTheProcessWithItsCheckLine) {
  // The threadsafe style runs the test binary afresh for the child, so it does not depend on the
  // state of threads at a fork.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        ScriptedWininet script;
        script.open_fails = true;
        (void)CreateWindowsNetworkManager(base::DefaultAllocator());
      },
      testing::KilledBySignal(SIGTRAP),
      "FATAL \\[.*windows_network_manager\\.cc:[0-9]+\\] CHECK failed: "
      "expression='\"session_handle_ != 0\"' Couldn't open a WININET session\\.\n");
}

#if !defined(__SANITIZE_ADDRESS__)
TEST(WindowsNetworkManagerLifetimeTest, ThreadsThatCannotStartGiveAStatus) {
  ScriptedWininet script;
  // The limit on address space is set in a child process, so that the other tests keep theirs.
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Room for a few more thread stacks, not for twenty.
    rlimit limit{};
    getrlimit(RLIMIT_AS, &limit);
    long pages = 0;
    if (FILE* statm = fopen("/proc/self/statm", "r")) {
      if (fscanf(statm, "%ld", &pages) != 1) pages = 0;
      fclose(statm);
    }
    // The first number in statm is the total mapped size in pages. The limit is that size in bytes
    // plus 48 MiB, and rlim_max keeps the value that getrlimit gave.
    limit.rlim_cur = static_cast<rlim_t>(pages) * sysconf(_SC_PAGESIZE) + (48 << 20);
    setrlimit(RLIMIT_AS, &limit);
    const int threads_before = test_support::ThreadCount();
    absl::StatusOr<base::ReferentPtr<WindowsNetworkManager>> made =
        CreateWindowsNetworkManager(base::DefaultAllocator());
    bool refused = made.status().code() == absl::StatusCode::kResourceExhausted;
    // _exit skips the exit handlers and static destructors copied from the parent. The code is 0
    // only if creation was refused and the threads already started are gone again.
    _exit(refused && test_support::ThreadCount() == threads_before ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  // WIFEXITED also makes a child killed by a signal count as a failure.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}
#endif

}  // namespace
}  // namespace kiln::net
