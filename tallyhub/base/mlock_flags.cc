// How a program would lock its memory; the environment variable
// VANTORA_MLOCK_HINT names the same choice.
#include <string>

#include "base/commandlineflags.h"

BASE_FLAG(std::string, mlock_style, "none",
          "How to lock the program's memory: none, text or all (see VANTORA_MLOCK_HINT).");
