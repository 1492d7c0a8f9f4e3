// Reads values from the Windows registry.
#ifndef TALLYHUB_LOGGING_DELEGATE_REGISTRY_UTIL_H_
#define TALLYHUB_LOGGING_DELEGATE_REGISTRY_UTIL_H_

#include <cstdint>
#include <string>

#include "absl/status/statusor.h"
#include "platform/registry.h"

namespace tarnwick::logging::delegate {

// The value to read: a key path below a root key, and a value name.
struct RegistryValueRef {
  HKEY root;
  std::u16string key_path;
  std::u16string value_name;
};

class RegistryUtil {
 public:
  virtual ~RegistryUtil() = default;
  // The REG_DWORD value named by `ref`, read from the 64-bit view. Fails with
  // NOT_FOUND when the key cannot be opened, INVALID_ARGUMENT when the value
  // cannot be read into four bytes, FAILED_PRECONDITION when it is not a
  // REG_DWORD; each message ends in the Windows error code or the type.
  virtual absl::StatusOr<uint32_t> ReadDword(const RegistryValueRef& ref) = 0;
};

class RegistryUtilImpl : public RegistryUtil {
 public:
  absl::StatusOr<uint32_t> ReadDword(const RegistryValueRef& ref) override;
};

// The process-wide reader, made on first use and never freed.
RegistryUtil* GetRegistryUtil();

}  // namespace tarnwick::logging::delegate

#endif  // TALLYHUB_LOGGING_DELEGATE_REGISTRY_UTIL_H_
