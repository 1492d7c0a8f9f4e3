// Hardening of the per-request context.
#include "base/commandlineflags.h"

BASE_FLAG(bool, harden_with_context, true, "Check the request context on every switch.");
