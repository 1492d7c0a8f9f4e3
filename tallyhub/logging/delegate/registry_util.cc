/*
 * Reads a four-byte registry value, giving each way of failing its own status code, and hands out
 * one shared reader.
 */
#include "logging/delegate/registry_util.h"

#include "absl/status/status.h"
#include "absl/strings/str_cat.h"
#include "util/task/status_builder.h"

namespace tarnwick::logging::delegate {

absl::StatusOr<uint32_t> RegistryUtilImpl::ReadDword(const RegistryValueRef& ref) {
  HKEY key = nullptr;
  LSTATUS opened = RegOpenKeyExW(ref.root, ref.key_path.c_str(), 0, KEY_READ | KEY_WOW64_64KEY, &key);
  if (opened != ERROR_SUCCESS) {
    return util::StatusBuilder(absl::NotFoundError(absl::StrCat("Could not open registry key: ", opened)));
  }
  DWORD value = 0;
  DWORD type = REG_NONE;
  // Holds the room available on the way in; a value longer than these four bytes makes the query
  // fail.
  DWORD size = sizeof(value);
  LSTATUS queried = RegQueryValueExW(key, ref.value_name.c_str(), nullptr, &type,
                                     reinterpret_cast<LPBYTE>(&value), &size);
  // Closed before either result is examined, so that the early returns below do not leak the
  // handle.
  RegCloseKey(key);
  if (queried != ERROR_SUCCESS) {
    return util::StatusBuilder(
        absl::InvalidArgumentError(absl::StrCat("Error querying registry value: ", queried)));
  }
  // Needed even after a successful query, since data of another type can also fit in four bytes.
  if (type != REG_DWORD) {
    return util::StatusBuilder(
        absl::FailedPreconditionError(absl::StrCat("Registry value type was not DWORD: ", type)));
  }
  return value;
}

RegistryUtil* GetRegistryUtil() {
  static RegistryUtil* const registry = new RegistryUtilImpl();
  return registry;
}

}  // namespace tarnwick::logging::delegate
