// A host process that uses Abseil and protocol buffers itself, the way a
// platform service linked against the system's libraries does, and loads
// libtallyhub.so beside them. Each mode is one scenario of the load-time tests:
//
//   abseil_host LIBRARY reload       load, use, unload and load the library again,
//                                    using Abseil in between
//   abseil_host LIBRARY flag         the host defines a flag of the library's name
//   abseil_host LIBRARY plugin PLUGIN  a plugin loaded after the library defines
//                                    flags of the library's names
//   abseil_host LIBRARY hooks        the host installs its own Abseil hooks first
//   abseil_host LIBRARY hooks-after  the host installs them once the library is in
//   abseil_host LIBRARY raw          raw-log and internal lines once the library is in
//   abseil_host LIBRARY fatal        a fatal raw-log line once the library is in
//   abseil_host LIBRARY zone ZONE    loads ZONE (run with TZDIR pointing nowhere)
//   abseil_host LIBRARY zone-factory ZONE
//                                    sets a zone factory of its own, then loads the
//                                    library and ZONE
//
// Built a second time as abseil_host_with_zone_factory, it defines the time
// library's zone factory itself, as the time library lets a program do.
//
// It prints what it observes on standard output, one fact a line, and exits 0
// when every step it could check went as the library promises.
#include <dlfcn.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "absl/base/internal/raw_logging.h"
#include "absl/flags/flag.h"
#include "absl/flags/reflection.h"
#include "absl/status/status.h"
#include "absl/status/status_payload_printer.h"
#include "absl/strings/cord.h"
#include "absl/time/internal/cctz/include/cctz/zone_info_source.h"
#include "absl/time/time.h"
#include "google/protobuf/descriptor.h"

// A flag of the same name as one of the library's, defined by the host.
ABSL_FLAG(int32_t, dump_stack_frames_limit, 7, "The host's own frame limit.");

namespace {

using absl::time_internal::cctz::ZoneInfoSource;

// The host's zone factory: says it was asked, then loads as the time library would.
std::unique_ptr<ZoneInfoSource> HostZoneFactory(
    const std::string& name,
    const std::function<std::unique_ptr<ZoneInfoSource>(const std::string&)>& fallback) {
  std::printf("host zone factory: %s\n", name.c_str());
  return fallback(name);
}

}  // namespace

#ifdef HOST_DEFINES_ZONE_FACTORY
namespace absl {
ABSL_NAMESPACE_BEGIN
namespace time_internal::cctz_extension {
// Seen by the time library only when the program exports it.
__attribute__((visibility("default"))) ZoneInfoSourceFactory zone_info_source_factory =
    HostZoneFactory;
}  // namespace time_internal::cctz_extension
ABSL_NAMESPACE_END
}  // namespace absl
#endif

namespace {

using InstantEventFn = void(int64_t);
using ShutdownFn = void();

void* Load(const char* path) {
  void* handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) std::printf("dlopen failed: %s\n", dlerror());
  return handle;
}

template <typename Fn>
Fn* Symbol(void* handle, const char* name) {
  return reinterpret_cast<Fn*>(dlsym(handle, name));
}

// A status of the host's with a payload, for a payload printer to print.
absl::Status HostStatus() {
  absl::Status status = absl::InternalError("host status");
  status.SetPayload("type.googleapis.com/util.ErrorSpacePayload", absl::Cord("\x08\x05\x12\x01x"));
  return status;
}

// Uses each process-wide Abseil and protocol-buffer service the library
// registers with, so that a stale pointer into an unloaded library would crash.
void UseAbseilAndProtobuf() {
  ABSL_RAW_LOG(INFO, "host raw line");
  ABSL_INTERNAL_LOG(INFO, "host internal line");
  absl::TimeZone zone;
  std::printf("zone loaded: %d\n", absl::LoadTimeZone("America/New_York", &zone) ? 1 : 0);
  absl::CommandLineFlag* flag = absl::FindCommandLineFlag("symbolize_stacktrace");
  std::printf("symbolize_stacktrace: %s\n",
              flag == nullptr ? "absent" : flag->CurrentValue().c_str());
  std::printf("status: %s\n", HostStatus().ToString().c_str());
  const google::protobuf::Descriptor* batch =
      google::protobuf::DescriptorPool::generated_pool()->FindMessageTypeByName(
          "wireless_orvane_nimbra_tarnwick.TarnwickRecordBatch");
  std::printf("batch schema: %s\n", batch == nullptr ? "absent" : "present");
}

int Reload(const char* path) {
  void* first = Load(path);
  if (first == nullptr) return 1;
  Symbol<InstantEventFn>(first, "add_instant_event")(30001);
  if (dlclose(first) != 0) return 1;
  UseAbseilAndProtobuf();
  void* second = Load(path);
  if (second == nullptr) return 1;
  Symbol<InstantEventFn>(second, "add_instant_event")(30002);
  Symbol<ShutdownFn>(second, "shutdown_recorder")();
  UseAbseilAndProtobuf();
  std::printf("reloaded\n");
  return 0;
}

