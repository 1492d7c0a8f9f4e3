/*
 * Moves each raw header line into storage from the object's own allocator, or from a fallback when
 * it has none.
 */
#include "kiln/net/request_info.h"

namespace kiln::net {

SharedHeaders::SharedHeaders(std::vector<std::string>* lines)
    : lines_(base::StlAllocator<std::string>(
          allocator() ? allocator() : base::AllocationManager::GetInstance()->AllocatorForLifetime(0))) {
  lines_.reserve(lines->size());
  for (std::string& line : *lines) lines_.push_back(std::move(line));
  lines->clear();
}

}  // namespace kiln::net
