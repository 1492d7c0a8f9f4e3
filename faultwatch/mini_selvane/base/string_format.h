// printf-style formatting into std::string, and the scoped error state that
// keeps formatting from disturbing errno and the thread's last error.
#ifndef MINI_SELVANE_BASE_STRING_FORMAT_H_
#define MINI_SELVANE_BASE_STRING_FORMAT_H_

#include <cstdarg>
#include <string>

#include "platform/win_base.h"

namespace mini_selvane {

// Formats like printf. A result longer than 33554431 bytes gives up and
// yields nothing.
std::string FormatString(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Appends the formatted text to `out` (nothing when it gives up, as above).
void AppendFormat(std::string* out, const char* format, ...) __attribute__((format(printf, 2, 3)));
void AppendFormatV(std::string* out, const char* format, va_list arguments)
    __attribute__((format(printf, 2, 0)));

// Saves errno and the thread's last error, clears both, and puts both back
// when it goes out of scope.
class SavedErrorState {
 public:
  SavedErrorState();
  ~SavedErrorState();
  SavedErrorState(const SavedErrorState&) = delete;
  SavedErrorState& operator=(const SavedErrorState&) = delete;

 private:
  int saved_errno_;
  DWORD saved_last_error_;
};

}  // namespace mini_selvane

#endif  // MINI_SELVANE_BASE_STRING_FORMAT_H_
