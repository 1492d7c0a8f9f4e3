// Host canonicalisation: the simple byte pass, the IDNA path for non-ASCII
// hosts, and the rewriting of IPv4 and IPv6 addresses.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "absl/strings/str_format.h"
#include "unicode/utf16.h"
#include "unicode/utf8.h"
#include "url/url_canon.h"
#include "url/url_canon_internal.h"
#include "url/url_idna_icu.h"

namespace url {
namespace {

using internal::AppendEscapedByte;
using internal::DecodeEscaped;
using internal::IsAsciiDigit;
using internal::IsHexDigit;

// Writes a host in canonical form and decides whether it is valid. A byte pass decodes escapes,
// lower-cases letters and escapes what a host may not hold; if non-ASCII characters remain, the
// host is widened to UTF-16, converted by IDNToASCII and passed through again. The resulting text
// is then read back from the output and, if it parses as an IPv4 or IPv6 address, replaced by the
// address in its standard spelling. Because that step comes last, an address spelled with escapes
// is recognised too. A host that fails is still written, with a false result.
enum class HostCharAction { kCopy, kLower, kEscape, kEscapeInvalid };

// Both escape actions write the same text; kEscapeInvalid also makes the host invalid. Callers
// pass ASCII bytes only, after any escape has been decoded.
HostCharAction ActionForAsciiHostChar(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || IsAsciiDigit(c)) return HostCharAction::kCopy;
  if (c >= 'A' && c <= 'Z') return HostCharAction::kLower;
  if (c < 0x20 || c == 0x7F) return HostCharAction::kEscapeInvalid;
  switch (c) {
    // ':' and the brackets are copied for the sake of IPv6; CanonicalizeIpAddress later refuses
    // them in any other host.
    case '+': case '-': case '.': case ':': case '[': case ']': case '_':
      return HostCharAction::kCopy;
    // '%' arrives here only as a decoded "%25", since the pass deals with a raw '%' itself. It is
    // written back as "%25".
    case '%': case '/': case ';': case '?': case '\\': case '^': case '~':
      return HostCharAction::kEscapeInvalid;
    default:  // Space, ! " # $ & ' ( ) * , < = > @ ` { | }
      return HostCharAction::kEscape;
  }
}

template <typename T>
void AppendEscaped(unsigned char byte, CanonOutputT<T>* output) {
  static const char kHex[] = "0123456789ABCDEF";
  output->push_back('%');
  output->push_back(static_cast<T>(kHex[byte >> 4]));
  output->push_back(static_cast<T>(kHex[byte & 0xF]));
}

template <typename T>
bool DecodeEscapedAt(const T* text, int32_t i, int32_t length, unsigned char* value) {
  // Both digits must lie within the text, so "%4" at the end is not an escape. `value` is set only
  // when the result is true.
  if (i + 2 >= length || text[i] != '%') return false;
  auto high = static_cast<uint32_t>(text[i + 1]);
  auto low = static_cast<uint32_t>(text[i + 2]);
  // The range test comes before the casts to a byte: without it the 16-bit character 0x0141 would
  // be cut to 0x41 and pass as the digit 'A'.
  if (high >= 0x80 || low >= 0x80 || !IsHexDigit(static_cast<unsigned char>(high)) ||
      !IsHexDigit(static_cast<unsigned char>(low))) {
    return false;
  }
  *value = static_cast<unsigned char>(internal::HexValue(static_cast<unsigned char>(high)) * 16 +
                                      internal::HexValue(static_cast<unsigned char>(low)));
  return true;
}

// The byte-by-byte host pass over 8- or 16-bit text. Escapes are decoded
// first; non-ASCII characters are copied and reported in `has_non_ascii`.
template <typename T>
bool SimpleHostPass(const T* text, int32_t length, CanonOutputT<T>* output, bool* has_non_ascii) {
  bool valid = true;
  for (int32_t i = 0; i < length; ++i) {
    // Going through the unsigned type keeps a negative char from being sign-extended to a huge
    // value.
    uint32_t c = static_cast<std::make_unsigned_t<T>>(text[i]);
    if (c == '%') {
      unsigned char decoded;
      if (!DecodeEscapedAt(text, i, length, &decoded)) {
        // Just the '%' is consumed, so "a%zz" becomes "a%25zz" and the host is invalid.
        AppendEscaped<T>('%', output);
        valid = false;
        continue;
      }
      // The decoded byte is treated like a typed one: "%41" gives 'A' and is written as 'a'. It
      // isn't decoded a second time, so "%2541" stays "%2541".
      c = decoded;
      i += 2;
    }
    if (c >= 0x80) {
      // Copied as it is, since decoded bytes such as those of "%C3%A9" make a character only when
      // taken together; the caller converts them later.
      output->push_back(static_cast<T>(c));
      *has_non_ascii = true;
      continue;
    }
    switch (ActionForAsciiHostChar(static_cast<unsigned char>(c))) {
      case HostCharAction::kCopy:
        output->push_back(static_cast<T>(c));
        break;
      case HostCharAction::kLower:
        output->push_back(static_cast<T>(c + 32));
        break;
      case HostCharAction::kEscape:
        AppendEscaped<T>(static_cast<unsigned char>(c), output);
        break;
      case HostCharAction::kEscapeInvalid:
        AppendEscaped<T>(static_cast<unsigned char>(c), output);
        valid = false;
        break;
    }
  }
  return valid;
}

// Writes a host that cannot be canonicalised: printable ASCII kept, every
// other byte escaped (non-ASCII as escaped UTF-8 when `utf8_escape`).
void AppendBrokenHost(const char* text, int32_t length, bool utf8_escape, CanonOutput* output) {
  for (int32_t i = 0; i < length; ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    // '%' is printable, so escapes in the original host are kept as typed instead of being escaped
    // again.
    if (internal::IsPrintableAscii(c)) {
      output->push_back(static_cast<char>(c));
    } else if (c >= 0x80 && utf8_escape) {
      internal::AppendUtf8EscapedAt(text, &i, length, output);
    } else {
      AppendEscapedByte(c, output);
    }
  }
}

// Returns false at the first ill-formed sequence, with `output` holding the characters before it,
// so callers must drop it on failure.
bool Utf8ToUtf16(const char* text, int32_t length, CanonOutput16* output) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(text);
  for (int32_t i = 0; i < length;) {
    UChar32 c;
    U8_NEXT(bytes, i, length, c);
    // U8_NEXT reports an ill-formed sequence as a negative code point.
    if (c < 0) return false;
    if (U_IS_BMP(c)) {
      output->push_back(static_cast<char16_t>(c));
    } else {
      // Characters above U+FFFF take two units; U+1F600 becomes D83D DE00.
      output->push_back(static_cast<char16_t>(U16_LEAD(c)));
      output->push_back(static_cast<char16_t>(U16_TRAIL(c)));
    }
  }
  return true;
}

