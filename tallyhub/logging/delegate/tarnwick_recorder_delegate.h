// The library's C interface to the process-wide recorder: its life cycle, the
// getter every C function goes through (creating a fallback recorder when a
// call arrives before initialisation), and the builders of its transports.
// The C functions themselves are declared, with their contracts, in the
// public header include/tallyhub/tallyhub.h, which their definitions include.
#ifndef TALLYHUB_LOGGING_DELEGATE_TARNWICK_RECORDER_DELEGATE_H_
#define TALLYHUB_LOGGING_DELEGATE_TARNWICK_RECORDER_DELEGATE_H_

#include <cstdint>
#include <memory>
#include <optional>

#include "absl/functional/function_ref.h"
#include "absl/status/statusor.h"
#include "logging/delegate/registry_util.h"
#include "logging/tarnwick_recorder.h"
#include "metricsrecorder/debug_transport.h"
#include "metricsrecorder/metrics_recorder.h"
#include "quillet_client/proto/clientanalytics.pb.h"
#include "quillet_client/proto/log_context.pb.h"
#include "tallyhub/tallyhub.h"

namespace tarnwick::logging::delegate {

using RecorderFactory = absl::FunctionRef<absl::StatusOr<std::unique_ptr<TarnwickRecorder>>(
    int32_t log_source, TarnwickClientInfo client_info)>;

// The process-wide recorder, never null: made from the registry's log source,
// or else printing, when no recorder was initialised yet. Once a recorder is
// installed this is one atomic load; only making or replacing the recorder
// takes the delegate's lock, and a recorder is published only once it holds
// its first events.
nimbra::games::metricsrecorder::MetricsRecorder<RecordDetails>* GetRecorder();

// A recorder for the log source stored in the registry (or, failing that, for
// `fallback_log_source`), made by `factory` with an empty client information;
// null when neither works.
std::unique_ptr<TarnwickRecorder> CreateRecorderFromRegistry(std::optional<int32_t> fallback_log_source,
                                                             RegistryUtil* registry, RecorderFactory factory);

// The key under which an upload transport keeps its events: the log source
// and the client information, and for an account stream the account id (in
// decimal, as the account name). Each account's events are thereby stored,
// and uploaded, apart from every other stream's, under its own access token.
wireless_orvane_nimbra_ravenlog::cplusplus::proto::LogContext TarnwickLogContext(
    int32_t log_source, const TarnwickClientInfo& client_info, std::optional<uint32_t> account_id);

// The upload transport of the primary stream (no `account_id`) or of an
// account stream.
absl::StatusOr<std::unique_ptr<TransportInterface>> CreateTarnwickQuilletTransport(
    int32_t log_source, const TarnwickClientInfo& client_info, std::optional<uint32_t> account_id = std::nullopt);
// Null for a log source other than 1518, 1649 and 2003, or when none can be made.
std::unique_ptr<TransportInterface> CreateQuilletTransport(int32_t log_source);

}  // namespace tarnwick::logging::delegate

#endif  // TALLYHUB_LOGGING_DELEGATE_TARNWICK_RECORDER_DELEGATE_H_
