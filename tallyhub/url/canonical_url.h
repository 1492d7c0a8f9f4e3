// A parsed and canonicalised URL: its canonical text, whether it is valid,
// and its components. Invalid input never fails: it gives an invalid URL with
// whatever canonical text the steps wrote.
//
//   url::CanonicalUrl endpoint("HTTPS://Host:443/a/./b/../c?x y#z");
//   endpoint.spec();           // "https://host/a/c?x%20y#z"
//   endpoint.EffectivePort();  // 443
#ifndef TALLYHUB_URL_CANONICAL_URL_H_
#define TALLYHUB_URL_CANONICAL_URL_H_

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "url/url_parse.h"

namespace url {

struct UrlPiece;

class CanonicalUrl {
 public:
  // An empty, invalid URL.
  CanonicalUrl() = default;
  CanonicalUrl(const char* spec, size_t length);
  explicit CanonicalUrl(std::string_view spec) : CanonicalUrl(spec.data(), spec.size()) {}
  CanonicalUrl(const CanonicalUrl& other);
  CanonicalUrl& operator=(const CanonicalUrl& other);
  CanonicalUrl(CanonicalUrl&&) = default;
  CanonicalUrl& operator=(CanonicalUrl&&) = default;

  bool is_valid() const { return valid_; }
  const std::string& spec() const { return spec_; }
  const ParsedUrl& parsed() const { return parsed_; }
  // The URL inside a valid "filesystem" URL, else null.
  const CanonicalUrl* inner_url() const { return inner_.get(); }

  // Component texts; empty when absent or empty. The host of an IPv6
  // address keeps its brackets.
  std::string scheme() const { return Component(parsed_.scheme); }
  std::string username() const { return Component(parsed_.username); }
  std::string password() const { return Component(parsed_.password); }
  std::string host() const { return Component(parsed_.host); }
  std::string port() const { return Component(parsed_.port); }
  std::string path() const { return Component(parsed_.path); }
  std::string query() const { return Component(parsed_.query); }
  std::string ref() const { return Component(parsed_.ref); }

  // The port component's number when it parses; else the default port of a
  // standard scheme; else -1.
  int EffectivePort() const;

  // The URL rebuilt with its host (or port, in decimal) replaced, by the same
  // rules. Replacing anything in an invalid URL gives an empty, invalid URL;
  // URL kinds without an authority come back unchanged.
  CanonicalUrl ReplaceHost(std::string_view host) const;
  CanonicalUrl ReplacePort(int port) const;

 private:
  std::string Component(const UrlComponent& component) const;
  // This URL written again from its components, with the given ones in place
  // of its own.
  CanonicalUrl Rebuild(const UrlPiece* host, const UrlPiece* port) const;
  void SetInnerFromParsed();

  std::string spec_;
  bool valid_ = false;
  ParsedUrl parsed_;
  std::unique_ptr<CanonicalUrl> inner_;
};

}  // namespace url

#endif  // TALLYHUB_URL_CANONICAL_URL_H_
