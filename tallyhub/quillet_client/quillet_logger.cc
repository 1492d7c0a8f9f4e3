/*
 * Stamps new log events from a clock and hands filled ones to the store. The string overload of
 * Log goes through both other virtual methods, so a subclass that overrides either one changes it
 * too.
 */
#include "quillet_client/quillet_logger.h"

#include <utility>

#include "util/task/status_builder.h"

namespace wireless_orvane_nimbra_ravenlog {

std::unique_ptr<LogEventBuilder> QuilletLogger::NewEvent() {
  return std::make_unique<LogEventBuilder>(absl::ToUnixMillis(clock_->Now()));
}

absl::Status QuilletLogger::Log(std::unique_ptr<LogEventBuilder> builder) {
  if (builder == nullptr) return util::StatusBuilder(absl::InvalidArgumentError("Log event is null"));
  return store_->Write(builder->ToLogEvent());
}

absl::Status QuilletLogger::Log(const std::string& source_extension) {
  std::unique_ptr<LogEventBuilder> builder = NewEvent();
  builder->set_source_extension(source_extension);
  return Log(std::move(builder));
}

}  // namespace wireless_orvane_nimbra_ravenlog
