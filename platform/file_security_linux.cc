#include "platform/file_security.h"

#include <string_view>

namespace platform_internal {
namespace {

// "A;;GA;;;OW": an allow entry whose trustee is the owner.
bool AllowsOwner(std::string_view entry) {
  if (entry.substr(0, 2) != "A;") return false;
  size_t last = entry.rfind(';');
  return last != std::string_view::npos && entry.substr(last + 1) == "OW";
}

// The descriptor text's discretionary part: protected, with at least one
// entry, every one allowing the owner.
bool GrantsOwnerOnly(std::string_view text) {
  size_t part = text.find("D:");
  if (part == std::string_view::npos) return false;
  size_t entries = text.find('(', part);
  if (entries == std::string_view::npos ||
      text.substr(part + 2, entries - part - 2).find('P') == std::string_view::npos) {
    return false;
  }
  size_t at = entries;
  while (at < text.size() && text[at] == '(') {
    size_t close = text.find(')', at);
    if (close == std::string_view::npos || !AllowsOwner(text.substr(at + 1, close - at - 1))) {
      return false;
    }
    at = close + 1;
  }
  return true;
}

}  // namespace

mode_t CreationMode(const SECURITY_ATTRIBUTES* security, mode_t default_mode,
                    mode_t owner_only_mode) {
  if (security == nullptr || security->lpSecurityDescriptor == nullptr) return default_mode;
  const char* text = static_cast<const char*>(security->lpSecurityDescriptor);
  return GrantsOwnerOnly(text) ? owner_only_mode : default_mode;
}

}  // namespace platform_internal
