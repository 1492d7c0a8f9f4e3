#include "logging/delegate/tarnwick_recorder_delegate.h"

#include <string>
#include <utility>

#include "absl/base/const_init.h"
#include "absl/base/thread_annotations.h"
#include "absl/strings/str_format.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/time.h"
#include "base/logging.h"
#include "nimbra/games/tarnwick/logging/event_codes.pb.h"
#include "quillet_client/proto/log_context.pb.h"
#include "quillet_client/proto/log_source_enum.pb.h"
#include "util/task/status_builder.h"

namespace tarnwick::logging::delegate {
namespace {

using ::nimbra::games::metricsrecorder::MetricsRecorder;
using ::wireless_orvane_nimbra_ravenlog::ClientInfo;
using ::wireless_orvane_nimbra_ravenlog::cplusplus::proto::LogContext;
using Recorder = MetricsRecorder<RecordDetails>;

// Guards the pointer only; a recorder, once set, is never freed.
ABSL_CONST_INIT absl::Mutex delegate_mutex(absl::kConstInit);
Recorder* process_recorder ABSL_GUARDED_BY(delegate_mutex) = nullptr;

absl::Status InvalidLogSource(int32_t log_source) {
  return absl::InvalidArgumentError(absl::StrFormat("Invalid log source value: %d", log_source));
}

// Builds the upload transport for `context`. The upload client is not part
// of this library yet, so there is none to build: callers fall back to
// printing.
absl::StatusOr<std::unique_ptr<TransportInterface>> CreateUploadTransport(const LogContext& context) {
  return util::StatusBuilder(absl::UnimplementedError("The upload transport is not available"));
}

}  // namespace

std::unique_ptr<TarnwickRecorder> CreateRecorderFromRegistry(std::optional<int32_t> fallback_log_source,
                                                             RegistryUtil* registry, RecorderFactory factory) {
  LOG(INFO) << "Creating TarnwickRecorder from registry";
  absl::StatusOr<uint32_t> value =
      registry->ReadDword({HKEY_LOCAL_MACHINE, u"SOFTWARE\\Vantora\\Nimbra Games", u"LogSource"});
  if (!value.ok()) {
    LOG(ERROR) << "Unable to read log source value from registry: " << value.status();
  } else {
    LOG(INFO) << "Log source value read from registry: " << *value;
    // A stored value above the int32 range becomes negative and is refused
    // by the factory like any other unknown log source.
    int32_t log_source = static_cast<int32_t>(*value);
    absl::StatusOr<std::unique_ptr<TarnwickRecorder>> made = factory(log_source, TarnwickClientInfo());
    if (made.ok()) {
      LOG(INFO) << "Successfully initialized recorder using log source value read from registry: " << *value;
      return *std::move(made);
    }
    LOG(ERROR) << "Unable to initialize recorder with log source value read from registry: " << made.status();
  }
  if (fallback_log_source.has_value()) {
    LOG(INFO) << "Using fallback log source: " << *fallback_log_source;
    absl::StatusOr<std::unique_ptr<TarnwickRecorder>> made = factory(*fallback_log_source, TarnwickClientInfo());
    if (made.ok()) {
      LOG(INFO) << "Successfully initialized recorder using fallback log source value: " << *fallback_log_source;
      return *std::move(made);
    }
    LOG(ERROR) << "Unable to initialize recorder with fallback log source: " << made.status();
  } else {
    LOG(ERROR) << "No fallback log source provided.";
  }
  LOG(ERROR) << "Unable to initialize TarnwickRecorder from registry.";
  return nullptr;
}

Recorder* GetRecorder() {
  absl::MutexLock lock(&delegate_mutex);
  if (process_recorder != nullptr) return process_recorder;
  LOG(ERROR) << "Accessed recorder before initialization, using registry as fallback";
  std::unique_ptr<TarnwickRecorder> made =
      CreateRecorderFromRegistry(std::nullopt, GetRegistryUtil(), &TarnwickRecorder::Create);
  if (made != nullptr) {
    LOG(INFO) << "Successfully initialized the fallback TarnwickRecorder from registry.";
  } else {
    LOG(ERROR) << "Unable to initialize the fallback TarnwickRecorder from registry. Using default "
                  "TarnwickRecorder with debug transport.";
    made = CreateDefaultRecorder();
  }
  process_recorder = made.release();
  process_recorder->AddInstantEvent(RECORDER_ACCESS_BEFORE_INITIALIZATION);
  return process_recorder;
}

absl::StatusOr<std::unique_ptr<TransportInterface>> CreateTarnwickQuilletTransport(
    int32_t log_source, const TarnwickClientInfo& client_info) {
  if (!IsRecorderLogSource(log_source)) return util::StatusBuilder(InvalidLogSource(log_source));
  LogContext context;
  context.set_log_source(static_cast<wireless_orvane_nimbra_ravenlog::LogSourceEnum::LogSource>(log_source));
  context.mutable_client_info()->set_client_type(ClientInfo::TARNWICK);
  *context.mutable_client_info()->mutable_tarnwick_client_info() = client_info;
  return CreateUploadTransport(context);
}

std::unique_ptr<TransportInterface> CreateQuilletTransport(int32_t log_source) {
  if (!IsRecorderLogSource(log_source)) return nullptr;
  LogContext context;
  context.set_account_name("");
  context.set_log_source(static_cast<wireless_orvane_nimbra_ravenlog::LogSourceEnum::LogSource>(log_source));
  context.mutable_client_info()->set_client_type(ClientInfo::TARNWICK);
  absl::StatusOr<std::unique_ptr<TransportInterface>> transport = CreateUploadTransport(context);
  return transport.ok() ? *std::move(transport) : nullptr;
}

}  // namespace tarnwick::logging::delegate

