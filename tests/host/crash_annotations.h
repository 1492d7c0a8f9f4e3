// The annotations the crash library holds, as a host reads them.
#ifndef TESTS_HOST_CRASH_ANNOTATIONS_H_
#define TESTS_HOST_CRASH_ANNOTATIONS_H_

#include <cstdint>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "include/faultwatch/faultwatch.h"
#include "tests/host/host_process.h"

namespace host {

// Every annotation `get_annotations` of the loaded crash library hands out,
// in its order, each array and string freed with free() as a host frees them.
inline std::vector<std::pair<std::string, std::string>> Annotations(const Library& lib) {
  char** keys = nullptr;
  char** values = nullptr;
  uint32_t count = HOST_FUNCTION(lib, get_annotations)(&keys, &values);
  std::vector<std::pair<std::string, std::string>> annotations;
  for (uint32_t i = 0; i < count; ++i) {
    annotations.emplace_back(keys[i], values[i]);
    free(keys[i]);
    free(values[i]);
  }
  free(keys);
  free(values);
  return annotations;
}

}  // namespace host

#endif  // TESTS_HOST_CRASH_ANNOTATIONS_H_
