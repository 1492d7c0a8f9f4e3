#include "logging/delegate/tarnwick_recorder_delegate.h"

#include <atomic>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <utility>

#include "absl/base/const_init.h"
#include "absl/base/thread_annotations.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/time.h"
#include "base/logging.h"
#include "logging/delegate/forked_child.h"
#include "logging/delegate/log_endpoint.h"
#include "metricsrecorder/quillet_transport.h"
#include "nimbra/games/tarnwick/logging/event_codes.pb.h"
#include "quillet_client/proto/log_context.pb.h"
#include "quillet_client/proto/log_source_enum.pb.h"
#include "util/task/status_builder.h"

namespace tarnwick::logging::delegate {
namespace {

using ::nimbra::games::metricsrecorder::MetricsRecorder;
using ::nimbra::games::metricsrecorder::QuilletTransport;
using ::wireless_orvane_nimbra_ravenlog::ClientInfo;
using ::wireless_orvane_nimbra_ravenlog::cplusplus::proto::LogContext;
using Recorder = MetricsRecorder<RecordDetails>;

// Serialises creating and replacing the process-wide recorder; a recorder,
// once set, is never freed.
ABSL_CONST_INIT absl::Mutex delegate_mutex(absl::kConstInit);
// Read by every C function with an acquire load and no lock; stored (with a
// release store) only under delegate_mutex, once the recorder is ready.
std::atomic<Recorder*> process_recorder{nullptr};

// Runs in every forked child. fork() is never called under delegate_mutex, so
// if the lock is held, a thread that the child does not have holds it.
void ResetDelegateLockInChild() { new (&delegate_mutex) absl::Mutex(absl::kConstInit); }

// Every path that takes delegate_mutex starts here, so that a fork never
// leaves a child with the lock held and no handler to free it.
void WatchForksBeforeLocking() { WatchForks(&ResetDelegateLockInChild); }

absl::Status InvalidLogSource(int32_t log_source) {
  return absl::InvalidArgumentError(absl::StrFormat("Invalid log source value: %d", log_source));
}

// Builds the upload transport for `context`, posting to the logging
// service's endpoint; fails when the endpoint is refused or the transport's
// HTTP client cannot be made.
absl::StatusOr<std::unique_ptr<TransportInterface>> CreateUploadTransport(const LogContext& context) {
  // LogEndpoint gives the same answer for the whole process, so once the endpoint is refused,
  // every later transport fails here too.
  absl::StatusOr<std::string> endpoint = LogEndpoint();
  if (!endpoint.ok()) return endpoint.status();
  absl::StatusOr<std::unique_ptr<QuilletTransport>> transport = QuilletTransport::Create(context, *endpoint);
  if (!transport.ok()) return transport.status();
  // Moves the concrete transport out of its StatusOr and converts the pointer to the interface
  // type, which the caller then owns.
  return std::unique_ptr<TransportInterface>(*std::move(transport));
}

}  // namespace

// Tries the log source stored in the registry, then the fallback, and returns the first recorder
// that `factory` makes, or null when neither gives one. Failures are only logged, so a caller
// learns no more than that there is no recorder. The reader and the factory are passed in, which
// lets a caller replace both.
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
  // Reached in two ways: the registry value could not be read, or it was read and the factory
  // refused it.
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
  if (Recorder* recorder = process_recorder.load(std::memory_order_acquire)) return recorder;
  WatchForksBeforeLocking();
  absl::MutexLock lock(&delegate_mutex);
  if (Recorder* recorder = process_recorder.load(std::memory_order_relaxed)) return recorder;
  NoteRecorderMade();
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
  // Recorded before the recorder is published, so that no other thread's
  // event can come first.
  made->AddInstantEvent(RECORDER_ACCESS_BEFORE_INITIALIZATION);
  Recorder* recorder = made.release();
  process_recorder.store(recorder, std::memory_order_release);
  return recorder;
}

// Builds the context that identifies the sender of uploads. The account name is the account id in
// decimal, so account 7 is named "7", and it stays unset without an account. The log source is
// cast to the enumeration without a check here; CreateTarnwickQuilletTransport tests it before
// calling.
LogContext TarnwickLogContext(int32_t log_source, const TarnwickClientInfo& client_info,
                              std::optional<uint32_t> account_id) {
  LogContext context;
  // Tests for presence, not for zero: an account id of 0 would be named "0".
  if (account_id.has_value()) context.set_account_name(absl::StrCat(*account_id));
  context.set_log_source(static_cast<wireless_orvane_nimbra_ravenlog::LogSourceEnum::LogSource>(log_source));
  context.mutable_client_info()->set_client_type(ClientInfo::TARNWICK);
  *context.mutable_client_info()->mutable_tarnwick_client_info() = client_info;
  return context;
}

