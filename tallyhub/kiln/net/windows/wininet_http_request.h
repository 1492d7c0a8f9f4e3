// One HTTP request of the net layer run over WinINet, from finding its
// connection to reading its reply, and the mapping of Windows and WinINet
// error numbers to ResponseStatus.
//
// A WininetHttpRequest is created by the manager when the request starts,
// runs once through RunWininetRequest on one worker thread, and then posts
// its completion semaphore. Its handles are used only by that worker; the
// cancel flag is set from other threads and read between steps.
#ifndef TALLYHUB_KILN_NET_WINDOWS_WININET_HTTP_REQUEST_H_
#define TALLYHUB_KILN_NET_WINDOWS_WININET_HTTP_REQUEST_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "kiln/base/referent.h"
#include "kiln/base/semaphore.h"
#include "kiln/net/active_request.h"
#include "kiln/net/request_info.h"
#include "kiln/net/windows/wininet_connection.h"
#include "platform/wininet.h"

namespace kiln::net {

// The most body bytes kept of one reply; reading stops quietly there.
constexpr size_t kMaxResponseBodyBytes = 16 * 1024 * 1024;

class WininetHttpRequest : public base::Referent {
 public:
  WininetHttpRequest(base::ReferentPtr<ActiveRequest> request, const RequestInfo& info);
  ~WininetHttpRequest() override;

  ActiveRequest& active_request() const { return *request_; }
  const RequestInfo& info() const { return info_; }

  // Opens the request handle on `connection` (TLS when it is https).
  ResponseStatus Open(const WininetConnection& connection);
  // Adds `headers` and sends the request with its body. A header name or
  // value holding CR or LF fails the send before anything is added or sent.
  ResponseStatus Send(const HeaderMap& headers);
  // Reads the status; for 200-206 also the body (into the active request's
  // buffer, checking the cancel flag before each piece) and the raw header
  // lines.
  ResponseStatus ReadResponse(std::vector<std::string>* header_lines);
  // Closes the request handle, if open.
  void CloseHandle();

  // Sets the cancel flag; true when this call set it.
  bool Cancel() { return cancel_.exchange(1, std::memory_order_acq_rel) == 0; }
  bool cancelled() const { return cancel_.load(std::memory_order_acquire) != 0; }
  // Posted once when the request has been completed.
  base::Semaphore& completion() { return completion_; }

 private:
  base::ReferentPtr<ActiveRequest> request_;
  const RequestInfo info_;
  HINTERNET handle_ = nullptr;
  std::atomic<uint8_t> cancel_{0};
  base::Semaphore completion_{0};
};

// Runs `request` to its end on this thread: connection from `cache`, open,
// send with `headers`, read; completes it once through its manager (a
// request cancelled before a step ends there as cancelled) and then posts
// its completion semaphore.
void RunWininetRequest(WininetHttpRequest& request, ConnectionCache& cache,
                       const HeaderMap& headers);

// The status for a Windows or WinINet error number: 0 success, 12017
// cancelled, any other a failure whose description names its class.
ResponseStatus WinInetErrorToStatus(uint32_t error);

}  // namespace kiln::net

#endif  // TALLYHUB_KILN_NET_WINDOWS_WININET_HTTP_REQUEST_H_
