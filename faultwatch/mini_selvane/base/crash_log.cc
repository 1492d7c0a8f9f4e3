/*
 * Writes log lines to standard error, putting each together in a fixed buffer on the stack with no
 * heap allocation of its own. PrepareCrashLogging stores the local offset from UTC ahead of time;
 * later lines add that offset and work out the date by arithmetic, with no time zone lookup. Both
 * public writers go through Write, which adds the prefix, the message, an optional system error
 * and a line feed, and then sends the buffer.
 */
#include "mini_selvane/base/crash_log.h"

#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>

#include "platform/error_text.h"

namespace mini_selvane {
namespace {

// Zero until PrepareCrashLogging has run, so earlier lines show UTC. Relaxed order is enough, as
// the number guards no other data.
std::atomic<int64_t> utc_offset_seconds{0};

// Indexed by severity, so the order must follow the severity constants from 0 to LOG_FATAL.
const char* const kSeverityNames[] = {"INFO", "WARNING", "ERROR", "ERROR_REPORT", "FATAL"};

// Text appended into a fixed buffer; what does not fit is dropped.
class LineBuffer {
 public:
  void Append(const char* text) {
    while (*text != '\0') Append(*text++);
  }
  void Append(char c) {
    if (length_ < sizeof(buffer_)) buffer_[length_++] = c;
  }
  void AppendDecimal(uint64_t value, int min_width = 1) {
    // The largest 64-bit value, 18446744073709551615, has 20 digits.
    char digits[20];
    int count = 0;
    // Digits come out lowest first and are appended in reverse. The body runs at least once, so 0
    // gives "0"; 7 with width 3 gives "007".
    do {
      digits[count++] = static_cast<char>('0' + value % 10);
      value /= 10;
    } while (value != 0);
    for (int pad = count; pad < min_width; ++pad) Append('0');
    while (count > 0) Append(digits[--count]);
  }
  // A system text is ASCII; anything else shows as '?'.
  void AppendWide(const WCHAR* text, DWORD length) {
    for (DWORD i = 0; i < length; ++i) Append(text[i] < 0x80 ? static_cast<char>(text[i]) : '?');
  }
  // Writes the whole line to standard error, going on after short writes.
  void WriteToStandardError() const {
    size_t written = 0;
    while (written < length_) {
      ssize_t count = write(STDERR_FILENO, buffer_ + written, length_ - written);
      // An interrupted write is tried again; after another failure the rest of the line is given
      // up.
      if (count < 0 && errno == EINTR) continue;
      if (count <= 0) return;
      written += static_cast<size_t>(count);
    }
  }

