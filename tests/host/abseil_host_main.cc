// A host process that uses Abseil and protocol buffers itself, the way a
// platform service linked against the system's libraries does, and loads
// libtallyhub.so beside them. Each mode is one scenario of the load-time tests:
//
//   abseil_host LIBRARY reload       load, use, unload and load the library again,
//                                    using Abseil in between
//   abseil_host LIBRARY flag         the host defines a flag of the library's name
//   abseil_host LIBRARY hooks        the host installs its own Abseil hooks first
//   abseil_host LIBRARY raw          raw-log and internal lines once the library is in
//   abseil_host LIBRARY fatal        a fatal raw-log line once the library is in
//   abseil_host LIBRARY zone ZONE    loads ZONE (run with TZDIR pointing nowhere)
//
// It prints what it observes on standard output, one fact a line, and exits 0
// when every step it could check went as the library promises.
#include <dlfcn.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "absl/base/internal/raw_logging.h"
#include "absl/flags/flag.h"
#include "absl/flags/reflection.h"
#include "absl/status/status.h"
#include "absl/strings/cord.h"
#include "absl/time/time.h"
#include "google/protobuf/descriptor.h"

// A flag of the same name as one of the library's, defined by the host.
ABSL_FLAG(int32_t, dump_stack_frames_limit, 7, "The host's own frame limit.");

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
  absl::Status status = absl::InternalError("host status");
  status.SetPayload("type.googleapis.com/util.ErrorSpacePayload", absl::Cord("\x08\x05\x12\x01x"));
  std::printf("status: %s\n", status.ToString().c_str());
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

int HostHooks(const char* path) {
  absl::raw_logging_internal::RegisterInternalLogFunction(&HostInternalLog);
  absl::raw_logging_internal::RegisterLogFilterAndPrefixHook(&HostFilter);
  absl::raw_logging_internal::RegisterAbortHook(&HostAbort);
  if (Load(path) == nullptr) return 1;
  ABSL_RAW_LOG(WARNING, "after load");
  ABSL_INTERNAL_LOG(WARNING, "internal after load");
  std::fflush(stderr);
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

int Zone(const char* path, const char* name) {
  if (Load(path) == nullptr) return 1;
  absl::TimeZone zone;
  if (!absl::LoadTimeZone(name, &zone)) {
    std::printf("no zone\n");
    return 0;
  }
  absl::Time summer = absl::FromUnixSeconds(1782864000);  // 2026-07-01 00:00 UTC
  std::printf("zone %s: %s\n", zone.name().c_str(),
              absl::FormatTime("%Y-%m-%d %H:%M %Z", summer, zone).c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  const char* path = argv[1];
  std::string mode = argv[2];
  if (mode == "reload") return Reload(path);
  if (mode == "flag") return HostFlag(path);
  if (mode == "hooks") return HostHooks(path);
  if (mode == "raw") return RawLines(path);
  if (mode == "fatal") return FatalRawLine(path);
  if (mode == "zone" && argc > 3) return Zone(path, argv[3]);
  return 2;
}
