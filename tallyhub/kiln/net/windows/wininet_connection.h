// WinINet connection handles, and the per-manager cache that shares them
// between the requests running at the same time.
//
// The cache holds only weak references: a connection lives while a running
// request holds it, so one that no request uses is closed and the next
// request to its host opens a new one. Entries are replaced, never removed.
#ifndef TALLYHUB_KILN_NET_WINDOWS_WININET_CONNECTION_H_
#define TALLYHUB_KILN_NET_WINDOWS_WININET_CONNECTION_H_

#include <map>
#include <string>

#include "absl/base/thread_annotations.h"
#include "absl/synchronization/mutex.h"
#include "kiln/base/weak_referent.h"
#include "kiln/net/request_info.h"
#include "platform/wininet.h"
#include "url/canonical_url.h"

namespace kiln::net {

class WininetConnection : public base::WeakReferent {
 public:
  // Takes over `handle`.
  WininetConnection(HINTERNET handle, bool is_https) : handle_(handle), is_https_(is_https) {}
  // Closes the handle.
  ~WininetConnection() override;

  HINTERNET handle() const { return handle_; }
  // Requests on this connection use TLS.
  bool is_https() const { return is_https_; }

 private:
  HINTERNET handle_;
  const bool is_https_;
};

class ConnectionCache {
 public:
  // The session connections are opened on; set once before the first use.
  void set_session(HINTERNET session);

  // The live connection for `url`'s scheme, host and effective port, or a new
  // one. A failure to open one is returned as its status (and `connection`
  // stays empty). Safe to call from several threads at once.
  ResponseStatus GetConnection(const url::CanonicalUrl& url,
                               base::ReferentPtr<WininetConnection>* connection);

 private:
  absl::Mutex mutex_;
  HINTERNET session_ ABSL_GUARDED_BY(mutex_) = nullptr;
  std::map<std::string, base::WeakReferentPtr<WininetConnection>> connections_
      ABSL_GUARDED_BY(mutex_);
};

}  // namespace kiln::net

#endif  // TALLYHUB_KILN_NET_WINDOWS_WININET_CONNECTION_H_
