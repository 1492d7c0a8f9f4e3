// The narrow HTTP interface of the logging client: one asynchronous POST whose
// outcome reaches the caller through a completion callback.
//
// An implementation (KilnHttpClient, over the kiln net layer) owns the threads
// that run its requests; HttpClient itself holds no state.
#ifndef TALLYHUB_QUILLET_CLIENT_HTTP_CLIENT_H_
#define TALLYHUB_QUILLET_CLIENT_HTTP_CLIENT_H_

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "absl/functional/any_invocable.h"
#include "absl/status/statusor.h"

namespace wireless_orvane_nimbra_ravenlog {

// One HTTP reply as the caller receives it. Any status is a reply: judging the
// status code is the caller's job.
struct HttpResponse {
  // The HTTP status of the reply.
  int32_t status_code = 0;
  // The reply's body; empty for statuses outside 200-206, whose bodies are
  // never read.
  std::string body;
  // Header lines split at their first colon, name -> value, both unchanged
  // (no blank is trimmed, so a value normally starts with a blank). A later
  // line with the same name replaces the earlier value. Ordered byte-wise by
  // name.
  std::map<std::string, std::string> headers;
  // Header lines that held no colon, in reply order; the status line (the
  // first line, beginning "HTTP/") is not among them. Empty for statuses
  // outside 200-206, whose headers are not read.
  std::vector<std::string> unparsed_headers;
};

// Called exactly once per request with the reply, or with a failure when no
// HTTP reply arrived: CANCELLED (the request was cancelled or its client
// destroyed), INTERNAL (connection or transfer failure) or UNKNOWN; the
// failure's message is the net layer's description of the request. It runs on
// one of the client's worker threads, on the thread that cancels the request,
// or, when the request is refused at once, on the thread that sent it, before
// SendPostHttpRequestAsync returns.
using HttpResponseCallback =
    absl::AnyInvocable<void(absl::StatusOr<HttpResponse>)>;

// Asks the client to cancel the one request it was returned for. Calling it
// after that request has completed, or after the client is gone, does nothing;
// dropping it uncalled leaves the request running. It may be called from any
// thread, at most once.
using CancelHandle = absl::AnyInvocable<void()>;

class HttpClient {
 public:
  // Destroying a client cancels every request it still runs (their callbacks
  // run with CANCELLED before the destructor returns) and waits for its
  // threads.
  virtual ~HttpClient() = default;

  // Posts `body` to `url` with exactly the headers in `headers` besides the
  // client's own (a user agent and what HTTP itself requires; no content type
  // and no encoding is added). Returns at once; `callback` runs once later,
  // or already has when the request was refused at once. Safe to call from
  // several threads at once.
  virtual CancelHandle SendPostHttpRequestAsync(
      std::string url, std::string body,
      std::map<std::string, std::string> headers,
      HttpResponseCallback callback) = 0;
};

}  // namespace wireless_orvane_nimbra_ravenlog

#endif  // TALLYHUB_QUILLET_CLIENT_HTTP_CLIENT_H_
