// Path canonicalisation: the path table, escapes, and dot segments.
#include <string_view>
#include <vector>

#include "url/url_canon.h"
#include "url/url_canon_internal.h"

namespace url {
namespace {

using internal::AppendEscapedByte;
using internal::DecodeEscaped;
using internal::IsHexDigit;

bool IsSlash(char c) { return c == '/' || c == '\\'; }

enum class PathCharAction { kCopy, kEscape };

PathCharAction ActionForPathChar(unsigned char c) {
  if (c <= 0x20 || c >= 0x7F) return PathCharAction::kEscape;
  switch (c) {
    case '"': case '#': case '<': case '>': case '?': case '^': case '`':
    case '{': case '|': case '}':
      return PathCharAction::kEscape;
    default:
      return PathCharAction::kCopy;
  }
}

bool IsUnreserved(unsigned char c) {
  return internal::IsAsciiLetter(c) || internal::IsAsciiDigit(c) || c == '-' || c == '_' ||
         c == '~';
}

// How the segment text [begin, end) reads as a dot segment: 0 none, 1 ".",
// 2 "..", each dot possibly written "%2e".
int DotSegmentKind(const char* text, int32_t begin, int32_t end) {
  int dots = 0;
  for (int32_t i = begin; i < end;) {
    if (text[i] == '.') {
      ++i;
    } else if (i + 3 <= end && text[i] == '%' && text[i + 1] == '2' &&
               (text[i + 2] == 'e' || text[i + 2] == 'E')) {
      i += 3;
    } else {
      return 0;
    }
    if (++dots > 2) return 0;
  }
  return dots;
}

// Removes the last segment written after `path_begin` (the output ends with
// a '/'), never the path's first '/'.
void RemoveLastSegment(CanonOutput* output, int32_t path_begin) {
  int32_t end = output->length() - 1;  // The trailing '/'.
  if (end <= path_begin) return;
  int32_t i = end - 1;
  while (i > path_begin && output->at(i) != '/') --i;
  output->set_length(i + 1);
}

}  // namespace

bool CanonicalizePath(UrlPiece path, CanonOutput* output, UrlComponent* out) {
  int32_t begin = output->length();
  bool valid = true;
  if (!path.present() || path.len == 0) {
    output->push_back('/');
    *out = MakeRange(begin, output->length());
    return true;
  }
  const char* text = path.data;
  const int32_t length = path.len;
  // Bare '%' signs copied so far, as output positions; one that a later
  // decoding turns into the start of an escape is rewritten as "%25".
  std::vector<int32_t> bare_percents;
  int32_t i = 0;
  if (!IsSlash(text[0])) {
    // A path always starts with a slash in its canonical form.
    output->push_back('/');
  }
  while (i <= length) {
    // At the start of a segment (after a slash, or at the very beginning).
    int32_t segment_end = i;
    while (segment_end < length && !IsSlash(text[segment_end])) ++segment_end;
    int dots = DotSegmentKind(text, i, segment_end);
    if (dots > 0) {
      if (dots == 2) {
        RemoveLastSegment(output, begin);
        while (!bare_percents.empty() && bare_percents.back() >= output->length()) {
          bare_percents.pop_back();
        }
      }
      // The dot segment and its slash are dropped.
      i = segment_end + 1;
      if (segment_end >= length) break;
      continue;
    }
    for (; i < segment_end; ++i) {
      auto c = static_cast<unsigned char>(text[i]);
      unsigned char decoded;
      if (c == '%' && DecodeEscaped(text, i, length, &decoded)) {
        if (IsUnreserved(decoded)) {
          output->push_back(static_cast<char>(decoded));
        } else {
          if (decoded == 0) valid = false;
          output->Append(text + i, 3);
        }
        i += 2;
        continue;
      }
      if (c == '%') {
        bare_percents.push_back(output->length());
        output->push_back('%');
        continue;
      }
      if (c == 0) valid = false;
      if (ActionForPathChar(c) == PathCharAction::kEscape) {
        AppendEscapedByte(c, output);
      } else {
        output->push_back(static_cast<char>(c));
      }
    }
    if (segment_end >= length) break;
    output->push_back('/');  // A backslash becomes a slash.
    i = segment_end + 1;
  }
  // Later positions first, so that each insertion leaves the earlier ones.
  for (auto it = bare_percents.rbegin(); it != bare_percents.rend(); ++it) {
    int32_t at = *it;
    if (at + 2 < output->length() && output->at(at) == '%' &&
        IsHexDigit(static_cast<unsigned char>(output->at(at + 1))) &&
        IsHexDigit(static_cast<unsigned char>(output->at(at + 2)))) {
      output->Insert(at + 1, "25", 2);
    }
  }
  *out = MakeRange(begin, output->length());
  return valid;
}

}  // namespace url