// Refuses an unknown log source before TarnwickLogContext casts it. The returned status keeps the
// reason of a failure, be it the log source, the endpoint or the transport itself.
absl::StatusOr<std::unique_ptr<TransportInterface>> CreateTarnwickQuilletTransport(
    int32_t log_source, const TarnwickClientInfo& client_info, std::optional<uint32_t> account_id) {
  if (!IsRecorderLogSource(log_source)) return util::StatusBuilder(InvalidLogSource(log_source));
  return CreateUploadTransport(TarnwickLogContext(log_source, client_info, account_id));
}

// Gives null alike for an unknown log source, a refused endpoint and a transport that cannot be
// made, so the reason is lost to the caller. The context names the client type but carries no
// TarnwickClientInfo.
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

namespace records = ::wireless_orvane_nimbra_tarnwick;
using ::tarnwick::logging::GlobalState;
using ::tarnwick::logging::RecordDetails;
using ::tarnwick::logging::SessionInvariants;
using ::tarnwick::logging::TarnwickRecorder;
using ::tarnwick::logging::delegate::GetRecorder;
using ::tarnwick::logging::delegate::InheritedRecorder;
using ::tarnwick::logging::delegate::InheritedRecorderOrCloned;

// Serialized messages arrive as a pointer and a signed length. A negative
// length, or a null pointer with a positive length, fails like bytes that do
// not parse.
template <typename Message>
bool ParseSerialized(const void* data, int32_t length, Message* message) {
  // Null with length zero goes on to the parser as an empty input, which is a valid encoding of a
  // message without required fields. That lets C callers pass null and 0 when they have nothing to
  // say.
  if (length < 0 || (data == nullptr && length > 0)) return false;
  return message->ParseFromArray(data, length);
}

// Drops bytes that do not parse without a log line, for the functions that record anyway;
// RequiredDetails serves those that refuse. An input of length zero that parses gives details that
// are present but have no fields, which is not the same as none.
std::optional<RecordDetails> DetailsOrNone(const void* data, int32_t length) {
  // The message is constructed inside the optional and parsed there, so it need not be moved in
  // afterwards.
  std::optional<RecordDetails> details(std::in_place);
  if (!ParseSerialized(data, length, &*details)) return std::nullopt;
  return details;
}

// Constructing a std::string from a null pointer is undefined, so null has to be caught first.
// Other text must end in a NUL byte; the result is a copy, so the caller's buffer need not outlive
// the call.
std::string StringOrEmpty(const char* text) { return text == nullptr ? std::string() : std::string(text); }

// Parses like ParseSerialized and, when the bytes do not parse, logs
// "Unable to parse serialized <message name> message".
template <typename Message>
bool ParseOrLog(const void* data, int32_t length, Message* message) {
  if (ParseSerialized(data, length, message)) return true;
  LOG(ERROR) << "Unable to parse serialized " << Message::descriptor()->name() << " message";
  return false;
}

// Details of the functions that refuse bytes that do not parse.
std::optional<RecordDetails> RequiredDetails(const void* data, int32_t length) {
  std::optional<RecordDetails> parsed(std::in_place);
  // ParseOrLog may leave a partly filled message behind when it fails; returning nullopt keeps
  // that from being used.
  if (!ParseOrLog(data, length, &*parsed)) return std::nullopt;
  return parsed;
}

using InstantValue = TarnwickRecorder::InstantValue;

// Maps the kind of value to the matching method of the recorder interface, so it works for any
// recorder. `value.value` is ignored for kNone. A kind without a case here would fall out of the
// switch and record nothing.
void AddInstantTo(::nimbra::games::metricsrecorder::MetricsRecorder<RecordDetails>* recorder, int64_t code,
                  InstantValue value, std::optional<RecordDetails>&& details) {
  switch (value.kind) {
    case InstantValue::kNone:
      return recorder->AddInstantEvent(code, std::move(details));
    case InstantValue::kDescriptor:
      return recorder->AddInstantEventWithDescriptor(code, value.value, std::move(details));
    case InstantValue::kMetric:
      return recorder->AddInstantEventWithMetric(code, value.value, std::move(details));
  }
}

