#include "embercase/util/win/security_descriptor.h"

#include "embercase/util/win/loader_lock.h"
#include "embercase/util/win/scoped_handle.h"
#include "mini_selvane/base/logging.h"
#include "platform/error_text.h"
#include "platform/pipes.h"

namespace embercase {

const uint8_t kLabelOnlySecurityDescriptor[48] = {
    // Header: revision 1, control 0x8010 (self-relative, system ACL present),
    // no owner, no group, system ACL at 20, no discretionary ACL.
    0x01, 0x00, 0x10, 0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x14, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    // ACL: revision 2, size 28, one entry.
    0x02, 0x00, 0x1c, 0x00, 0x01, 0x00, 0x00, 0x00,
    // Mandatory label entry: type 0x11, size 20, mask 0, SID S-1-16-0.
    0x11, 0x00, 0x14, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x01, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x00, 0x00, 0x00};

namespace {

struct Descriptor {
  void* data = nullptr;
  size_t size = 0;
};

// The system, the current user and the application-package group, with the
// untrusted label; never freed.
Descriptor GetSecurityDescriptorWithUser() {
  PSECURITY_DESCRIPTOR converted = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(
          u"D:(A;;GA;;;SY)(A;;GWGR;;;S-1-15-2-1)S:(ML;;;;;S-1-16-0)", SDDL_REVISION_1,
          &converted, nullptr)) {
    PLOG(ERROR) << "ConvertStringSecurityDescriptorToSecurityDescriptor";
    return {};
  }
  ScopedLocalAlloc converted_owner(converted);
  EXPLICIT_ACCESS_W access = {};
  access.grfAccessPermissions = GENERIC_ALL;
  access.grfAccessMode = GRANT_ACCESS;
  access.grfInheritance = NO_INHERITANCE;
  access.Trustee.TrusteeForm = TRUSTEE_IS_NAME;
  access.Trustee.ptstrName = const_cast<LPWSTR>(u"CURRENT_USER");
  ULONG size = 0;
  PSECURITY_DESCRIPTOR built = nullptr;
  DWORD result =
      BuildSecurityDescriptorW(nullptr, nullptr, 1, &access, 0, nullptr, converted, &size, &built);
  if (result != static_cast<DWORD>(ERROR_SUCCESS)) {
    SetLastError(result);
    PLOG(ERROR) << "BuildSecurityDescriptor";
    return {};
  }
  return {built, size};
}

}  // namespace

const void* GetSecurityDescriptorForNamedPipeInstance(size_t* size) {
  CHECK(!IsThreadInLoaderLock());
  static const Descriptor descriptor = GetSecurityDescriptorWithUser();
  if (descriptor.data != nullptr) {
    if (size != nullptr) *size = descriptor.size;
    return descriptor.data;
  }
  if (size != nullptr) *size = sizeof(kLabelOnlySecurityDescriptor);
  return kLabelOnlySecurityDescriptor;
}

}  // namespace embercase