namespace {

using ::tarnwick::logging::RecordDetails;
using ::tarnwick::logging::delegate::GetRecorder;

// Serialized messages arrive as a pointer and a signed length. A negative
// length, or a null pointer with a positive length, fails like bytes that do
// not parse.
template <typename Message>
bool ParseSerialized(const void* data, int32_t length, Message* message) {
  if (length < 0 || (data == nullptr && length > 0)) return false;
  return message->ParseFromArray(data, length);
}

std::optional<RecordDetails> DetailsOrNone(const void* data, int32_t length) {
  RecordDetails details;
  if (!ParseSerialized(data, length, &details)) return std::nullopt;
  return details;
}

std::string StringOrEmpty(const char* text) { return text == nullptr ? std::string() : std::string(text); }

RecordDetails PackageNameDetails(const char* package_name) {
  RecordDetails details;
  details.mutable_package_details()->set_package_name(StringOrEmpty(package_name));
  return details;
}

RecordDetails PackageDetails(const char* package_name, const char* version_string, int32_t version_code) {
  RecordDetails details = PackageNameDetails(package_name);
  details.mutable_package_details()->set_version_string(StringOrEmpty(version_string));
  details.mutable_package_details()->set_version_code(version_code);
  return details;
}

}  // namespace

// ---- Life cycle -------------------------------------------------------------

bool initialize_recorder(int32_t log_source, const void* client_info, int32_t client_info_length) {
  using ::tarnwick::logging::delegate::delegate_mutex;
  using ::tarnwick::logging::delegate::process_recorder;
  absl::MutexLock lock(&delegate_mutex);
  if (process_recorder != nullptr) {
    LOG(ERROR) << "Recorder was already initialized";
    process_recorder->IncrementHighFrequencyEvent(::tarnwick::logging::RECORDER_INITIALIZED_TWICE, 1);
    return false;
  }
  ::tarnwick::logging::TarnwickClientInfo info;
  if (!ParseSerialized(client_info, client_info_length, &info)) {
    LOG(ERROR) << "Unable to parse serialized TarnwickClientInfo message";
    return false;
  }
  auto made = ::tarnwick::logging::TarnwickRecorder::Create(log_source, std::move(info));
  if (!made.ok()) {
    LOG(ERROR) << "Unable to initialize recorder: " << made.status();
    return false;
  }
  process_recorder = made->release();
  LOG(INFO) << "Successfully initialized recorder using log source value: " << log_source;
  return true;
}

