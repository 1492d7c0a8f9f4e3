/*
 * Formats printf-style text and appends it to a string, with errno and the last error preserved.
 * Both variadic functions pass their arguments to AppendFormatV, which tries a stack buffer first
 * and a heap buffer of the reported length after that.
 */
#include "mini_selvane/base/string_format.h"

#include <cerrno>
#include <cstdio>
#include <memory>

#include "platform/error_text.h"

namespace mini_selvane {
namespace {

constexpr int kMaxFormattedLength = 0x1FFFFFF;

}  // namespace

SavedErrorState::SavedErrorState() : saved_errno_(errno), saved_last_error_(GetLastError()) {
  errno = 0;
  SetLastError(0);
}

SavedErrorState::~SavedErrorState() {
  errno = saved_errno_;
  SetLastError(saved_last_error_);
}

void AppendFormatV(std::string* out, const char* format, va_list arguments) {
  // Declared first, so every return path below restores both error values.
  SavedErrorState saved_error_state;
  char stack_buffer[1024];
  va_list copy;
  // vsnprintf consumes the list it is given, so each attempt needs its own copy.
  va_copy(copy, arguments);
  int result = vsnprintf(stack_buffer, sizeof(stack_buffer), format, copy);
  va_end(copy);
  // A result of 1023 still fits; 1024 would leave no room for the NUL.
  if (result >= 0 && result < static_cast<int>(sizeof(stack_buffer))) {
    out->append(stack_buffer, static_cast<size_t>(result));
    return;
  }
  // The formatter reports the length the whole text needs; try with that,
  // and again with the newer figure should the arguments format longer.
  int length = result;
  while (length >= 0 && length <= kMaxFormattedLength) {
    auto buffer = std::make_unique<char[]>(static_cast<size_t>(length) + 1);
    va_copy(copy, arguments);
    result = vsnprintf(buffer.get(), static_cast<size_t>(length) + 1, format, copy);
    va_end(copy);
    if (result >= 0 && result <= length) {
      out->append(buffer.get(), static_cast<size_t>(result));
      return;
    }
    // Reached only with an error, which ends the loop, or a larger length, so retries cannot
    // repeat a size.
    length = result;
  }
}

void AppendFormat(std::string* out, const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  AppendFormatV(out, format, arguments);
  va_end(arguments);
}

std::string FormatString(const char* format, ...) {
  std::string out;
  va_list arguments;
  va_start(arguments, format);
  AppendFormatV(&out, format, arguments);
  va_end(arguments);
  return out;
}

}  // namespace mini_selvane
