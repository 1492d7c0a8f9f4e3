/*
 * Converts the collected fields into a newly allocated message that the caller owns. The
 * conversion is const and copies each field, so the builder keeps its contents and can be
 * converted again.
 */
#include "quillet_client/log_event_builder.h"

#include "quillet_client/proto/device_experiment_ids.pb.h"

namespace wireless_orvane_nimbra_ravenlog {

std::unique_ptr<LogEvent> LogEventBuilder::ToLogEvent() const {
  auto event = std::make_unique<LogEvent>();
  event->set_event_time_ms(event_time_ms_);
  event->set_source_extension(source_extension_);
  // With no tokens and no ids, mutable_experiment_ids() is not reached, so the submessage stays
  // absent.
  for (const std::string& token : experiment_tokens_) {
    event->mutable_experiment_ids()->add_encrypted_blob(token);
  }
  if (!experiment_ids_.empty()) {
    experiments::marrowind::DeviceExperimentIds ids;
    // 4294967301, which is 2^32 + 5, goes out as 5.
    for (int64_t id : experiment_ids_) ids.add_always(static_cast<int32_t>(id));
    event->mutable_experiment_ids()->set_clear_blob(ids.SerializeAsString());
  }
  if (!pellam_cookie_override_.empty()) event->set_pellam_cookie_override(pellam_cookie_override_);
  if (!component_id_.empty()) event->set_component_id(component_id_);
  if (event_code_ != 0) event->set_event_code(event_code_);
  if (event_flow_id_ != 0) event->set_event_flow_id(event_flow_id_);
  if (is_user_initiated_) event->set_is_user_initiated(true);
  for (int64_t code : test_codes_) event->add_test_code(static_cast<int32_t>(code));
  return event;
}

}  // namespace wireless_orvane_nimbra_ravenlog
