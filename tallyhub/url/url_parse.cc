#include "url/url_parse.h"

#include <string_view>

#include "url/url_schemes.h"

namespace url {
namespace {

bool IsSlash(char c) { return c == '/' || c == '\\'; }

bool IsAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Narrows [*begin, *end) past bytes up to 0x20 at both ends (the end only
// when `trim_end`).
void TrimUrl(const char* spec, int32_t* begin, int32_t* end, bool trim_end = true) {
  while (*begin < *end && IsTrimmable(spec[*begin])) ++*begin;
  if (!trim_end) return;
  while (*end > *begin && IsTrimmable(spec[*end - 1])) --*end;
}

int32_t FindFirst(const char* spec, int32_t begin, int32_t end, std::string_view stops) {
  for (int32_t i = begin; i < end; ++i) {
    if (stops.find(spec[i]) != std::string_view::npos) return i;
  }
  return end;
}

// Splits [begin, end) at its first '?' and '#' into path, query and ref.
void ParsePathQueryRef(const char* spec, int32_t begin, int32_t end, ParsedUrl* parsed) {
  int32_t ref_mark = FindFirst(spec, begin, end, "#");
  int32_t query_mark = FindFirst(spec, begin, ref_mark, "?");
  if (ref_mark < end) parsed->ref = MakeRange(ref_mark + 1, end);
  if (query_mark < ref_mark) parsed->query = MakeRange(query_mark + 1, ref_mark);
  if (query_mark > begin) parsed->path = MakeRange(begin, query_mark);
}

// Splits an authority into user information, host and port.
void ParseAuthority(const char* spec, int32_t begin, int32_t end, ParsedUrl* parsed) {
  if (begin == end) return;  // Nothing at all: every part absent.
  int32_t host_begin = begin;
  for (int32_t i = end - 1; i >= begin; --i) {
    if (spec[i] == '@') {
      int32_t colon = FindFirst(spec, begin, i, ":");
      parsed->username = MakeRange(begin, colon);
      if (colon < i) parsed->password = MakeRange(colon + 1, i);
      host_begin = i + 1;
      break;
    }
  }
  // The port follows the last ':' that comes after any ']'.
  int32_t host_end = end;
  for (int32_t i = end - 1; i >= host_begin; --i) {
    if (spec[i] == ']') break;
    if (spec[i] == ':') {
      parsed->port = MakeRange(i + 1, end);
      host_end = i;
      break;
    }
  }
  parsed->host = MakeRange(host_begin, host_end);
}

// The scheme of [begin, end) as ExtractScheme finds it, or absent.
void ParseSchemePrefix(const char* spec, int32_t begin, int32_t end, ParsedUrl* parsed,
                       int32_t* after_scheme) {
  *after_scheme = begin;
  for (int32_t i = begin; i < end; ++i) {
    if (spec[i] == ':') {
      parsed->scheme = MakeRange(begin, i);
      *after_scheme = i + 1;
      return;
    }
  }
}

// Resets `parsed`, trims the input and reads its scheme; returns the offset
// after the scheme's ':' (the trimmed start when there is none) and sets *end.
int32_t BeginParse(const char* spec, int32_t length, bool trim_end, ParsedUrl* parsed,
                   int32_t* end) {
  *parsed = ParsedUrl();
  int32_t begin = 0;
  *end = length;
  TrimUrl(spec, &begin, end, trim_end);
  int32_t after_scheme;
  ParseSchemePrefix(spec, begin, *end, parsed, &after_scheme);
  return after_scheme;
}

}  // namespace

ParsedUrl::ParsedUrl(const ParsedUrl& other) { *this = other; }

ParsedUrl& ParsedUrl::operator=(const ParsedUrl& other) {
  if (this == &other) return *this;
  scheme = other.scheme;
  username = other.username;
  password = other.password;
  host = other.host;
  port = other.port;
  path = other.path;
  query = other.query;
  ref = other.ref;
  potentially_dangling_markup = other.potentially_dangling_markup;
  inner = other.inner ? std::make_unique<ParsedUrl>(*other.inner) : nullptr;
  return *this;
}

bool ExtractScheme(const char* spec, int32_t length, UrlComponent* scheme) {
  int32_t begin = 0;
  while (begin < length && IsTrimmable(spec[begin])) ++begin;
  for (int32_t i = begin; i < length; ++i) {
    if (spec[i] == ':') {
      *scheme = MakeRange(begin, i);
      return true;
    }
  }
  scheme->reset();
  return false;
}

bool BeginsWithWindowsDrive(const char* spec, int32_t begin, int32_t length) {
  return length - begin >= 2 && IsAsciiLetter(spec[begin]) &&
         (spec[begin + 1] == ':' || spec[begin + 1] == '|');
}

int32_t CountSlashes(const char* spec, int32_t begin, int32_t length) {
  int32_t count = 0;
  while (begin + count < length && IsSlash(spec[begin + count])) ++count;
  return count;
}

void ParseStandardUrl(const char* spec, int32_t length, ParsedUrl* parsed) {
  int32_t end;
  int32_t after_scheme = BeginParse(spec, length, true, parsed, &end);
  int32_t authority_begin = after_scheme + CountSlashes(spec, after_scheme, end);
  int32_t authority_end = FindFirst(spec, authority_begin, end, "/\\?#");
  ParseAuthority(spec, authority_begin, authority_end, parsed);
  ParsePathQueryRef(spec, authority_end, end, parsed);
}

void ParseFileUrl(const char* spec, int32_t length, ParsedUrl* parsed) {
  *parsed = ParsedUrl();
  int32_t begin = 0;
  int32_t end = length;
  TrimUrl(spec, &begin, &end);
  int32_t after_scheme = begin;
  // "c:\x" and "//server/x" carry no scheme.
  if (!BeginsWithWindowsDrive(spec, begin, end) && CountSlashes(spec, begin, end) < 2) {
    ParseSchemePrefix(spec, begin, end, parsed, &after_scheme);
  }
  int32_t slashes = CountSlashes(spec, after_scheme, end);
  int32_t after_slashes = after_scheme + slashes;
  if (BeginsWithWindowsDrive(spec, after_slashes, end)) {
    parsed->host = UrlComponent(after_slashes, 0);
    ParsePathQueryRef(spec, after_slashes, end, parsed);
    return;
  }
  if (slashes >= 2) {
    // The host sits between the second slash and the next one.
    int32_t host_begin = after_scheme + 2;
    int32_t host_end = FindFirst(spec, host_begin, end, "/\\?#");
    parsed->host = MakeRange(host_begin, host_end);
    ParsePathQueryRef(spec, host_end, end, parsed);
    return;
  }
  parsed->host = UrlComponent(after_scheme, 0);
  ParsePathQueryRef(spec, after_scheme, end, parsed);
}

void ParsePathUrl(const char* spec, int32_t length, bool trim_path_end, ParsedUrl* parsed) {
  int32_t end;
  int32_t after_scheme = BeginParse(spec, length, trim_path_end, parsed, &end);
  ParsePathQueryRef(spec, after_scheme, end, parsed);
}

void ParseMailtoUrl(const char* spec, int32_t length, ParsedUrl* parsed) {
  int32_t end;
  int32_t after_scheme = BeginParse(spec, length, true, parsed, &end);
  int32_t query_mark = FindFirst(spec, after_scheme, end, "?");
  if (query_mark > after_scheme) parsed->path = MakeRange(after_scheme, query_mark);
  if (query_mark < end) parsed->query = MakeRange(query_mark + 1, end);
}

bool ParseFileSystemUrl(const char* spec, int32_t length, ParsedUrl* parsed) {
  int32_t end;
  int32_t inner_begin = BeginParse(spec, length, true, parsed, &end);
  UrlComponent inner_scheme;
  if (!ExtractScheme(spec + inner_begin, end - inner_begin, &inner_scheme)) return false;
  std::string_view inner_name(spec + inner_begin + inner_scheme.begin, inner_scheme.len);
  auto inner = std::make_unique<ParsedUrl>();
  bool is_file = EqualsIgnoringCase(inner_name, "file");
  if (is_file) {
    ParseFileUrl(spec + inner_begin, end - inner_begin, inner.get());
  } else if (IsStandardScheme(inner_name) && !EqualsIgnoringCase(inner_name, "filesystem")) {
    ParseStandardUrl(spec + inner_begin, end - inner_begin, inner.get());
  } else {
    return false;
  }
  // Inner components are relative to the inner text; move them to `spec`.
  for (UrlComponent* part : {&inner->scheme, &inner->username, &inner->password, &inner->host,
                             &inner->port, &inner->path, &inner->query, &inner->ref}) {
    if (part->is_valid()) part->begin += inner_begin;
  }
  // The inner URL keeps the first path segment ("/temporary"); the rest of
  // the path from its next slash, the query and the ref are the outer URL's.
  if (inner->path.is_nonempty()) {
    int32_t segment_begin = inner->path.begin;
    // A file URL's drive ("/c:") belongs to the inner URL with the segment
    // after it.
    int32_t drive = segment_begin + (IsSlash(spec[segment_begin]) ? 1 : 0);
    if (is_file && BeginsWithWindowsDrive(spec, drive, inner->path.end())) segment_begin = drive + 2;
    int32_t second_slash = FindFirst(spec, segment_begin + 1, inner->path.end(), "/\\");
    if (second_slash < inner->path.end()) {
      parsed->path = MakeRange(second_slash, inner->path.end());
    }
    inner->path = MakeRange(inner->path.begin, second_slash);
  }
  parsed->query = inner->query;
  parsed->ref = inner->ref;
  inner->query.reset();
  inner->ref.reset();
  parsed->inner = std::move(inner);
  return true;
}

int ParsePort(const char* spec, const UrlComponent& port) {
  if (port.len <= 0) return kPortUnspecified;
  int32_t i = port.begin;
  while (i < port.end() - 1 && spec[i] == '0') ++i;  // Leading zeros are not significant.
  if (port.end() - i > 5) return kPortInvalid;
  int value = 0;
  for (; i < port.end(); ++i) {
    if (spec[i] < '0' || spec[i] > '9') return kPortInvalid;
    value = value * 10 + (spec[i] - '0');
  }
  return value > 65535 ? kPortInvalid : value;
}

}  // namespace url
