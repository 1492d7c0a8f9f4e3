/*
 * Carries a failure through a chain of calls that add text and logging choices, then turns it back
 * into an absl::Status. All state sits in a heap-allocated Rep, and a null Rep stands for OK, so
 * each setter does nothing on an OK builder. The setters only record; joining the text, deciding
 * whether to log and writing the line all happen in Convert, once per conversion. The rate-limited
 * modes share process-wide tables keyed by file and line, so separate builders made at one place
 * in the source count together.
 */
#include "util/task/status_builder.h"

#include <optional>
#include <string>
#include <utility>

#include "absl/container/flat_hash_map.h"
#include "absl/strings/cord.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/clock.h"
#include "base/examine_stack.h"
#include "strings/ostringstream.h"
#include "util/task/status.h"

namespace util {

enum class LoggingMode : int32_t { kNone = 0, kAlways = 1, kVerbose = 2, kEveryN = 3, kEveryPeriod = 4 };
enum class JoinStyle : int32_t { kAnnotate = 0, kAppend = 1, kPrepend = 2 };

// Lives on the heap and does not move when its builder does, which matters because `stream` holds
// the address of `message`.
struct StatusBuilder::Rep {
  explicit Rep(absl::Status s) : status(std::move(s)) {}
  // The stream is not copied: the copy makes its own over its own message.
  Rep(const Rep& other)
      : status(other.status),
        logging_mode(other.logging_mode),
        severity(other.severity),
        verbose_level(other.verbose_level),
        n(other.n),
        period(other.period),
        message(other.message),
        sink(other.sink),
        log_normally(other.log_normally),
        join_style(other.join_style),
        stack_trace(other.stack_trace) {}

