// PortableQuilletUploader: moves stored log events to the logging service.
// One upload reads up to the store's maximum of its oldest events, posts them
// in one LogRequest with the bearer token of the moment, waits for the reply,
// records the wait the server asks for before the next upload, and deletes
// the events on success or on a malformed-request reply (kept otherwise).
//
// Threads: one export at a time runs the exporting operations; a caller
// holds export_mutex() across all the steps of one export (the wait reset,
// the cookie override, the gate test and the upload), so the wait and the
// cookie are never changed under another export. The reply is handled on
// the HTTP client's thread, which takes only the small lock of the wait
// time, never export_mutex().
#ifndef TALLYHUB_QUILLET_CLIENT_PORTABLE_QUILLET_UPLOADER_H_
#define TALLYHUB_QUILLET_CLIENT_PORTABLE_QUILLET_UPLOADER_H_

#include <future>
#include <memory>
#include <string>

#include "absl/base/thread_annotations.h"
#include "absl/functional/any_invocable.h"
#include "absl/status/status.h"
#include "absl/strings/string_view.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/time.h"
#include "quillet_client/http_client.h"
#include "quillet_client/proto/clientanalytics.pb.h"
#include "quillet_client/store/log_store.h"
#include "util/time/clock.h"

namespace wireless_orvane_nimbra_ravenlog {

// Returns the access token to send with the request being built; empty for
// none. Called once per request, on the exporting thread.
using AccessTokenGetter = absl::AnyInvocable<std::string()>;

class PortableQuilletUploader {
 public:
  // `clock` is not owned; the second form takes the process-wide wall clock.
  PortableQuilletUploader(std::unique_ptr<HttpClient> http_client, AccessTokenGetter token_getter,
                          absl::string_view url, util::Clock* clock);
  PortableQuilletUploader(std::unique_ptr<HttpClient> http_client, AccessTokenGetter token_getter,
                          absl::string_view url);
  // Destroys the HTTP client first, which completes every outstanding request
  // as cancelled.
  virtual ~PortableQuilletUploader();

  // Held by the caller across every step of one export.
  absl::Mutex& export_mutex() ABSL_LOCK_RETURNED(export_mutex_) { return export_mutex_; }

  // Posts the oldest events of `store` and blocks until the reply (bounded
  // only by the HTTP client's time-outs). OK without a request when the store
  // is empty; otherwise the status of the upload, logged at ERROR when not OK.
  virtual absl::Status Upload(LogStore& store) ABSL_EXCLUSIVE_LOCKS_REQUIRED(export_mutex_);

  // A non-empty cookie replaces the context's in this and every later
  // request; an empty one brings the context's back.
  virtual void SetPellamCookieOverride(std::string cookie) ABSL_EXCLUSIVE_LOCKS_REQUIRED(export_mutex_);

  // OK once the server's requested wait has run out; else FAILED_PRECONDITION
  // "Not valid for uploading until: " and the time in RFC 3339, local zone.
  absl::Status CheckValidForUpload();
  // Lets the next upload start whatever the server asked for.
  void ResetUploadWait();

  // The steps of Upload, visible for tests.
  std::future<absl::Status> SendToQuilletAsync(const LogContext& context, const LogEventSet& set)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(export_mutex_);
  void BuildLogRequest(const LogContext& context, const LogEventSet& set, LogRequest* request)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(export_mutex_);
  // Moves the next allowed upload time to now plus the reply's wait, and maps
  // the reply's status code to a status.
  absl::Status HandleLogResponse(const HttpResponse& response);

 private:
  AccessTokenGetter token_getter_;
  const std::string url_;
  util::Clock* const clock_;

  absl::Mutex export_mutex_;
  std::string cookie_override_ ABSL_GUARDED_BY(export_mutex_);

  // Written by the reply's thread, read by exports.
  absl::Mutex wait_mutex_;
  absl::Time next_allowed_upload_time_ ABSL_GUARDED_BY(wait_mutex_) = absl::UnixEpoch();

  // Last, so that it goes first: its cancelled requests' callbacks still
  // find the members above.
  std::unique_ptr<HttpClient> http_client_;
};

// "HttpResponse[<code>]", then the headers in name order and the unparsed
// header lines, one per line; never the body.
std::string HttpResponseToString(const HttpResponse& response);

}  // namespace wireless_orvane_nimbra_ravenlog

#endif  // TALLYHUB_QUILLET_CLIENT_PORTABLE_QUILLET_UPLOADER_H_
