// The logging client's HTTP client over the kiln net layer. It owns one
// network manager (its own WinINet session and 20 worker threads), turns a
// POST into the net layer's request and the net layer's response back into
// an HttpResponse or a status.
//
//   absl::StatusOr<std::unique_ptr<KilnHttpClient>> client = KilnHttpClient::Create();
//   (*client)->SendPostHttpRequestAsync(url, body, headers, callback);
//
// Callbacks run on the manager's workers, on the thread that cancels, or on
// the sending thread for requests refused at once. The client holds no lock
// of its own. Destroying it cancels every outstanding request (each callback
// runs once, with CANCELLED), waits for them and joins the workers; if that
// happens on one of its own workers (inside a callback), the teardown moves
// to a thread of its own.
#ifndef TALLYHUB_QUILLET_CLIENT_KILN_HTTP_CLIENT_H_
#define TALLYHUB_QUILLET_CLIENT_KILN_HTTP_CLIENT_H_

#include <map>
#include <memory>
#include <string>

#include "absl/status/statusor.h"
#include "kiln/base/shareable.h"
#include "kiln/net/request_info.h"
#include "kiln/net/windows/windows_network_manager.h"
#include "quillet_client/http_client.h"

namespace wireless_orvane_nimbra_ravenlog {

class KilnHttpClient : public HttpClient {
 public:
  // A client with a started network manager; fails (with no thread left
  // running) when the manager's worker threads cannot be started.
  static absl::StatusOr<std::unique_ptr<KilnHttpClient>> Create();

  ~KilnHttpClient() override;

  // The returned handle holds only a weak reference to the manager: calling
  // it after the client is gone does nothing.
  CancelHandle SendPostHttpRequestAsync(std::string url, std::string body,
                                        std::map<std::string, std::string> headers,
                                        HttpResponseCallback callback) override;

  // For tests: the manager.
  kiln::net::WindowsNetworkManager& manager() const { return *manager_; }

 private:
  explicit KilnHttpClient(kiln::base::ReferentPtr<kiln::net::WindowsNetworkManager> manager);

  kiln::base::ReferentPtr<kiln::net::WindowsNetworkManager> manager_;
};

// Builds the caller's result from the net layer's response and calls
// `callback` with it: a failure (CANCELLED, INTERNAL or UNKNOWN, with the
// ResponseInfoToString dump as message) when no reply arrived, else the
// reply with its header lines split into headers and unparsed lines.
void DeliverHttpResponse(std::string body, const kiln::net::ResponseInfo& info,
                         HttpResponseCallback& callback);

// "ResponseInfo[id: 1, type: 0, code: 2, description: \"...\", headers: ...]".
std::string ResponseInfoToString(const kiln::net::ResponseInfo& info);

}  // namespace wireless_orvane_nimbra_ravenlog

#endif  // TALLYHUB_QUILLET_CLIENT_KILN_HTTP_CLIENT_H_
