/*
 * Checks canonicalisation through its public results, mostly with tables that pair an input with
 * the expected text, validity and parts. Valid results in the shared host tables and the table of
 * other URL kinds are canonicalised a second time and must not change. Later tests cover component
 * access, replacement of host and port, the growth rules of the output buffers, and the conversion
 * of international host names with the ICU data behind it.
 */
#include "url/canonical_url.h"

#include <cstdint>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "url/url_canon.h"
#include "url/url_idna_icu.h"

namespace url {
namespace {

// One input with its expected results. The expected port is what EffectivePort() answers, not what
// the text shows, so an http row has 80 even where its port is unusable. The host is the canonical
// one, with brackets for IPv6.
struct Case {
  const char* input;
  const char* spec;
  bool valid;
  int effective_port;
  const char* host;
};

// Every canonical text must also be a fixed point of canonicalisation.
void ExpectCase(const std::string& input, const Case& c) {
  CanonicalUrl url(input);
  EXPECT_EQ(url.spec(), c.spec) << input;
  EXPECT_EQ(url.is_valid(), c.valid) << input;
  EXPECT_EQ(url.EffectivePort(), c.effective_port) << input;
  EXPECT_EQ(url.host(), c.host) << input;
  // An invalid URL keeps whatever text was written, so only valid ones are held to the fixed
  // point.
  if (url.is_valid()) {
    EXPECT_EQ(CanonicalUrl(url.spec()).spec(), url.spec()) << input;
  }
}

// A port loses its leading zeros and vanishes when it is the scheme's default: 0080 becomes 80,
// which http omits. 65535 is the largest accepted; 65536 stays in the text but makes the URL
// invalid. In a:b:c the last colon separates the port, so the host is a:b.
TEST(CanonicalUrlTest, StandardUrls) {
  // An IPv4 host may have fewer than four parts, and the last one fills the bytes left: 0x7f.1 is
  // 127 followed by 1 in 24 bits, and 1.2.3 puts 3 in 16 bits. So 0x1000000, which is 2^24, is one
  // too large after a single part, as is 4294967296, or 2^32, standing alone. Octal 0300.0250 is
  // 192.168. 09 is no octal number, and five parts or an empty one form no address, so those hosts
  // stay plain names and valid.
  const Case kCases[] = {
      // Scheme and host folding, dot segments, query and ref escaping.
      {"HTTPS://Host:443/a/./b/../c?x y#z", "https://host/a/c?x%20y#z", true, 443, "host"},
      {"  http://h/p  ", "http://h/p", true, 80, "h"},
      {"ht\ttp://h/\np\r", "http://h/p", true, 80, "h"},
      {"http:\\\\host\\p", "http://host/p", true, 80, "host"},
      {"http:///x", "http://x/", true, 80, "x"},
      {"http://", "http:", false, 80, ""},
      {"http:?q", "http:/?q", false, 80, ""},
      {"noscheme", "", false, -1, ""},
      {"1http://h/", "1http://h/", false, -1, ""},
      // Ports.
      {"http://host:0080/", "http://host/", true, 80, "host"},
      {"http://host:8080", "http://host:8080/", true, 8080, "host"},
      {"http://host:000000000080/", "http://host/", true, 80, "host"},
      {"http://host:/", "http://host/", true, 80, "host"},
      {"http://host:65535/", "http://host:65535/", true, 65535, "host"},
      {"http://host:65536/", "http://host:65536/", false, 80, "host"},
      {"http://host:123456/", "http://host:123456/", false, 80, "host"},
      {"http://host:8a/", "http://host:8a/", false, 80, "host"},
      {"ws://h:80/", "ws://h/", true, 80, "h"},
      {"wss://h:443/", "wss://h/", true, 443, "h"},
      {"ftp://h:21/", "ftp://h/", true, 21, "h"},
      {"gopher://h:70/", "gopher://h/", true, 70, "h"},
      {"https-so://h:443/", "https-so://h/", true, 443, "h"},
      {"quic-transport://h:4433/", "quic-transport://h:4433/", true, 4433, "h"},
      {"quic-transport://h/", "quic-transport://h/", true, -1, "h"},
      // User information.
      {"http://user:pa:ss@h/", "http://user:pa%3Ass@h/", true, 80, "h"},
      {"HTTP://U%20ser:P w@H/", "http://U%20ser:P%20w@h/", true, 80, "h"},
      {"http://a@b@h/", "http://a%40b@h/", true, 80, "h"},
      {"http://:@h/", "http://:@h/", true, 80, "h"},
      {"http://u@/", "http://u@/", false, 80, ""},
      // Host characters.
      {"http://a b/", "http://a%20b/", true, 80, "a%20b"},
      {"http://a^b/", "http://a%5Eb/", false, 80, "a%5Eb"},
      {"http://%41.com", "http://a.com/", true, 80, "a.com"},
      {"http://a%zz/", "http://a%25zz/", false, 80, "a%25zz"},
      {"http://a%2fb/", "http://a%2Fb/", false, 80, "a%2Fb"},
      {"http://a:b:c/", "http://a:b:c/", false, 80, "a:b"},
      // IPv4.
      {"http://0x7f.1/", "http://127.0.0.1/", true, 80, "127.0.0.1"},
      {"http://0300.0250.0.1/", "http://192.168.0.1/", true, 80, "192.168.0.1"},
      {"http://1.2.3/", "http://1.2.0.3/", true, 80, "1.2.0.3"},
      {"http://4294967295/", "http://255.255.255.255/", true, 80, "255.255.255.255"},
      {"http://1.2.3.4./", "http://1.2.3.4/", true, 80, "1.2.3.4"},
      {"http://4294967296/", "http://4294967296/", false, 80, "4294967296"},
      {"http://256.1/", "http://256.1/", false, 80, "256.1"},
      {"http://1.0x1000000/", "http://1.0x1000000/", false, 80, "1.0x1000000"},
      {"http://09/", "http://09/", true, 80, "09"},
      {"http://1.2.3.4.5/", "http://1.2.3.4.5/", true, 80, "1.2.3.4.5"},
      {"http://1..2/", "http://1..2/", true, 80, "1..2"},
      // IPv6.
      {"http://[0:0:0:0:0:0:0:1]/", "http://[::1]/", true, 80, "[::1]"},
      {"http://[1:0:0:2:0:0:0:3]/", "http://[1:0:0:2::3]/", true, 80, "[1:0:0:2::3]"},
      {"http://[1:0:0:2:0:0:3:4]/", "http://[1::2:0:0:3:4]/", true, 80, "[1::2:0:0:3:4]"},
      {"http://[1:2:3:4:5:6:7:0]/", "http://[1:2:3:4:5:6:7:0]/", true, 80, "[1:2:3:4:5:6:7:0]"},
      {"http://[::FFFF:1.2.3.4]:8/", "http://[::ffff:102:304]:8/", true, 8, "[::ffff:102:304]"},
      {"http://[00AB::]/", "http://[ab::]/", true, 80, "[ab::]"},
      {"http://[1::2::3]/", "http://[1::2::3]/", false, 80, "[1::2::3]"},
      {"http://[g::1]/", "http://[g::1]/", false, 80, "[g::1]"},
      {"http://[1:2:3:4:5:6:7]/", "http://[1:2:3:4:5:6:7]/", false, 80, "[1:2:3:4:5:6:7]"},
      {"http://[12345::]/", "http://[12345::]/", false, 80, "[12345::]"},
  };
  // The IPv6 rows fix which zeros become a double colon: the longest run, so 1:0:0:2:0:0:0:3
  // shortens its three zeros and not its two; the first run when two are equal, as in
  // 1:0:0:2:0:0:3:4; and not a single zero. A dotted tail turns into two hex groups, 1.2 giving
  // 0x0102, printed as 102, and 3.4 giving 304.
  for (const Case& c : kCases) ExpectCase(c.input, c);
}

TEST(CanonicalUrlTest, PathQueryAndRef) {
  // Unescaping must not create a new escape. In a%%341 the first % starts none and %34 is the
  // digit 4, which would leave a%41 and turn into aA on a second pass; writing the first % as %25
  // gives a%2541, which is stable. %2f stays escaped, since a plain slash would split the segment,
  // while %2e counts as a dot in dot segments. A query escapes non-ASCII bytes but a ref keeps
  // them, and in both an invalid byte becomes U+FFFD.
  const struct {
    const char* input;
    const char* spec;
    bool valid;
  } kCases[] = {
      {"http://host/%7e%41%2f", "http://host/~A%2f", true},
      {"http://h/a b\"<>^`{|}", "http://h/a%20b%22%3C%3E%5E%60%7B%7C%7D", true},
      {"http://h/!$&'()*+,;=:@[]-_~", "http://h/!$&'()*+,;=:@[]-_~", true},
      {"http://h/\xc3\xa9", "http://h/%C3%A9", true},
      {"http://h/%00", "http://h/%00", false},
      {"http://h/a%%341", "http://h/a%2541", true},
      {"http://h/50%", "http://h/50%", true},
      {"http://h/%2e/a/%2E%2e/b", "http://h/b", true},
      {"http://h/a/b/..", "http://h/a/", true},
      {"http://h/../../x", "http://h/x", true},
      {"http://h/a/.../b", "http://h/a/.../b", true},
      {"http://h/p?q'", "http://h/p?q%27", true},
      {"http://h/?a%zz b\"#<>", "http://h/?a%zz%20b%22#<>", true},
      {"http://h/?\xc3\xa9\xff", "http://h/?%C3%A9%EF%BF%BD", true},
      {"http://h#a b", "http://h/#a b", true},
      {"http://h/#\x01\xc3\xa9\xff", "http://h/#%01\xc3\xa9\xef\xbf\xbd", true},
  };
  for (const auto& c : kCases) {
    CanonicalUrl url(c.input);
    EXPECT_EQ(url.spec(), c.spec) << c.input;
    EXPECT_EQ(url.is_valid(), c.valid) << c.input;
  }
  // A NUL inside the path (not at the end of the C string) is escaped and
  // makes the URL invalid.
  CanonicalUrl with_nul(std::string("http://h/a\0b", 12));
  // The length 12 counts nine characters up to the last slash, then a, NUL and b; without it the
  // string would end at the NUL.
  EXPECT_EQ(with_nul.spec(), "http://h/a%00b");
  EXPECT_FALSE(with_nul.is_valid());
}

TEST(CanonicalUrlTest, InternationalHosts) {
  // Some literals are split in two because a hex escape takes every hex digit that follows: the c
  // of "cher" would otherwise join \xbc. An escaped host is decoded before conversion, so %C3%BC
  // is treated as the letter it encodes.
  const Case kCases[] = {
      {"http://B\xc3\xbc" "cher.de:81/", "http://xn--bcher-kva.de:81/", true, 81,
       "xn--bcher-kva.de"},
      {"http://\xe2\x98\x83.com/", "http://xn--n3h.com/", true, 80, "xn--n3h.com"},
      {"http://%C3%BC.de/", "http://xn--tda.de/", true, 80, "xn--tda.de"},
      // Transitional processing maps sharp s to "ss".
      {"http://fa\xc3\x9f.de/", "http://fass.de/", true, 80, "fass.de"},
      // Rejected by UTS #46: a bidi violation, a leading combining mark, a
      // zero-width joiner; written UTF-8 escaped from the input.
      {"http://a\xd7\x90.com/", "http://a%D7%90.com/", false, 80, "a%D7%90.com"},
      {"http://\xcc\x81" "a.com/", "http://%CC%81a.com/", false, 80, "%CC%81a.com"},
      {"http://\xe2\x80\x8d.com/", "http://%E2%80%8D.com/", false, 80, "%E2%80%8D.com"},
      // Not UTF-8 at all.
      {"http://\xff.de/", "http://%FF.de/", false, 80, "%FF.de"},
  };
  for (const Case& c : kCases) ExpectCase(c.input, c);
}

TEST(CanonicalUrlTest, OtherUrlKinds) {
  // A drive letter is raised to upper case and its | becomes a colon. It is looked for after dot
  // segments are resolved, so /../p:x/y gives /P:/x/y. An unknown scheme has no host here: //H/x
  // is all path and keeps its case. A tab in a data URL is escaped, whereas the http row above
  // drops it. For a filesystem URL the path is only what follows the inner URL, /a/b without
  // /temporary.
  const struct {
    const char* input;
    const char* spec;
    bool valid;
    const char* path;
  } kCases[] = {
      {"file:///c|/x/../y", "file:///C:/y", true, "/C:/y"},
      {"c:\\foo\\bar", "file:///C:/foo/bar", true, "/C:/foo/bar"},
      {"\\\\server\\share\\f", "file://server/share/f", true, "/share/f"},
      {"FILE://Host/p?q#r", "file://host/p?q#r", true, "/p"},
      {"file:x", "file:///x", true, "/x"},
      {"file:/../p:x/y", "file:///P:/x/y", true, "/P:/x/y"},
      {"///.////./c:c:", "file:///C:/c:", true, "/C:/c:"},
      {"mailto:a b@c?x y", "mailto:a%20b@c?x%20y", true, "a%20b@c"},
      {"mailto:\xc3\xa9<>", "mailto:%C3%A9%3C%3E", true, "%C3%A9%3C%3E"},
      {"javascript:alert(1)  ", "javascript:alert(1)", true, "alert(1)"},
      {"unknown://H/x?\x01#y", "unknown://H/x?%01#y", true, "//H/x"},
      {"data:text/plain,a\tb", "data:text/plain,a%09b", true, "text/plain,a%09b"},
      {"filesystem:http://h/temporary/a/b?q", "filesystem:http://h/temporary/a/b?q", true, "/a/b"},
      {"filesystem:file:e:p/a", "filesystem:file:///E:/p/a", true, "/a"},
      {"filesystem:file:///E:", "filesystem:file:///E:/", true, ""},
      {"filesystem:mailto:x", "filesystem:mailto:x", false, "mailto:x"},
  };
  for (const auto& c : kCases) {
    CanonicalUrl url(c.input);
    EXPECT_EQ(url.spec(), c.spec) << c.input;
    EXPECT_EQ(url.is_valid(), c.valid) << c.input;
    EXPECT_EQ(url.path(), c.path) << c.input;
    if (url.is_valid()) {
      EXPECT_EQ(CanonicalUrl(url.spec()).spec(), url.spec()) << c.input;
    }
  }
  CanonicalUrl filesystem("filesystem:HTTP://H/temporary/a");
  // An assertion that ends the test, because the next line dereferences the pointer.
  ASSERT_NE(filesystem.inner_url(), nullptr);
  EXPECT_EQ(filesystem.inner_url()->spec(), "http://h/temporary");
  CanonicalUrl copy = filesystem;
  ASSERT_NE(copy.inner_url(), nullptr);
  // Different addresses show that the copy owns an inner URL of its own.
  EXPECT_NE(copy.inner_url(), filesystem.inner_url()) << "copies are deep";
}

TEST(CanonicalUrlTest, ComponentsOfTheLoggingEndpoint) {
  CanonicalUrl url("https://user:pw@logs.example.com:8443/log?hasfast=true#frag");
  EXPECT_TRUE(url.is_valid());
  EXPECT_EQ(url.scheme(), "https");
  EXPECT_EQ(url.username(), "user");
  EXPECT_EQ(url.password(), "pw");
  EXPECT_EQ(url.host(), "logs.example.com");
  EXPECT_EQ(url.port(), "8443");
  EXPECT_EQ(url.path(), "/log");
  EXPECT_EQ(url.query(), "hasfast=true");
  EXPECT_EQ(url.ref(), "frag");
  EXPECT_EQ(url.EffectivePort(), 8443);
  EXPECT_FALSE(url.parsed().potentially_dangling_markup);
  // This input holds both a newline and a '<', while the URL above has neither.
  EXPECT_TRUE(CanonicalUrl("http://h/\n<p").parsed().potentially_dangling_markup);
}

TEST(CanonicalUrlTest, ReplaceHostAndPort) {
  CanonicalUrl url("https://logs.example.com/log?hasfast=true");
  // Each replacement returns a new URL, so they can be chained; the host is folded to lower case
  // on the way.
  CanonicalUrl moved = url.ReplaceHost("LOCALHOST").ReplacePort(8080);
  EXPECT_EQ(moved.spec(), "https://localhost:8080/log?hasfast=true");
  EXPECT_TRUE(moved.is_valid());
  // 443 is the default for https, so the rebuilt text omits it.
  EXPECT_EQ(url.ReplacePort(443).spec(), "https://logs.example.com/log?hasfast=true");
  // The slash is judged as a host character and does not start a path, which makes the result
  // invalid.
  CanonicalUrl broken = url.ReplaceHost("a/b");
  EXPECT_FALSE(broken.is_valid());
  // The new host goes through the host rules as a whole; a ':' in it is no
  // port separator.
  CanonicalUrl colon = url.ReplaceHost("a:1");
  EXPECT_EQ(colon.spec(), "https://a:1/log?hasfast=true");
  EXPECT_FALSE(colon.is_valid());
  EXPECT_EQ(colon.host(), "a:1");
  EXPECT_EQ(colon.port(), "");
  // 99999 is above 65535, so the URL is invalid before the call and a good new host does not
  // repair it.
  EXPECT_EQ(CanonicalUrl("http://h:99999/").ReplaceHost("x").spec(), "");
  EXPECT_FALSE(CanonicalUrl("http://h:99999/").ReplacePort(1).is_valid());
}

TEST(CanonOutputTest, GrowsByDoublingAndKeepsText) {
  RawCanonOutput<4> output;
  EXPECT_EQ(output.capacity(), 4);
  // The fifth character doubles the capacity from 4 to 8 and the ninth from 8 to 16, which holds
  // all ten. Looping over a std::string leaves out the NUL that ends the literal.
  for (char c : std::string("abcdefghij")) output.push_back(c);
  EXPECT_EQ(std::string(output.data(), output.length()), "abcdefghij");
  EXPECT_EQ(output.capacity(), 16);
  std::string text;
  StdStringCanonOutput into_string(&text);
  into_string.Append("xyz", 3);
  // The text is compared only after Complete(), as in the CanonicalUrl constructor.
  into_string.Complete();
  EXPECT_EQ(text, "xyz");
}

// Pretends to be full at a given size and records what it is asked to grow
// to, without holding any memory.
class GrowthProbe : public CanonOutputT<char> {
 public:
  // Length equal to capacity makes the next push_back ask for room.
  explicit GrowthProbe(int32_t full) {
    capacity_ = full;
    length_ = full;
  }
  // Leaves capacity_ as it was, so push_back still finds no room and drops the character. Raising
  // it here would let push_back write to a buffer that was never allocated.
  void Resize(int32_t capacity) override { requested.push_back(capacity); }
  std::vector<int32_t> requested;
};

TEST(CanonOutputTest, NeverAsksForMoreThanTheLimit) {
  // 2^28 doubles to 2^29, which is within the limit. 2^29 would double to 2^30, one more than
  // allowed, so no request is expected.
  const struct {
    int32_t full;
    std::vector<int32_t> requested;
  } kCases[] = {
      {1 << 28, {1 << 29}},
      // Doubling once more would pass 2^30 - 1: the character is dropped.
      {1 << 29, {}},
      {CanonOutputT<char>::kMaxCapacity, {}},
  };
  for (const auto& c : kCases) {
    GrowthProbe probe(c.full);
    probe.push_back('x');
    EXPECT_EQ(probe.requested, c.requested) << c.full;
    // The length stays the same in every row, even the one that asked to grow, since the probe
    // gains no room.
    EXPECT_EQ(probe.length(), c.full) << c.full;
  }
}

TEST(IdnaTest, ConvertsThroughUts46AndExposesItsData) {
  RawCanonOutput16<4> output;  // Too small: the call grows it and retries.
  std::u16string host = u"b\u00fccher.example";
  // The 14 input units become 21, far beyond the initial room for 4.
  ASSERT_TRUE(IDNToASCII(host.data(), static_cast<int32_t>(host.size()), &output));
  EXPECT_EQ(std::u16string(output.data(), output.length()), u"xn--bcher-kva.example");
  std::u16string bidi = u"a\u05d0";
  // A Latin letter followed by a Hebrew one in the same label breaks the bidi rule, so the
  // conversion must report failure.
  EXPECT_FALSE(IDNToASCII(bidi.data(), static_cast<int32_t>(bidi.size()), &output));
  // ICU's common data starts with its header: size, then 0xda 0x27.
  const auto* data = static_cast<const uint8_t*>(uprv_getICUData_uts46());
  ASSERT_NE(data, nullptr);
  // The header size takes the first two bytes, so the two marker bytes sit at offsets 2 and 3 in
  // either byte order.
  EXPECT_EQ(data[2], 0xda);
  EXPECT_EQ(data[3], 0x27);
}

}  // namespace
}  // namespace url
