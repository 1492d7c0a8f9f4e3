// The records that cross between the HTTP client, the network manager and
// its transport: what a caller asks for (RequestInfo), what a transport
// reports (ResponseStatus) and what the caller's callback receives
// (ResponseInfo, with the reply's raw header lines in SharedHeaders).
#ifndef TALLYHUB_KILN_NET_REQUEST_INFO_H_
#define TALLYHUB_KILN_NET_REQUEST_INFO_H_

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "absl/functional/any_invocable.h"
#include "kiln/base/allocator.h"
#include "kiln/base/referent.h"

namespace kiln::net {

// Header name -> value, ordered byte-wise by name.
using HeaderMap = std::map<std::string, std::string>;

// Verbs of RequestInfo::method; any other value is GET.
constexpr uint32_t kMethodPost = 3;
constexpr uint32_t kMethodPut = 4;
constexpr uint32_t kMethodDelete = 5;

struct RequestInfo {
  uint32_t method = 0;
  HeaderMap headers;
  std::string body;
  // Two values that travel with the request and are copied with it; nothing
  // reads them.
  int32_t passenger_first = 0;
  int32_t passenger_second = 0;
};

// Type 1: an HTTP reply arrived, `code` is its status. Type 0: no reply;
// `code` 1 is a cancellation, 2 a failure whose description names its class
// and error number (also in `system_error`).
struct ResponseStatus {
  uint32_t type = 0;
  uint32_t code = 0;
  std::string description;
  uint32_t system_error = 0;
};

constexpr uint32_t kNoReply = 0;
constexpr uint32_t kReply = 1;
constexpr uint32_t kCancelledCode = 1;
constexpr uint32_t kFailedCode = 2;

inline ResponseStatus SuccessStatus() { return {kReply, 200, "", 0}; }
inline ResponseStatus CancelledStatus() { return {kNoReply, kCancelledCode, "", 0}; }
// A failure: `prefix` followed by the error number in decimal.
inline ResponseStatus FailedStatus(const std::string& prefix, uint32_t error) {
  return {kNoReply, kFailedCode, prefix + std::to_string(error), error};
}
// A step succeeded: a reply with a status from 200 to 206.
inline bool IsSuccessful(const ResponseStatus& status) {
  return status.type == kReply && status.code >= 200 && status.code <= 206;
}
inline bool IsCancelled(const ResponseStatus& status) {
  return status.type == kNoReply && status.code == kCancelledCode;
}

// The raw header lines of one reply, in the order received; shared by the
// copies of one ResponseInfo.
class SharedHeaders : public base::Referent {
 public:
  using Lines = std::vector<std::string, base::StlAllocator<std::string>>;
  // Takes the lines over; `lines` is left empty.
  explicit SharedHeaders(std::vector<std::string>* lines);
  const Lines& lines() const { return lines_; }

 private:
  Lines lines_;
};

struct ResponseInfo {
  uint32_t id = 0;
  uint32_t type = 0;
  uint32_t code = 0;
  std::string description;
  uint32_t system_error = 0;
  // Empty when the transport delivered no header lines.
  base::ReferentPtr<SharedHeaders> headers;
};

// Receives a request's body (moved in) and its outcome, once. May be empty.
using ResponseCallback = absl::AnyInvocable<void(std::string body, const ResponseInfo& info)>;

}  // namespace kiln::net

#endif  // TALLYHUB_KILN_NET_REQUEST_INFO_H_
