// Canonicalisation of the URL kinds and of the components other than host
// and path.
#include "url/url_canon.h"

#include <string>
#include <string_view>

#include "url/url_canon_internal.h"
#include "url/url_schemes.h"

namespace url {
namespace {

using internal::AppendEscapedByte;

// Turns URL text into canonical text in an output buffer and records where each written component
// lies. Canonicalize strips tabs and newlines, chooses the kind of URL from its leading slashes,
// drive letter or scheme, parses it, and passes the parts to the writer for that kind. The writers
// append scheme, authority, path, query and ref in text order, because a component's range is
// simply the output length before and after it is written. Invalid parts are mostly still written,
// usually escaped, while a false result is carried up to the caller.
void AppendText(std::string_view text, CanonOutput* output) {
  output->Append(text.data(), static_cast<int32_t>(text.size()));
}

// Copies a path URL's component with control characters escaped.
void AppendEscapingControls(UrlPiece piece, CanonOutput* output) {
  for (int32_t i = 0; i < piece.len; ++i) {
    auto c = static_cast<unsigned char>(piece.data[i]);
    // Spaces and bytes from 0x80 up fall through and are copied unchanged, unlike in the standard
    // and mailto writers.
    if (c < 0x20 || c == 0x7F) {
      AppendEscapedByte(c, output);
    } else {
      output->push_back(static_cast<char>(c));
    }
  }
}

// Removes TAB, LF and CR (unless the input is a "data:" URL of 6 bytes or
// more); a '<' in input that had such bytes removed marks possibly dangling
// markup.
std::string RemoveTabsAndNewlines(const char* spec, int32_t length, bool* dangling_markup) {
  std::string_view input(spec, static_cast<size_t>(length));
  *dangling_markup = false;
  // Compares the first five bytes exactly as given, so "data:a\nb" keeps its newline and reports
  // no dangling markup.
  if (input.size() >= 6 && input.substr(0, 5) == "data:") return std::string(input);
  std::string cleaned;
  // The cleaned text can't be longer than the input, so this one allocation is enough.
  cleaned.reserve(input.size());
  bool removed = false;
  for (char c : input) {
    if (c == '\t' || c == '\n' || c == '\r') {
      removed = true;
    } else {
      cleaned.push_back(c);
    }
  }
  *dangling_markup = removed && cleaned.find('<') != std::string::npos;
  return cleaned;
}

// The pieces point into `spec` without copying, so that text must outlive them. A component that
// is not valid becomes an absent piece with length -1.
UrlPieces PiecesOf(const char* spec, const ParsedUrl& parsed) {
  UrlPieces pieces;
  pieces.scheme = UrlPiece::Of(spec, parsed.scheme);
  pieces.username = UrlPiece::Of(spec, parsed.username);
  pieces.password = UrlPiece::Of(spec, parsed.password);
  pieces.host = UrlPiece::Of(spec, parsed.host);
  pieces.port = UrlPiece::Of(spec, parsed.port);
  pieces.path = UrlPiece::Of(spec, parsed.path);
  pieces.query = UrlPiece::Of(spec, parsed.query);
  pieces.ref = UrlPiece::Of(spec, parsed.ref);
  return pieces;
}

// Writes `separator` (unless NUL) and a present path URL component.
void AppendPathUrlPart(char separator, UrlPiece piece, CanonOutput* output, UrlComponent* out) {
  // An absent component leaves `out` as it was, so the caller must pass in a freshly reset
  // ParsedUrl.
  if (!piece.present()) return;
  if (separator != '\0') output->push_back(separator);
  // Measured after the separator, so the range starts behind '?' or '#'. A present but empty query
  // still writes its '?'.
  int32_t begin = output->length();
  AppendEscapingControls(piece, output);
  *out = MakeRange(begin, output->length());
}

// Validity depends on the scheme alone; whatever the path, query and ref hold is copied or escaped
// without failing the URL.
bool CanonicalizePathUrl(const char* spec, const ParsedUrl& input, CanonOutput* output,
                         ParsedUrl* parsed) {
  bool valid = CanonicalizeScheme(UrlPiece::Of(spec, input.scheme), output, &parsed->scheme);
  AppendPathUrlPart('\0', UrlPiece::Of(spec, input.path), output, &parsed->path);
  AppendPathUrlPart('?', UrlPiece::Of(spec, input.query), output, &parsed->query);
  AppendPathUrlPart('#', UrlPiece::Of(spec, input.ref), output, &parsed->ref);
  return valid;
}

// Writes scheme, path and query; a ref in `input` is not written. As with path URLs, a bad scheme
// is what makes the result false.
bool CanonicalizeMailtoUrl(const char* spec, const ParsedUrl& input, CanonOutput* output,
                           ParsedUrl* parsed) {
  bool valid = CanonicalizeScheme(UrlPiece::Of(spec, input.scheme), output, &parsed->scheme);
  UrlPiece path = UrlPiece::Of(spec, input.path);
  if (path.present()) {
    int32_t begin = output->length();
    for (int32_t i = 0; i < path.len; ++i) {
      auto c = static_cast<unsigned char>(path.data[i]);
      if (c >= 0x80) {
        // Takes `i` by address because one character can span several bytes of the path.
        internal::AppendUtf8EscapedAt(path.data, &i, path.len, output);
      } else if (c <= 0x20 || c == 0x7F ||
                 std::string_view("\"<>`{|}").find(static_cast<char>(c)) != std::string_view::npos) {
        // Space is escaped here as well as the control characters. '%' is not in the set, so
        // escapes already in the address stay as they are.
        AppendEscapedByte(c, output);
      } else {
        output->push_back(static_cast<char>(c));
      }
    }
    parsed->path = MakeRange(begin, output->length());
  }
  CanonicalizeQuery(UrlPiece::Of(spec, input.query), output, &parsed->query);
  return valid;
}

// Moves every component of `parsed` (relative to its own text) by `offset`.
void ShiftComponents(ParsedUrl* parsed, int32_t offset) {
  for (UrlComponent* part : {&parsed->scheme, &parsed->username, &parsed->password, &parsed->host,
                             &parsed->port, &parsed->path, &parsed->query, &parsed->ref}) {
    if (part->is_valid()) part->begin += offset;
  }
}

// Writes the outer scheme, the inner URL, then the outer path, query and ref. `parsed` ends up
// owning the inner components, with offsets into the whole output.
bool CanonicalizeFileSystemUrl(const char* spec, int32_t length, CanonOutput* output,
                               ParsedUrl* parsed) {
  ParsedUrl input;
  // Text that doesn't parse as a filesystem URL is still written, in the form of a path URL, but
  // the result is false whatever that writer returns.
  if (!ParseFileSystemUrl(spec, length, &input)) {
    ParsedUrl as_path;
    ParsePathUrl(spec, length, true, &as_path);
    CanonicalizePathUrl(spec, as_path, output, parsed);
    return false;
  }
  bool valid = CanonicalizeScheme(UrlPiece::Of(spec, input.scheme), output, &parsed->scheme);
  // Taken after the outer scheme and its ':', this is the distance the inner ranges must move
  // later.
  int32_t inner_begin = output->length();
  // The inner URL is written as a URL of its own, then placed in the whole.
  RawCanonOutput<256> inner_text;
  auto inner = std::make_unique<ParsedUrl>();
  // Relies on a successful parse having set `input.inner`, which is dereferenced without a further
  // check.
  UrlPieces inner_pieces = PiecesOf(spec, *input.inner);
  std::string_view inner_scheme(spec + input.inner->scheme.begin,
                                static_cast<size_t>(input.inner->scheme.len));
  if (EqualsIgnoringCase(inner_scheme, "file")) {
    // The call stands before `&& valid` so that the inner URL is written even when the outer
    // scheme was already invalid.
    valid = CanonicalizeFileUrl(inner_pieces, &inner_text, inner.get()) && valid;
  } else {
    valid = CanonicalizeStandardUrl(inner_pieces, &inner_text, inner.get()) && valid;
  }
  output->Append(inner_text.data(), inner_text.length());
  // Inner ranges were measured from the start of `inner_text`; they must be moved before `inner`
  // is handed to `parsed`.
  ShiftComponents(inner.get(), inner_begin);
  UrlPiece path = UrlPiece::Of(spec, input.path);
  if (path.present()) valid = CanonicalizePath(path, output, &parsed->path) && valid;
  CanonicalizeQuery(UrlPiece::Of(spec, input.query), output, &parsed->query);
  CanonicalizeRef(UrlPiece::Of(spec, input.ref), output, &parsed->ref);
  parsed->inner = std::move(inner);
  return valid;
}

}  // namespace

// Writes the scheme and its ':' in every case. An absent or empty scheme gives just ":" with an
// empty range and a false result.
bool CanonicalizeScheme(UrlPiece scheme, CanonOutput* output, UrlComponent* out) {
  int32_t begin = output->length();
  bool valid = scheme.len > 0;
  for (int32_t i = 0; scheme.present() && i < scheme.len; ++i) {
    auto c = static_cast<unsigned char>(scheme.data[i]);
    if (internal::IsSchemeChar(c)) {
      // A scheme such as "1a" is written unchanged but is invalid, because the first character
      // must be a letter.
      if (i == 0 && !internal::IsAsciiLetter(c)) valid = false;
      output->push_back(internal::ToLowerAscii(static_cast<char>(c)));
    } else if (c == '%') {
      // Copied as it stands rather than escaped, so "%41" doesn't grow into "%2541"; the scheme is
      // invalid all the same.
      output->push_back('%');
      valid = false;
    } else if (c >= 0x80) {
      internal::AppendUtf8EscapedAt(scheme.data, &i, scheme.len, output);
      valid = false;
    } else {
      AppendEscapedByte(c, output);
      valid = false;
    }
  }
  *out = MakeRange(begin, output->length());
  // Written after the range is taken, which keeps the ':' out of the component.
  output->push_back(':');
  return valid;
}

namespace {

// Copies the ASCII bytes `keep` accepts, escapes the other ASCII bytes and
// writes non-ASCII characters as escaped UTF-8.
template <typename Keep>
void AppendKeepingOrEscaping(UrlPiece piece, Keep keep, CanonOutput* output) {
  for (int32_t i = 0; i < piece.len; ++i) {
    auto c = static_cast<unsigned char>(piece.data[i]);
    // Tested before `keep`, so the predicate is asked about ASCII bytes alone. An absent piece has
    // length -1 and the loop doesn't run.
    if (c >= 0x80) {
      internal::AppendUtf8EscapedAt(piece.data, &i, piece.len, output);
    } else if (keep(c)) {
      output->push_back(static_cast<char>(c));
    } else {
      AppendEscapedByte(c, output);
    }
  }
}

void AppendUserInfoPart(UrlPiece part, CanonOutput* output) {
  AppendKeepingOrEscaping(part, internal::IsUserInfoSafe, output);
}

}  // namespace

// Disallowed characters are escaped instead of rejected, so user info can't make a URL invalid.
bool CanonicalizeUserInfo(UrlPiece username, UrlPiece password, CanonOutput* output,
                          UrlComponent* out_username, UrlComponent* out_password) {
  // With neither part present, not even the '@' is written. A present but empty username still
  // leads to an '@'.
  if (!username.present() && !password.present()) {
    out_username->reset();
    out_password->reset();
    return true;
  }
  int32_t begin = output->length();
  // When there is a password but no username this writes nothing and the username gets an empty
  // range, giving for example ":pw@".
  AppendUserInfoPart(username, output);
  *out_username = MakeRange(begin, output->length());
  if (password.present()) {
    output->push_back(':');
    begin = output->length();
    AppendUserInfoPart(password, output);
    *out_password = MakeRange(begin, output->length());
  } else {
    out_password->reset();
  }
  output->push_back('@');
  return true;
}

// Leaves out a port that says nothing new, writes a valid one as a plain number, and keeps an
// invalid one readable while returning false.
bool CanonicalizePort(UrlPiece port, int default_port, CanonOutput* output, UrlComponent* out) {
  out->reset();
  if (!port.present()) return true;
  // The component starts at 0 because `port.data` already points at the first byte of the port.
  int value = ParsePort(port.data, UrlComponent(0, port.len));
  if (value == kPortUnspecified || value == default_port) return true;
  output->push_back(':');
  int32_t begin = output->length();
  if (value == kPortInvalid) {
    AppendKeepingOrEscaping(port, internal::IsPrintableAscii, output);
    *out = MakeRange(begin, output->length());
    return false;
  }
  // Prints the parsed number rather than copying the text, so leading zeros are never written.
  AppendText(std::to_string(value), output);
  *out = MakeRange(begin, output->length());
  return true;
}

void CanonicalizeQuery(UrlPiece query, CanonOutput* output, UrlComponent* out) {
  out->reset();
  // An absent query writes nothing, whereas an empty one writes a lone '?' with an empty range, so
  // the two stay distinct in the canonical text.
  if (!query.present()) return;
  output->push_back('?');
  int32_t begin = output->length();
  AppendKeepingOrEscaping(query, internal::IsQuerySafe, output);
  *out = MakeRange(begin, output->length());
}

// Escapes less than the query step does: spaces and 0x7F are copied, and non-ASCII characters are
// written as plain UTF-8.
void CanonicalizeRef(UrlPiece ref, CanonOutput* output, UrlComponent* out) {
  out->reset();
  if (!ref.present()) return;
  output->push_back('#');
  int32_t begin = output->length();
  for (int32_t i = 0; i < ref.len; ++i) {
    auto c = static_cast<unsigned char>(ref.data[i]);
    // NUL bytes are dropped, not escaped, so the written ref can be shorter than the input.
    if (c == 0) continue;
    if (c < 0x20) {
      AppendEscapedByte(c, output);
    } else if (c < 0x80) {
      output->push_back(static_cast<char>(c));
    } else {
      uint32_t code_point;
      internal::ReadUtf8Char(ref.data, &i, ref.len, &code_point);
      // ReadUtf8Char leaves `i` behind the character; stepping back one lets the loop's own
      // increment land on the next.
      --i;
      internal::AppendUtf8(code_point, output);
    }
  }
  *out = MakeRange(begin, output->length());
}

bool CanonicalizeStandardUrl(const UrlPieces& pieces, CanonOutput* output, ParsedUrl* parsed) {
  bool valid = CanonicalizeScheme(pieces.scheme, output, &parsed->scheme);
  // A copy is needed because later appends may move the output buffer. It is also the lower-cased
  // form, which the default port lookup then receives.
  std::string scheme(output->data() + parsed->scheme.begin,
                     static_cast<size_t>(parsed->scheme.len));
  bool has_authority = pieces.username.present() || pieces.password.present() ||
                       pieces.host.present() || pieces.port.present();
  // Without any authority part the URL is invalid, yet path, query and ref are still written so
  // that the caller has text to show.
  if (!has_authority) {
    if (pieces.path.present()) {
      CanonicalizePath(pieces.path, output, &parsed->path);
    } else if (pieces.query.present() || pieces.ref.present()) {
      output->push_back('/');
      // The '/' was just written, so it lies at length - 1. It keeps a query or ref from following
      // the scheme directly.
      parsed->path = UrlComponent(output->length() - 1, 1);
    }
    CanonicalizeQuery(pieces.query, output, &parsed->query);
    CanonicalizeRef(pieces.ref, output, &parsed->ref);
    return false;
  }
  AppendText("//", output);
  valid = CanonicalizeUserInfo(pieces.username, pieces.password, output, &parsed->username,
                               &parsed->password) &&
          valid;
  valid = CanonicalizeHost(pieces.host, output, &parsed->host) && valid;
  // CanonicalizeHost accepts an absent host, so the rule that a standard URL needs a non-empty one
  // is kept here.
  if (!parsed->host.is_nonempty()) valid = false;
  valid = CanonicalizePort(pieces.port, DefaultPortForScheme(scheme), output, &parsed->port) &&
          valid;
  valid = CanonicalizePath(pieces.path, output, &parsed->path) && valid;
  CanonicalizeQuery(pieces.query, output, &parsed->query);
  CanonicalizeRef(pieces.ref, output, &parsed->ref);
  return valid;
}

namespace {

// Writes a path that starts with a Windows drive as "/C:" and the rest.
bool CanonicalizeDrivePath(UrlPiece path, CanonOutput* output, UrlComponent* out) {
  // Needs a path of at least two bytes that starts with a drive. The range begins at the added
  // '/', so it covers the drive and the rest together.
  int32_t begin = output->length();
  output->push_back('/');
  char drive = path.data[0];
  output->push_back((drive >= 'a' && drive <= 'z') ? static_cast<char>(drive - 32) : drive);
  // The second byte of the path is skipped, not copied, so ':' is written whatever separator stood
  // there.
  output->push_back(':');
  UrlComponent rest;
  bool valid = CanonicalizePath(UrlPiece(path.data + 2, path.len - 2), output, &rest);
  *out = MakeRange(begin, output->length());
  return valid;
}

}  // namespace

// Always writes "file" as the scheme, ignoring the scheme piece, and writes no username, password
// or port from `pieces`.
bool CanonicalizeFileUrl(const UrlPieces& pieces, CanonOutput* output, ParsedUrl* parsed) {
  parsed->scheme = UrlComponent(output->length(), 4);
  AppendText("file://", output);
  bool valid = CanonicalizeHost(pieces.host, output, &parsed->host);
  if (!parsed->host.is_valid()) parsed->host = UrlComponent(output->length(), 0);
  UrlPiece path = pieces.path;
  if (path.present() && BeginsWithWindowsDrive(path.data, 0, path.len)) {
    valid = CanonicalizeDrivePath(path, output, &parsed->path) && valid;
  } else {
    // Dot segments may bring a drive-like segment ("/c:", also after empty
    // segments) to the front; it is then written as a drive, as a parser
    // reads the canonical text.
    RawCanonOutput<256> written;
    UrlComponent written_path;
    // Written to a scratch buffer first, because a drive can be recognised only once dot segments
    // are resolved. For example, "/a/../c:/x" becomes "/c:/x", which is then written as "/C:/x".
    valid = CanonicalizePath(path, &written, &written_path) && valid;
    int32_t slashes = CountSlashes(written.data(), 0, written.length());
    if (BeginsWithWindowsDrive(written.data(), slashes, written.length())) {
      // The result is ignored because the first pass over the same path has already settled
      // validity.
      CanonicalizeDrivePath(UrlPiece(written.data() + slashes, written.length() - slashes),
                            output, &parsed->path);
    } else {
      // The range must be set before the append, while the output length is still the path's
      // start.
      parsed->path = UrlComponent(output->length(), written.length());
      output->Append(written.data(), written.length());
    }
  }
  CanonicalizeQuery(pieces.query, output, &parsed->query);
  CanonicalizeRef(pieces.ref, output, &parsed->ref);
  return valid;
}

bool Canonicalize(const char* spec, int32_t length, bool trim_path_end, CanonOutput* output,
                  ParsedUrl* parsed) {
  *parsed = ParsedUrl();
  bool dangling_markup = false;
  // The parsed pieces point into `cleaned`, so it has to live until the writers below are done.
  std::string cleaned = RemoveTabsAndNewlines(spec, length, &dangling_markup);
  const char* text = cleaned.data();
  auto size = static_cast<int32_t>(cleaned.size());
  int32_t begin = 0;
  while (begin < size && IsTrimmable(text[begin])) ++begin;

  bool valid;
  ParsedUrl input;
  UrlComponent scheme;
  // Tested before the scheme, because "c:/x" would otherwise be read as a URL with the scheme "c".
  // `begin` serves this test alone; the parsers get the whole text.
  if (CountSlashes(text, begin, size) >= 2 || BeginsWithWindowsDrive(text, begin, size)) {
    ParseFileUrl(text, size, &input);
    valid = CanonicalizeFileUrl(PiecesOf(text, input), output, parsed);
  } else if (!ExtractScheme(text, size, &scheme)) {
    // With no scheme to go by, nothing is written and `parsed` keeps no components.
    valid = false;
  } else {
    std::string_view name(text + scheme.begin, static_cast<size_t>(scheme.len));
    if (EqualsIgnoringCase(name, "file")) {
      // "file" and "filesystem" are matched before the standard schemes because they need their
      // own writers.
      ParseFileUrl(text, size, &input);
      valid = CanonicalizeFileUrl(PiecesOf(text, input), output, parsed);
    } else if (EqualsIgnoringCase(name, "filesystem")) {
      valid = CanonicalizeFileSystemUrl(text, size, output, parsed);
    } else if (IsStandardScheme(name)) {
      ParseStandardUrl(text, size, &input);
      valid = CanonicalizeStandardUrl(PiecesOf(text, input), output, parsed);
    } else if (EqualsIgnoringCase(name, "mailto")) {
      ParseMailtoUrl(text, size, &input);
      valid = CanonicalizeMailtoUrl(text, input, output, parsed);
    } else {
      // Schemes not matched above end here, and this is the one branch that uses `trim_path_end`.
      ParsePathUrl(text, size, trim_path_end, &input);
      valid = CanonicalizePathUrl(text, input, output, parsed);
    }
  }
  // Set after the branches so that the flag is recorded for each kind of URL, including invalid
  // ones.
  parsed->potentially_dangling_markup = dangling_markup;
  return valid;
}

}  // namespace url