  absl::Status status;
  LoggingMode logging_mode = LoggingMode::kNone;
  int32_t severity = base_logging::INFO;
  int32_t verbose_level = 0;
  // Stored as given; ShouldLog treats values below 1 as 1.
  int32_t n = 0;
  absl::Duration period = absl::ZeroDuration();
  // The streamed text alone. It is kept apart from the status's message until conversion, so the
  // join style may be set before or after streaming.
  std::string message;
  // Empty until the first text arrives, so a builder that only forwards a status never constructs
  // a stream.
  std::optional<strings::OStringStream> stream;
  base_logging::LogSink* sink = nullptr;
  bool log_normally = true;
  JoinStyle join_style = JoinStyle::kAnnotate;
  bool stack_trace = false;
};

namespace {

using CallSite = std::pair<std::string, int>;

// The per-call-site state of the counting and the periodic logging modes.
template <typename Value>
struct SiteTable {
  absl::Mutex mutex;
  // Entries are never removed; the map grows with the number of distinct call sites that use the
  // mode, not with the number of failures.
  absl::flat_hash_map<CallSite, Value> entries ABSL_GUARDED_BY(mutex);
};

// Each table is created on first use and never destroyed, so statuses can still be converted while
// the process exits.
SiteTable<int64_t>& EveryNCounts() {
  static auto* table = new SiteTable<int64_t>();
  return *table;
}

SiteTable<absl::Time>& NextPeriodicLogTimes() {
  static auto* table = new SiteTable<absl::Time>();
  return *table;
}

// The file name is copied into a string, so sites compare by content, not by pointer. Two builders
// on the same line of a file share one entry.
CallSite SiteOf(const base::SourceLocation& location) {
  return {location.file_name(), static_cast<int>(location.line())};
}

std::string JoinedMessage(const absl::Status& status, const std::string& text, JoinStyle style) {
  std::string old_message(status.message());
  switch (style) {
    case JoinStyle::kAnnotate:
      // Without an old message there is no separator: "" and "while exporting" give just "while
      // exporting", not "; while exporting".
      return old_message.empty() ? text : old_message + "; " + text;
    case JoinStyle::kAppend:
      return old_message + text;
    case JoinStyle::kPrepend:
      return text + old_message;
  }
  return old_message;
}

// `status` in its own error space with a new message and all its payloads. A
// payload naming space code 0 would rebuild a failure as OK: such a status
// keeps its own code and payloads as they are.
absl::Status WithMessage(const absl::Status& status, const std::string& message) {
  absl::Status rebuilt = RebuildStatusWithMessage(status, message);
  if (!rebuilt.ok()) return rebuilt;
  // Here the error-space payload is copied along with the rest, so the failure keeps everything
  // but its message. Convert passes only failures, so `joined` is not OK.
  absl::Status joined(status.code(), message);
  status.ForEachPayload([&joined](absl::string_view type_url, const absl::Cord& payload) {
    joined.SetPayload(type_url, payload);
  });
  return joined;
}

// Not a pure query: the counting and periodic modes update their table on each call, so it must
// run exactly once per conversion.
bool ShouldLog(const StatusBuilder::Rep& rep, const base::SourceLocation& location) {
  switch (rep.logging_mode) {
    case LoggingMode::kNone:
      return false;
    case LoggingMode::kAlways:
      return true;
    case LoggingMode::kVerbose:
      // No verbosity is ever configured in this library.
      return VLOG_IS_ON(rep.verbose_level);
    case LoggingMode::kEveryN: {
      SiteTable<int64_t>& table = EveryNCounts();
      absl::MutexLock lock(&table.mutex);
      // The count before this conversion, starting at 0. With n = 3 the conversions that see 0, 3
      // and 6 log, which are the first, fourth and seventh.
      int64_t seen = table.entries[SiteOf(location)]++;
      return seen % (rep.n < 1 ? 1 : rep.n) == 0;
    }
    case LoggingMode::kEveryPeriod: {
      SiteTable<absl::Time>& table = NextPeriodicLogTimes();
      absl::Time now = absl::Now();
      absl::MutexLock lock(&table.mutex);
      // A new site is logged whatever the clock says. With a period of 10 s, a first log at 0 s
      // sets the next time to 10 s; a conversion at 4 s is silent, and one at 12 s logs and moves
      // the next time to 22 s, counted from the log and not from the old deadline.
      auto [entry, first] = table.entries.try_emplace(SiteOf(location), now);
      if (!first && now < entry->second) return false;
      entry->second = now + rep.period;
      return true;
    }
  }
  return false;
}

// Brings the stored integer into the enum's range before the cast: values below INFO become INFO
// and values above FATAL become ERROR, while FATAL itself is kept.
base_logging::LogSeverity LineSeverity(int32_t severity) {
  if (severity < base_logging::INFO) return base_logging::INFO;
  if (severity > base_logging::FATAL) return base_logging::ERROR;
  return static_cast<base_logging::LogSeverity>(severity);
}

void LogJoined(const StatusBuilder::Rep& rep, const absl::Status& status,
               const base::SourceLocation& location) {
  // Uses the builder's location, so the log line names the code that made the builder and not this
  // function.
  base_logging::LogMessage line(location.file_name(), static_cast<int>(location.line()),
                                LineSeverity(rep.severity), rep.sink, rep.log_normally);
  line.stream() << StatusText(status);
  if (rep.stack_trace) line.stream() << "\n" << base::CurrentStackTraceString();
}

}  // namespace

StatusBuilder::StatusBuilder(const absl::Status& status, base::SourceLocation location)
    : rep_(status.ok() ? nullptr : std::make_unique<Rep>(status)), location_(location) {}

// The check for OK is evaluated before the move, so it still sees the caller's status.
StatusBuilder::StatusBuilder(absl::Status&& status, base::SourceLocation location)
    : rep_(status.ok() ? nullptr : std::make_unique<Rep>(std::move(status))), location_(location) {}

// kOk is allowed and gives an OK builder, since the delegated constructor makes the check.
StatusBuilder::StatusBuilder(absl::StatusCode code, base::SourceLocation location)
    : StatusBuilder(absl::Status(code, ""), location) {}

// Copies the Rep instead of sharing it, so text or settings added to one builder do not reach the
// other.
StatusBuilder::StatusBuilder(const StatusBuilder& other)
    : rep_(other.rep_ == nullptr ? nullptr : std::make_unique<Rep>(*other.rep_)),
      location_(other.location_) {}

StatusBuilder& StatusBuilder::operator=(const StatusBuilder& other) {
  if (this != &other) {
    rep_ = other.rep_ == nullptr ? nullptr : std::make_unique<Rep>(*other.rep_);
    location_ = other.location_;
  }
  return *this;
}

// Defaulted here and not in the header because destroying the unique_ptr needs the complete Rep. A
// moved-from builder has a null Rep and so reports ok().
StatusBuilder::StatusBuilder(StatusBuilder&& other) noexcept = default;
StatusBuilder& StatusBuilder::operator=(StatusBuilder&& other) noexcept = default;
StatusBuilder::~StatusBuilder() = default;

// Requires a non-null Rep, which operator<< checks first. The same stream serves every later call,
// so a manipulator such as std::hex stays in effect for the values after it.
std::ostream& StatusBuilder::Stream() {
  if (!rep_->stream.has_value()) rep_->stream.emplace(&rep_->message);
  return *rep_->stream;
}

StatusBuilder& StatusBuilder::SetAppend() & {
  if (rep_ != nullptr) rep_->join_style = JoinStyle::kAppend;
  return *this;
}

StatusBuilder& StatusBuilder::SetPrepend() & {
  if (rep_ != nullptr) rep_->join_style = JoinStyle::kPrepend;
  return *this;
}

// Log, VLog, LogEveryN and LogEvery overwrite one another's mode, so the last one called decides.
StatusBuilder& StatusBuilder::Log(base_logging::LogSeverity severity) & {
  if (rep_ != nullptr) {
    rep_->logging_mode = LoggingMode::kAlways;
    rep_->severity = severity;
  }
  return *this;
}

StatusBuilder& StatusBuilder::VLog(int level) & {
  if (rep_ != nullptr) {
    rep_->logging_mode = LoggingMode::kVerbose;
    rep_->severity = base_logging::INFO;
    rep_->verbose_level = level;
  }
  return *this;
}

StatusBuilder& StatusBuilder::LogEveryN(base_logging::LogSeverity severity, int n) & {
  if (rep_ != nullptr) {
    rep_->logging_mode = LoggingMode::kEveryN;
    rep_->severity = severity;
    rep_->n = n;
  }
  return *this;
}

StatusBuilder& StatusBuilder::LogEvery(base_logging::LogSeverity severity, absl::Duration period) & {
  if (rep_ != nullptr) {
    rep_->logging_mode = LoggingMode::kEveryPeriod;
    rep_->severity = severity;
    rep_->period = period;
  }
  return *this;
}

// The trace is taken when the line is written, so it shows the stack of the conversion. It has no
// effect unless a logging mode also lets the line through.
StatusBuilder& StatusBuilder::EmitStackTrace() & {
  if (rep_ != nullptr) rep_->stack_trace = true;
  return *this;
}

// There is one sink slot: a later call to this or to OnlyOutputToSink replaces both the sink and
// the choice of normal logging.
StatusBuilder& StatusBuilder::AlsoOutputToSink(base_logging::LogSink* sink) & {
  if (rep_ != nullptr) {
    rep_->sink = sink;
    rep_->log_normally = true;
  }
  return *this;
}

StatusBuilder& StatusBuilder::OnlyOutputToSink(base_logging::LogSink* sink) & {
  if (rep_ != nullptr) {
    rep_->sink = sink;
    rep_->log_normally = false;
  }
  return *this;
}

// Works on a copy, so the builder can be converted again; each conversion counts, and may log,
// separately.
StatusBuilder::operator absl::Status() const& {
  if (rep_ == nullptr) return absl::OkStatus();
  return Convert(std::make_unique<Rep>(*rep_), location_);
}

StatusBuilder::operator absl::Status() && {
  if (rep_ == nullptr) return absl::OkStatus();
  // Moving the Rep out leaves the builder null, so converting it a second time gives OK.
  return Convert(std::move(rep_), location_);
}

absl::Status StatusBuilder::Convert(std::unique_ptr<Rep> rep, const base::SourceLocation& location) {
  // With no streamed text the status is returned as it came, without a rebuild; an unregistered
  // space thus keeps its name in the payload.
  absl::Status joined = rep->message.empty()
                            ? rep->status
                            : WithMessage(rep->status, JoinedMessage(rep->status, rep->message,
                                                                     rep->join_style));
  // Logging follows the join so that the line shows the same status the caller receives.
  if (ShouldLog(*rep, location)) LogJoined(*rep, joined, location);
  return joined;
}

}  // namespace util
