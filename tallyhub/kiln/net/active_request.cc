/*
 * Counts a request in its manager on construction and out on destruction, through a weak pointer
 * that lets requests outlive the manager.
 */
#include "kiln/net/active_request.h"

#include "kiln/net/abstract_network_manager.h"

namespace kiln::net {

// completed_ tests the member, not the moved-from parameter, so callback_ must stay declared
// before it.
ActiveRequest::ActiveRequest(uint32_t id, const url::CanonicalUrl& url, ResponseCallback callback,
                             const base::ReferentPtr<AbstractNetworkManager>& manager)
    : id_(id),
      url_(url),
      callback_(std::move(callback)),
      completed_(!callback_),
      manager_(manager) {
  manager->AdjustLiveRequestCount(1);
}

ActiveRequest::~ActiveRequest() {
  if (base::ReferentPtr<AbstractNetworkManager> manager = manager_.Acquire()) {
    manager->AdjustLiveRequestCount(-1);
  }
}

base::ReferentPtr<AbstractNetworkManager> ActiveRequest::AcquireManager() const {
  return manager_.Acquire();
}

}  // namespace kiln::net