 private:
  // Prefix, message, error text and line feed share this space. Only the first `length_`
  // characters are set.
  char buffer_[768];
  size_t length_ = 0;
};

struct CivilTime {
  int64_t year;
  unsigned month, day, hour, minute, second;
};

// The calendar date and time of a count of seconds since 1970-01-01, by days
// since the epoch shifted to years that start in March.
CivilTime CivilFromSeconds(int64_t seconds) {
  int64_t days = seconds / 86400;
  int64_t in_day = seconds % 86400;
  // Division rounds toward zero, so -1 second gives day 0 and -1 in the day; this turns it into
  // day -1 at 86399, or 23:59:59.
  if (in_day < 0) {
    in_day += 86400;
    --days;
  }
  // Counts from 0000-03-01 instead of 1970-01-01. With years starting in March, a leap day is the
  // last day of its year.
  days += 719468;
  // An era is 400 years, or 146097 days. The subtraction makes negative days round down, so
  // `day_of_era` is never negative.
  int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  auto day_of_era = static_cast<unsigned>(days - era * 146097);
  unsigned year_of_era = (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
  unsigned day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
  // For 1970-01-01, `days` is 719468, era 4, day of era 135080, year of era 369 and day of year
  // 306. That gives shifted month 10, hence day 1, month 1 and year 369 + 1600 + 1 = 1970.
  unsigned shifted_month = (5 * day_of_year + 2) / 153;
  CivilTime time;
  time.day = day_of_year - (153 * shifted_month + 2) / 5 + 1;
  time.month = shifted_month < 10 ? shifted_month + 3 : shifted_month - 9;
  time.year = static_cast<int64_t>(year_of_era) + era * 400 + (time.month <= 2 ? 1 : 0);
  time.hour = static_cast<unsigned>(in_day / 3600);
  time.minute = static_cast<unsigned>(in_day / 60 % 60);
  time.second = static_cast<unsigned>(in_day % 60);
  return time;
}

// Returns a pointer into `path`, after its last slash or backslash; a path with neither comes back
// whole.
const char* BaseNameOf(const char* path) {
  const char* base = path;
  for (const char* p = path; *p != '\0'; ++p) {
    if (*p == '/' || *p == '\\') base = p + 1;
  }
  return base;
}

void AppendPrefix(const CrashLogLine& line, LineBuffer* out) {
  timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  // The offset is added before the split, so the date moves too: 23:30 UTC with an offset of 3600
  // is 00:30 on the next day.
  CivilTime local = CivilFromSeconds(now.tv_sec + utc_offset_seconds.load(std::memory_order_relaxed));
  out->Append('[');
  out->AppendDecimal(GetCurrentProcessId());
  out->Append(':');
  out->AppendDecimal(GetCurrentThreadId());
  out->Append(':');
  out->AppendDecimal(static_cast<uint64_t>(local.year), 4);
  out->AppendDecimal(local.month, 2);
  out->AppendDecimal(local.day, 2);
  out->Append(',');
  out->AppendDecimal(local.hour, 2);
  out->AppendDecimal(local.minute, 2);
  out->AppendDecimal(local.second, 2);
  out->Append('.');
  out->AppendDecimal(static_cast<uint64_t>(now.tv_nsec / 1000000), 3);
  out->Append(':');
  // The range is checked before the name table is indexed.
  if (line.severity >= 0 && line.severity <= LOG_FATAL) {
    out->Append(kSeverityNames[line.severity]);
  } else if (line.severity < 0) {
    out->Append("VERBOSE");
    // -2 gives "VERBOSE2". Widening before the negation keeps the lowest int from overflowing.
    out->AppendDecimal(static_cast<uint64_t>(-static_cast<int64_t>(line.severity)));
  } else {
    out->AppendDecimal(static_cast<uint64_t>(line.severity));
  }
  out->Append(' ');
  out->Append(BaseNameOf(line.file_path));
  out->Append(':');
  out->AppendDecimal(static_cast<uint64_t>(line.line));
  out->Append("] ");
}

// ": <system text> (<error>)", or the text SystemErrorText gives when the
// system has none.
void AppendSystemError(DWORD error, LineBuffer* out) {
  out->Append(": ");
  WCHAR text[256];
  // Inserts such as %1 are left alone because no arguments are passed, and the width mask replaces
  // line breaks with blanks, which keeps the log entry on one line.
  DWORD length = FormatMessageW(
      FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_MAX_WIDTH_MASK,
      nullptr, error, 0, text, sizeof(text) / sizeof(text[0]), nullptr);
  if (length == 0) {
    out->Append("Error ");
    // This is FormatMessageW's own error, not the one being described.
    out->AppendDecimal(GetLastError());
    out->Append(" while retrieving error ");
    out->AppendDecimal(error);
    return;
  }
  if (text[length - 1] == u' ') --length;
  out->AppendWide(text, length);
  out->Append(" (");
  out->AppendDecimal(error);
  out->Append(')');
}

// `error` is a pointer so that null can mean none, while 0 remains a code that can be printed.
void Write(const CrashLogLine& line, const DWORD* error) {
  if ((GetLoggingDestination() & LOG_TO_STDERR) == 0) return;
  // The calls below may change errno and the last error; both are put back so that logging does
  // not disturb the caller's error handling.
  int saved_errno = errno;
  DWORD saved_last_error = GetLastError();
  LineBuffer out;
  AppendPrefix(line, &out);
  out.Append(line.message);
  if (error != nullptr) AppendSystemError(*error, &out);
  out.Append('\n');
  out.WriteToStandardError();
  SetLastError(saved_last_error);
  errno = saved_errno;
}

}  // namespace

void PrepareCrashLogging() {
  time_t now = time(nullptr);
  tm local;
  // On failure the offset stored earlier stays.
  if (localtime_r(&now, &local) != nullptr) {
    utc_offset_seconds.store(local.tm_gmtoff, std::memory_order_relaxed);
  }
}

void WriteCrashLogLine(const CrashLogLine& line) { Write(line, nullptr); }

void WriteCrashLogLineWithError(const CrashLogLine& line, DWORD error) { Write(line, &error); }

}  // namespace mini_selvane
