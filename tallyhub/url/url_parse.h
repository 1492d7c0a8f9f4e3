// Splitting a URL string into its components (scheme, user information, host,
// port, path, query, ref) without changing it.
#ifndef TALLYHUB_URL_URL_PARSE_H_
#define TALLYHUB_URL_URL_PARSE_H_

#include <cstdint>
#include <memory>

namespace url {

// A range of a string: len -1 means absent, 0 present and empty.
struct UrlComponent {
  UrlComponent() = default;
  UrlComponent(int32_t begin, int32_t len) : begin(begin), len(len) {}

  int32_t end() const { return begin + len; }
  bool is_valid() const { return len >= 0; }
  bool is_nonempty() const { return len > 0; }
  void reset() {
    begin = 0;
    len = -1;
  }
  bool operator==(const UrlComponent& other) const {
    return begin == other.begin && len == other.len;
  }

  int32_t begin = 0;
  int32_t len = -1;
};

// The component [begin, end).
inline UrlComponent MakeRange(int32_t begin, int32_t end) { return UrlComponent(begin, end - begin); }

struct ParsedUrl {
  ParsedUrl() = default;
  ParsedUrl(const ParsedUrl& other);
  ParsedUrl& operator=(const ParsedUrl& other);
  ParsedUrl(ParsedUrl&&) = default;
  ParsedUrl& operator=(ParsedUrl&&) = default;

  UrlComponent scheme;
  UrlComponent username;
  UrlComponent password;
  UrlComponent host;
  UrlComponent port;
  UrlComponent path;
  UrlComponent query;
  UrlComponent ref;
  // Set when tabs or newlines were removed from input that holds a '<'.
  bool potentially_dangling_markup = false;
  // The URL inside a "filesystem" URL.
  std::unique_ptr<ParsedUrl> inner;
};

// Port values of ParsePort besides 0 to 65535.
constexpr int kPortUnspecified = -1;
constexpr int kPortInvalid = -2;

// True for bytes the parser trims from the ends: controls and space.
inline bool IsTrimmable(char c) { return static_cast<unsigned char>(c) <= 0x20; }

// Finds the scheme: leading bytes up to 0x20 are skipped and the scheme runs
// to the first ':'. False (and `scheme` absent) when there is no ':'.
bool ExtractScheme(const char* spec, int32_t length, UrlComponent* scheme);

// True when `spec` from `begin` starts with a letter followed by ':' or '|'.
bool BeginsWithWindowsDrive(const char* spec, int32_t begin, int32_t length);
// The number of '/' and '\' at `begin`.
int32_t CountSlashes(const char* spec, int32_t begin, int32_t length);

void ParseStandardUrl(const char* spec, int32_t length, ParsedUrl* parsed);
void ParseFileUrl(const char* spec, int32_t length, ParsedUrl* parsed);
void ParsePathUrl(const char* spec, int32_t length, bool trim_path_end, ParsedUrl* parsed);
void ParseMailtoUrl(const char* spec, int32_t length, ParsedUrl* parsed);
// Fills `parsed` with the outer path, query and ref and `parsed->inner` with
// the inner URL's components; false when the inner scheme is neither "file"
// nor standard.
bool ParseFileSystemUrl(const char* spec, int32_t length, ParsedUrl* parsed);

// The port number of `port` in `spec`: kPortUnspecified when absent or empty,
// kPortInvalid when it is not a number below 65536 of at most 5 significant
// digits.
int ParsePort(const char* spec, const UrlComponent& port);

}  // namespace url

#endif  // TALLYHUB_URL_URL_PARSE_H_
