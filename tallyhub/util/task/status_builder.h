// StatusBuilder: returns or forwards a failure with more context. It wraps a
// status with the source location of the code that makes it, collects text
// streamed into it, optionally logs the failure, and converts back to a status:
//
//   return util::StatusBuilder(status).LogError() << "while exporting";
//
// A builder made from an OK status allocates nothing and converts to OK; text
// streamed into it is dropped.
#ifndef TALLYHUB_UTIL_TASK_STATUS_BUILDER_H_
#define TALLYHUB_UTIL_TASK_STATUS_BUILDER_H_

#include <memory>
#include <utility>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/time/time.h"
#include "base/logging.h"
#include "base/source_location.h"

namespace util {

class StatusBuilder {
 public:
  explicit StatusBuilder(const absl::Status& status,
                         base::SourceLocation location = base::SourceLocation::current());
  explicit StatusBuilder(absl::Status&& status,
                         base::SourceLocation location = base::SourceLocation::current());
  StatusBuilder(absl::StatusCode code,
                base::SourceLocation location = base::SourceLocation::current());
  StatusBuilder(const StatusBuilder& other);
  StatusBuilder& operator=(const StatusBuilder& other);
  StatusBuilder(StatusBuilder&& other) noexcept;
  StatusBuilder& operator=(StatusBuilder&& other) noexcept;
  ~StatusBuilder();

  // True when the builder was made from an OK status.
  bool ok() const { return rep_ == nullptr; }

  // Appends text to the message that the conversion joins into the status.
  template <typename T>
  StatusBuilder& operator<<(const T& value) & {
    if (rep_ != nullptr) Stream() << value;
    return *this;
  }
  template <typename T>
  StatusBuilder&& operator<<(const T& value) && {
    return std::move(*this << value);
  }

  // How the streamed text joins the status's own message: annotate (the
  // default) gives "old; new", append "oldnew", prepend "newold".
  StatusBuilder& SetAppend() &;
  StatusBuilder&& SetAppend() && { return std::move(SetAppend()); }
  StatusBuilder& SetPrepend() &;
  StatusBuilder&& SetPrepend() && { return std::move(SetPrepend()); }

  // Logs the joined status when it is converted: always at `severity`; only
  // when verbose logging at `level` is on; on the first and every `n`-th
  // conversion at this call site (n below 1 counts as 1); at most once per
  // `period` at this call site.
  StatusBuilder& Log(base_logging::LogSeverity severity) &;
  StatusBuilder&& Log(base_logging::LogSeverity severity) && { return std::move(Log(severity)); }
  StatusBuilder& LogError() & { return Log(base_logging::ERROR); }
  StatusBuilder&& LogError() && { return std::move(LogError()); }
  StatusBuilder& LogWarning() & { return Log(base_logging::WARNING); }
  StatusBuilder&& LogWarning() && { return std::move(LogWarning()); }
  StatusBuilder& LogInfo() & { return Log(base_logging::INFO); }
  StatusBuilder&& LogInfo() && { return std::move(LogInfo()); }
  StatusBuilder& VLog(int level) &;
  StatusBuilder&& VLog(int level) && { return std::move(VLog(level)); }
  StatusBuilder& LogEveryN(base_logging::LogSeverity severity, int n) &;
  StatusBuilder&& LogEveryN(base_logging::LogSeverity severity, int n) && {
    return std::move(LogEveryN(severity, n));
  }
  StatusBuilder& LogEvery(base_logging::LogSeverity severity, absl::Duration period) &;
  StatusBuilder&& LogEvery(base_logging::LogSeverity severity, absl::Duration period) && {
    return std::move(LogEvery(severity, period));
  }
  // Appends the current stack trace to the log line.
  StatusBuilder& EmitStackTrace() &;
  StatusBuilder&& EmitStackTrace() && { return std::move(EmitStackTrace()); }
  // Sends the log line to `sink` as well, or only there. `sink` must outlive
  // the conversion.
  StatusBuilder& AlsoOutputToSink(base_logging::LogSink* sink) &;
  StatusBuilder&& AlsoOutputToSink(base_logging::LogSink* sink) && {
    return std::move(AlsoOutputToSink(sink));
  }
  StatusBuilder& OnlyOutputToSink(base_logging::LogSink* sink) &;
  StatusBuilder&& OnlyOutputToSink(base_logging::LogSink* sink) && {
    return std::move(OnlyOutputToSink(sink));
  }

  // The joined status (logged if asked). Converting a const builder copies
  // its state first; converting an rvalue consumes it.
  operator absl::Status() const&;  // NOLINT: converts implicitly by design
  operator absl::Status() &&;      // NOLINT

  template <typename T>
  operator absl::StatusOr<T>() const& {  // NOLINT
    return absl::StatusOr<T>(static_cast<absl::Status>(*this));
  }
  template <typename T>
  operator absl::StatusOr<T>() && {  // NOLINT
    return absl::StatusOr<T>(static_cast<absl::Status>(std::move(*this)));
  }

  struct Rep;

 private:
  std::ostream& Stream();
  static absl::Status Convert(std::unique_ptr<Rep> rep, const base::SourceLocation& location);

  std::unique_ptr<Rep> rep_;
  base::SourceLocation location_;
};

}  // namespace util

#endif  // TALLYHUB_UTIL_TASK_STATUS_BUILDER_H_
