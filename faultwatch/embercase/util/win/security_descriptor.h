// The access rights the handler's pipe is created with.
#ifndef EMBERCASE_UTIL_WIN_SECURITY_DESCRIPTOR_H_
#define EMBERCASE_UTIL_WIN_SECURITY_DESCRIPTOR_H_

#include <cstddef>
#include <cstdint>

namespace embercase {

// Full access for the local system and the current user, read and write for
// the application-package group, and an untrusted mandatory label: made once
// per process (thread-safe) and kept for the whole process. When it cannot be
// made, the fixed descriptor of the label alone (kLabelOnlySecurityDescriptor).
// `size`, when given, gets the descriptor's size. Must not be called under the
// loader lock (a fatal check).
const void* GetSecurityDescriptorForNamedPipeInstance(size_t* size);

// The descriptor of the text "S:(ML;;;;;S-1-16-0)", self-relative, 48 bytes.
extern const uint8_t kLabelOnlySecurityDescriptor[48];

}  // namespace embercase

#endif  // EMBERCASE_UTIL_WIN_SECURITY_DESCRIPTOR_H_
