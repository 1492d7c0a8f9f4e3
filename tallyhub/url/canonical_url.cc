#include "url/canonical_url.h"

#include "url/url_canon.h"
#include "url/url_schemes.h"

namespace url {

CanonicalUrl::CanonicalUrl(const char* spec, size_t length) {
  StdStringCanonOutput output(&spec_);
  valid_ = Canonicalize(spec, static_cast<int32_t>(length), /*trim_path_end=*/true, &output,
                        &parsed_);
  output.Complete();
  SetInnerFromParsed();
}

CanonicalUrl::CanonicalUrl(const CanonicalUrl& other)
    : spec_(other.spec_),
      valid_(other.valid_),
      parsed_(other.parsed_),
      inner_(other.inner_ ? std::make_unique<CanonicalUrl>(*other.inner_) : nullptr) {}

CanonicalUrl& CanonicalUrl::operator=(const CanonicalUrl& other) {
  if (this != &other) {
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
  if (component.len <= 0) return std::string();
  return spec_.substr(static_cast<size_t>(component.begin), static_cast<size_t>(component.len));
}

int CanonicalUrl::EffectivePort() const {
  int port = ParsePort(spec_.data(), parsed_.port);
  if (port >= 0) return port;
  std::string scheme_text = scheme();
  if (IsStandardScheme(scheme_text)) return DefaultPortForScheme(scheme_text);
  return -1;
}

namespace {

CanonicalUrl Rebuild(const std::string& spec, const ParsedUrl& parsed, const UrlPiece* host,
                     const UrlPiece* port) {
  UrlPieces pieces;
  const char* text = spec.data();
  pieces.scheme = UrlPiece::Of(text, parsed.scheme);
  pieces.username = UrlPiece::Of(text, parsed.username);
  pieces.password = UrlPiece::Of(text, parsed.password);
  pieces.host = host != nullptr ? *host : UrlPiece::Of(text, parsed.host);
  pieces.port = port != nullptr ? *port : UrlPiece::Of(text, parsed.port);
  pieces.path = UrlPiece::Of(text, parsed.path);
  pieces.query = UrlPiece::Of(text, parsed.query);
  pieces.ref = UrlPiece::Of(text, parsed.ref);
  std::string rebuilt;
  StdStringCanonOutput output(&rebuilt);
  ParsedUrl rebuilt_parsed;
  bool is_file = EqualsIgnoringCase(std::string_view(text + parsed.scheme.begin,
                                                     static_cast<size_t>(parsed.scheme.len)),
                                    "file");
  if (is_file) {
    CanonicalizeFileUrl(pieces, &output, &rebuilt_parsed);
  } else {
    CanonicalizeStandardUrl(pieces, &output, &rebuilt_parsed);
  }
  output.Complete();
  // Parsing the rebuilt text again yields exactly its components.
  return CanonicalUrl(rebuilt);
}

bool HasAuthority(const CanonicalUrl& url) {
  std::string scheme = url.scheme();
  return IsStandardScheme(scheme) && !EqualsIgnoringCase(scheme, "filesystem");
}

}  // namespace

CanonicalUrl CanonicalUrl::ReplaceHost(std::string_view host) const {
  if (!valid_) return CanonicalUrl();
  if (!HasAuthority(*this)) return *this;
  UrlPiece piece(host.data(), static_cast<int32_t>(host.size()));
  return Rebuild(spec_, parsed_, &piece, nullptr);
}

CanonicalUrl CanonicalUrl::ReplacePort(int port) const {
  if (!valid_) return CanonicalUrl();
  if (!HasAuthority(*this)) return *this;
  std::string text = std::to_string(port);
  UrlPiece piece(text.data(), static_cast<int32_t>(text.size()));
  return Rebuild(spec_, parsed_, nullptr, &piece);
}

}  // namespace url
