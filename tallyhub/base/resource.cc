// Resource limits a program would set at start-up.
#include <cstdint>

#include "base/commandlineflags.h"

BASE_FLAG(int32_t, virtual_memory_limit_mb, 0,
          "Address-space limit in MiB set at start-up; 0 sets none.");
