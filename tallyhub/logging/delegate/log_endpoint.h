// The URL of the logging service that upload transports post to.
#ifndef TALLYHUB_LOGGING_DELEGATE_LOG_ENDPOINT_H_
#define TALLYHUB_LOGGING_DELEGATE_LOG_ENDPOINT_H_

#include <string>

#include "absl/status/statusor.h"
#include "absl/strings/string_view.h"

namespace tarnwick::logging::delegate {

// The endpoint of every upload transport of the process: ReadLogEndpoint's
// result at the first call, kept for the life of the process, so that a host
// changing its environment later does not move later transports elsewhere.
// Thread-safe.
absl::StatusOr<std::string> LogEndpoint();

// The built-in endpoint (fixed when the library is built), or the value of
// the environment variable TALLYHUB_LOG_ENDPOINT when it is set, in canonical
// form. The value comes from outside, and requests carry the bearer token:
// INVALID_ARGUMENT unless it is a valid https URL, or an http URL to a
// loopback host (localhost, 127.0.0.0/8, [::1]).
absl::StatusOr<std::string> ReadLogEndpoint();

// The same check of one value.
absl::StatusOr<std::string> CheckLogEndpoint(absl::string_view endpoint);

}  // namespace tarnwick::logging::delegate

#endif  // TALLYHUB_LOGGING_DELEGATE_LOG_ENDPOINT_H_
