// The source of time-zone rules for Abseil's time library.
//
// The library installs CreateZoneInfoSource as the time library's factory of
// zone-information sources when it loads, so every zone loaded by name in the
// process goes through it, unless the factory in place then is not the time
// library's own: a factory the host defined or set (or anything loaded before
// this library) stays, and this one is not used. After the time library's own
// loader (the files
// under TZDIR or the system's zoneinfo folder) it falls back to zone data
// compiled into the library: "America/Los_Angeles" only, with the raw-log
// warning "Falling back to critical <zone> zoneinfo data". The time library
// calls the factory once per zone name, serially.
#ifndef TALLYHUB_BASE_TIME_ZONE_INFO_SOURCE_H_
#define TALLYHUB_BASE_TIME_ZONE_INFO_SOURCE_H_

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "absl/time/internal/cctz/include/cctz/zone_info_source.h"

namespace base {

using ZoneInfoSource = absl::time_internal::cctz::ZoneInfoSource;
using ZoneInfoSourceLoader =
    std::function<std::unique_ptr<ZoneInfoSource>(const std::string& name)>;

// A zone's TZif data in memory, owned elsewhere and never freed.
struct ZoneInfoEntry {
  const char* name;
  const unsigned char* data;
  size_t size;
};

// Reads a byte range in memory: Read copies min(n, bytes left) and advances,
// Skip advances by min(n, bytes left) and returns 0, Version is empty.
class InMemoryZoneInfoSource : public ZoneInfoSource {
 public:
  InMemoryZoneInfoSource(const unsigned char* data, size_t size) : next_(data), end_(data + size) {}
  size_t Read(void* buffer, size_t size) override;
  int Skip(size_t offset) override;
  std::string Version() const override { return std::string(); }

 private:
  const unsigned char* next_;
  const unsigned char* end_;
};

// A zone from the "mem:" table, which this library leaves empty.
class MemZoneInfoSource : public InMemoryZoneInfoSource {
  using InMemoryZoneInfoSource::InMemoryZoneInfoSource;
};

// A zone from the compiled-in fallback table.
class CriticalZoneInfoSource : public InMemoryZoneInfoSource {
  using InMemoryZoneInfoSource::InMemoryZoneInfoSource;
};

// The source for `name`: "Etc/Unknown" is read as "Etc/GMT"; then `fallback`
// (the time library's own loader); then the compiled-in table, looked up with
// a leading "crit:" removed. Null when none has the zone.
std::unique_ptr<ZoneInfoSource> CreateZoneInfoSource(const std::string& name,
                                                     const ZoneInfoSourceLoader& fallback);

// The compiled-in entry for `name` (no prefix), or null.
const ZoneInfoEntry* FindCriticalZone(const std::string& name);

}  // namespace base

#endif  // TALLYHUB_BASE_TIME_ZONE_INFO_SOURCE_H_
