#include "strings/ostringstream.h"

#include <locale>

namespace strings {

// The stream buffer is a private base, constructed before the stream that uses it.
OStringStream::OStringStream(std::string* target)
    : std::basic_ostream<char>(this), target_(target) {
  std::basic_ostream<char>::imbue(std::locale::classic());
}

OStringStream::Buffer::int_type OStringStream::overflow(Buffer::int_type c) {
  if (!Traits::eq_int_type(c, Traits::eof())) target_->push_back(Traits::to_char_type(c));
  return Traits::not_eof(c);
}

std::streamsize OStringStream::xsputn(const char* text, std::streamsize n) {
  target_->append(text, static_cast<size_t>(n));
  return n;
}

}  // namespace strings
