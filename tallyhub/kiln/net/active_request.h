// One request of a network manager between its start and its end: its id,
// URL and callback, and the body its transport collects. It counts itself
// among its manager's live requests while it exists.
#ifndef TALLYHUB_KILN_NET_ACTIVE_REQUEST_H_
#define TALLYHUB_KILN_NET_ACTIVE_REQUEST_H_

#include <atomic>
#include <cstdint>
#include <string>

#include "kiln/base/referent.h"
#include "kiln/base/weak_referent.h"
#include "kiln/net/request_info.h"
#include "url/canonical_url.h"

namespace kiln::net {

class AbstractNetworkManager;

class ActiveRequest : public base::Referent {
 public:
  // Adds one to `manager`'s live request count. A request without a callback
  // counts as completed from the start.
  ActiveRequest(uint32_t id, const url::CanonicalUrl& url, ResponseCallback callback,
                const base::ReferentPtr<AbstractNetworkManager>& manager);
  // Subtracts one from the manager's count, if the manager still exists.
  ~ActiveRequest() override;

  uint32_t id() const { return id_; }
  const url::CanonicalUrl& url() const { return url_; }
  // The body buffer; only the one thread running the request writes it.
  std::string* MutableBody() { return &body_; }

  // True for the first caller only: the one that completes the request.
  bool MarkCompleted() { return !completed_.exchange(true, std::memory_order_acq_rel); }
  // Runs the callback (once: only the completing thread calls this).
  void RunCallback(std::string body, const ResponseInfo& info) { callback_(std::move(body), info); }
  // The manager, while it exists.
  base::ReferentPtr<AbstractNetworkManager> AcquireManager() const;

 private:
  const uint32_t id_;
  const url::CanonicalUrl url_;
  std::string body_;
  ResponseCallback callback_;
  std::atomic<bool> completed_;
  base::WeakReferentPtr<AbstractNetworkManager> manager_;
};

}  // namespace kiln::net

#endif  // TALLYHUB_KILN_NET_ACTIVE_REQUEST_H_
