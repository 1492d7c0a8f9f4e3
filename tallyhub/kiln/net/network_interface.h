// What the net layer offers its clients: send a request, cancel one, cancel
// all.
#ifndef TALLYHUB_KILN_NET_NETWORK_INTERFACE_H_
#define TALLYHUB_KILN_NET_NETWORK_INTERFACE_H_

#include <cstdint>

#include "kiln/net/request_info.h"
#include "url/canonical_url.h"

namespace kiln::net {

class NetworkInterface {
 public:
  virtual ~NetworkInterface() = default;
  // Starts a request and returns its id (never 0), or 0 when it was completed
  // at once (its callback has then run on this thread).
  virtual uint32_t SendRequest(const url::CanonicalUrl& url, const RequestInfo& request,
                               ResponseCallback callback) = 0;
  // Completes the request as cancelled (its callback runs on this thread)
  // and stops its transport; false when `id` is not active or had already
  // been completed. Id 0 gives true and does nothing.
  virtual bool CancelRequest(uint32_t id) = 0;
  // Cancels every active request, refuses every later one, and returns once
  // no request of the manager is left.
  virtual void CancelAllRequests() = 0;
};

}  // namespace kiln::net

#endif  // TALLYHUB_KILN_NET_NETWORK_INTERFACE_H_