// The host of non-ASCII text, through IDNA. `input` is the host as given,
// `decoded` the result of the first simple pass.
bool CanonicalizeInternationalHost(UrlPiece input, const CanonOutput& decoded,
                                   CanonOutput* output) {
  RawCanonOutput16<256> wide;
  if (!Utf8ToUtf16(decoded.data(), decoded.length(), &wide)) {
    // The decoded bytes are not UTF-8, so the host is written from the original input, with each
    // non-ASCII byte escaped by itself.
    AppendBrokenHost(input.data, input.len, /*utf8_escape=*/false, output);
    return false;
  }
  RawCanonOutput16<256> wide_host;
  bool ignored_non_ascii = false;
  // The first pass may have written escapes, such as "%20" for a space. This pass decodes and
  // rewrites them, so they don't pile up.
  bool valid = SimpleHostPass(wide.data(), wide.length(), &wide_host, &ignored_non_ascii);
  RawCanonOutput16<256> ascii;
  if (!IDNToASCII(wide_host.data(), wide_host.length(), &ascii)) {
    AppendBrokenHost(input.data, input.len, /*utf8_escape=*/true, output);
    return false;
  }
  std::string narrow;
  bool non_ascii_left = false;
  for (int32_t i = 0; i < ascii.length(); ++i) {
    if (ascii.at(i) >= 0x80) non_ascii_left = true;
  }
  // A conversion that leaves non-ASCII units makes the host invalid; its text is still written,
  // with those characters escaped.
  if (non_ascii_left) {
    for (int32_t i = 0; i < ascii.length();) {
      UChar32 c;
      // Joins surrogate pairs, so that a character above U+FFFF is escaped as one UTF-8 sequence
      // and not as two halves.
      U16_NEXT(ascii.data(), i, ascii.length(), c);
      if (c < 0x80 && internal::IsPrintableAscii(static_cast<unsigned char>(c))) {
        output->push_back(static_cast<char>(c));
      } else {
        internal::AppendUtf8Escaped(static_cast<uint32_t>(c), output);
      }
    }
    return false;
  }
  // Narrowing loses nothing, because every unit is known to be below 0x80 at this point.
  for (int32_t i = 0; i < ascii.length(); ++i) narrow.push_back(static_cast<char>(ascii.at(i)));
  bool ignored = false;
  // IDNA mapping can produce ASCII characters the earlier passes never saw, so the result is
  // checked once more. The pass stands before `&& valid` so that the text is written in any case.
  return SimpleHostPass(narrow.data(), static_cast<int32_t>(narrow.size()), output, &ignored) &&
         valid;
}