// Serialized details are parsed before the recorder is got, straight into the
// message the library's own recorder keeps; bytes that do not parse leave the
// event without details.
void AddInstantWithSerializedDetails(int64_t code, InstantValue value, const void* details, int32_t length) {
  // Allocated on the heap so that ownership can pass to TarnwickRecorder as a pointer, without
  // moving the message.
  auto parsed = std::make_unique<RecordDetails>();
  if (!ParseSerialized(details, length, parsed.get())) parsed.reset();
  auto* recorder = GetRecorder();
  // The cast tells the library's own recorder from another kind installed by overwrite_recorder.
  // The other kind is known only by the interface, which takes details as an optional, so for it
  // the message is moved into one below.
  if (auto* own = dynamic_cast<TarnwickRecorder*>(recorder)) return own->AddInstantEvent(code, value, std::move(parsed));
  std::optional<RecordDetails> inline_details;
  if (parsed != nullptr) inline_details = std::move(*parsed);
  AddInstantTo(recorder, code, value, std::move(inline_details));
}

// The recorder is got before the package details are built; without a
// version the details hold the package name only.
struct PackageVersion {
  // May be null, which PackageDetails turns into an empty string. The text is only borrowed and
  // has to stay valid until the details are built.
  const char* version_string;
  int32_t version_code;
};

// Whether there is a version is told by the optional and not by its contents: a null version
// string with code 0 still counts as one, and both version fields are set from it.
RecordDetails PackageDetails(const char* package_name, std::optional<PackageVersion> version) {
  RecordDetails details;
  auto* package = details.mutable_package_details();
  package->set_package_name(StringOrEmpty(package_name));
  if (version.has_value()) {
    package->set_version_string(StringOrEmpty(version->version_string));
    package->set_version_code(version->version_code);
  }
  return details;
}

void AddInstantWithPackage(int64_t code, InstantValue value, const char* package_name,
                           std::optional<PackageVersion> version = std::nullopt) {
  auto* recorder = GetRecorder();
  // The built message converts to an optional that holds a value, so these events carry details
  // even when the package name is null.
  AddInstantTo(recorder, code, value, PackageDetails(package_name, version));
}

// The operations beyond the recorder interface, which only the library's own
// recorder has; null for a recorder installed by overwrite_recorder that is
// of another kind.
TarnwickRecorder* OwnRecorder() { return dynamic_cast<TarnwickRecorder*>(GetRecorder()); }

// The value of enumeration `Enum` named exactly `name`; 0 for a null, unknown
// or differently cased name, or a number.
template <typename Enum>
Enum ValueNamed(const char* name, bool (*parse)(const std::string&, Enum*)) {
  // The null test has to come before the lookup, because `parse` takes a std::string that would be
  // built from `name`. A failed lookup is not logged, so a misspelled name shows up only as the
  // value 0.
  Enum value{};
  if (name == nullptr || !parse(name, &value)) return Enum{};
  return value;
}

// Gets the recorder first, then builds the partial invariants and merges them.
template <typename Fill>
void MergeBuiltInvariants(Fill fill) {
  // The message handed on holds only what `fill` put in, so each caller can supply its own group
  // of invariants without knowing the others. `fill` runs before this function returns, which is
  // why callers may capture their arguments by reference.
  auto* recorder = GetRecorder();
  SessionInvariants partial;
  fill(partial);
  recorder->MergeSessionInvariants(partial);
}

// Copies `message` into `buffer` when it fits and returns its serialized size.
// The log lines tell the two callers apart.
int64_t CopySerialized(const google::protobuf::MessageLite& message, void* buffer, int64_t size,
                       absl::string_view copying_line,
                       absl::FunctionRef<std::string(int64_t required)> null_buffer_line) {
  // Returned in every case, so a caller can ask with a null buffer, allocate, and call again. If
  // 40 bytes are required and `size` is 32, nothing is written and 40 comes back: a result above
  // `size` means there was no copy. The message can grow between two calls, so the second result
  // needs the same comparison.
  const int64_t required = static_cast<int64_t>(message.ByteSizeLong());
  if (buffer == nullptr) {
    LOG(INFO) << null_buffer_line(required);
  } else if (size < required) {
    LOG(INFO) << absl::StrFormat("Insufficient buffer size of %d, required buffer of size %d", size, required);
  } else {
    LOG(INFO) << copying_line;
    // Offers exactly `required` bytes, so the rest of a larger buffer keeps its old contents. The
    // caller has to take the length from the return value.
    message.SerializeToArray(buffer, static_cast<int>(required));
  }
  return required;
}

}  // namespace

