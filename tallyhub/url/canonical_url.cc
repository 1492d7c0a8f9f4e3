/*
 * Canonicalises a URL once, at construction, into a text and the component offsets that index it;
 * accessors then slice that text, so spec_ and parsed_ must change together. A valid URL with
 * another nested in it also gets a second object for the inner one. Replacing a host or port first
 * filters out URLs it cannot apply to, then writes a new object from the old components and leaves
 * the source untouched.
 */
#include "url/canonical_url.h"

#include "url/url_canon.h"
#include "url/url_schemes.h"

namespace url {

CanonicalUrl::CanonicalUrl(const char* spec, size_t length) {
  StdStringCanonOutput output(&spec_);
  valid_ = Canonicalize(spec, static_cast<int32_t>(length), /*trim_path_end=*/true, &output,
                        &parsed_);
  output.Complete();
  // Must follow Complete(), because it reads spec_ through the offsets in parsed_.
  SetInnerFromParsed();
}

CanonicalUrl::CanonicalUrl(const CanonicalUrl& other)
    : spec_(other.spec_),
      valid_(other.valid_),
      parsed_(other.parsed_),
      inner_(other.inner_ ? std::make_unique<CanonicalUrl>(*other.inner_) : nullptr) {}

CanonicalUrl& CanonicalUrl::operator=(const CanonicalUrl& other) {
  if (this != &other) {
    // Copying first keeps this object intact if an allocation throws, and lets a URL be assigned
    // from its own inner URL, which the move then destroys.
    CanonicalUrl copy(other);
    *this = std::move(copy);
  }
  return *this;
}

void CanonicalUrl::SetInnerFromParsed() {
  inner_.reset();
  if (!valid_ || !parsed_.inner) return;
  // The inner URL runs from its scheme to the end of its path.
  const ParsedUrl& inner = *parsed_.inner;
  int32_t end = inner.path.is_valid() ? inner.path.end() : inner.host.end();
  inner_ = std::make_unique<CanonicalUrl>(spec_.data() + inner.scheme.begin,
                                          static_cast<size_t>(end - inner.scheme.begin));
}

std::string CanonicalUrl::Component(const UrlComponent& component) const {
  // A negative length cast to size_t would make substr run to the end of the text.
  if (component.len <= 0) return std::string();
  return spec_.substr(static_cast<size_t>(component.begin), static_cast<size_t>(component.len));
}

// An unusable port counts like a missing one: http with port 65536 answers 80.
int CanonicalUrl::EffectivePort() const {
  int port = ParsePort(spec_.data(), parsed_.port);
  if (port >= 0) return port;
  std::string scheme_text = scheme();
  if (IsStandardScheme(scheme_text)) return DefaultPortForScheme(scheme_text);
  return -1;
}

// A null argument keeps this URL's own component. The pieces point into spec_ or the caller's
// text, so output goes to a different string.
CanonicalUrl CanonicalUrl::Rebuild(const UrlPiece* host, const UrlPiece* port) const {
  const ParsedUrl& parsed = parsed_;
  UrlPieces pieces;
  const char* text = spec_.data();
  pieces.scheme = UrlPiece::Of(text, parsed.scheme);
  pieces.username = UrlPiece::Of(text, parsed.username);
  pieces.password = UrlPiece::Of(text, parsed.password);
  pieces.host = host != nullptr ? *host : UrlPiece::Of(text, parsed.host);
  pieces.port = port != nullptr ? *port : UrlPiece::Of(text, parsed.port);
  pieces.path = UrlPiece::Of(text, parsed.path);
  pieces.query = UrlPiece::Of(text, parsed.query);
  pieces.ref = UrlPiece::Of(text, parsed.ref);
  CanonicalUrl rebuilt;
  StdStringCanonOutput output(&rebuilt.spec_);
  bool is_file = EqualsIgnoringCase(std::string_view(text + parsed.scheme.begin,
                                                     static_cast<size_t>(parsed.scheme.len)),
                                    "file");
  // The rebuilt components and validity are kept as written: parsing the
  // text again could split a replaced host at a ':' it holds.
  if (is_file) {
    rebuilt.valid_ = CanonicalizeFileUrl(pieces, &output, &rebuilt.parsed_);
  } else {
    rebuilt.valid_ = CanonicalizeStandardUrl(pieces, &output, &rebuilt.parsed_);
  }
  output.Complete();
  return rebuilt;
}

namespace {

// A filesystem URL keeps its authority in the nested URL, and Rebuild sets no inner_.
bool HasAuthority(const CanonicalUrl& url) {
  std::string scheme = url.scheme();
  return IsStandardScheme(scheme) && !EqualsIgnoringCase(scheme, "filesystem");
}

}  // namespace

CanonicalUrl CanonicalUrl::ReplaceHost(std::string_view host) const {
  if (!valid_) return CanonicalUrl();
  if (!HasAuthority(*this)) return *this;
  UrlPiece piece(host.data(), static_cast<int32_t>(host.size()));
  return Rebuild(&piece, nullptr);
}

CanonicalUrl CanonicalUrl::ReplacePort(int port) const {
  if (!valid_) return CanonicalUrl();
  if (!HasAuthority(*this)) return *this;
  std::string text = std::to_string(port);
  // The piece only points into text, which must live until Rebuild returns.
  UrlPiece piece(text.data(), static_cast<int32_t>(text.size()));
  return Rebuild(nullptr, &piece);
}

}  // namespace url
