/*
 * Turns each exported batch into a log event, puts it into a shared in-memory store and then has
 * an uploader post from that store. The factory functions wire up store, logger and a deferred
 * uploader; the constructor completes the uploader by giving it a callback for this transport's
 * token. Exports run under the uploader's export mutex, while the token has a mutex of its own, so
 * it can be replaced during an upload. Teardown runs in a fixed order and ends by giving up this
 * transport's use of the store.
 */
#include "metricsrecorder/quillet_transport.h"

#include <utility>
#include <vector>

#include "base/logging.h"
#include "quillet_client/kiln_http_client.h"
#include "util/task/status_builder.h"

namespace nimbra::games::metricsrecorder {
namespace {

namespace ravenlog = ::wireless_orvane_nimbra_ravenlog;

constexpr uint32_t kMaxLogEventsPerRequest = 1000;

// The default argument is evaluated at the call, so each failure records the place that returned
// it.
absl::Status UploadFailure(absl::Status status, base::SourceLocation location = base::SourceLocation::current()) {
  return util::StatusBuilder(std::move(status), location).SetPrepend() << "Failed to send request to Quillet: ";
}

}  // namespace

absl::StatusOr<std::unique_ptr<QuilletTransport>> QuilletTransport::Create(const LogContext& context,
                                                                           absl::string_view url) {
  absl::StatusOr<std::unique_ptr<ravenlog::KilnHttpClient>> http_client = ravenlog::KilnHttpClient::Create();
  if (!http_client.ok()) return util::StatusBuilder(http_client.status());
  return Create(context, url, *std::move(http_client), util::GetRealTimeClock());
}

absl::StatusOr<std::unique_ptr<QuilletTransport>> QuilletTransport::Create(
    const LogContext& context, absl::string_view url, std::unique_ptr<ravenlog::HttpClient> http_client,
    util::Clock* clock) {
  ravenlog::LogStoreConfig config{context, kMaxLogEventsPerRequest};
  absl::StatusOr<ravenlog::InMemoryLogStore*> store = ravenlog::InMemoryLogStore::GetOrCreate(config);
  if (!store.ok()) return util::StatusBuilder(store.status());
  auto logger = std::make_unique<ravenlog::QuilletLogger>(*store, clock);
  // The URL is copied because the view may not outlive this call. The lambda is mutable since it
  // moves the HTTP client out, so it can build an uploader only once.
  UploaderFactory make_uploader = [url = std::string(url), http_client = std::move(http_client),
                                   clock](ravenlog::AccessTokenGetter token_getter) mutable {
    return std::make_unique<ravenlog::PortableQuilletUploader>(std::move(http_client), std::move(token_getter), url,
                                                               clock);
  };
  return std::make_unique<QuilletTransport>(*store, std::move(logger), std::move(make_uploader));
}

QuilletTransport::QuilletTransport(ravenlog::InMemoryLogStore* store, std::unique_ptr<ravenlog::QuilletLogger> logger,
                                   UploaderFactory make_uploader)
    : store_(store), logger_(std::move(logger)) {
  store_->AddUser();
  // The callback captures `this`, so the uploader must not outlive the transport.
  uploader_ = make_uploader([this] { return GetAccessToken(); });
}

QuilletTransport::~QuilletTransport() {
  {
    // The lock is released before the uploader goes away, so a token request during its teardown
    // cannot block on this thread.
    absl::MutexLock lock(&token_mutex_);
    access_token_.clear();
  }
  // The uploader goes first, since it calls back into this object. RemoveUser comes last, once
  // nothing of this transport can still use the store.
  uploader_.reset();
  logger_.reset();
  if (size_t released = store_->RemoveUser(); released > 0) {
    LOG(ERROR) << "Dropped stored log events that no transport will upload any more: " << released;
  }
}

absl::Status QuilletTransport::Export(absl::string_view batch, ExportOptions options) {
  absl::MutexLock lock(&uploader_->export_mutex());
  return ExportWithUploadLock(batch, std::move(options));
}

absl::Status QuilletTransport::ExportNow(absl::string_view batch, ExportOptions options) {
  // Held from the reset to the end of the upload, so that no other export's
  // reply can close the gate in between.
  absl::MutexLock lock(&uploader_->export_mutex());
  uploader_->ResetUploadWait();
  return ExportWithUploadLock(batch, std::move(options));
}

// Thread safety analysis is off because the lock is taken by Export and ExportNow, not here.
absl::Status QuilletTransport::ExportWithUploadLock(absl::string_view batch,
                                                    ExportOptions options) ABSL_NO_THREAD_SAFETY_ANALYSIS {
  std::unique_ptr<ravenlog::LogEventBuilder> builder = logger_->NewEvent();
  builder->set_source_extension(batch);
  if (!options.experiment_tokens.empty()) builder->set_experiment_tokens(options.experiment_tokens);
  if (!options.extra_experiment_ids.empty()) builder->set_experiment_ids(std::move(options.extra_experiment_ids));
  if (!options.test_codes.empty()) {
    builder->set_test_codes(std::vector<int64_t>(options.test_codes.begin(), options.test_codes.end()));
  }
  // The cookie goes to the uploader and not into the event; without one, this call leaves the
  // uploader's override alone.
  if (options.pellam_cookie.has_value()) uploader_->SetPellamCookieOverride(*std::move(options.pellam_cookie));
  // The event is stored before the upload check, so when the check refuses, the batch remains in
  // the store for a later upload.
  if (absl::Status logged = logger_->Log(std::move(builder)); !logged.ok()) return UploadFailure(std::move(logged));
  if (absl::Status valid = uploader_->CheckValidForUpload(); !valid.ok()) return UploadFailure(std::move(valid));
  if (absl::Status uploaded = uploader_->Upload(*store_); !uploaded.ok()) return UploadFailure(std::move(uploaded));
  return absl::OkStatus();
}

void QuilletTransport::SetAccessToken(absl::string_view token) {
  absl::MutexLock lock(&token_mutex_);
  access_token_ = std::string(token);
}

// Returns a copy made under the lock, so a request keeps a whole token even if SetAccessToken runs
// meanwhile.
std::string QuilletTransport::GetAccessToken() {
  absl::MutexLock lock(&token_mutex_);
  return access_token_;
}

}  // namespace nimbra::games::metricsrecorder
