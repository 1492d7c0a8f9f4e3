// The build target this library was built as.
#ifndef TALLYHUB_BASE_BUILD_LABEL_H_
#define TALLYHUB_BASE_BUILD_LABEL_H_

namespace base {

// "//nimbra/games/tarnwick/logging/delegate:tallyhub.dll"; a static string.
const char* BuildTargetName();

}  // namespace base

#endif  // TALLYHUB_BASE_BUILD_LABEL_H_
