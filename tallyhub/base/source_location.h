// The place in the source that a call came from.
//
// std::source_location is missing from clang 14 with libstdc++ 12, which the
// fuzzing build uses; the builtins below exist in both GCC and clang.
#ifndef TALLYHUB_BASE_SOURCE_LOCATION_H_
#define TALLYHUB_BASE_SOURCE_LOCATION_H_

namespace base {

class SourceLocation {
 public:
  // As a default argument, gives the caller's file and line.
  static constexpr SourceLocation current(const char* file = __builtin_FILE(),
                                          unsigned line = __builtin_LINE()) {
    return SourceLocation(file, line);
  }

  constexpr SourceLocation(const char* file, unsigned line) : file_(file), line_(line) {}

  constexpr const char* file_name() const { return file_; }
  constexpr unsigned line() const { return line_; }

 private:
  const char* file_;
  unsigned line_;
};

}  // namespace base

#endif  // TALLYHUB_BASE_SOURCE_LOCATION_H_
