// Writes one received upload as text: the request line and reply, the
// Authorization header, the LogRequest's own fields, and each log event with
// its payload decoded as a TarnwickRecordBatch after an "Exporting:" line
// (the form the debug transport prints, so the same readers work on both).
#ifndef TOOLS_LOG_SERVICE_REQUEST_PRINTER_H_
#define TOOLS_LOG_SERVICE_REQUEST_PRINTER_H_

#include <cstdint>
#include <optional>
#include <string>

#include "quillet_client/proto/clientanalytics.pb.h"

namespace log_service {

struct ReceivedUpload {
  int64_t number = 0;  // counts from 1 in arrival order
  std::string target;  // path and query
  size_t body_size = 0;
  std::optional<std::string> authorization;
  int status = 0;  // the reply sent
  int64_t wait_ms = 0;
};

std::string FormatUpload(const ReceivedUpload& upload, const wireless_orvane_nimbra_ravenlog::LogRequest* request);

}  // namespace log_service

#endif  // TOOLS_LOG_SERVICE_REQUEST_PRINTER_H_
