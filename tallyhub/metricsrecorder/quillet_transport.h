// QuilletTransport: the recorder's outlet to the logging service. Each batch
// it is handed becomes one log event in the in-memory store of its
// LogContext; then the uploader posts what that store holds, unless the wait
// the server asked for still runs (the event then stays stored and goes with
// the next upload that is let through). It keeps the bearer token that the
// uploader sends with each request.
//
// Threads: exports through one transport are serialised by its uploader (two
// streams may still export at once through transports of their own); an
// export blocks until the reply arrives, bounded only by the HTTP client's
// time-outs. SetAccessToken may run from any thread at any time: each request
// carries either the old token or the new one, whole.
#ifndef TALLYHUB_METRICSRECORDER_QUILLET_TRANSPORT_H_
#define TALLYHUB_METRICSRECORDER_QUILLET_TRANSPORT_H_

#include <memory>
#include <string>

#include "absl/base/thread_annotations.h"
#include "absl/functional/any_invocable.h"
#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/strings/string_view.h"
#include "absl/synchronization/mutex.h"
#include "metricsrecorder/debug_transport.h"
#include "quillet_client/http_client.h"
#include "quillet_client/portable_quillet_uploader.h"
#include "quillet_client/quillet_logger.h"
#include "quillet_client/store/in_memory_log_store.h"
#include "util/time/clock.h"

namespace nimbra::games::metricsrecorder {

class QuilletTransport : public TransportInterface {
 public:
  using LogContext = ::wireless_orvane_nimbra_ravenlog::LogContext;
  using UploaderFactory =
      absl::AnyInvocable<std::unique_ptr<::wireless_orvane_nimbra_ravenlog::PortableQuilletUploader>(
          ::wireless_orvane_nimbra_ravenlog::AccessTokenGetter)>;

  // A transport posting to `url` through an HTTP client of its own (with its
  // own worker threads), storing in the store of `context`. The HTTP client
  // is made first: its failure is returned and nothing else is made.
  static absl::StatusOr<std::unique_ptr<QuilletTransport>> Create(const LogContext& context, absl::string_view url);
  // The same over the given client and clock (not owned; must outlive the
  // transport).
  static absl::StatusOr<std::unique_ptr<QuilletTransport>> Create(
      const LogContext& context, absl::string_view url,
      std::unique_ptr<::wireless_orvane_nimbra_ravenlog::HttpClient> http_client, util::Clock* clock);

  // `store` is not owned (stores live until the process ends); `make_uploader`
  // is called once, here, with this transport's token getter.
  QuilletTransport(::wireless_orvane_nimbra_ravenlog::InMemoryLogStore* store,
                   std::unique_ptr<::wireless_orvane_nimbra_ravenlog::QuilletLogger> logger,
                   UploaderFactory make_uploader);
  // Cancels the outstanding request. When no other transport uses the store,
  // the events still in it can never be uploaded: they are released, with an
  // ERROR line that counts them.
  ~QuilletTransport() override;

  // Stores the batch as one log event and uploads, unless the server's wait
  // runs: then FAILED_PRECONDITION. Failures carry the prefix "Failed to send
  // request to Quillet: " and keep their code.
  absl::Status Export(absl::string_view batch, ExportOptions options) override;
  // As Export, ignoring the server's wait.
  absl::Status ExportNow(absl::string_view batch, ExportOptions options) override;
  // Replaces the bearer token of later requests; empty sends none.
  virtual void SetAccessToken(absl::string_view token);

 private:
  // REQUIRES: the uploader's export mutex is held.
  absl::Status ExportWithUploadLock(absl::string_view batch, ExportOptions options);
  std::string GetAccessToken();

  ::wireless_orvane_nimbra_ravenlog::InMemoryLogStore* const store_;
  std::unique_ptr<::wireless_orvane_nimbra_ravenlog::QuilletLogger> logger_;
  std::unique_ptr<::wireless_orvane_nimbra_ravenlog::PortableQuilletUploader> uploader_;
  absl::Mutex token_mutex_;
  std::string access_token_ ABSL_GUARDED_BY(token_mutex_);
};

}  // namespace nimbra::games::metricsrecorder

#endif  // TALLYHUB_METRICSRECORDER_QUILLET_TRANSPORT_H_
