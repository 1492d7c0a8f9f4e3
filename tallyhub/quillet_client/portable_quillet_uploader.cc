/*
 * Sends stored log events to the quillet backend, one set for each Upload call, and turns the
 * reply into a status. Upload reads a set and blocks on a future; SendToQuilletAsync builds and
 * posts the request, and the HTTP callback, which may run on another thread, fulfils the promise
 * behind that future. Replies also set the earliest time for the next upload, which is shared
 * under wait_mutex_ and checked before each send.
 */
#include "quillet_client/portable_quillet_uploader.h"

#include <utility>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "base/logging.h"
#include "platform/local_time_zone.h"
#include "util/task/status_builder.h"

namespace wireless_orvane_nimbra_ravenlog {
namespace {

// Used when a reply has no body or one that does not parse, whatever its status code.
constexpr absl::Duration kDefaultUploadWait = absl::Seconds(60);

struct ReplyStatus {
  int status_code;
  absl::StatusCode code;
  const char* message;
};

// Replies other than 200 and what they become; any code not listed is
// UNKNOWN with the code in its message.
constexpr ReplyStatus kReplyStatuses[] = {
    {400, absl::StatusCode::kInvalidArgument, "Request was malformed"},
    {401, absl::StatusCode::kUnauthenticated, "Oauth token is invalid"},
    {403, absl::StatusCode::kPermissionDenied, "Error sending LogRequest to quillet backend: Forbidden"},
};

// Expects a code other than 200, which the caller handles first. For example, 503 is not in the
// table and becomes UNKNOWN with "error code: 503" at the end of its message.
absl::Status ReplyToStatus(int32_t status_code) {
  for (const ReplyStatus& reply : kReplyStatuses) {
    if (reply.status_code == status_code) return util::StatusBuilder(absl::Status(reply.code, reply.message));
  }
  return util::StatusBuilder(
      absl::UnknownError(absl::StrCat("Error sending LogRequest to quillet backend, error code: ", status_code)));
}

}  // namespace

PortableQuilletUploader::PortableQuilletUploader(std::unique_ptr<HttpClient> http_client,
                                                 AccessTokenGetter token_getter, absl::string_view url,
                                                 util::Clock* clock)
    : token_getter_(std::move(token_getter)), url_(url), clock_(clock), http_client_(std::move(http_client)) {}

PortableQuilletUploader::PortableQuilletUploader(std::unique_ptr<HttpClient> http_client,
                                                 AccessTokenGetter token_getter, absl::string_view url)
    : PortableQuilletUploader(std::move(http_client), std::move(token_getter), url, util::GetRealTimeClock()) {}

// Destroying a KilnHttpClient cancels what is outstanding and runs those callbacks, which capture
// this. Doing it in the destructor's body means the other members still exist at that point.
PortableQuilletUploader::~PortableQuilletUploader() { http_client_.reset(); }

absl::Status PortableQuilletUploader::Upload(LogStore& store) {
  absl::StatusOr<std::unique_ptr<LogEventSet>> set = store.Read();
  if (!set.ok()) return set.status();
  // A null set means that there is nothing to upload, which counts as success.
  if (*set == nullptr) return absl::OkStatus();
  absl::Status status = SendToQuilletAsync(store.GetLogContext(), **set).get();
  if (!status.ok()) LOG(ERROR) << "Failed to send to quillet: " << status;
  // A malformed request (400) is deleted like a delivered one, since the same events would be read
  // and refused again. After any other failure, such as 401, a lost connection or a wait that is
  // not over, the set stays in the store for a later Upload.
  if (status.ok() || status.code() == absl::StatusCode::kInvalidArgument) store.Delete(*std::move(set));
  return status;
}

// An empty cookie removes the override, as BuildLogRequest then falls back to the context's
// cookie.
void PortableQuilletUploader::SetPellamCookieOverride(std::string cookie) { cookie_override_ = std::move(cookie); }

absl::Status PortableQuilletUploader::CheckValidForUpload() {
  absl::Time next;
  {
    absl::MutexLock lock(&wait_mutex_);
    next = next_allowed_upload_time_;
  }
  // The limit itself is allowed: an upload at exactly the stored time goes through.
  if (clock_->Now() >= next) return absl::OkStatus();
  return util::StatusBuilder(absl::FailedPreconditionError(absl::StrCat(
      "Not valid for uploading until: ", absl::FormatTime("%Y-%m-%d%ET%H:%M:%E*S%Ez", next, platform::LocalTimeZone()))));
}

void PortableQuilletUploader::ResetUploadWait() {
  absl::MutexLock lock(&wait_mutex_);
  // Every clock reading is later than this, so uploads are allowed until the next reply sets a new
  // wait.
  next_allowed_upload_time_ = absl::InfinitePast();
}

std::future<absl::Status> PortableQuilletUploader::SendToQuilletAsync(const LogContext& context,
                                                                      const LogEventSet& set) {
  auto promise = std::make_shared<std::promise<absl::Status>>();
  std::future<absl::Status> future = promise->get_future();
  if (absl::Status valid = CheckValidForUpload(); !valid.ok()) {
    // The future is ready at once, so Upload returns this status without a request being built or
    // sent.
    promise->set_value(std::move(valid));
    return future;
  }
  LogRequest request;
  BuildLogRequest(context, set, &request);
  std::map<std::string, std::string> headers;
  // One read of the token per request: it is set from other threads.
  if (std::string token = token_getter_(); !token.empty()) {
    // Without a token the header is left out altogether, rather than sent as a bare "Bearer ".
    headers.emplace("Authorization", absl::StrCat("Bearer ", token));
  }
  // The cancel handle is dropped: only destroying the client cancels.
  http_client_->SendPostHttpRequestAsync(
      url_, request.SerializeAsString(), std::move(headers), [this, promise](absl::StatusOr<HttpResponse> response) {
        // Only real replies reach HandleLogResponse, so a failed or cancelled request leaves the
        // next allowed time as it was.
        promise->set_value(response.ok() ? HandleLogResponse(*response) : response.status());
      });
  return future;
}

void PortableQuilletUploader::BuildLogRequest(const LogContext& context, const LogEventSet& set, LogRequest* request) {
  request->set_request_time_ms(absl::ToUnixMillis(clock_->Now()));
  request->set_log_source(context.log_source());
  request->set_pellam_cookie(!cookie_override_.empty() ? cookie_override_ : context.pellam_cookie());
  *request->mutable_client_info() = context.client_info();
  for (const LogEvent& event : set.log_events()) *request->add_log_event() = event;
  for (const std::string& event : set.serialized_log_events()) request->add_serialized_log_events(event);
}

absl::Status PortableQuilletUploader::HandleLogResponse(const HttpResponse& response) {
  absl::Duration wait = kDefaultUploadWait;
  LogResponse parsed;
  // Protobuf can accept an empty string as a valid message, so the explicit check is what keeps
  // the default wait for a reply without a body. A parsed value of 5000 gives a wait of five
  // seconds.
  if (!response.body.empty() && parsed.ParseFromString(response.body)) {
    wait = absl::Milliseconds(parsed.next_request_wait_millis());
  }
  {
    absl::MutexLock lock(&wait_mutex_);
    // This comes before the status code is looked at, so an error reply delays the next upload
    // too.
    next_allowed_upload_time_ = clock_->Now() + wait;
  }
  if (response.status_code == 200) return absl::OkStatus();
  LOG(ERROR) << "Failed sending LogRequest to quillet backend: " << HttpResponseToString(response);
  return ReplyToStatus(response.status_code);
}

std::string HttpResponseToString(const HttpResponse& response) {
  std::string text = absl::StrFormat("HttpResponse[%d]", response.status_code);
  if (!response.headers.empty()) {
    absl::StrAppend(&text, "\n\tHeaders:");
    // KilnHttpClient keeps the space after the colon in its values, so a line "A: b" is printed
    // with two spaces.
    for (const auto& [name, value] : response.headers) absl::StrAppendFormat(&text, "\n\t\t%s: %s", name, value);
  }
  if (!response.unparsed_headers.empty()) {
    absl::StrAppend(&text, "\n\tUnparsed headers:");
    for (const std::string& line : response.unparsed_headers) absl::StrAppendFormat(&text, "\n\t\t%s", line);
  }
  return text;
}

}  // namespace wireless_orvane_nimbra_ravenlog
