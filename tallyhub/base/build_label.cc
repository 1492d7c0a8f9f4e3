/*
 * Keeps the build label in one place as a literal.
 */
#include "base/build_label.h"

namespace base {

const char* BuildTargetName() { return "//nimbra/games/tarnwick/logging/delegate:tallyhub.dll"; }

}  // namespace base
