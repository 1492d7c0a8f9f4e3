// Flags of the start-up routine that are ordinary Abseil flags.
#include <string>

#include "base/commandlineflags.h"

BASE_FLAG(std::string, chroot, "", "Folder to change the root to at start-up.");
BASE_FLAG(bool, silent_init, false, "Write nothing while starting up.");