void initialize_quillet_transport(void* ignored, int32_t log_source) {
  std::unique_ptr<::tarnwick::logging::TransportInterface> transport =
      ::tarnwick::logging::delegate::CreateQuilletTransport(log_source);
  if (transport == nullptr) {
    LOG(ERROR) << "Unable to initialize QuilletTransport for log source value: " << log_source;
    return;
  }
  GetRecorder()->SetTransport(std::move(transport));
}

bool overwrite_recorder(void* recorder) {
  using ::tarnwick::logging::delegate::delegate_mutex;
  using ::tarnwick::logging::delegate::process_recorder;
  absl::MutexLock lock(&delegate_mutex);
  process_recorder = static_cast<::tarnwick::logging::delegate::Recorder*>(recorder);
  return true;
}

void shutdown_recorder(void) { GetRecorder()->Shutdown(); }

void get_last_batch_debug_string(char* buffer, int32_t size) {
  auto* recorder = dynamic_cast<::tarnwick::logging::TarnwickRecorder*>(GetRecorder());
  std::string text = recorder != nullptr ? recorder->GetLastBatchDebugString() : std::string();
  if (buffer == nullptr || size <= 0) return;
  const char* source = text.c_str();
  for (int32_t i = 0; i < size; ++i) {
    buffer[i] = source[i];
    if (source[i] == '\0') return;
  }
  buffer[size - 1] = '\0';
}

int32_t tarnwick_recorder_log_source(void) {
  return ::wireless_orvane_nimbra_ravenlog::LogSourceEnum::TARNWICK_RECORDER;
}

// One function under two exported names.
extern "C" int32_t tarnwick_emulator_windows_log_source(void)
    __attribute__((alias("tarnwick_recorder_log_source")));

// ---- Instant events ---------------------------------------------------------

void add_instant_event(int64_t code) { GetRecorder()->AddInstantEvent(code); }

void add_instant_event_with_descriptor(int64_t code, int64_t descriptor) {
  GetRecorder()->AddInstantEventWithDescriptor(code, descriptor);
}

void add_instant_event_with_metric(int64_t code, int64_t metric_value) {
  GetRecorder()->AddInstantEventWithMetric(code, metric_value);
}

void add_instant_event_with_serialized_details(int64_t code, const void* details, int32_t details_length) {
  std::optional<RecordDetails> parsed = DetailsOrNone(details, details_length);
  GetRecorder()->AddInstantEvent(code, std::move(parsed));
}

void add_instant_event_with_descriptor_and_serialized_details(int64_t code, int64_t descriptor,
                                                              const void* details, int32_t details_length) {
  std::optional<RecordDetails> parsed = DetailsOrNone(details, details_length);
  GetRecorder()->AddInstantEventWithDescriptor(code, descriptor, std::move(parsed));
}

void add_instant_event_with_metric_and_serialized_details(int64_t code, int64_t metric_value,
                                                          const void* details, int32_t details_length) {
  std::optional<RecordDetails> parsed = DetailsOrNone(details, details_length);
  GetRecorder()->AddInstantEventWithMetric(code, metric_value, std::move(parsed));
}

void add_instant_event_with_package_name(int64_t code, const char* package_name) {
  auto* recorder = GetRecorder();
  recorder->AddInstantEvent(code, PackageNameDetails(package_name));
}

void add_instant_event_with_package_details(int64_t code, const char* package_name,
                                            const char* version_string, int32_t version_code) {
  auto* recorder = GetRecorder();
  recorder->AddInstantEvent(code, PackageDetails(package_name, version_string, version_code));
}

void add_instant_event_with_descriptor_and_package_name(int64_t code, int64_t descriptor,
                                                        const char* package_name) {
  auto* recorder = GetRecorder();
  recorder->AddInstantEventWithDescriptor(code, descriptor, PackageNameDetails(package_name));
}

void add_instant_event_with_descriptor_and_package_details(int64_t code, int64_t descriptor,
                                                           const char* package_name,
                                                           const char* version_string,
                                                           int32_t version_code) {
  auto* recorder = GetRecorder();
  recorder->AddInstantEventWithDescriptor(code, descriptor,
                                          PackageDetails(package_name, version_string, version_code));
}

