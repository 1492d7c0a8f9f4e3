#include "base/time/zone_info_source.h"

#include <algorithm>
#include <cstring>
#include <iterator>

#include "absl/base/log_severity.h"
#include "absl/strings/match.h"
#include "absl/time/internal/cctz/include/cctz/time_zone.h"
#include "absl/types/span.h"
#include "base/logging.h"
#include "platform/module.h"

namespace base {
namespace {

#include "base/time/critical_zones.inc"

// The "mem:" table: zones a program could compile in under that prefix. This
// library has none.
constexpr absl::Span<const ZoneInfoEntry> kMemZones;

// The fallback line names the place the platform's logs have always shown.
constexpr char kFallbackLogFile[] = "zone_info_source.cc";
constexpr int kFallbackLogLine = 122;

const ZoneInfoEntry* FindIn(absl::Span<const ZoneInfoEntry> table, const std::string& name) {
  auto it = std::lower_bound(table.begin(), table.end(), name,
                             [](const ZoneInfoEntry& entry, const std::string& key) {
                               return std::strcmp(entry.name, key.c_str()) < 0;
                             });
  if (it == table.end() || name != it->name) return nullptr;
  return &*it;
}

std::string WithoutPrefix(const std::string& name, const char* prefix) {
  return absl::StartsWith(name, prefix) ? name.substr(std::strlen(prefix)) : name;
}

}  // namespace

size_t InMemoryZoneInfoSource::Read(void* buffer, size_t size) {
  size_t count = std::min(size, static_cast<size_t>(end_ - next_));
  std::memcpy(buffer, next_, count);
  next_ += count;
  return count;
}

int InMemoryZoneInfoSource::Skip(size_t offset) {
  next_ += std::min(offset, static_cast<size_t>(end_ - next_));
  return 0;
}

const ZoneInfoEntry* FindCriticalZone(const std::string& name) {
  return FindIn(kCriticalZones, name);
}

std::unique_ptr<ZoneInfoSource> CreateZoneInfoSource(const std::string& requested,
                                                     const ZoneInfoSourceLoader& fallback) {
  const std::string name = requested == "Etc/Unknown" ? "Etc/GMT" : requested;
  if (!kMemZones.empty()) {
    if (const ZoneInfoEntry* entry = FindIn(kMemZones, WithoutPrefix(name, "mem:"))) {
      return std::make_unique<MemZoneInfoSource>(entry->data, entry->size);
    }
  }
  if (fallback) {
    if (std::unique_ptr<ZoneInfoSource> source = fallback(name)) return source;
  }
  const ZoneInfoEntry* entry = FindCriticalZone(WithoutPrefix(name, "crit:"));
  if (entry == nullptr) return nullptr;
  base_logging::RawLog(absl::LogSeverity::kWarning, kFallbackLogFile, kFallbackLogLine,
                       "Falling back to critical %s zoneinfo data", entry->name);
  return std::make_unique<CriticalZoneInfoSource>(entry->data, entry->size);
}

namespace {

using absl::time_internal::cctz_extension::ZoneInfoSourceFactory;

// The module (shared object or program) that holds `address`, or null.
HMODULE ModuleOf(const void* address) {
  HMODULE module = nullptr;
  if (!GetModuleHandleExW(
          GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
          reinterpret_cast<LPCWSTR>(address), &module)) {
    return nullptr;
  }
  return module;
}

// Whether `factory` is the time library's own default, which lives in the
// time library itself; a host's (or a plugin's) factory lives elsewhere, and
// one not set yet (a host's whose initialiser has still to run) is null.
bool IsTheTimeLibrarysOwn(ZoneInfoSourceFactory factory) {
  if (factory == nullptr) return false;
  HMODULE time_library =
      ModuleOf(reinterpret_cast<const void*>(&absl::time_internal::cctz::local_time_zone));
  return time_library != nullptr && ModuleOf(reinterpret_cast<const void*>(factory)) == time_library;
}

// Debian's Abseil defines the factory as a weak variable of its own library,
// which no definition here would replace: it is assigned instead, before any
// zone can be loaded through this library, but only over the time library's
// own. A host that defines or sets a factory of its own keeps it (and zones
// then load without this library's compiled-in one).
[[maybe_unused]] const bool zone_info_source_installed = [] {
  ZoneInfoSourceFactory& factory = absl::time_internal::cctz_extension::zone_info_source_factory;
  if (!IsTheTimeLibrarysOwn(factory)) return false;
  factory = &CreateZoneInfoSource;
  return true;
}();

}  // namespace

}  // namespace base
