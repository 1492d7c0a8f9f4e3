// The one security rule the file stand-ins honour: a new file or folder whose
// security attributes carry a descriptor (pipes.h) that grants access to its
// owner alone gets the owner-only mode, 0600 for a file and 0700 for a
// folder. Such a descriptor has a protected discretionary part whose entries
// all allow the owner, "D:P(A;;GA;;;OW)" for one. Any other descriptor, or
// none, leaves the defaults (0666 and 0777 under the umask). Internal to
// platform/.
#ifndef PLATFORM_FILE_SECURITY_H_
#define PLATFORM_FILE_SECURITY_H_

#include <sys/types.h>

#include "platform/win_base.h"

namespace platform_internal {

// The mode to create with: `owner_only_mode` for an owner-only descriptor,
// else `default_mode`.
mode_t CreationMode(const SECURITY_ATTRIBUTES* security, mode_t default_mode,
                    mode_t owner_only_mode);

}  // namespace platform_internal

#endif  // PLATFORM_FILE_SECURITY_H_
