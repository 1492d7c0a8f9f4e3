#include "quillet_client/kiln_http_client.h"

#include <utility>

#include "absl/status/status.h"
#include "absl/strings/str_join.h"
#include "absl/strings/substitute.h"
#include "kiln/base/allocator.h"
#include "kiln/base/detached_thread.h"
#include "kiln/base/logging.h"
#include "kiln/base/weak_referent.h"
#include "platform/threading.h"
#include "url/canonical_url.h"

namespace wireless_orvane_nimbra_ravenlog {
namespace {

using kiln::base::ReferentPtr;
using kiln::net::ResponseInfo;
using kiln::net::WindowsNetworkManager;

constexpr int32_t kClientAllocatorLifetime = 2;

// The client whose SendPostHttpRequestAsync this thread is running, if any: a
// request the manager completes at once runs its callback on the caller's
// thread, inside that call, and the callback may destroy the client.
thread_local const KilnHttpClient* client_sending_on_this_thread = nullptr;

// Cancels everything, then lets the manager go once nothing else holds it,
// so that its last release (and the join of its workers) happens here.
void TearDown(ReferentPtr<WindowsNetworkManager> manager) {
  manager->CancelAllRequests();
  manager->Shutdown();
  while (manager->reference_count() > 1) SwitchToThread();
  manager.reset();
}

absl::Status NoReplyStatus(const ResponseInfo& info) {
  std::string message = ResponseInfoToString(info);
  switch (info.code) {
    case kiln::net::kCancelledCode: return absl::CancelledError(message);
    case kiln::net::kFailedCode: return absl::InternalError(message);
    default: return absl::UnknownError(message);
  }
}

HttpResponse ParseReply(std::string body, const ResponseInfo& info) {
  HttpResponse response;
  response.status_code = static_cast<int32_t>(info.code);
  response.body = std::move(body);
  if (!info.headers) return response;
  const auto& lines = info.headers->lines();
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    size_t colon = line.find(':');
    if (colon != std::string::npos) {
      response.headers[line.substr(0, colon)] = line.substr(colon + 1);
    } else if (i == 0 && line.size() >= 5 && line.rfind("HTTP/", 0) == 0) {
      continue;  // the status line
    } else {
      response.unparsed_headers.push_back(line);
    }
  }
  return response;
}

}  // namespace

absl::StatusOr<std::unique_ptr<KilnHttpClient>> KilnHttpClient::Create() {
  absl::StatusOr<ReferentPtr<WindowsNetworkManager>> manager =
      kiln::net::CreateWindowsNetworkManager(
          kiln::base::AllocationManager::GetInstance()->AllocatorForLifetime(
              kClientAllocatorLifetime));
  if (!manager.ok()) return manager.status();
  return std::unique_ptr<KilnHttpClient>(new KilnHttpClient(*std::move(manager)));
}

KilnHttpClient::KilnHttpClient(ReferentPtr<WindowsNetworkManager> manager)
    : manager_(std::move(manager)) {}

KilnHttpClient::~KilnHttpClient() {
  if (!manager_) return;
  if (manager_->IsOwnWorkerThread() || client_sending_on_this_thread == this) {
    // The worker, or the send this callback runs inside, still holds the
    // manager and must return before the manager can go and be joined.
    // Without another thread the manager stays until the process ends.
    auto* manager = new ReferentPtr<WindowsNetworkManager>(std::move(manager_));
    kiln::base::StartDetachedThread(
        [manager] {
          TearDown(std::move(*manager));
          delete manager;
        },
        "release the network manager of an HTTP client");
    return;
  }
  TearDown(std::move(manager_));
}

CancelHandle KilnHttpClient::SendPostHttpRequestAsync(std::string url, std::string body,
                                                      std::map<std::string, std::string> headers,
                                                      HttpResponseCallback callback) {
  kiln::net::RequestInfo request;
  request.method = kiln::net::kMethodPost;
  request.headers = std::move(headers);
  request.body = std::move(body);
  request.passenger_first = 0;
  request.passenger_second = -1;
  auto caller = std::make_unique<HttpResponseCallback>(std::move(callback));
  kiln::net::ResponseCallback deliver = [caller = std::move(caller)](
                                            std::string reply_body, const ResponseInfo& info) {
    DeliverHttpResponse(std::move(reply_body), info, *caller);
  };
  url::CanonicalUrl canonical(url);
  // The callback may destroy this client before SendRequest returns (on a
  // worker, or here for a request completed at once): nothing below touches
  // a member, and the local reference keeps the manager for the call.
  ReferentPtr<WindowsNetworkManager> manager = manager_;
  kiln::base::WeakReferentPtr<kiln::net::AbstractNetworkManager> weak(manager.get());
  const KilnHttpClient* outer_send = client_sending_on_this_thread;
  client_sending_on_this_thread = this;
  const uint32_t id = manager->SendRequest(canonical, request, std::move(deliver));
  client_sending_on_this_thread = outer_send;
  return [weak = std::move(weak), id] {
    if (ReferentPtr<kiln::net::AbstractNetworkManager> manager = weak.Acquire()) {
      manager->CancelRequest(id);
    }
  };
}

void DeliverHttpResponse(std::string body, const ResponseInfo& info,
                         HttpResponseCallback& callback) {
  if (info.type == kiln::net::kNoReply) {
    callback(NoReplyStatus(info));
    return;
  }
  callback(ParseReply(std::move(body), info));
}

std::string ResponseInfoToString(const ResponseInfo& info) {
  std::string headers;
  if (info.headers && !info.headers->lines().empty()) {
    headers = "\n\t\t" + absl::StrJoin(info.headers->lines(), "\n\t\t");
  }
  return absl::Substitute("ResponseInfo[id: $0, type: $1, code: $2, description: $3, headers: $4]",
                          info.id, info.type, info.code,
                          "\"" + kiln::base::EscapeText(info.description) + "\"", headers);
}

}  // namespace wireless_orvane_nimbra_ravenlog