int HostFlag(const char* path) {
  if (Load(path) == nullptr) return 1;
  absl::CommandLineFlag* flag = absl::FindCommandLineFlag("dump_stack_frames_limit");
  std::printf("dump_stack_frames_limit: %s from %s\n", flag->CurrentValue().c_str(),
              flag->Filename().c_str());
  std::printf("host flag: %d\n", absl::GetFlag(FLAGS_dump_stack_frames_limit));
  return 0;
}

bool HostFilter(absl::LogSeverity, const char*, int, char** buffer, int* size) {
  int length = std::snprintf(*buffer, static_cast<size_t>(*size), "HOST PREFIX: ");
  *buffer += length;
  *size -= length;
  return true;
}

void HostInternalLog(absl::LogSeverity, const char*, int, const std::string& message) {
  std::printf("host internal log: %s\n", message.c_str());
}

void HostAbort(const char*, int, const char*, const char*, const char*) {}

absl::optional<std::string> HostPayloadPrinter(absl::string_view, const absl::Cord&) {
  return std::string("printed by the host");
}

void RegisterHostHooks() {
  absl::raw_logging_internal::RegisterInternalLogFunction(&HostInternalLog);
  absl::raw_logging_internal::RegisterLogFilterAndPrefixHook(&HostFilter);
  absl::raw_logging_internal::RegisterAbortHook(&HostAbort);
  absl::status_internal::SetStatusPayloadPrinter(&HostPayloadPrinter);
}

// What the host's hooks make of its own lines and statuses, and a recorder
// call that goes on regardless.
void UseHooksAndLibrary(void* library, const char* when) {
  ABSL_RAW_LOG(WARNING, "%s", when);
  ABSL_INTERNAL_LOG(WARNING, std::string("internal ") + when);
  std::fflush(stderr);
  std::printf("status %s: %s\n", when, HostStatus().ToString().c_str());
  Symbol<InstantEventFn>(library, "add_instant_event")(30001);
}

int HostHooks(const char* path) {
  RegisterHostHooks();
  void* library = Load(path);
  if (library == nullptr) return 1;
  UseHooksAndLibrary(library, "after load");
  Symbol<ShutdownFn>(library, "shutdown_recorder")();
  return 0;
}

int HostHooksAfterLoading(const char* path) {
  void* library = Load(path);
  if (library == nullptr) return 1;
  Symbol<InstantEventFn>(library, "add_instant_event")(30001);
  RegisterHostHooks();
  UseHooksAndLibrary(library, "set after load");
  Symbol<ShutdownFn>(library, "shutdown_recorder")();
  return 0;
}

using PluginTextFn = const char*();
using PluginNumberFn = int32_t();

int LaterPlugin(const char* path, const char* plugin_path) {
  void* library = Load(path);
  if (library == nullptr) return 1;
  Symbol<InstantEventFn>(library, "add_instant_event")(30001);
  void* plugin = Load(plugin_path);
  if (plugin == nullptr) return 1;
  absl::CommandLineFlag* log_dir = absl::FindCommandLineFlag("log_dir");
  std::printf("log_dir: %s from %s\n", Symbol<PluginTextFn>(plugin, "plugin_log_dir")(),
              log_dir == nullptr ? "nowhere" : log_dir->Filename().c_str());
  std::printf("uid: %d\n", Symbol<PluginNumberFn>(plugin, "plugin_uid")());
  Symbol<ShutdownFn>(library, "shutdown_recorder")();
  return 0;
}

int RawLines(const char* path) {
  if (Load(path) == nullptr) return 1;
  ABSL_RAW_LOG(WARNING, "raw line from the host");
  ABSL_INTERNAL_LOG(ERROR, "internal line from the host");
  return 0;
}

int FatalRawLine(const char* path) {
  if (Load(path) == nullptr) return 1;
  ABSL_RAW_LOG(FATAL, "fatal raw line from the host");
  return 0;
}

// Loads `name` and prints its time on 2026-07-01 00:00 UTC.
int PrintZone(const char* name) {
  absl::TimeZone zone;
  if (!absl::LoadTimeZone(name, &zone)) {
    std::printf("no zone\n");
    return 0;
  }
  absl::Time summer = absl::FromUnixSeconds(1782864000);
  std::printf("zone %s: %s\n", zone.name().c_str(),
              absl::FormatTime("%Y-%m-%d %H:%M %Z", summer, zone).c_str());
  return 0;
}

int Zone(const char* path, const char* name) {
  if (Load(path) == nullptr) return 1;
  return PrintZone(name);
}

int ZoneWithHostFactory(const char* path, const char* name) {
  absl::time_internal::cctz_extension::zone_info_source_factory = &HostZoneFactory;
  if (Load(path) == nullptr) return 1;
  return PrintZone(name);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  const char* path = argv[1];
  std::string mode = argv[2];
  if (mode == "reload") return Reload(path);
  if (mode == "flag") return HostFlag(path);
  if (mode == "hooks") return HostHooks(path);
  if (mode == "hooks-after") return HostHooksAfterLoading(path);
  if (mode == "plugin" && argc > 3) return LaterPlugin(path, argv[3]);
  if (mode == "zone-factory" && argc > 3) return ZoneWithHostFactory(path, argv[3]);
  if (mode == "raw") return RawLines(path);
  if (mode == "fatal") return FatalRawLine(path);
  if (mode == "zone" && argc > 3) return Zone(path, argv[3]);
  return 2;
}
