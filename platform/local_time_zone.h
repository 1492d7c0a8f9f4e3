// The local time zone as the system has it, for Abseil's time formatting.
//
// Abseil's own local zone loads zone files only: a TZ written as a POSIX rule
// ("<+0330>-3:30", "CET-1CEST,M3.5.0,M10.5.0/3") is no file, so Abseil takes
// it for UTC while the C library, and every log line stamped through it,
// follows the rule. LocalTimeZone is the zone the C library uses: Abseil's
// own zone where Abseil can load the zone TZ names (or TZ is unset, empty or
// names /etc/localtime the way both read it), else a zone that asks the C
// library for every conversion.
//
// Any thread may call it. It reads TZ at each call; the C library's zone is
// the one it read at its last tzset (at the process's first local time,
// unless the host calls tzset again).
#ifndef PLATFORM_LOCAL_TIME_ZONE_H_
#define PLATFORM_LOCAL_TIME_ZONE_H_

#include "absl/time/time.h"

namespace platform {

absl::TimeZone LocalTimeZone();

}  // namespace platform

#endif  // PLATFORM_LOCAL_TIME_ZONE_H_
