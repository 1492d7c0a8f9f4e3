// The platform-independent half of the net layer. It numbers requests, keeps
// each as an ActiveRequest until it ends, runs each callback exactly once,
// and cancels one request or all of them. A concrete manager supplies the
// transport: starting a request on it, stopping one, waiting for all.
//
// Threads: SendRequest, CancelRequest and CancelAllRequests run on callers'
// threads; CompleteRequest on the transport's threads for replies and on the
// calling thread for immediate completions and cancellations. The active-
// request mutex guards the map and the random engine only: no lock of this
// class is held while a callback runs or the transport is called.
#ifndef TALLYHUB_KILN_NET_ABSTRACT_NETWORK_MANAGER_H_
#define TALLYHUB_KILN_NET_ABSTRACT_NETWORK_MANAGER_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/synchronization/mutex.h"
#include "kiln/base/allocator.h"
#include "kiln/base/setting.h"
#include "kiln/base/shared_lock.h"
#include "kiln/base/weak_referent.h"
#include "kiln/net/active_request.h"
#include "kiln/net/network_interface.h"
#include "kiln/net/request_info.h"

namespace kiln::net {

class AbstractNetworkManager : public NetworkInterface, public base::WeakReferent {
 public:
  // Serves every request of one URL scheme in place of the transport.
  class SchemeHandler {
   public:
    virtual ~SchemeHandler() = default;
    virtual void HandleRequest(base::ReferentPtr<ActiveRequest> request) = 0;
  };

  // A header added to every request: mode 0 sets it, mode 1 adds it only
  // where the request has none of that name; other modes are skipped.
  struct DefaultHeader {
    std::string name;
    std::string value;
    uint32_t mode = 0;
  };

  // Warns when requests are still mapped; runs no callback.
  ~AbstractNetworkManager() override;

  uint32_t SendRequest(const url::CanonicalUrl& url, const RequestInfo& request,
                       ResponseCallback callback) override;
  bool CancelRequest(uint32_t id) override;
  void CancelAllRequests() override;
  // A hook for clients that end their use of the manager; does nothing.
  virtual void Shutdown() {}

  // Ends `request` with `status` and the reply's header lines (may be null;
  // they are taken over). True when this call completed it, false when it had
  // been completed already (nothing is done then). Needs no live manager: a
  // worker still ends its request while the manager is being destroyed.
  static bool CompleteRequest(ActiveRequest& request, ResponseStatus status,
                              std::vector<std::string>* header_lines);

  // `out` := the request's headers with the default headers applied.
  void ApplyDefaultHeaders(const HeaderMap& request_headers, HeaderMap* out);

  static ResponseInfo BuildResponseInfo(uint32_t id, ResponseStatus status,
                                        std::vector<std::string>* header_lines);

  // ActiveRequest objects of this manager that still exist.
  int32_t live_request_count() const { return live_requests_.load(std::memory_order_acquire); }
  void AdjustLiveRequestCount(int32_t delta) {
    live_requests_.fetch_add(delta, std::memory_order_acq_rel);
  }

  // For tests: the two runtime settings of this manager.
  base::Setting<bool>& log_requests_setting() { return log_requests_; }
  base::Setting<double>& simulate_failures_setting() { return simulate_failures_; }

 protected:
  AbstractNetworkManager();

  // The transport. StartTransportRequest false: the transport refuses the
  // request (it is then completed as {1, 400}).
  virtual void CancelTransportRequest(const base::ReferentPtr<ActiveRequest>& request) = 0;
  virtual bool StartTransportRequest(const base::ReferentPtr<ActiveRequest>& request,
                                     const RequestInfo& info) = 0;
  // Returns once every started transport request has finished.
  virtual void CancelAllTransportRequests() {}

 private:
  using RequestMap = std::unordered_map<
      uint32_t, base::ReferentPtr<ActiveRequest>, std::hash<uint32_t>, std::equal_to<uint32_t>,
      base::StlAllocator<std::pair<const uint32_t, base::ReferentPtr<ActiveRequest>>>>;
  using HandlerMap = std::unordered_map<
      std::string, std::unique_ptr<SchemeHandler>, std::hash<std::string>,
      std::equal_to<std::string>,
      base::StlAllocator<std::pair<const std::string, std::unique_ptr<SchemeHandler>>>>;

  // The next process-wide request id; never 0.
  static uint32_t NextRequestId();
  // One uniform draw in [0, 1) from two outputs of the engine.
  double DrawUniform() ABSL_EXCLUSIVE_LOCKS_REQUIRED(requests_mutex_);
  // Completes an unmapped request on this thread with an empty body and
  // {id, type, code}, logging `log_text` and the id.
  static void CompleteAtOnce(ActiveRequest& request, const char* log_text, uint32_t type,
                             uint32_t code);

  HandlerMap scheme_handlers_;
  base::SharedLock default_headers_lock_;
  std::vector<DefaultHeader, base::StlAllocator<DefaultHeader>> default_headers_;
  absl::Mutex requests_mutex_;
  RequestMap active_requests_ ABSL_GUARDED_BY(requests_mutex_);
  std::atomic<int32_t> live_requests_{0};
  bool shutting_down_ ABSL_GUARDED_BY(requests_mutex_) = false;
  base::Setting<bool> log_requests_;
  base::Setting<double> simulate_failures_;
  std::string host_override_;
  int32_t port_override_ = 0;
  // The minimal-standard generator: x := x * 48271 mod (2^31 - 1).
  uint32_t random_state_ ABSL_GUARDED_BY(requests_mutex_) = 1;
};

}  // namespace kiln::net

#endif  // TALLYHUB_KILN_NET_ABSTRACT_NETWORK_MANAGER_H_