// kNotAddress means the text is not made of numbers and may still be a name or IPv6; kBroken means
// it is numeric but out of range, which makes the host invalid.
enum class IpResult { kNotAddress, kBroken, kAddress };

// Parses a dotted IPv4 address of one to four parts, each decimal, octal
// (leading "0") or hexadecimal ("0x").
IpResult ParseIPv4(std::string_view host, uint8_t address[4], int* part_count) {
  if (!host.empty() && host.back() == '.') host.remove_suffix(1);
  if (host.empty()) return IpResult::kNotAddress;
  std::vector<std::string_view> parts;
  for (size_t start = 0;;) {
    size_t dot = host.find('.', start);
    parts.push_back(host.substr(start, dot == std::string_view::npos ? dot : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  // Five or more parts are treated as a name, not as a broken address.
  if (parts.size() > 4) return IpResult::kNotAddress;
  struct Part {
    std::string_view digits;
    int base;
  };
  std::vector<Part> numbers;
  for (std::string_view part : parts) {
    if (part.empty()) return IpResult::kNotAddress;
    for (char c : part) {
      if (!IsHexDigit(static_cast<unsigned char>(c)) && c != 'x' && c != 'X') {
        return IpResult::kNotAddress;
      }
    }
    Part number{part, 10};
    if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
      // "0x" alone leaves no digits and later counts as 0.
      number = {part.substr(2), 16};
    } else if (part.size() >= 2 && part[0] == '0') {
      // "010" is octal and means 8. A single "0" is too short for this case and stays decimal.
      number = {part.substr(1), 8};
    }
    for (char c : number.digits) {
      auto u = static_cast<unsigned char>(c);
      bool in_base = number.base == 16 ? IsHexDigit(u)
                     : number.base == 10 ? IsAsciiDigit(u)
                                         : (u >= '0' && u <= '7');
      // A digit outside the base makes the whole host a name: "08" is not octal, so it is no
      // address.
      if (!in_base) return IpResult::kNotAddress;
    }
    numbers.push_back(number);
  }
  // Values are computed only after every part has proved numeric, so from here on an error means
  // kBroken and no longer kNotAddress.
  uint64_t values[4] = {};
  for (size_t i = 0; i < numbers.size(); ++i) {
    std::string_view digits = numbers[i].digits;
    while (!digits.empty() && digits[0] == '0') digits.remove_prefix(1);
    if (digits.size() > 16) return IpResult::kBroken;
    uint64_t value = 0;
    for (char c : digits) {
      value = value * static_cast<uint64_t>(numbers[i].base) +
              static_cast<uint64_t>(internal::HexValue(static_cast<unsigned char>(c)));
      // Checked after each digit, so `value` is at most 32 bits wide before the next
      // multiplication and can't overflow 64 bits.
      if (value > 0xFFFFFFFFu) return IpResult::kBroken;
    }
    values[i] = value;
  }
  size_t last = numbers.size() - 1;
  for (size_t i = 0; i < last; ++i) {
    // Parts before the last fill one byte each, so "256.1" is broken.
    if (values[i] > 255) return IpResult::kBroken;
  }
  // The last part fills the bytes the others left.
  int remaining_bytes = static_cast<int>(4 - last);
  // A single part has all four bytes and was already limited to 32 bits. With two parts the last
  // must be below 2^24.
  if (remaining_bytes < 4 && values[last] >= (uint64_t{1} << (8 * remaining_bytes))) {
    return IpResult::kBroken;
  }
  for (size_t i = 0; i < last; ++i) address[i] = static_cast<uint8_t>(values[i]);
  for (int b = 0; b < remaining_bytes; ++b) {
    // Fills from the end backwards, low byte first: in "1.256" the last part gives bytes 0, 1, 0
    // and the address is 1.0.1.0.
    address[3 - b] = static_cast<uint8_t>(values[last] >> (8 * b));
  }
  *part_count = static_cast<int>(numbers.size());
  return IpResult::kAddress;
}

// Parses groups of up to four hex digits separated by ':' (the last element
// may be a dotted IPv4 tail when `allow_tail`). False for anything else.
bool ParseIPv6Groups(std::string_view text, bool allow_tail, std::vector<uint16_t>* groups) {
  // Empty text is valid and adds no groups, which lets "::" stand at either end, as in "[::1]".
  if (text.empty()) return true;
  for (size_t start = 0;;) {
    size_t colon = text.find(':', start);
    std::string_view group =
        text.substr(start, colon == std::string_view::npos ? colon : colon - start);
    bool last = colon == std::string_view::npos;
    if (last && allow_tail && group.find('.') != std::string_view::npos) {
      uint8_t tail[4];
      int parts = 0;
      // Stricter than a plain IPv4 host: the tail needs all four parts and may not end in a dot.
      if (ParseIPv4(group, tail, &parts) != IpResult::kAddress || parts != 4 ||
          group.back() == '.') {
        return false;
      }
      groups->push_back(static_cast<uint16_t>(tail[0] << 8 | tail[1]));
      groups->push_back(static_cast<uint16_t>(tail[2] << 8 | tail[3]));
      return true;
    }
    // Rejects stray single colons such as "1:", and the limit of four digits is what keeps `value`
    // within 16 bits.
    if (group.empty() || group.size() > 4) return false;
    uint16_t value = 0;
    for (char c : group) {
      if (!IsHexDigit(static_cast<unsigned char>(c))) return false;
      value = static_cast<uint16_t>(value * 16 + internal::HexValue(static_cast<unsigned char>(c)));
    }
    groups->push_back(value);
    if (last) return true;
    start = colon + 1;
  }
}

bool ParseIPv6(std::string_view host, uint16_t address[8]) {
  if (host.size() < 2 || host.front() != '[' || host.back() != ']') return false;
  std::string_view inner = host.substr(1, host.size() - 2);
  size_t gap = inner.find("::");
  std::vector<uint16_t> left;
  std::vector<uint16_t> right;
  if (gap == std::string_view::npos) {
    // Without "::" all eight groups must be written out; a dotted tail counts as two.
    if (!ParseIPv6Groups(inner, true, &left) || left.size() != 8) return false;
  } else {
    // Searching from gap + 1 also catches overlapping colons, so ":::" is refused along with a
    // second "::".
    if (inner.find("::", gap + 1) != std::string_view::npos) return false;
    // No tail is allowed on the left, since a dotted address may stand only at the very end. At
    // most seven groups in total means "::" stands for at least one zero group.
    if (!ParseIPv6Groups(inner.substr(0, gap), false, &left) ||
        !ParseIPv6Groups(inner.substr(gap + 2), true, &right) ||
        left.size() + right.size() > 7) {
      return false;
    }
  }
  std::fill(address, address + 8, 0);
  std::copy(left.begin(), left.end(), address);
  // Right-hand groups are aligned to the end: "[1::2]" puts 1 in address[0] and 2 in address[7],
  // with zeros between.
  std::copy(right.begin(), right.end(), address + 8 - right.size());
  return true;
}

void AppendIPv6(const uint16_t address[8], CanonOutput* output) {
  // The longest run of two or more zero groups (the first on a tie) is "::".
  int best_begin = -1;
  // Starting at 1 means a run must have at least two groups to win, so a lone zero group is
  // written as "0".
  int best_length = 1;
  for (int i = 0; i < 8;) {
    int j = i;
    while (j < 8 && address[j] == 0) ++j;
    if (j - i > best_length) {
      best_begin = i;
      best_length = j - i;
    }
    i = j == i ? i + 1 : j;
  }
  std::string text = "[";
  for (int i = 0; i < 8; ++i) {
    if (i == best_begin) {
      text += "::";
      // Together with the loop's own increment this passes the whole run. For 1,0,0,0,0,0,0,2 the
      // index goes from 1 to 7 and the text is "[1::2]".
      i += best_length - 1;
      continue;
    }
    // No separator is added right after '[' or "::", which would otherwise give a third colon.
    if (text.back() != '[' && text.back() != ':') text += ':';
    absl::StrAppendFormat(&text, "%x", address[i]);
  }
  text += ']';
  output->Append(text.data(), static_cast<int32_t>(text.size()));
}

// Rewrites an address written at output[begin...] in its canonical form.
// False when the host looks like an address but is not a valid one, or holds
// ':', '[' or ']' without being an IPv6 address.
bool CanonicalizeIpAddress(CanonOutput* output, int32_t begin) {
  // A copy, because the address is written over the same part of the output that it is parsed
  // from.
  std::string host(output->data() + begin, static_cast<size_t>(output->length() - begin));
  uint8_t v4[4];
  int parts = 0;
  switch (ParseIPv4(host, v4, &parts)) {
    case IpResult::kAddress: {
      // Cuts off the host as typed so that the address replaces it; text before `begin` is
      // untouched.
      output->set_length(begin);
      std::string text = absl::StrFormat("%d.%d.%d.%d", v4[0], v4[1], v4[2], v4[3]);
      output->Append(text.data(), static_cast<int32_t>(text.size()));
      return true;
    }
    case IpResult::kBroken:
      return false;
    case IpResult::kNotAddress:
      break;
  }
  uint16_t v6[8];
  if (ParseIPv6(host, v6)) {
    output->set_length(begin);
    AppendIPv6(v6, output);
    return true;
  }
  return host.find_first_of(":[]") == std::string::npos;
}

}  // namespace

// An absent host writes nothing and counts as valid, so a caller that needs a host must check for
// one itself.
bool CanonicalizeHost(UrlPiece host, CanonOutput* output, UrlComponent* out) {
  int32_t begin = output->length();
  if (!host.present()) {
    out->reset();
    return true;
  }
  bool needs_complex_pass = false;
  for (int32_t i = 0; i < host.len; ++i) {
    auto c = static_cast<unsigned char>(host.data[i]);
    if (c == '%' || c >= 0x80) needs_complex_pass = true;
  }
  bool valid;
  // Without '%' or non-ASCII bytes the pass can't produce non-ASCII output, so it writes straight
  // to `output`.
  if (!needs_complex_pass) {
    bool ignored = false;
    valid = SimpleHostPass(host.data, host.len, output, &ignored);
  } else {
    // Decoded into a scratch buffer, because whether IDNA is needed is known only after the
    // escapes are resolved: "%41" turns out to be plain ASCII, "%C3%A9" doesn't.
    RawCanonOutput<256> decoded;
    bool non_ascii = false;
    valid = SimpleHostPass(host.data, host.len, &decoded, &non_ascii);
    if (!non_ascii) {
      output->Append(decoded.data(), decoded.length());
    } else {
      valid = CanonicalizeInternationalHost(host, decoded, output) && valid;
    }
  }
  // Skipped when the host wrote nothing, so an empty host is valid at this level.
  if (output->length() > begin) valid = CanonicalizeIpAddress(output, begin) && valid;
  *out = MakeRange(begin, output->length());
  return valid;
}

}  // namespace url
