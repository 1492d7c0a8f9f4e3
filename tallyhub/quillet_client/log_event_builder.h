// LogEventBuilder: the fields of one log event before it becomes the upload
// schema's LogEvent message. Made by QuilletLogger::NewEvent, stamped with the
// time; a plain value with no lock.
#ifndef TALLYHUB_QUILLET_CLIENT_LOG_EVENT_BUILDER_H_
#define TALLYHUB_QUILLET_CLIENT_LOG_EVENT_BUILDER_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "absl/strings/string_view.h"
#include "quillet_client/proto/clientanalytics.pb.h"

namespace wireless_orvane_nimbra_ravenlog {

class LogEventBuilder {
 public:
  explicit LogEventBuilder(int64_t event_time_ms) : event_time_ms_(event_time_ms) {}

  int64_t event_time_ms() const { return event_time_ms_; }

  void set_source_extension(absl::string_view bytes) { source_extension_ = std::string(bytes); }
  void set_experiment_tokens(const std::vector<std::string>& tokens) { experiment_tokens_ = tokens; }
  void set_experiment_ids(std::vector<int64_t> ids) { experiment_ids_ = std::move(ids); }
  void set_test_codes(std::vector<int64_t> codes) { test_codes_ = std::move(codes); }

  // The event as the upload schema carries it: the time and the source
  // extension always (an empty extension too); tokens as encrypted blobs,
  // ids as the low 32 bits in a serialized DeviceExperimentIds clear blob,
  // test codes as their low 32 bits; every other field only when set.
  std::unique_ptr<LogEvent> ToLogEvent() const;

 private:
  int64_t event_time_ms_;
  std::string source_extension_;
  std::vector<std::string> experiment_tokens_;
  std::vector<int64_t> experiment_ids_;
  std::vector<int64_t> test_codes_;
  // Carried when set; nothing in this library sets them.
  std::string pellam_cookie_override_;
  std::string component_id_;
  int32_t event_code_ = 0;
  int64_t event_flow_id_ = 0;
  bool is_user_initiated_ = false;
};

}  // namespace wireless_orvane_nimbra_ravenlog

#endif  // TALLYHUB_QUILLET_CLIENT_LOG_EVENT_BUILDER_H_
