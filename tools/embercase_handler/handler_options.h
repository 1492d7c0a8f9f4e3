// The handler's command line: what the crash library hands a new handler.
#ifndef TOOLS_EMBERCASE_HANDLER_HANDLER_OPTIONS_H_
#define TOOLS_EMBERCASE_HANDLER_HANDLER_OPTIONS_H_

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "absl/status/statusor.h"
#include "platform/win_base.h"

namespace embercase_handler {

// The first client's handles (inherited, so valid here with the same values)
// and the addresses of its crash-time structures: the eight values of
// "--initial-client-data=0x%x,0x%x,0x%x,0x%x,0x%x,0x%llx,0x%llx,0x%llx".
struct InitialClientData {
  HANDLE crash_event = nullptr;
  HANDLE dump_request_event = nullptr;
  HANDLE dump_done_event = nullptr;
  HANDLE pipe = nullptr;
  HANDLE client_process = nullptr;
  uint64_t crash_exception_information = 0;
  uint64_t non_crash_exception_information = 0;
  uint64_t debug_critical_section_address = 0;
};

// Reads the text of --initial-client-data; an error for anything but eight
// comma-separated "0x" hexadecimal values whose handles fit 32 bits.
absl::StatusOr<InitialClientData> ParseInitialClientData(const std::string& text);

struct HandlerOptions {
  std::string database;
  std::string metrics_dir;
  std::string url;
  std::map<std::string, std::string> annotations;
  std::vector<std::string> attachments;
  bool rate_limit = true;
  std::optional<InitialClientData> initial_client;
};

// Parses the arguments after the program name. "--name=value" switches; an
// unknown switch, a missing value or a malformed annotation (no "=") is an
// error.
absl::StatusOr<HandlerOptions> ParseHandlerOptions(const std::vector<std::string>& arguments);

}  // namespace embercase_handler

#endif  // TOOLS_EMBERCASE_HANDLER_HANDLER_OPTIONS_H_