void add_instant_event_with_metric_and_package_name(int64_t code, int64_t metric_value,
                                                    const char* package_name) {
  auto* recorder = GetRecorder();
  recorder->AddInstantEventWithMetric(code, metric_value, PackageNameDetails(package_name));
}

void add_instant_event_with_metric_and_package_details(int64_t code, int64_t metric_value,
                                                       const char* package_name, const char* version_string,
                                                       int32_t version_code) {
  auto* recorder = GetRecorder();
  recorder->AddInstantEventWithMetric(code, metric_value,
                                      PackageDetails(package_name, version_string, version_code));
}

// ---- High-frequency counters and histograms ---------------------------------

void increment_high_frequency_event(int64_t code) { GetRecorder()->IncrementHighFrequencyEvent(code, 1); }

void increment_high_frequency_event_step(int64_t code, int64_t step) {
  GetRecorder()->IncrementHighFrequencyEvent(code, step);
}

void increment_high_frequency_descriptor_event(int64_t code, int64_t descriptor) {
  GetRecorder()->IncrementHighFrequencyDescriptorEvent(code, descriptor, std::nullopt, 1);
}

void increment_high_frequency_descriptor_event_step(int64_t code, int64_t descriptor, int64_t step) {
  GetRecorder()->IncrementHighFrequencyDescriptorEvent(code, descriptor, std::nullopt, step);
}

void increment_histogram_metric(int64_t code, int64_t value) {
  GetRecorder()->IncrementHistogramMetric(code, value);
}

void increment_histogram_metric_with_serialized_details(int64_t code, int64_t value, const void* details,
                                                        int32_t details_length) {
  std::optional<RecordDetails> parsed = DetailsOrNone(details, details_length);
  GetRecorder()->IncrementHistogramMetric(code, value, std::move(parsed));
}

void increment_histogram_metric_with_package_name(int64_t code, int64_t value, const char* package_name) {
  auto* recorder = GetRecorder();
  recorder->IncrementHistogramMetric(code, value, PackageNameDetails(package_name));
}

void increment_histogram_metric_with_package_details(int64_t code, int64_t value, const char* package_name,
                                                     const char* version_string, int32_t version_code) {
  auto* recorder = GetRecorder();
  recorder->IncrementHistogramMetric(code, value, PackageDetails(package_name, version_string, version_code));
}

// ---- Summarized metrics -----------------------------------------------------

void increment_summarized_metric(int64_t code, int64_t value) {
  GetRecorder()->IncrementSummarizedMetric(code, value);
}

void increment_summarized_metric_with_serialized_details(int64_t code, int64_t value, const void* details,
                                                         int32_t details_length) {
  std::optional<RecordDetails> parsed = DetailsOrNone(details, details_length);
  GetRecorder()->IncrementSummarizedMetric(code, value, std::move(parsed));
}

bool merge_summarized_metric(int64_t code, const void* details, int32_t details_length) {
  RecordDetails parsed;
  if (!ParseSerialized(details, details_length, &parsed)) {
    LOG(ERROR) << "Unable to parse serialized RecordDetails message";
    return false;
  }
  return GetRecorder()->MergeSummarizedMetric(code, parsed);
}

// ---- Duration events --------------------------------------------------------

uint64_t start_duration_event(int64_t code) { return GetRecorder()->StartDurationEvent(code); }

bool end_duration_event(uint64_t id) { return GetRecorder()->EndDurationEvent(id); }

bool cancel_duration_event(uint64_t id) { return GetRecorder()->CancelDurationEvent(id); }

void add_duration_event(int64_t code, int64_t duration_ms) {
  // A span below zero would have no valid record: refuse it here, before it
  // reaches the queue.
  if (duration_ms < 0) {
    LOG(ERROR) << "Refused duration event " << code << " with negative duration: " << duration_ms << " ms";
    return;
  }
  GetRecorder()->AddDurationEvent(code, absl::Milliseconds(duration_ms));
}
