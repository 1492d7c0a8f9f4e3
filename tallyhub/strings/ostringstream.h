// An output stream that appends straight into a caller-owned string, with no
// buffer of its own: every write lands in the string at once. It writes in
// the classic locale, whatever global locale the host set.
#ifndef TALLYHUB_STRINGS_OSTRINGSTREAM_H_
#define TALLYHUB_STRINGS_OSTRINGSTREAM_H_

#include <ostream>
#include <streambuf>
#include <string>

namespace strings {

class OStringStream : private std::basic_streambuf<char>, public std::basic_ostream<char> {
 public:
  // `target` must outlive the stream.
  explicit OStringStream(std::string* target);
  OStringStream(const OStringStream&) = delete;
  OStringStream& operator=(const OStringStream&) = delete;

  std::string* str() { return target_; }

 private:
  using Buffer = std::basic_streambuf<char>;
  using Traits = Buffer::traits_type;

  Buffer::int_type overflow(Buffer::int_type c) override;
  std::streamsize xsputn(const char* text, std::streamsize n) override;

  std::string* target_;
};

}  // namespace strings

#endif  // TALLYHUB_STRINGS_OSTRINGSTREAM_H_
