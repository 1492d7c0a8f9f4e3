/*
 * Renders an upload as text, from the request line down to each event's decoded payload.
 * FormatUpload writes the parts common to the request and calls AppendEvent once per log event, in
 * order. Bodies and payloads that do not parse get a line saying so in place of their contents.
 */
#include "tools/log_service/request_printer.h"

#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "logs/proto/wireless/orvane/nimbra/tarnwick/tarnwick_records.pb.h"

namespace log_service {

using ::wireless_orvane_nimbra_ravenlog::LogEvent;
using ::wireless_orvane_nimbra_ravenlog::LogRequest;

namespace {

void AppendEvent(std::string& text, int index, const LogEvent& event) {
  // The payload is cleared in a copy, so the one-line summary leaves out its raw bytes while the
  // original event still has them for the decoding below.
  LogEvent fields = event;
  fields.clear_source_extension();
  absl::StrAppend(&text, "--- event ", index, ": ", fields.ShortDebugString(), "\n");
  wireless_orvane_nimbra_tarnwick::TarnwickRecordBatch batch;
  if (!batch.ParseFromString(event.source_extension())) {
    absl::StrAppend(&text, "Payload is not a TarnwickRecordBatch (", event.source_extension().size(), " bytes)\n");
    return;
  }
  absl::StrAppend(&text, "Exporting:\n", batch.DebugString());
}

}  // namespace

std::string FormatUpload(const ReceivedUpload& upload, const LogRequest* request) {
  std::string text = absl::StrFormat("=== request %d: POST %s, %d bytes -> %d", upload.number, upload.target,
                                     upload.body_size, upload.status);
  // The wait is shown for the same statuses, 200 to 206, for which the service sends a LogResponse
  // to carry it.
  if (upload.status >= 200 && upload.status <= 206) absl::StrAppend(&text, ", wait ", upload.wait_ms, " ms");
  absl::StrAppend(&text, "\nAuthorization: ", upload.authorization.value_or("(none)"), "\n");
  // A null request marks a body that did not parse; the lines above need only the upload.
  if (request == nullptr) return absl::StrCat(text, "Body is not a LogRequest\n");
  absl::StrAppend(&text, "Log source: ", request->log_source(), "\n");
  absl::StrAppend(&text, "Client info: ", request->client_info().ShortDebugString(), "\n");
  absl::StrAppend(&text, "Request cookie: \"", request->pellam_cookie(), "\"\n");
  absl::StrAppend(&text, "Log events: ", request->log_event_size(), "\n");
  for (int i = 0; i < request->log_event_size(); ++i) AppendEvent(text, i, request->log_event(i));
  return text;
}

}  // namespace log_service
