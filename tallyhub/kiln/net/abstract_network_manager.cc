/*
 * Sends network requests, tracks them until they end, and reports each outcome through the
 * request's callback. SendRequest enters a request in active_requests_ and hands it to the handler
 * for its scheme or, failing that, to the transport hooks. Replies and cancellations meet in
 * CompleteRequest, where MarkCompleted lets one of them through to the callback. requests_mutex_
 * guards the map, the random state and the shutdown flag, and is released before callbacks,
 * handlers and transport hooks run, since they may call back into the manager.
 */
#include "kiln/net/abstract_network_manager.h"

#include <utility>

#include "kiln/base/logging.h"
#include "platform/threading.h"

namespace kiln::net {
namespace {

constexpr uint32_t kRandomModulus = 2147483647;

base::ReferentPtr<base::Allocator> OwnOrDefault(const base::ReferentPtr<base::Allocator>& own) {
  return own ? own : base::DefaultAllocator();
}

base::ReferentPtr<base::Allocator> ShortLivedAllocator() {
  return base::AllocationManager::GetInstance()->AllocatorForLifetime(0);
}

}  // namespace

AbstractNetworkManager::AbstractNetworkManager()
    : scheme_handlers_(10, std::hash<std::string>(), std::equal_to<std::string>(),
                       HandlerMap::allocator_type(OwnOrDefault(allocator()))),
      default_headers_(base::StlAllocator<DefaultHeader>(OwnOrDefault(allocator()))),
      active_requests_(10, std::hash<uint32_t>(), std::equal_to<uint32_t>(),
                       RequestMap::allocator_type(OwnOrDefault(allocator()))),
      log_requests_("/kiln/net/AbstractNetworkManager/log_requests", "", false),
      simulate_failures_("/kiln/net/AbstractNetworkManager/simulate_failures",
                         "Fail if randf() < simulate_failures.", 0) {}

// Only warns: outstanding requests are not completed here. One that ends later gets nothing from
// AcquireManager, and CompleteRequest then skips the map.
AbstractNetworkManager::~AbstractNetworkManager() {
  absl::MutexLock lock(&requests_mutex_);
  if (!active_requests_.empty()) {
    KILN_LOG(WARNING) << "AbstractNetworkManager destroyed with: " << active_requests_.size()
                      << " outstanding requests.";
  }
}

uint32_t AbstractNetworkManager::NextRequestId() {
  static std::atomic<uint32_t> counter{0};
  // fetch_add returns the old value, so the first id is 1. After 4294967295 the sum wraps to 0,
  // which is skipped because SendRequest returns 0 for a refused request.
  uint32_t id = counter.fetch_add(1, std::memory_order_acq_rel) + 1;
  while (id == 0) id = counter.fetch_add(1, std::memory_order_acq_rel) + 1;
  return id;
}

double AbstractNetworkManager::DrawUniform() {
  auto next = [this]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(requests_mutex_) {
    // The product needs 64 bits. The state must never be 0, which would repeat forever; from 1 it
    // goes to 48271, then 182605794.
    random_state_ = static_cast<uint32_t>(uint64_t{random_state_} * 48271 % kRandomModulus);
    return random_state_;
  };
  double first = next();
  double second = next();
  constexpr double kRange = kRandomModulus - 1.0;
  // The second draw is the high digit and the first the low digit of a number in base kRange. A
  // second draw of 1073741824 gives 0.5 plus a tiny share from the first.
  return ((first - 1) + (second - 1) * kRange) / (kRange * kRange);
}

void AbstractNetworkManager::CompleteAtOnce(ActiveRequest& request, const char* log_text,
                                            uint32_t type, uint32_t code) {
  // A request without a callback counts as completed: no line, no call.
  if (!request.MarkCompleted()) return;
  KILN_LOG(INFO) << log_text << request.id();
  ResponseInfo info;
  info.id = request.id();
  info.type = type;
  info.code = code;
  request.RunCallback(std::string(), info);
}

// Returns 0 when the request is refused at once; its callback has then already run, with the real
// id in the info.
uint32_t AbstractNetworkManager::SendRequest(const url::CanonicalUrl& url,
                                             const RequestInfo& request,
                                             ResponseCallback callback) {
  if (log_requests_.value()) KILN_LOG(INFO) << "Fetching: " << url.spec();
  const uint32_t id = NextRequestId();
  url::CanonicalUrl target = url;
  if (port_override_ != 0 && (target.scheme() == "http" || target.scheme() == "https")) {
    target = target.ReplaceHost(host_override_).ReplacePort(port_override_);
  }
  base::ReferentPtr<ActiveRequest> active(new (OwnOrDefault(allocator())) ActiveRequest(
      id, target, std::move(callback), base::ReferentPtr<AbstractNetworkManager>(this)));
  KILN_CHECK_NOTNULL(active.get());
  {
    requests_mutex_.Lock();
    const double draw = DrawUniform();
    // The draw is at least 0, so a setting of 0 fails nothing, while 0.25 fails about one request
    // in four.
    if (simulate_failures_.value() > draw) {
      requests_mutex_.Unlock();
      CompleteAtOnce(*active, "Simulating failure of request: ", kReply, 400);
      return 0;
    }
    if (shutting_down_) {
      requests_mutex_.Unlock();
      CompleteAtOnce(*active, "Immediately cancelling network request: ", kNoReply,
                     kCancelledCode);
      return 0;
    }
    // Inserted under the same lock as the shutdown test, so CancelAllRequests either finds this
    // request in the map or has it refused. It must be mapped before it starts, or a fast
    // completion would find no entry to remove.
    active_requests_.emplace(id, active);
    requests_mutex_.Unlock();
  }
  auto handler = scheme_handlers_.find(active->url().scheme());
  if (handler != scheme_handlers_.end()) {
    handler->second->HandleRequest(active);
    return id;
  }
  if (!StartTransportRequest(active, request)) {
    KILN_LOG(INFO) << "Bad client request: " << active->url().spec();
    // The callback runs before SendRequest returns, yet the caller still gets a nonzero id.
    CompleteRequest(*active, ResponseStatus{kReply, 400, "", 0}, nullptr);
  }
  return id;
}

bool AbstractNetworkManager::CompleteRequest(ActiveRequest& request, ResponseStatus status,
                                             std::vector<std::string>* header_lines) {
  if (!request.MarkCompleted()) return false;
  if (status.type == kReply && status.code >= 401) {
    KILN_LOG(WARNING) << "Network error: " << status.code << " for url: " << request.url().spec();
  }
  // Declared outside the lock's scope, so the map's reference is dropped after the callback and
  // never under the mutex.
  base::ReferentPtr<ActiveRequest> unmapped;
  if (base::ReferentPtr<AbstractNetworkManager> manager = request.AcquireManager()) {
    absl::MutexLock lock(&manager->requests_mutex_);
    auto entry = manager->active_requests_.find(request.id());
    if (entry != manager->active_requests_.end()) {
      unmapped = std::move(entry->second);
      manager->active_requests_.erase(entry);
    }
  }
  // Must be read before status is moved from on the next line. A cancelled request reports an
  // empty body, even if data had arrived.
  const bool cancelled = IsCancelled(status);
  ResponseInfo info = BuildResponseInfo(request.id(), std::move(status), header_lines);
  std::string body;
  if (!cancelled) body = std::move(*request.MutableBody());
  request.MutableBody()->clear();
  request.RunCallback(std::move(body), info);
  return true;
}

ResponseInfo AbstractNetworkManager::BuildResponseInfo(uint32_t id, ResponseStatus status,
                                                       std::vector<std::string>* header_lines) {
  ResponseInfo info;
  info.id = id;
  info.type = status.type;
  info.code = status.code;
  info.description = std::move(status.description);
  info.system_error = status.system_error;
  if (header_lines != nullptr && !header_lines->empty()) {
    info.headers = base::ReferentPtr<SharedHeaders>(new (ShortLivedAllocator())
                                                        SharedHeaders(header_lines));
  }
  return info;
}

bool AbstractNetworkManager::CancelRequest(uint32_t id) {
  // A refused request has no map entry and needs no cancelling, so its id 0 counts as success.
  if (id == 0) return true;
  base::ReferentPtr<ActiveRequest> request;
  {
    absl::MutexLock lock(&requests_mutex_);
    auto entry = active_requests_.find(id);
    if (entry == active_requests_.end()) return false;
    request = std::move(entry->second);
    active_requests_.erase(entry);
  }
  // Completing first means that whatever the transport reports while being cancelled finds the
  // request already completed. If a reply won instead, the transport is left alone.
  if (!CompleteRequest(*request, CancelledStatus(), nullptr)) return false;
  CancelTransportRequest(request);
  return true;
}

void AbstractNetworkManager::CancelAllRequests() {
  std::vector<uint32_t, base::StlAllocator<uint32_t>> ids{
      base::StlAllocator<uint32_t>(ShortLivedAllocator())};
  {
    absl::MutexLock lock(&requests_mutex_);
    shutting_down_ = true;
    ids.reserve(active_requests_.size());
    // The ids are copied because CancelRequest takes this mutex and erases from the map.
    for (const auto& [id, request] : active_requests_) ids.push_back(id);
  }
  for (uint32_t id : ids) {
    if (!CancelRequest(id)) {
      KILN_LOG(INFO) << "CancelAllRequests() failed to cancel request: " << id;
    }
  }
  CancelAllTransportRequests();
  while (live_request_count() >= 1) SwitchToThread();
}

void AbstractNetworkManager::ApplyDefaultHeaders(const HeaderMap& request_headers,
                                                 HeaderMap* out) {
  base::ReaderLockHolder hold(&default_headers_lock_);
  *out = request_headers;
  // With a request value A and a default value B for the same name, mode 0 yields B and mode 1
  // keeps A; a header with another mode is skipped.
  for (const DefaultHeader& header : default_headers_) {
    if (header.mode == 0) {
      (*out)[header.name] = header.value;
    } else if (header.mode == 1) {
      out->emplace(header.name, header.value);
    }
  }
}

}  // namespace kiln::net
