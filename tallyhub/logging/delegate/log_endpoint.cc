/*
 * Settles the URL that log uploads are posted to and refuses one that would carry them over plain
 * http to another machine. LogEndpoint keeps the first result of ReadLogEndpoint, which takes its
 * value from the environment or the build and passes it to CheckLogEndpoint. The check looks at
 * the parsed, canonical scheme and host, so different spellings of one address are judged alike.
 */
#include "logging/delegate/log_endpoint.h"

#include <algorithm>
#include <cstdlib>
#include <vector>

#include "absl/strings/ascii.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_split.h"
#include "url/canonical_url.h"
#include "util/task/status_builder.h"

#ifndef TALLYHUB_DEFAULT_LOG_ENDPOINT
#error "The build defines TALLYHUB_DEFAULT_LOG_ENDPOINT (the CMake cache variable TALLYHUB_LOG_ENDPOINT)"
#endif

namespace tarnwick::logging::delegate {
namespace {

// A canonical host: IPv4 addresses are dotted quads, IPv6 ones bracketed.
bool IsLoopbackHost(const std::string& host) {
  if (host == "localhost" || host == "[::1]") return true;
  std::vector<std::string> parts = absl::StrSplit(host, '.');
  // Four all-digit parts are required so that a DNS name such as 127.example.test does not pass on
  // its first label.
  return parts.size() == 4 && parts[0] == "127" && std::all_of(parts.begin(), parts.end(), [](const std::string& part) {
           return !part.empty() && std::all_of(part.begin(), part.end(), absl::ascii_isdigit);
         });
}

}  // namespace

absl::StatusOr<std::string> CheckLogEndpoint(absl::string_view endpoint) {
  url::CanonicalUrl url(endpoint.data(), endpoint.size());
  if (!url.is_valid() || (url.scheme() != "https" && url.scheme() != "http")) {
    return util::StatusBuilder(
        absl::InvalidArgumentError(absl::StrCat("Log endpoint is not an http or https URL: ", endpoint)));
  }
  if (url.scheme() == "http" && !IsLoopbackHost(url.host())) {
    return util::StatusBuilder(absl::InvalidArgumentError(
        absl::StrCat("Log endpoint may use plain http only to a loopback host: ", url.spec())));
  }
  return url.spec();
}

absl::StatusOr<std::string> ReadLogEndpoint() {
  const char* from_environment = std::getenv("TALLYHUB_LOG_ENDPOINT");
  // A variable set to an empty string is not null, so it is checked and refused, not replaced by
  // the built-in value.
  return CheckLogEndpoint(from_environment != nullptr ? from_environment : TALLYHUB_DEFAULT_LOG_ENDPOINT);
}

absl::StatusOr<std::string> LogEndpoint() {
  // Never freed, like the transports that post to it.
  static const auto* const endpoint = new absl::StatusOr<std::string>(ReadLogEndpoint());
  // A refusal is kept as well.
  return *endpoint;
}

}  // namespace tarnwick::logging::delegate
