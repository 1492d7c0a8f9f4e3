/*
 * Opens WinINet connections and shares each one among requests to the same scheme, host and port.
 * GetConnection uses the session given to set_session, tries the cached entry first and otherwise
 * connects and stores a new one. The handle closes with the last reference to its
 * WininetConnection.
 */
#include "kiln/net/windows/wininet_connection.h"

#include "kiln/net/windows/wininet_http_request.h"
#include "platform/error_text.h"

namespace kiln::net {
namespace {

constexpr DWORD kConnectionsPerServer = 20;

}  // namespace

WininetConnection::~WininetConnection() {
  if (handle_ != nullptr) InternetCloseHandle(handle_);
}

void ConnectionCache::set_session(HINTERNET session) {
  absl::MutexLock lock(&mutex_);
  session_ = session;
}

ResponseStatus ConnectionCache::GetConnection(const url::CanonicalUrl& url,
                                              base::ReferentPtr<WininetConnection>* connection) {
  const int port = url.EffectivePort();
  const std::string key = url.scheme() + "://" + url.host() + ":" + std::to_string(port);
  // Held through InternetConnectA too, so two threads asking for one host cannot both open a
  // connection.
  absl::MutexLock lock(&mutex_);
  auto cached = connections_.find(key);
  if (cached != connections_.end()) {
    *connection = cached->second.Acquire();
    // Acquire comes back empty once the connection has died; the stale entry is then overwritten
    // below.
    if (*connection) return SuccessStatus();
  }
  HINTERNET handle = InternetConnectA(session_, url.host().c_str(), static_cast<INTERNET_PORT>(port),
                                      nullptr, nullptr, INTERNET_SERVICE_HTTP, 0, 0);
  if (handle == nullptr) return WinInetErrorToStatus(GetLastError());
  DWORD limit = kConnectionsPerServer;
  InternetSetOptionA(handle, INTERNET_OPTION_MAX_CONNS_PER_SERVER, &limit, sizeof(limit));
  // TLS for an https URL whatever its port, and for anything on port 443.
  const bool is_https = url.scheme() == "https" || port == INTERNET_DEFAULT_HTTPS_PORT;
  connection->reset(new WininetConnection(handle, is_https));
  connections_[key] = connection->get();
  return SuccessStatus();
}

}  // namespace kiln::net
