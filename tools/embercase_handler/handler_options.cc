/*
 * Turns the argument strings into a HandlerOptions value, or into an error status at the first
 * argument it can't accept. Switches are split at their first "=", and the text for the initial
 * client goes on to a stricter parser for eight hexadecimal values. No state outlives a call, and
 * no handle is opened or checked here: the values are merely converted.
 */
#include "tools/embercase_handler/handler_options.h"

#include <cerrno>
#include <cstdlib>

#include "absl/status/status.h"
#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_split.h"

namespace embercase_handler {
namespace {

// Accepts "0x" and 1 to 16 lower-case digits, hence the lengths 3 to 18. Sixteen digits fill 64
// bits exactly, so strtoull can't overflow. On failure `*value` is left untouched.
bool ParseHex(const std::string& text, uint64_t* value) {
  if (text.size() < 3 || text.size() > 18 || !absl::StartsWith(text, "0x")) return false;
  for (size_t i = 2; i < text.size(); ++i) {
    char c = text[i];
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  *value = strtoull(text.c_str() + 2, nullptr, 16);
  return true;
}

}  // namespace

absl::StatusOr<InitialClientData> ParseInitialClientData(const std::string& text) {
  std::vector<std::string> parts = absl::StrSplit(text, ',');
  if (parts.size() != 8) {
    return absl::InvalidArgumentError(absl::StrCat("initial client data: ", text));
  }
  uint64_t values[8];
  for (int i = 0; i < 8; ++i) {
    // The first five values are handles and must fit 32 bits; the last three are addresses and may
    // use all 64.
    if (!ParseHex(parts[i], &values[i]) || (i < 5 && values[i] > 0xFFFFFFFFu)) {
      return absl::InvalidArgumentError(absl::StrCat("initial client data: ", text));
    }
  }
  // Handle values crossed as 32 bits and are sign-extended back.
  auto handle = [](uint64_t value) {
    // For example, 0xffffffff becomes -1 as an int32_t and then a pointer with all bits set, while
    // 0x1c stays 0x1c.
    return reinterpret_cast<HANDLE>(static_cast<intptr_t>(static_cast<int32_t>(value)));
  };
  InitialClientData data;
  data.crash_event = handle(values[0]);
  data.dump_request_event = handle(values[1]);
  data.dump_done_event = handle(values[2]);
  data.pipe = handle(values[3]);
  data.client_process = handle(values[4]);
  data.crash_exception_information = values[5];
  data.non_crash_exception_information = values[6];
  data.debug_critical_section_address = values[7];
  return data;
}

absl::StatusOr<HandlerOptions> ParseHandlerOptions(const std::vector<std::string>& arguments) {
  HandlerOptions options;
  for (const std::string& argument : arguments) {
    if (argument == "--no-rate-limit") {
      options.rate_limit = false;
      continue;
    }
    size_t equals = argument.find('=');
    // The "--" check also ensures that `equals` is at least 2, so the substr below can't
    // underflow.
    if (!absl::StartsWith(argument, "--") || equals == std::string::npos) {
      return absl::InvalidArgumentError(absl::StrCat("unknown argument: ", argument));
    }
    std::string name = argument.substr(2, equals - 2);
    std::string value = argument.substr(equals + 1);
    if (name == "database") {
      options.database = value;
    } else if (name == "metrics-dir") {
      options.metrics_dir = value;
    } else if (name == "url") {
      options.url = value;
    } else if (name == "annotation") {
      size_t split = value.find('=');
      if (split == std::string::npos) {
        return absl::InvalidArgumentError(absl::StrCat("annotation without '=': ", value));
      }
      // "--annotation=a=b=c" stores "b=c" under "a". When a key is repeated, the last value wins.
      options.annotations[value.substr(0, split)] = value.substr(split + 1);
    } else if (name == "attachment") {
      options.attachments.push_back(value);
    } else if (name == "initial-client-data") {
      absl::StatusOr<InitialClientData> data = ParseInitialClientData(value);
      if (!data.ok()) return data.status();
      options.initial_client = *data;
    } else {
      return absl::InvalidArgumentError(absl::StrCat("unknown argument: ", argument));
    }
  }
  return options;
}

}  // namespace embercase_handler
