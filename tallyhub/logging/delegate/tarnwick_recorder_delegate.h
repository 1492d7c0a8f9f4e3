// The library's C interface to the process-wide recorder: its life cycle, the
// getter every C function goes through (creating a fallback recorder when a
// call arrives before initialisation), and the C functions for events,
// metrics, durations, account streams, sessions, invariants, the global
// state, tokens, the cookie and test codes.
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

namespace tarnwick::logging::delegate {

using RecorderFactory = absl::FunctionRef<absl::StatusOr<std::unique_ptr<TarnwickRecorder>>(
    int32_t log_source, TarnwickClientInfo client_info)>;

// The process-wide recorder, never null: made from the registry's log source,
// or else printing, when no recorder was initialised yet.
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

#define TALLYHUB_EXPORT extern "C" __attribute__((visibility("default")))

// Life cycle.
TALLYHUB_EXPORT bool initialize_recorder(int32_t log_source, const void* client_info,
                                         int32_t client_info_length);
TALLYHUB_EXPORT void initialize_quillet_transport(void* ignored, int32_t log_source);
TALLYHUB_EXPORT bool overwrite_recorder(void* recorder);
TALLYHUB_EXPORT void shutdown_recorder(void);
TALLYHUB_EXPORT void get_last_batch_debug_string(char* buffer, int32_t size);
TALLYHUB_EXPORT int32_t tarnwick_recorder_log_source(void);
TALLYHUB_EXPORT int32_t tarnwick_emulator_windows_log_source(void);

// Instant events. Details that do not parse, a negative length and a null
// pointer with a positive length all record the event without details.
TALLYHUB_EXPORT void add_instant_event(int64_t code);
TALLYHUB_EXPORT void add_instant_event_with_descriptor(int64_t code, int64_t descriptor);
TALLYHUB_EXPORT void add_instant_event_with_metric(int64_t code, int64_t metric_value);
TALLYHUB_EXPORT void add_instant_event_with_serialized_details(int64_t code, const void* details,
                                                               int32_t details_length);
TALLYHUB_EXPORT void add_instant_event_with_descriptor_and_serialized_details(int64_t code, int64_t descriptor,
                                                                             const void* details,
                                                                             int32_t details_length);
TALLYHUB_EXPORT void add_instant_event_with_metric_and_serialized_details(int64_t code, int64_t metric_value,
                                                                          const void* details,
                                                                          int32_t details_length);
TALLYHUB_EXPORT void add_instant_event_with_package_name(int64_t code, const char* package_name);
TALLYHUB_EXPORT void add_instant_event_with_package_details(int64_t code, const char* package_name,
                                                            const char* version_string, int32_t version_code);
TALLYHUB_EXPORT void add_instant_event_with_descriptor_and_package_name(int64_t code, int64_t descriptor,
                                                                        const char* package_name);
TALLYHUB_EXPORT void add_instant_event_with_descriptor_and_package_details(int64_t code, int64_t descriptor,
                                                                           const char* package_name,
                                                                           const char* version_string,
                                                                           int32_t version_code);
TALLYHUB_EXPORT void add_instant_event_with_metric_and_package_name(int64_t code, int64_t metric_value,
                                                                    const char* package_name);
TALLYHUB_EXPORT void add_instant_event_with_metric_and_package_details(int64_t code, int64_t metric_value,
                                                                       const char* package_name,
                                                                       const char* version_string,
                                                                       int32_t version_code);

// High-frequency counters and histograms.
TALLYHUB_EXPORT void increment_high_frequency_event(int64_t code);
TALLYHUB_EXPORT void increment_high_frequency_event_step(int64_t code, int64_t step);
TALLYHUB_EXPORT void increment_high_frequency_descriptor_event(int64_t code, int64_t descriptor);
TALLYHUB_EXPORT void increment_high_frequency_descriptor_event_step(int64_t code, int64_t descriptor,
                                                                    int64_t step);
TALLYHUB_EXPORT void increment_histogram_metric(int64_t code, int64_t value);
TALLYHUB_EXPORT void increment_histogram_metric_with_serialized_details(int64_t code, int64_t value,
                                                                        const void* details,
                                                                        int32_t details_length);
TALLYHUB_EXPORT void increment_histogram_metric_with_package_name(int64_t code, int64_t value,
                                                                  const char* package_name);
TALLYHUB_EXPORT void increment_histogram_metric_with_package_details(int64_t code, int64_t value,
                                                                     const char* package_name,
                                                                     const char* version_string,
                                                                     int32_t version_code);

// Summarized metrics: distributions kept as count, mean, variance and sketch.
TALLYHUB_EXPORT void increment_summarized_metric(int64_t code, int64_t value);
TALLYHUB_EXPORT void increment_summarized_metric_with_serialized_details(int64_t code, int64_t value,
                                                                          const void* details,
                                                                          int32_t details_length);
// False when the details do not parse or the summary they carry is refused.
TALLYHUB_EXPORT bool merge_summarized_metric(int64_t code, const void* details, int32_t details_length);

// Duration events. A negative duration is refused with an ERROR line.
TALLYHUB_EXPORT uint64_t start_duration_event(int64_t code);
TALLYHUB_EXPORT bool end_duration_event(uint64_t id);
TALLYHUB_EXPORT bool cancel_duration_event(uint64_t id);
TALLYHUB_EXPORT void add_duration_event(int64_t code, int64_t duration_ms);

// Account streams. Each returns false for an account without a queue and,
// after an ERROR line, for details that do not parse.
TALLYHUB_EXPORT bool add_instant_event_for_account(uint32_t account_id, int64_t code, const void* details,
                                                   int32_t details_length);
TALLYHUB_EXPORT bool increment_high_frequency_event_for_account(uint32_t account_id, int64_t code, int64_t step);
TALLYHUB_EXPORT bool increment_high_frequency_descriptor_event_for_account(uint32_t account_id, int64_t code,
                                                                           int64_t descriptor, int64_t step,
                                                                           const void* details,
                                                                           int32_t details_length);
TALLYHUB_EXPORT bool increment_histogram_metric_for_account(uint32_t account_id, int64_t code, int64_t value,
                                                            const void* details, int32_t details_length);
TALLYHUB_EXPORT bool increment_summarized_metric_for_account(uint32_t account_id, int64_t code, int64_t value,
                                                             const void* details, int32_t details_length);
TALLYHUB_EXPORT bool merge_summarized_metric_for_account(uint32_t account_id, int64_t code, const void* details,
                                                         int32_t details_length);
// A negative duration is refused with an ERROR line and false.
TALLYHUB_EXPORT bool add_duration_event_for_account(uint32_t account_id, int64_t code, int64_t duration_ms);

// Session invariants and the global state. The setters build a partial
// invariants message (every named field set, null strings as empty) and
// merge it into the current session's; enumeration arguments are value names.
TALLYHUB_EXPORT bool merge_session_invariants(const void* invariants, int32_t length);
TALLYHUB_EXPORT bool merge_global_state(const void* state, int32_t length);
// Both return the serialized size, and copy the message only into a buffer
// at least that large.
TALLYHUB_EXPORT int64_t get_session_invariants(void* buffer, int64_t size);
TALLYHUB_EXPORT int64_t get_global_state(void* buffer, int64_t size);
TALLYHUB_EXPORT void set_os_invariants(const char* os_version, const char* os_build);
TALLYHUB_EXPORT void set_release_invariants(const char* app_version);
TALLYHUB_EXPORT void set_cpu_invariants(const char* cpu_manufacturer, const char* cpu_version, int32_t num_cores,
                                        int32_t num_logical_processors, int32_t thread_count);
TALLYHUB_EXPORT void set_gpu_invariants(const char* gpu_name, int64_t gpu_adapter_ram_bytes,
                                        const char* gpu_driver_version);
TALLYHUB_EXPORT void set_disk_invariants(const char* interface_type_name, int64_t disk_size_bytes);
TALLYHUB_EXPORT void set_memory_invariants(int64_t memory_size_bytes, int32_t clock_speed, const char* part_num);
TALLYHUB_EXPORT void set_locale_invariants(const char* country_code, const char* language_code);
TALLYHUB_EXPORT void set_hypervisor_invariants(const char* hypervisor_type_name, const char* version);
TALLYHUB_EXPORT void set_graphics_invariants(const char* backend_api_type_name);
TALLYHUB_EXPORT void set_motherboard_invariants(const char* manufacturer, const char* product);

// Sessions: both export what is queued first.
TALLYHUB_EXPORT void start_new_session(void);
TALLYHUB_EXPORT bool start_new_session_overwrite_invariants(const void* invariants, int32_t length);

// Tokens, cookie and test codes. A negative token length, or a null token
// with a positive length, is refused with an ERROR line.
TALLYHUB_EXPORT void set_experiment_token(const char* token, int32_t length);
TALLYHUB_EXPORT void clear_experiment_token(void);
TALLYHUB_EXPORT void set_pellam_cookie(const char* cookie);
TALLYHUB_EXPORT void set_oauth_token(const char* token);
TALLYHUB_EXPORT void add_test_code(int64_t code);

// Accounts.
TALLYHUB_EXPORT uint32_t add_account(void);
TALLYHUB_EXPORT bool remove_account(uint32_t account_id);
TALLYHUB_EXPORT bool set_access_token_for_account(uint32_t account_id, const char* token);

#endif  // TALLYHUB_LOGGING_DELEGATE_TARNWICK_RECORDER_DELEGATE_H_