// Each function that uses the recorder first returns its failure value in a
// forked child that inherited the recorder (forked_child.h); those that could
// wait for the recorder's threads also catch a raw clone.
//
// The definitions carry C linkage themselves, so one whose parameters differ
// from its declaration in the public header fails to compile instead of
// becoming a C++ overload that nothing exports.
extern "C" {

// ---- Life cycle -------------------------------------------------------------

bool initialize_recorder(int32_t log_source, const void* client_info, int32_t client_info_length) {
  using ::tarnwick::logging::delegate::delegate_mutex;
  using ::tarnwick::logging::delegate::process_recorder;
  if (InheritedRecorder()) return false;
  ::tarnwick::logging::delegate::WatchForksBeforeLocking();
  absl::MutexLock lock(&delegate_mutex);
  if (auto* existing = process_recorder.load(std::memory_order_relaxed)) {
    LOG(ERROR) << "Recorder was already initialized";
    existing->IncrementHighFrequencyEvent(::tarnwick::logging::RECORDER_INITIALIZED_TWICE, 1);
    return false;
  }
  ::tarnwick::logging::TarnwickClientInfo info;
  if (!ParseOrLog(client_info, client_info_length, &info)) return false;
  // A log source that is refused makes no recorder.
  if (::tarnwick::logging::IsRecorderLogSource(log_source)) ::tarnwick::logging::delegate::NoteRecorderMade();
  auto made = ::tarnwick::logging::TarnwickRecorder::Create(log_source, std::move(info));
  if (!made.ok()) {
    LOG(ERROR) << "Unable to initialize recorder: " << made.status();
    return false;
  }
  process_recorder.store(made->release(), std::memory_order_release);
  LOG(INFO) << "Successfully initialized recorder using log source value: " << log_source;
  return true;
}

void initialize_quillet_transport(void* ignored, int32_t log_source) {
  if (InheritedRecorderOrCloned()) return;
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
  if (InheritedRecorder()) return false;
  ::tarnwick::logging::delegate::WatchForksBeforeLocking();
  absl::MutexLock lock(&delegate_mutex);
  if (recorder != nullptr) ::tarnwick::logging::delegate::NoteRecorderMade();
  process_recorder.store(static_cast<::tarnwick::logging::delegate::Recorder*>(recorder), std::memory_order_release);
  return true;
}

void shutdown_recorder(void) {
  if (InheritedRecorderOrCloned()) return;
  GetRecorder()->Shutdown();
}

void get_last_batch_debug_string(char* buffer, int32_t size) {
  // A forked child gets the empty string, without a recorder.
  auto* recorder =
      InheritedRecorder() ? nullptr : dynamic_cast<::tarnwick::logging::TarnwickRecorder*>(GetRecorder());
  std::string text = recorder != nullptr ? recorder->GetLastBatchDebugString() : std::string();
  if (buffer == nullptr || size <= 0) return;
  const char* source = text.c_str();
  for (int32_t i = 0; i < size; ++i) {
    buffer[i] = source[i];
    if (source[i] == '\0') return;
  }
  buffer[size - 1] = '\0';
}

// The alias below refers to this function by its name as a string. C linkage keeps that name
// unmangled, and renaming the function means changing the string as well.
int32_t tarnwick_recorder_log_source(void) {
  return ::wireless_orvane_nimbra_ravenlog::LogSourceEnum::TARNWICK_RECORDER;
}

// One function under two exported names.
int32_t tarnwick_emulator_windows_log_source(void)
    __attribute__((alias("tarnwick_recorder_log_source")));

// ---- Instant events ---------------------------------------------------------

void add_instant_event(int64_t code) {
  if (InheritedRecorder()) return;
  GetRecorder()->AddInstantEvent(code);
}

void add_instant_event_with_descriptor(int64_t code, int64_t descriptor) {
  if (InheritedRecorder()) return;
  GetRecorder()->AddInstantEventWithDescriptor(code, descriptor);
}

void add_instant_event_with_metric(int64_t code, int64_t metric_value) {
  if (InheritedRecorder()) return;
  GetRecorder()->AddInstantEventWithMetric(code, metric_value);
}

void add_instant_event_with_serialized_details(int64_t code, const void* details, int32_t details_length) {
  if (InheritedRecorder()) return;
  AddInstantWithSerializedDetails(code, {}, details, details_length);
}

void add_instant_event_with_descriptor_and_serialized_details(int64_t code, int64_t descriptor,
                                                              const void* details, int32_t details_length) {
  if (InheritedRecorder()) return;
  AddInstantWithSerializedDetails(code, {InstantValue::kDescriptor, descriptor}, details, details_length);
}

void add_instant_event_with_metric_and_serialized_details(int64_t code, int64_t metric_value,
                                                          const void* details, int32_t details_length) {
  if (InheritedRecorder()) return;
  AddInstantWithSerializedDetails(code, {InstantValue::kMetric, metric_value}, details, details_length);
}

void add_instant_event_with_package_name(int64_t code, const char* package_name) {
  if (InheritedRecorder()) return;
  AddInstantWithPackage(code, {}, package_name);
}

void add_instant_event_with_package_details(int64_t code, const char* package_name,
                                            const char* version_string, int32_t version_code) {
  if (InheritedRecorder()) return;
  AddInstantWithPackage(code, {}, package_name, PackageVersion{version_string, version_code});
}

void add_instant_event_with_descriptor_and_package_name(int64_t code, int64_t descriptor,
                                                        const char* package_name) {
  if (InheritedRecorder()) return;
  AddInstantWithPackage(code, {InstantValue::kDescriptor, descriptor}, package_name);
}

void add_instant_event_with_descriptor_and_package_details(int64_t code, int64_t descriptor,
                                                           const char* package_name,
                                                           const char* version_string,
                                                           int32_t version_code) {
  if (InheritedRecorder()) return;
  AddInstantWithPackage(code, {InstantValue::kDescriptor, descriptor}, package_name,
                        PackageVersion{version_string, version_code});
}

void add_instant_event_with_metric_and_package_name(int64_t code, int64_t metric_value,
                                                    const char* package_name) {
  if (InheritedRecorder()) return;
  AddInstantWithPackage(code, {InstantValue::kMetric, metric_value}, package_name);
}

void add_instant_event_with_metric_and_package_details(int64_t code, int64_t metric_value,
                                                       const char* package_name, const char* version_string,
                                                       int32_t version_code) {
  if (InheritedRecorder()) return;
  AddInstantWithPackage(code, {InstantValue::kMetric, metric_value}, package_name,
                        PackageVersion{version_string, version_code});
}

// ---- High-frequency counters and histograms ---------------------------------

void increment_high_frequency_event(int64_t code) {
  if (InheritedRecorder()) return;
  GetRecorder()->IncrementHighFrequencyEvent(code, 1);
}

void increment_high_frequency_event_step(int64_t code, int64_t step) {
  if (InheritedRecorder()) return;
  GetRecorder()->IncrementHighFrequencyEvent(code, step);
}

void increment_high_frequency_descriptor_event(int64_t code, int64_t descriptor) {
  if (InheritedRecorder()) return;
  GetRecorder()->IncrementHighFrequencyDescriptorEvent(code, descriptor, std::nullopt, 1);
}

void increment_high_frequency_descriptor_event_step(int64_t code, int64_t descriptor, int64_t step) {
  if (InheritedRecorder()) return;
  GetRecorder()->IncrementHighFrequencyDescriptorEvent(code, descriptor, std::nullopt, step);
}

void increment_histogram_metric(int64_t code, int64_t value) {
  if (InheritedRecorder()) return;
  GetRecorder()->IncrementHistogramMetric(code, value);
}

void increment_histogram_metric_with_serialized_details(int64_t code, int64_t value, const void* details,
                                                        int32_t details_length) {
  if (InheritedRecorder()) return;
  std::optional<RecordDetails> parsed = DetailsOrNone(details, details_length);
  auto* recorder = GetRecorder();
  // The library's own recorder borrows the parsed details for its key.
  if (auto* own = dynamic_cast<TarnwickRecorder*>(recorder)) {
    return own->IncrementHistogramMetric(code, value, parsed.has_value() ? &*parsed : nullptr);
  }
  recorder->IncrementHistogramMetric(code, value, std::move(parsed));
}

void increment_histogram_metric_with_package_name(int64_t code, int64_t value, const char* package_name) {
  if (InheritedRecorder()) return;
  auto* recorder = GetRecorder();
  recorder->IncrementHistogramMetric(code, value, PackageDetails(package_name, std::nullopt));
}

void increment_histogram_metric_with_package_details(int64_t code, int64_t value, const char* package_name,
                                                     const char* version_string, int32_t version_code) {
  if (InheritedRecorder()) return;
  auto* recorder = GetRecorder();
  recorder->IncrementHistogramMetric(code, value,
                                   PackageDetails(package_name, PackageVersion{version_string, version_code}));
}

// ---- Summarized metrics -----------------------------------------------------

void increment_summarized_metric(int64_t code, int64_t value) {
  if (InheritedRecorder()) return;
  GetRecorder()->IncrementSummarizedMetric(code, value);
}

void increment_summarized_metric_with_serialized_details(int64_t code, int64_t value, const void* details,
                                                         int32_t details_length) {
  if (InheritedRecorder()) return;
  std::optional<RecordDetails> parsed = DetailsOrNone(details, details_length);
  auto* recorder = GetRecorder();
  // The library's own recorder borrows the parsed details for its key.
  if (auto* own = dynamic_cast<TarnwickRecorder*>(recorder)) {
    return own->IncrementSummarizedMetric(code, value, parsed.has_value() ? &*parsed : nullptr);
  }
  recorder->IncrementSummarizedMetric(code, value, std::move(parsed));
}

bool merge_summarized_metric(int64_t code, const void* details, int32_t details_length) {
  if (InheritedRecorder()) return false;
  std::optional<RecordDetails> parsed = RequiredDetails(details, details_length);
  if (!parsed.has_value()) return false;
  return GetRecorder()->MergeSummarizedMetric(code, *parsed);
}

// ---- Duration events --------------------------------------------------------

uint64_t start_duration_event(int64_t code) {
  if (InheritedRecorder()) return 0;
  return GetRecorder()->StartDurationEvent(code);
}

bool end_duration_event(uint64_t id) {
  if (InheritedRecorder()) return false;
  return GetRecorder()->EndDurationEvent(id);
}

bool cancel_duration_event(uint64_t id) {
  if (InheritedRecorder()) return false;
  return GetRecorder()->CancelDurationEvent(id);
}

void add_duration_event(int64_t code, int64_t duration_ms) {
  if (InheritedRecorder()) return;
  // A span below zero would have no valid record: refuse it here, before it
  // reaches the queue.
  if (duration_ms < 0) {
    LOG(ERROR) << "Refused duration event " << code << " with negative duration: " << duration_ms << " ms";
    return;
  }
  GetRecorder()->AddDurationEvent(code, absl::Milliseconds(duration_ms));
}

// ---- Account streams --------------------------------------------------------

bool add_instant_event_for_account(uint32_t account_id, int64_t code, const void* details,
                                   int32_t details_length) {
  if (InheritedRecorder()) return false;
  std::optional<RecordDetails> parsed = RequiredDetails(details, details_length);
  if (!parsed.has_value()) return false;
  return GetRecorder()->AddInstantEventForAccount(code, std::move(parsed), account_id);
}

bool increment_high_frequency_event_for_account(uint32_t account_id, int64_t code, int64_t step) {
  if (InheritedRecorder()) return false;
  return GetRecorder()->IncrementHighFrequencyEventForAccount(code, step, account_id);
}

bool increment_high_frequency_descriptor_event_for_account(uint32_t account_id, int64_t code, int64_t descriptor,
                                                           int64_t step, const void* details,
                                                           int32_t details_length) {
  if (InheritedRecorder()) return false;
  std::optional<RecordDetails> parsed = RequiredDetails(details, details_length);
  if (!parsed.has_value()) return false;
  return GetRecorder()->IncrementHighFrequencyDescriptorEventForAccount(code, descriptor, std::move(parsed), step,
                                                                        account_id);
}

bool increment_histogram_metric_for_account(uint32_t account_id, int64_t code, int64_t value,
                                            const void* details, int32_t details_length) {
  if (InheritedRecorder()) return false;
  std::optional<RecordDetails> parsed = RequiredDetails(details, details_length);
  if (!parsed.has_value()) return false;
  return GetRecorder()->IncrementHistogramMetricForAccount(code, value, std::move(parsed), account_id);
}

bool increment_summarized_metric_for_account(uint32_t account_id, int64_t code, int64_t value,
                                             const void* details, int32_t details_length) {
  if (InheritedRecorder()) return false;
  std::optional<RecordDetails> parsed = RequiredDetails(details, details_length);
  if (!parsed.has_value()) return false;
  return GetRecorder()->IncrementSummarizedMetricForAccount(code, value, std::move(parsed), account_id);
}

bool merge_summarized_metric_for_account(uint32_t account_id, int64_t code, const void* details,
                                         int32_t details_length) {
  if (InheritedRecorder()) return false;
  std::optional<RecordDetails> parsed = RequiredDetails(details, details_length);
  if (!parsed.has_value()) return false;
  return GetRecorder()->MergeSummarizedMetricForAccount(code, *parsed, account_id);
}

bool add_duration_event_for_account(uint32_t account_id, int64_t code, int64_t duration_ms) {
  if (InheritedRecorder()) return false;
  if (duration_ms < 0) {
    LOG(ERROR) << "Refused duration event " << code << " for account with ID: " << account_id
               << " with negative duration: " << duration_ms << " ms";
    return false;
  }
  return GetRecorder()->AddDurationEventForAccount(code, absl::Milliseconds(duration_ms), account_id);
}

// ---- Session invariants and global state ------------------------------------

bool merge_session_invariants(const void* invariants, int32_t length) {
  if (InheritedRecorder()) return false;
  SessionInvariants parsed;
  if (!ParseOrLog(invariants, length, &parsed)) return false;
  GetRecorder()->MergeSessionInvariants(parsed);
  return true;
}

bool merge_global_state(const void* state, int32_t length) {
  if (InheritedRecorder()) return false;
  GlobalState parsed;
  if (!ParseOrLog(state, length, &parsed)) return false;
  GetRecorder()->MergeGlobalState(parsed);
  return true;
}

int64_t get_session_invariants(void* buffer, int64_t size) {
  if (InheritedRecorder()) return 0;
  return CopySerialized(GetRecorder()->GetSessionInvariants(), buffer, size, "Copying invariant buffer",
                        [](int64_t required) {
                          return absl::StrFormat("Buffer cannot be null, required buffer of size %d", required);
                        });
}

int64_t get_global_state(void* buffer, int64_t size) {
  if (InheritedRecorder()) return 0;
  return CopySerialized(GetRecorder()->GetGlobalState(), buffer, size, "Copying global state buffer",
                        [](int64_t required) {
                          return absl::StrFormat(
                              "Global state buffer has a size of %d, but the buffer itself is null", required);
                        });
}

void set_os_invariants(const char* os_version, const char* os_build) {
  if (InheritedRecorder()) return;
  MergeBuiltInvariants([&](SessionInvariants& invariants) {
    records::OSInvariants* os = invariants.mutable_os();
    os->set_os_version(StringOrEmpty(os_version));
    os->set_os_build(StringOrEmpty(os_build));
  });
}

void set_release_invariants(const char* app_version) {
  if (InheritedRecorder()) return;
  MergeBuiltInvariants([&](SessionInvariants& invariants) {
    invariants.mutable_release()->set_app_version(StringOrEmpty(app_version));
  });
}

void set_cpu_invariants(const char* cpu_manufacturer, const char* cpu_version, int32_t num_cores,
                        int32_t num_logical_processors, int32_t thread_count) {
  if (InheritedRecorder()) return;
  MergeBuiltInvariants([&](SessionInvariants& invariants) {
    records::CPUInvariants* cpu = invariants.mutable_cpu();
    cpu->set_cpu_manufacturer(StringOrEmpty(cpu_manufacturer));
    cpu->set_cpu_version(StringOrEmpty(cpu_version));
    cpu->set_num_cores(num_cores);
    cpu->set_num_logical_processors(num_logical_processors);
    cpu->set_thread_count(thread_count);
  });
}

void set_gpu_invariants(const char* gpu_name, int64_t gpu_adapter_ram_bytes, const char* gpu_driver_version) {
  if (InheritedRecorder()) return;
  MergeBuiltInvariants([&](SessionInvariants& invariants) {
    records::GPUInvariants* gpu = invariants.mutable_gpu();
    gpu->set_gpu_name(StringOrEmpty(gpu_name));
    gpu->set_gpu_adapter_ram_bytes(gpu_adapter_ram_bytes);
    gpu->set_gpu_driver_version(StringOrEmpty(gpu_driver_version));
  });
}

void set_disk_invariants(const char* interface_type_name, int64_t disk_size_bytes) {
  if (InheritedRecorder()) return;
  MergeBuiltInvariants([&](SessionInvariants& invariants) {
    records::DiskInvariants* disk = invariants.mutable_disk();
    // No value name can begin with a digit, so the IEEE 1394 bus is also
    // accepted by its number.
    if (interface_type_name != nullptr && std::string_view(interface_type_name) == "1394") {
      disk->set_interface_type(records::TYPE_1394);
    } else {
      disk->set_interface_type(ValueNamed(interface_type_name, &records::DiskInterfaceType_Parse));
    }
    disk->set_disk_size_bytes(disk_size_bytes);
  });
}

void set_memory_invariants(int64_t memory_size_bytes, int32_t clock_speed, const char* part_num) {
  if (InheritedRecorder()) return;
  MergeBuiltInvariants([&](SessionInvariants& invariants) {
    records::MemoryInvariants* memory = invariants.mutable_memory();
    memory->set_memory_size_bytes(memory_size_bytes);
    memory->set_clock_speed(clock_speed);
    memory->set_part_num(StringOrEmpty(part_num));
  });
}

void set_locale_invariants(const char* country_code, const char* language_code) {
  if (InheritedRecorder()) return;
  MergeBuiltInvariants([&](SessionInvariants& invariants) {
    records::LocaleInvariants* locale = invariants.mutable_locale();
    locale->set_country_code(StringOrEmpty(country_code));
    locale->set_language_code(StringOrEmpty(language_code));
  });
}

void set_hypervisor_invariants(const char* hypervisor_type_name, const char* version) {
  if (InheritedRecorder()) return;
  MergeBuiltInvariants([&](SessionInvariants& invariants) {
    records::HypervisorInvariants* hypervisor = invariants.mutable_hypervisor();
    hypervisor->set_hypervisor_type(
        ValueNamed(hypervisor_type_name, &records::HypervisorInvariants::HypervisorType_Parse));
    hypervisor->set_version(StringOrEmpty(version));
  });
}

void set_graphics_invariants(const char* backend_api_type_name) {
  if (InheritedRecorder()) return;
  MergeBuiltInvariants([&](SessionInvariants& invariants) {
    invariants.mutable_graphics()->set_backend_api_type(
        ValueNamed(backend_api_type_name, &records::GraphicsApiType_Parse));
  });
}

void set_motherboard_invariants(const char* manufacturer, const char* product) {
  if (InheritedRecorder()) return;
  MergeBuiltInvariants([&](SessionInvariants& invariants) {
    records::MotherboardInvariants* motherboard = invariants.mutable_motherboard();
    motherboard->set_manufacturer(StringOrEmpty(manufacturer));
    motherboard->set_product(StringOrEmpty(product));
  });
}

// ---- Sessions ---------------------------------------------------------------

void start_new_session(void) {
  if (InheritedRecorderOrCloned()) return;
  GetRecorder()->StartNewSession(nullptr, true);
}

bool start_new_session_overwrite_invariants(const void* invariants, int32_t length) {
  if (InheritedRecorderOrCloned()) return false;
  auto parsed = std::make_unique<SessionInvariants>();
  if (ParseOrLog(invariants, length, parsed.get())) {
    GetRecorder()->StartNewSession(std::move(parsed), true);
    return true;
  }
  // A new session starts all the same, keeping the current invariants.
  GetRecorder()->StartNewSession(nullptr, true);
  return false;
}

// ---- Tokens, cookie and test codes ------------------------------------------

void set_experiment_token(const char* token, int32_t length) {
  if (InheritedRecorderOrCloned()) return;
  if (length < 0 || (token == nullptr && length > 0)) {
    LOG(ERROR) << "Refused experiment token of length " << length << (token == nullptr ? " at null" : "");
    return;
  }
  // Exactly `length` bytes, NUL bytes included.
  std::string copied = length == 0 ? std::string() : std::string(token, static_cast<size_t>(length));
  GetRecorder()->SetExperimentToken(std::move(copied));
}

void clear_experiment_token(void) {
  if (InheritedRecorderOrCloned()) return;
  if (TarnwickRecorder* recorder = OwnRecorder()) recorder->ClearExperimentToken();
}

void set_pellam_cookie(const char* cookie) {
  if (InheritedRecorder()) return;
  GetRecorder()->SetPellamCookie(StringOrEmpty(cookie));
}

void set_oauth_token(const char* token) {
  if (InheritedRecorder()) return;
  if (TarnwickRecorder* recorder = OwnRecorder()) recorder->SetOAuthToken(StringOrEmpty(token));
}

void add_test_code(int64_t code) {
  if (InheritedRecorder()) return;
  if (TarnwickRecorder* recorder = OwnRecorder()) recorder->AddTestCode(code);
}

// ---- Accounts ---------------------------------------------------------------

uint32_t add_account(void) {
  if (InheritedRecorder()) return 0;
  return GetRecorder()->AddAccount();
}

bool remove_account(uint32_t account_id) {
  if (InheritedRecorderOrCloned()) return false;
  return GetRecorder()->RemoveAccount(account_id);
}

bool set_access_token_for_account(uint32_t account_id, const char* token) {
  if (InheritedRecorder()) return false;
  return GetRecorder()->SetAccessTokenForAccount(account_id, StringOrEmpty(token));
}

}  // extern "C"
