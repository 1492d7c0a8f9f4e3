// The libcurl stand-in against real servers on 127.0.0.1, plain and TLS.
#include "platform/wininet.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <sched.h>
#include <openssl/opensslv.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

// Drives the WinINet calls against loopback servers over plain TCP and TLS, and compares what each
// side saw. The fixtures build on one another: the base one opens a session and turns a whole
// request into an Outcome, the TLS one first checks that test certificates exist, and the trust
// one opens sessions with chosen CA files, which are read from the environment at opening. Cases
// that need their own mount namespace, memory limit or standard input run the probe program in a
// forked child instead. Arguments and environment for such a child are built before the fork, from
// the variables reached through this pointer, and its output comes back through temporary files.
extern char** environ;

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <tuple>
#include <thread>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "platform/error_text.h"
#include "platform/wininet_tls_backend_linux.h"
#include "platform/wininet_trust_linux.h"
#include "tests/support/loopback_server.h"

namespace {

using loopback::HeaderNames;
using loopback::LoopbackServer;
using loopback::ReceivedRequest;
using loopback::Respond;
using loopback::ServerConnection;
using testing::ElementsAre;
using testing::UnorderedElementsAre;

// What one exchange left behind. When sent is false, only error is filled in, because ExchangeOn
// returns before it asks for the status, body or headers. When sent is true, a nonzero error goes
// together with read_failed.
struct Outcome {
  bool sent = false;
  DWORD error = 0;  // of the send, or of the first failing read
  DWORD status = 0;
  // One entry per line of the reply's head, the status line first, without line breaks.
  std::vector<std::string> raw_headers;
  // Stays empty for a status outside 200 to 206, since ExchangeOn does not read such a reply.
  std::string body;
  bool read_failed = false;
};

// Holds one session for the length of a test. A test may close or swap session_, as long as it
// holds an open handle again when this TearDown runs.
class WininetTest : public testing::Test {
 protected:
  void SetUp() override {
    // The agent name goes out as the User-Agent header, which SendsExactlyTheRequestItIsGiven
    // compares literally, so the two have to change together.
    session_ = InternetOpenA("Kiln Network Agent", INTERNET_OPEN_TYPE_PRECONFIG, nullptr,
                             nullptr, 0);
    // A fatal failure in SetUp makes googletest skip the test's body, so no test runs on a null
    // session.
    ASSERT_NE(session_, nullptr);
  }
  void TearDown() override { InternetCloseHandle(session_); }

  // Sets the option on the session, not on a request, so a test calls it before Exchange and
  // relies on the handles opened afterwards being governed by it.
  void SetTimeout(DWORD option, DWORD milliseconds) {
    ASSERT_TRUE(InternetSetOptionA(session_, option, &milliseconds, sizeof(milliseconds)));
  }

  // One request from open to close, reading the whole body.
  Outcome Exchange(int port, DWORD flags = 0, const std::string& headers = "",
                   const std::string& body = "payload", const char* verb = "POST",
                   const char* object = "/log?hasfast=true") {
    // The connection handle lives for this one request only. Repeated calls therefore show what
    // the session itself keeps between requests.
    Outcome outcome;
    HINTERNET connection = InternetConnectA(session_, "127.0.0.1", static_cast<INTERNET_PORT>(port),
                                            nullptr, nullptr, INTERNET_SERVICE_HTTP, 0, 0);
    EXPECT_NE(connection, nullptr);
    outcome = ExchangeOn(connection, flags, headers, body, verb, object);
    InternetCloseHandle(connection);
    return outcome;
  }

  // Runs one request on a connection that the caller owns and keeps open, so that several can
  // share a handle. The order is fixed: headers and options before the send, then status, body and
  // raw head, and the request is closed on both ways out.
  Outcome ExchangeOn(HINTERNET connection, DWORD flags, const std::string& headers,
                     const std::string& body, const char* verb, const char* object) {
    Outcome outcome;
    HINTERNET request =
        HttpOpenRequestA(connection, verb, object, nullptr, nullptr, nullptr, flags, 0);
    EXPECT_NE(request, nullptr);
    if (!headers.empty()) {
      EXPECT_TRUE(HttpAddRequestHeadersA(request, headers.c_str(),
                                         static_cast<DWORD>(headers.size()), HTTP_ADDREQ_FLAG_ADD));
    }
    DWORD on = TRUE;
    // Asks for decoded bodies, so that the gzip reply in ChunkedAndGzipBodiesArriveDecoded can be
    // compared with its plain text.
    EXPECT_TRUE(InternetSetOptionA(request, INTERNET_OPTION_HTTP_DECODING, &on, sizeof(on)));
    // The send takes its data through a non-const pointer, hence a writable copy that lives until
    // the exchange is over. An empty body goes as null with length 0; the GET test expects no
    // Content-Length header in that case.
    std::string copy = body;
    outcome.sent = HttpSendRequestA(request, nullptr, 0, copy.empty() ? nullptr : copy.data(),
                                    static_cast<DWORD>(copy.size()));
    if (!outcome.sent) {
      // Taken before the request is closed, because closing is another API call and could replace
      // the last error.
      outcome.error = GetLastError();
      InternetCloseHandle(request);
      return outcome;
    }
    DWORD length = sizeof(outcome.status);
    // With the number flag the status arrives as a DWORD instead of text, which is why the buffer
    // is the status field itself and length its size.
    EXPECT_TRUE(HttpQueryInfoA(request, HTTP_QUERY_STATUS_CODE | HTTP_QUERY_FLAG_NUMBER,
                               &outcome.status, &length, nullptr));
    // Other replies are closed with their body unread.
    // EndlessBodyOfAnUnreadReplyDoesNotHoldTheClose depends on that: reading its 500 reply to the
    // end would never finish.
    if (outcome.status >= 200 && outcome.status <= 206) {
      // Smaller than the larger test bodies on purpose of the loop: the 100000 bytes of the gzip
      // test take at least 34 reads.
      char chunk[3000];
      DWORD read = 0;
      while (InternetReadFile(request, chunk, sizeof(chunk), &read) && read > 0) {
        outcome.body.append(chunk, read);
      }
      // A finished body and a failing read both end the loop, and the last error tells them apart.
      // Bytes appended earlier stay in the body, so a reply that breaks off after 5000 bytes still
      // yields those 5000.
      if (read == 0 && GetLastError() != 0) {
        outcome.read_failed = true;
        outcome.error = GetLastError();
      }
    }
    DWORD size = 0;
    // The first query passes no buffer and is meant to fail: it reports the size needed, and the
    // second query fills a block of that size. Both come after the body, so they also show that
    // the head can still be queried once a read has failed.
    EXPECT_FALSE(HttpQueryInfoA(request, HTTP_QUERY_RAW_HEADERS, nullptr, &size, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
    std::string block(size, '\0');
    EXPECT_TRUE(HttpQueryInfoA(request, HTTP_QUERY_RAW_HEADERS, block.data(), &size, nullptr));
    // Each line in the block ends with a NUL, and an empty line ends the list. For "A\0B\0\0" the
    // loop takes "A" at offset 0 and "B" at offset 2, then stops at the NUL at offset 4.
    for (size_t start = 0; start < block.size() && block[start] != '\0';) {
      size_t end = block.find('\0', start);
      outcome.raw_headers.push_back(block.substr(start, end - start));
      start = end + 1;
    }
    InternetCloseHandle(request);
    return outcome;
  }

  HINTERNET session_ = nullptr;
};


// Packs the text with a single deflate call, so the output buffer has to hold the whole result at
// once. The text's length plus 128 bytes is ample for the repetitive text it is used on.
std::string Gzip(const std::string& text) {
  z_stream stream{};
  // Adding 16 to the 15 window bits makes zlib write a gzip header and trailer instead of its own
  // format, to match the reply's Content-Encoding.
  deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  std::string out(text.size() + 128, '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  stream.avail_in = static_cast<uInt>(text.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  deflate(&stream, Z_FINISH);
  // The buffer was sized for the worst expected case; total_out is the number of bytes deflate
  // really wrote, and it has to be read before deflateEnd releases the stream.
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return out;
}

// The name list must match exactly, so a header that libcurl adds by itself, such as Accept or a
// POST's Content-Type, fails the test. X-Empty matters because libcurl by default takes a header
// with nothing after the colon as a request to leave it out. The NUL inside the body shows that
// its length is honoured: a C string would end after 1 byte instead of 3.
TEST_F(WininetTest, SendsExactlyTheRequestItIsGiven) {
  LoopbackServer server(Respond([](const ReceivedRequest&) {
    return "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
  }));
  Outcome outcome = Exchange(server.port(), 0, "Authorization: Bearer t\r\nX-Empty: \r\n",
                             std::string("a\0b", 3));
  ASSERT_TRUE(outcome.sent) << outcome.error;
  ASSERT_EQ(server.requests().size(), 1u);
  ReceivedRequest seen = server.requests()[0];
  EXPECT_EQ(seen.request_line, "POST /log?hasfast=true HTTP/1.1");
  EXPECT_THAT(HeaderNames(seen), UnorderedElementsAre("Host", "User-Agent", "Authorization",
                                                      "X-Empty", "Content-Length"));
  EXPECT_THAT(seen.header_lines, testing::Contains("User-Agent: Kiln Network Agent"));
  EXPECT_THAT(seen.header_lines, testing::Contains("Authorization: Bearer t"));
  EXPECT_EQ(seen.body, std::string("a\0b", 3));
}

// The target has parts that a URL parser likes to tidy up: with its dot segments resolved,
// /a/../b/./c would become /b/c, and %41 would become A if it were decoded. The exact header list
// also shows that no Content-Length goes out with the GET.
TEST_F(WininetTest, TargetIsSentAsGivenAndGetHasNoBody) {
  LoopbackServer server(Respond([](const ReceivedRequest&) {
    return "HTTP/1.1 204 No Content\r\n\r\n";
  }));
  Outcome outcome = Exchange(server.port(), 0, "", "", "GET", "/a/../b/./c?q=%41#frag");
  ASSERT_TRUE(outcome.sent) << outcome.error;
  EXPECT_EQ(outcome.status, 204u);
  ReceivedRequest seen = server.requests().at(0);
  // The fragment never travels; the rest is untouched.
  EXPECT_EQ(seen.request_line, "GET /a/../b/./c?q=%41 HTTP/1.1");
  EXPECT_THAT(HeaderNames(seen), UnorderedElementsAre("Host", "User-Agent"));
}

// The server sends an interim head before the final one. If heads were simply collected, the list
// would begin with "HTTP/1.1 100 Continue", and the status could come out as 100 instead of 201.
TEST_F(WininetTest, RawHeadersAreTheFinalHeadOnly) {
  LoopbackServer server([](ServerConnection& connection) {
    if (!connection.ReadRequest()) return;
    connection.Write("HTTP/1.1 100 Continue\r\n\r\n");
    connection.Write("HTTP/1.1 201 Created\r\nX-One: 1\r\nContent-Length: 4\r\n\r\nbody");
  });
  Outcome outcome = Exchange(server.port());
  ASSERT_TRUE(outcome.sent) << outcome.error;
  EXPECT_EQ(outcome.status, 201u);
  EXPECT_THAT(outcome.raw_headers,
              ElementsAre("HTTP/1.1 201 Created", "X-One: 1", "Content-Length: 4"));
  EXPECT_EQ(outcome.body, "body");
}

TEST_F(WininetTest, ChunkedAndGzipBodiesArriveDecoded) {
  std::string text(100000, 'x');
  // Changes every seventh byte so that the text is not one uniform run and a shifted piece would
  // show: offset 0 gets 'a', offset 7 gets 'h' and offset 28 wraps round to 'c'.
  for (size_t i = 0; i < text.size(); i += 7) text[i] = static_cast<char>('a' + i % 26);
  std::string packed = Gzip(text);
  LoopbackServer server(Respond([&](const ReceivedRequest& request) {
    if (request.request_line.find("/gzip") != std::string::npos) {
      // The length counts the packed bytes that travel, not the 100000 of the text, so the client
      // must not take it for the decoded size.
      return "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: " +
             std::to_string(packed.size()) + "\r\n\r\n" + packed;
    }
    // Two chunks, of 3 and 5 bytes, and the zero chunk that ends the body. The sizes and line
    // breaks between them must not turn up in the result.
    return std::string("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
                       "3\r\nabc\r\n5\r\ndefgh\r\n0\r\n\r\n");
  }));
  Outcome chunked = Exchange(server.port(), 0, "", "x", "POST", "/chunked");
  EXPECT_EQ(chunked.body, "abcdefgh");
  Outcome gzip = Exchange(server.port(), 0, "", "x", "POST", "/gzip");
  EXPECT_EQ(gzip.body, text);
  // Decoding is switched on for each exchange, yet it must not alter the request by announcing the
  // encodings that the client accepts.
  for (const ReceivedRequest& request : server.requests()) {
    EXPECT_THAT(HeaderNames(request), testing::Not(testing::Contains("Accept-Encoding")));
  }
}

// The reply has no end of its own, so closing the request has to drop the connection instead of
// draining it. Five seconds is a generous bound for a loopback exchange that needs no body.
TEST_F(WininetTest, EndlessBodyOfAnUnreadReplyDoesNotHoldTheClose) {
  LoopbackServer server([](ServerConnection& connection) {
    if (!connection.ReadRequest()) return;
    connection.Write("HTTP/1.1 500 Oops\r\nTransfer-Encoding: chunked\r\n\r\n");
    // The size line is hexadecimal: 1000 stands for the 4096 bytes that follow.
    std::string chunk = "1000\r\n" + std::string(4096, 'e') + "\r\n";
    // Runs until a write fails, as it does once the client has dropped the connection, or until
    // the server is being stopped.
    while (!connection.stopping() && connection.Write(chunk)) {
    }
  });
  auto start = std::chrono::steady_clock::now();
  Outcome outcome = Exchange(server.port());
  EXPECT_TRUE(outcome.sent);
  EXPECT_EQ(outcome.status, 500u);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST_F(WininetTest, SilentServerTimesOut) {
  SetTimeout(INTERNET_OPTION_RECEIVE_TIMEOUT, 300);
  LoopbackServer server([](ServerConnection& connection) {
    // Takes the request and keeps the connection open without a word, which leaves the 300 ms
    // receive time-out as the thing that ends the send.
    if (connection.ReadRequest()) connection.WaitForClose();
  });
  Outcome outcome = Exchange(server.port());
  EXPECT_FALSE(outcome.sent);
  EXPECT_EQ(outcome.error, ERROR_INTERNET_TIMEOUT);
}

TEST_F(WininetTest, RefusedConnection) {
  int port;
  {
    // The server exists just long enough to obtain a port number. Leaving the scope destroys it,
    // so nothing listens on that port when the request is made.
    LoopbackServer closed(Respond([](const ReceivedRequest&) { return std::string(); }));
    port = closed.port();
  }
  Outcome outcome = Exchange(port);
  EXPECT_FALSE(outcome.sent);
  EXPECT_EQ(outcome.error, ERROR_INTERNET_CANNOT_CONNECT);
}

// A body that breaks off, by a reset or by going silent past the receive
// time-out: the read fails, what came stays read, and the reply's head can
// still be queried.
TEST_F(WininetTest, AFailedReadEndsTheBodyAndLeavesTheHeadQueryable) {
  struct Case {
    const char* name;
    bool reset;  // else the server falls silent
    // One match is enough, because a reset can surface as either of two errors.
    std::vector<DWORD> errors;
  };
  const Case cases[] = {
      {"reset", true, {ERROR_INTERNET_CONNECTION_RESET, ERROR_INTERNET_CONNECTION_ABORTED}},
      {"stall", false, {ERROR_INTERNET_TIMEOUT}},
  };
  SetTimeout(INTERNET_OPTION_RECEIVE_TIMEOUT, 300);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackServer server([&](ServerConnection& connection) {
      if (!connection.ReadRequest()) return;
      // Promises 100000 bytes and delivers 5000, so the client cannot mistake the break for a
      // proper end of the body.
      connection.Write("HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n" +
                       std::string(5000, 'r'));
      if (!c.reset) return connection.WaitForClose();
      // Gives the client time to take in the 5000 bytes, since a TCP reset can discard data that
      // was received but not yet read. The pause stays below the 300 ms time-out, or the case
      // would end as a stall instead of a reset.
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      connection.Reset();
    });
    Outcome outcome = Exchange(server.port());
    ASSERT_TRUE(outcome.sent);
    EXPECT_EQ(outcome.body, std::string(5000, 'r'));
    EXPECT_TRUE(outcome.read_failed);
    EXPECT_THAT(c.errors, testing::Contains(outcome.error));
    EXPECT_THAT(outcome.raw_headers, ElementsAre("HTTP/1.1 200 OK", "Content-Length: 100000"));
  }
}

// Sends three requests on one connection handle and three on handles of their own, and expects the
// server to have accepted a single TCP connection for all six. That can hold only if the
// connection outlives the handle it was first opened for.
TEST_F(WininetTest, SessionKeepsTcpConnectionsAcrossConnectionHandles) {
  LoopbackServer server(Respond([](const ReceivedRequest&) {
    return "HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\n1";
  }));
  HINTERNET kept = InternetConnectA(session_, "127.0.0.1", static_cast<INTERNET_PORT>(server.port()),
                                    nullptr, nullptr, INTERNET_SERVICE_HTTP, 0, 0);
  for (int i = 0; i < 3; ++i) {
    // The known length lets the client read each reply to its end, which leaves the TCP connection
    // fit for the next request.
    EXPECT_EQ(ExchangeOn(kept, 0, "", "x", "POST", "/").body, "1");
  }
  InternetCloseHandle(kept);
  // A new handle per request, as the connection cache makes once the last
  // request has let its handle go.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Exchange(server.port()).body, "1");
  EXPECT_EQ(server.accept_count(), 1);
  EXPECT_EQ(server.requests().size(), 6u);
}

// Handles are closed parent first here, so an open request has to keep alive whatever it needs of
// its session and connection.
TEST_F(WininetTest, SessionClosedBeforeItsRequestStaysUsable) {
  LoopbackServer server(Respond([](const ReceivedRequest&) {
    return "HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\n1";
  }));
  HINTERNET connection = InternetConnectA(session_, "127.0.0.1", static_cast<INTERNET_PORT>(server.port()),
                                          nullptr, nullptr, INTERNET_SERVICE_HTTP, 0, 0);
  HINTERNET request = HttpOpenRequestA(connection, "GET", "/", nullptr, nullptr, nullptr, 0, 0);
  EXPECT_TRUE(InternetCloseHandle(session_));
  EXPECT_TRUE(InternetCloseHandle(connection));
  // Puts a live handle in place of the one closed above, since TearDown closes session_ whatever
  // the test did with it.
  session_ = InternetOpenA("again", INTERNET_OPEN_TYPE_DIRECT, nullptr, nullptr, 0);
  EXPECT_TRUE(HttpSendRequestA(request, nullptr, 0, nullptr, 0));
  EXPECT_TRUE(InternetCloseHandle(request));
}

// The block ends properly but has a lone CR in the middle, which some receivers would take as the
// start of a second header, X-B. The call has to refuse the whole block. The test never sends, so
// the port is just a number to open a handle with.
TEST_F(WininetTest, RefusesHeaderLinesWithStrayLineBreaks) {
  LoopbackServer server(Respond([](const ReceivedRequest&) { return std::string(); }));
  HINTERNET connection = InternetConnectA(session_, "127.0.0.1", 1, nullptr, nullptr,
                                          INTERNET_SERVICE_HTTP, 0, 0);
  HINTERNET request = HttpOpenRequestA(connection, "GET", "/", nullptr, nullptr, nullptr, 0, 0);
  const std::string block = "X-A: 1\rX-B: 2\r\n";
  EXPECT_FALSE(HttpAddRequestHeadersA(request, block.c_str(), static_cast<DWORD>(block.size()),
                                      HTTP_ADDREQ_FLAG_ADD));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  InternetCloseHandle(request);
  InternetCloseHandle(connection);
}

class WininetTlsTest : public WininetTest {
 protected:
  // The certificates come first because a session takes its extra CA file from the environment
  // when it opens.
  void SetUp() override {
    ASSERT_TRUE(loopback::TrustedTestCertificates().ok())
        << "openssl could not make the test certificates";
    WininetTest::SetUp();
  }
  const loopback::TestCertificates& certificates() { return loopback::TrustedTestCertificates(); }
};

// The server listens on a port that does not suggest HTTPS, so TLS has to follow from
// INTERNET_FLAG_SECURE alone. Echoing the body shows that data passes both ways through the
// encrypted connection.
TEST_F(WininetTlsTest, SecureRequestOnAnyPortSpeaksTls) {
  LoopbackServer server(Respond([](const ReceivedRequest& request) {
                          return "HTTP/1.1 200 OK\r\nContent-Length: " +
                                 std::to_string(request.body.size()) + "\r\n\r\n" + request.body;
                        }),
                        certificates().cert_file(), certificates().key_file());
  Outcome outcome = Exchange(server.port(), INTERNET_FLAG_SECURE, "", "over tls");
  ASSERT_TRUE(outcome.sent) << outcome.error;
  EXPECT_EQ(outcome.body, "over tls");
  EXPECT_EQ(server.plain_connections(), 0);
}

// Two kinds of refusal with an error each: a certificate made out to another host, and one whose
// CA is unknown. In the first case the server must not have received a request either, so the
// refusal comes before anything is sent over HTTP.
TEST_F(WininetTlsTest, CertificateProblemsAreRefused) {
  LoopbackServer wrong_host(Respond([](const ReceivedRequest&) { return std::string(); }),
                            certificates().wrong_host_cert_file(),
                            certificates().wrong_host_key_file());
  Outcome outcome = Exchange(wrong_host.port(), INTERNET_FLAG_SECURE);
  EXPECT_FALSE(outcome.sent);
  EXPECT_EQ(outcome.error, ERROR_INTERNET_SEC_CERT_CN_INVALID);
  EXPECT_TRUE(wrong_host.requests().empty());

  // Without the extra CA the test CA is unknown.
  unsetenv("TALLYHUB_EXTRA_CA_FILE");
  // The variable is absent only while this session opens and is set again at once. The refusal
  // below therefore also shows that a session keeps the trust it was opened with.
  HINTERNET plain_trust = InternetOpenA("x", INTERNET_OPEN_TYPE_DIRECT, nullptr, nullptr, 0);
  setenv("TALLYHUB_EXTRA_CA_FILE", certificates().ca_file().c_str(), 1);
  // Exchange works on session_, so the two handles change places for this one call and then back.
  // The temporary session is closed here and the fixture's own in TearDown.
  std::swap(plain_trust, session_);
  LoopbackServer right_host(Respond([](const ReceivedRequest&) { return std::string(); }),
                            certificates().cert_file(), certificates().key_file());
  outcome = Exchange(right_host.port(), INTERNET_FLAG_SECURE);
  std::swap(plain_trust, session_);
  InternetCloseHandle(plain_trust);
  EXPECT_FALSE(outcome.sent);
  EXPECT_EQ(outcome.error, ERROR_INTERNET_INVALID_CA);
}

// Sets an environment variable (null: unsets it) for the object's lifetime.
class ScopedVariable {
 public:
  ScopedVariable(const char* name, const char* value) : name_(name) {
    // Copied before the variable is changed, because the text getenv points to may not survive the
    // setenv that follows.
    if (const char* old = std::getenv(name)) old_ = old;
    Set(value);
  }
  // A variable that was not set before is unset again, not left behind with an empty value.
  ~ScopedVariable() { Set(old_ ? old_->c_str() : nullptr); }

 private:
  void Set(const char* value) {
    if (value != nullptr) {
      setenv(name_, value, 1);
    } else {
      unsetenv(name_);
    }
  }
  // Kept as a pointer without a copy, so the name has to outlive the object; callers pass string
  // literals.
  const char* name_;
  std::optional<std::string> old_;
};

// A file of the test's text, removed with the object.
class TextFile {
 public:
  // mkstemp creates the file and writes its final name over the X's, so the pattern must be a
  // writable array and path_ can be filled only afterwards.
  explicit TextFile(const std::string& text) {
    char pattern[] = "/tmp/wininet_test_caXXXXXX";
    int fd = mkstemp(pattern);
    if (fd >= 0) close(fd);
    path_ = pattern;
    // The stream is a temporary: by the end of this statement the text is flushed and the file
    // closed, ready to be read by name.
    std::ofstream(path_) << text;
  }
  ~TextFile() { unlink(path_.c_str()); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Gives an empty string when the file cannot be opened, so a caller sees that as a mismatch in the
// text it compares.
std::string ReadText(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Its BEGIN and END lines are complete, so it is split off as a block of its own and fails only
// when its content is read as a certificate.
constexpr char kCorruptBlock[] =
    "-----BEGIN CERTIFICATE-----\nMIIBroken+not+base64+DER==\n-----END CERTIFICATE-----\n";

// Trust with a CA file of the test's own as the system's store, so that the
// machine's store is never touched: what an extra CA file adds, and what a bad
// one leaves.
class WininetTrustTest : public WininetTest {
 protected:
  // Opens no session, unlike the base fixture: the tests first choose the CA files, and the
  // session reads them when it opens.
  void SetUp() override {
    ASSERT_TRUE(system_ca_.ok() && extra_ca_.ok()) << "openssl could not make the test certificates";
    system_file_ = system_ca_.ca_file();
  }
  // OpenAndReach closes the session it opened but leaves the old handle value in session_, so the
  // base class's TearDown would close it a second time.
  void TearDown() override {}

  // Whether a session opened with TALLYHUB_EXTRA_CA_FILE = `extra_file` and
  // PLATFORM_SYSTEM_CA_FILE = `system_file_` reaches a server signed by the
  // stand-in system CA and one signed by the extra CA; what the session
  // opening wrote to standard error in `*warnings`.
  struct Reach {
    Outcome system_signed;
    Outcome extra_signed;
  };
  Reach OpenAndReach(const std::string& extra_file, std::string* warnings) {
    ScopedVariable system("PLATFORM_SYSTEM_CA_FILE", system_file_.c_str());
    ScopedVariable extra("TALLYHUB_EXTRA_CA_FILE", extra_file.c_str());
    // Captures only while the session opens. Callers count the line breaks in the warnings, and
    // output from the exchanges would spoil that count.
    testing::internal::CaptureStderr();
    session_ = InternetOpenA("trust", INTERNET_OPEN_TYPE_DIRECT, nullptr, nullptr, 0);
    *warnings = testing::internal::GetCapturedStderr();
    EXPECT_NE(session_, nullptr);
    Reach reach;
    reach.system_signed = ExchangeWith(system_ca_);
    reach.extra_signed = ExchangeWith(extra_ca_);
    InternetCloseHandle(session_);
    return reach;
  }

  // Starts a TLS server that shows the signer's certificate and lives for this call only. The
  // caller must have opened session_; whether the request gets through then depends on whether
  // that session trusts the signer's CA.
  Outcome ExchangeWith(const loopback::TestCertificates& signer) {
    LoopbackServer server(Respond([](const ReceivedRequest&) {
                            return "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
                          }),
                          signer.cert_file(), signer.key_file());
    return Exchange(server.port(), INTERNET_FLAG_SECURE);
  }

  // Two separate authorities, so reaching a server signed by one proves nothing about trust in the
  // other.
  loopback::TestCertificates system_ca_;
  loopback::TestCertificates extra_ca_;
  std::string system_file_;  // the system's store: system_ca_'s CA unless a test says else
};

TEST_F(WininetTrustTest, AGoodCaBesideACorruptBlockIsTrustedBesidesTheSystemStore) {
  // The corrupt block comes first, which shows that reading goes on after a failure. The comment
  // line belongs to no block and takes no number, so the good certificate is block 2.
  TextFile file(std::string(kCorruptBlock) + "a comment between blocks\n" +
                ReadText(extra_ca_.ca_file()));
  std::string warnings;
  Reach reach = OpenAndReach(file.path(), &warnings);
  EXPECT_TRUE(reach.system_signed.sent) << reach.system_signed.error;
  EXPECT_TRUE(reach.extra_signed.sent) << reach.extra_signed.error;
  EXPECT_EQ(reach.extra_signed.body, "ok");
  EXPECT_THAT(warnings, testing::HasSubstr("Skipping PEM block 1 of the extra CA file " +
                                           file.path() + ": not a certificate."));
  EXPECT_THAT(warnings, testing::Not(testing::HasSubstr("PEM block 2")));
}

// All cases have to end alike: the system-signed server is reached and the extra-signed one is
// refused for its unknown CA. A useless extra file thus adds no trust and takes none away, and
// only the wording of the warning differs.
TEST_F(WininetTrustTest, AnUnreadableOrBadFileLeavesTheSystemStoreAlone) {
  TextFile corrupt_only(kCorruptBlock);
  TextFile empty("");
  struct Case {
    std::string path;
    std::string warning;
  };
  const Case cases[] = {
      {"/nonexistent/extra-ca.pem",
       "Cannot read the extra CA file /nonexistent/extra-ca.pem (No such file or directory); "
       "HTTPS trusts the system's CA store only."},
      {"/tmp", "Cannot read the extra CA file /tmp (Is a directory); "
               "HTTPS trusts the system's CA store only."},
      {corrupt_only.path(),
       "Skipping PEM block 1 of the extra CA file " + corrupt_only.path() + ": not a certificate."},
      {empty.path(), "The extra CA file " + empty.path() +
                         " holds no PEM block; HTTPS trusts the system's CA store only."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    std::string warnings;
    Reach reach = OpenAndReach(c.path, &warnings);
    EXPECT_TRUE(reach.system_signed.sent) << reach.system_signed.error;
    EXPECT_EQ(reach.system_signed.body, "ok");
    EXPECT_FALSE(reach.extra_signed.sent);
    EXPECT_EQ(reach.extra_signed.error, ERROR_INTERNET_INVALID_CA);
    // One line, naming the file.
    EXPECT_THAT(warnings, testing::HasSubstr(c.warning));
    // Each warning ends with a line break, so a count of 1 means that no second warning was
    // written.
    EXPECT_EQ(std::count(warnings.begin(), warnings.end(), '\n'), 1) << warnings;
  }
}

// Turns "a\nb" into "a\r\nb". It is meant for text with bare LF: a CR LF already there would get a
// second CR.
std::string WithCrLf(const std::string& text) {
  std::string out;
  for (char c : text) out += c == '\n' ? std::string("\r\n") : std::string(1, c);
  return out;
}

// A first block whose END line is lost or broken ends before the next BEGIN
// line: it is skipped with its WARNING, and the certificate after it is read
// by itself as block 2.
TEST_F(WininetTrustTest, ABlockWithABrokenEndLineNeverTakesTheCertificateAfterIt) {
  // A good certificate up to its END line.
  const std::string certificate = ReadText(system_ca_.ca_file());
  // Cuts right where the END marker starts, so the encoded lines keep their last line break and
  // whatever is appended starts on a line of its own.
  const std::string without_end = certificate.substr(0, certificate.find("-----END "));
  struct Case {
    const char* name;
    std::string first_block;
    bool crlf;
  };
  // Each case ends the first block differently in SplitPemBlocks. Without an END line the block
  // runs up to the next BEGIN; with an END line that lacks its dashes it stops at that line's
  // break, which is the LF in the second case and the CR in the third. The next BEGIN starts block
  // 2 in each of them.
  const Case cases[] = {
      {"no END line", without_end, false},
      {"END line without its closing dashes", without_end + "-----END CERTIFICATE\n", false},
      {"END line without its closing dashes, CR LF", without_end + "-----END CERTIFICATE\n", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The damaged copy of the system CA's certificate goes in front of the extra CA's whole one.
    // If the first block ran on into the second, the extra CA would be lost with it.
    std::string text = c.first_block + ReadText(extra_ca_.ca_file());
    TextFile file(c.crlf ? WithCrLf(text) : text);
    std::string warnings;
    Reach reach = OpenAndReach(file.path(), &warnings);
    EXPECT_TRUE(reach.extra_signed.sent) << reach.extra_signed.error;
    EXPECT_EQ(reach.extra_signed.body, "ok");
    EXPECT_THAT(warnings, testing::HasSubstr("Skipping PEM block 1 of the extra CA file " +
                                             file.path() + ": not a certificate."));
    EXPECT_EQ(std::count(warnings.begin(), warnings.end(), '\n'), 1) << warnings;
  }
}

// A system store that is missing or cannot be loaded counts as an empty one
// beside an extra CA file, with one WARNING; verification stays as strict.
TEST_F(WininetTrustTest, AnUnreadableSystemStoreLeavesTheExtraCasTrusted) {
  TextFile corrupt_store(kCorruptBlock);
  struct Case {
    std::string system_file;
    std::string reason;
  };
  const Case cases[] = {
      {"/nonexistent/system-ca.pem", "No such file or directory"},
      {corrupt_store.path(), "OpenSSL cannot load it"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.system_file);
    // OpenAndReach passes this member on through PLATFORM_SYSTEM_CA_FILE, so assigning it swaps
    // the system store for this pass.
    system_file_ = c.system_file;
    std::string warnings;
    Reach reach = OpenAndReach(extra_ca_.ca_file(), &warnings);
    EXPECT_TRUE(reach.extra_signed.sent) << reach.extra_signed.error;
    EXPECT_EQ(reach.extra_signed.body, "ok");
    // The system-signed server is the counter-check: a store that fails to load must not lead to
    // peers being accepted unverified.
    EXPECT_FALSE(reach.system_signed.sent);
    EXPECT_EQ(reach.system_signed.error, ERROR_INTERNET_INVALID_CA);
    EXPECT_THAT(warnings, testing::HasSubstr("Cannot read the system's CA store " + c.system_file +
                                             " (" + c.reason + "); HTTPS trusts the extra CA file " +
                                             extra_ca_.ca_file() + " without it."));
    EXPECT_EQ(std::count(warnings.begin(), warnings.end(), '\n'), 1) << warnings;
  }

  // Without an extra file nothing is trusted, as before, and the line says so.
  system_file_ = "/nonexistent/system-ca.pem";
  std::string warnings;
  Reach reach = OpenAndReach("", &warnings);
  // With no usable CA at all, verification still runs and refuses both servers instead of being
  // switched off.
  EXPECT_FALSE(reach.extra_signed.sent);
  EXPECT_EQ(reach.extra_signed.error, ERROR_INTERNET_INVALID_CA);
  EXPECT_FALSE(reach.system_signed.sent);
  EXPECT_EQ(reach.system_signed.error, ERROR_INTERNET_INVALID_CA);
  EXPECT_THAT(warnings, testing::HasSubstr("Cannot read the system's CA store " + system_file_ +
                                           " (No such file or directory); HTTPS trusts no CA."));
  EXPECT_EQ(std::count(warnings.begin(), warnings.end(), '\n'), 1) << warnings;
}

// A server that answers every request with an empty 200 reply.
loopback::Handler EmptyOkReply() {
  return Respond([](const ReceivedRequest&) {
    return std::string("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
  });
}

// libcurl's own CA bundle (empty when it has none) and the existing folders
// to hide it by: the bundle's own and libcurl's CA folder.
struct DefaultCaStore {
  std::string bundle;
  std::vector<std::string> folders;
};

// Asks a fresh libcurl handle, with no CA option set, which paths it uses by default. The result
// stays empty when there is no handle to ask, and the test that needs it then skips.
DefaultCaStore FindDefaultCaStore() {
  DefaultCaStore store;
  CURL* easy = curl_easy_init();
  if (easy == nullptr) return store;
  // The strings that libcurl returns here belong to it, so both are copied before the handle is
  // cleaned up.
  char* bundle = nullptr;
  char* folder = nullptr;
  curl_easy_getinfo(easy, CURLINFO_CAINFO, &bundle);
  curl_easy_getinfo(easy, CURLINFO_CAPATH, &folder);
  std::vector<std::string> candidates;
  if (bundle != nullptr) {
    store.bundle = bundle;
    // The folder is what stands before the last slash: /etc/ssl/certs/ca-certificates.crt gives
    // /etc/ssl/certs. A bundle directly under the root gives an empty name, which the loop below
    // drops.
    candidates.push_back(store.bundle.substr(0, store.bundle.rfind('/')));
  }
  if (folder != nullptr) candidates.push_back(folder);
  curl_easy_cleanup(easy);
  for (const std::string& candidate : candidates) {
    struct stat info;
    // A bind mount needs an existing folder to cover, so names that lead nowhere or to something
    // else are left out.
    if (candidate.empty() || stat(candidate.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) continue;
    // The bundle often lies in the CA folder itself, and a folder needs to be covered only once.
    if (std::find(store.folders.begin(), store.folders.end(), candidate) == store.folders.end()) {
      store.folders.push_back(candidate);
    }
  }
  return store;
}

// A write to a file of /proc, without allocating.
bool WriteProcFile(const char* path, const std::string& text) {
  int fd = open(path, O_WRONLY);
  if (fd < 0) return false;
  // The kernel takes an ID map in a single write and does not allow a second one, so a short write
  // counts as a failure and is not continued.
  bool written = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  close(fd);
  return written;
}

// In a child of a threaded process (so without allocating): a user and mount
// namespace of its own in which each folder of `folders` shows the empty
// folder `empty`. False where that is not allowed.
bool HideFolders(const std::vector<std::string>& folders, const char* empty,
                 const std::string& uid_map, const std::string& gid_map) {
  // The new user namespace is what gives an ordinary user the right to mount, and the mount
  // namespace keeps those mounts to this process.
  if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return false;
  // The order matters: without privilege outside the namespace, Linux refuses the gid_map write
  // until setgroups has been denied.
  if (!WriteProcFile("/proc/self/setgroups", "deny") ||
      !WriteProcFile("/proc/self/uid_map", uid_map) ||
      !WriteProcFile("/proc/self/gid_map", gid_map)) {
    return false;
  }
  // Private first, so that no mount made here can reach the machine's namespace.
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
  for (const std::string& folder : folders) {
    // Covers the folder's contents without changing them, so a file inside it can no longer be
    // found by its path.
    if (mount(empty, folder.c_str(), nullptr, MS_BIND, nullptr) != 0) return false;
  }
  return true;
}

// This process's environment with the trust variables replaced by
// `extra_file` and `system_file` (empty: unset).
std::vector<std::string> EnvironmentTrusting(const std::string& extra_file,
                                             const std::string& system_file = "") {
  std::vector<std::string> variables;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    std::string variable = *entry;
    // With position 0, rfind tries only the start of the string, which makes this a prefix test.
    // The equals sign is part of the prefix, so a longer variable name that begins the same way is
    // kept.
    if (variable.rfind("PLATFORM_SYSTEM_CA_FILE=", 0) == 0 ||
        variable.rfind("TALLYHUB_EXTRA_CA_FILE=", 0) == 0) {
      continue;
    }
    variables.push_back(std::move(variable));
  }
  if (!extra_file.empty()) variables.push_back("TALLYHUB_EXTRA_CA_FILE=" + extra_file);
  if (!system_file.empty()) variables.push_back("PLATFORM_SYSTEM_CA_FILE=" + system_file);
  return variables;
}

// Builds the null-terminated array that execve expects. The pointers lead into the strings of
// texts, so that vector has to outlive the result and stay unchanged; taking it by non-const
// reference also keeps a temporary from being passed.
std::vector<char*> PointersTo(std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  for (std::string& text : texts) pointers.push_back(text.data());
  pointers.push_back(nullptr);
  return pointers;
}

// The machine's own store, as on an image without the CA certificates
// package: the probe program runs where libcurl's CA folders show empty,
// without the machine's store being touched.
TEST_F(WininetTrustTest, AMachineWithoutItsCaBundleStillTrustsTheExtraCas) {
  const DefaultCaStore store = FindDefaultCaStore();
  if (store.bundle.empty() || store.folders.empty()) {
    GTEST_SKIP() << "libcurl reads no CA bundle of the machine's here";
  }
  const loopback::Handler reply = EmptyOkReply();
  LoopbackServer extra_signed(reply, extra_ca_.cert_file(), extra_ca_.key_file());
  // In this test system_ca_ is merely a CA that nobody names. Its server has to be refused, which
  // shows that a hidden store does not loosen verification.
  LoopbackServer other_signed(reply, system_ca_.cert_file(), system_ca_.key_file());
  char empty[] = "/tmp/wininet_test_no_casXXXXXX";
  ASSERT_NE(mkdtemp(empty), nullptr);
  // Removes the folder on each way out of the test, including the early returns made by GTEST_SKIP
  // and the ASSERT macros.
  struct RemovedAtEnd {
    const char* folder;
    ~RemovedAtEnd() { rmdir(folder); }
  } remove_empty{empty};
  // The child writes to files and not to pipes, so it cannot block on a full pipe while the parent
  // waits for it to exit.
  TextFile results("");
  TextFile warnings("");

  // All the child needs is made here: between fork and exec a child of this
  // threaded process must not allocate.
  const std::string uid_map = "0 " + std::to_string(getuid()) + " 1";
  // The fields are the ID inside, the ID outside and the count. For group 1000 the text is "0 1000
  // 1", which makes the process group 0 in its own namespace.
  const std::string gid_map = "0 " + std::to_string(getgid()) + " 1";
  std::vector<std::string> args = {WININET_PROBE, std::to_string(extra_signed.port()),
                                   std::to_string(other_signed.port())};
  std::vector<std::string> env = EnvironmentTrusting(extra_ca_.ca_file());
  std::vector<char*> argv = PointersTo(args);
  std::vector<char*> envp = PointersTo(env);
  int out = open(results.path().c_str(), O_WRONLY);
  int err = open(warnings.path().c_str(), O_WRONLY);
  ASSERT_TRUE(out >= 0 && err >= 0);
  // Differs from the exit codes of the probe, 0 and 2, so a machine that forbids namespaces leads
  // to a skip and not to a failure.
  constexpr int kNoNamespace = 3;
  fflush(nullptr);
  pid_t child = fork();
  if (child == 0) {
    if (dup2(out, STDOUT_FILENO) < 0 || dup2(err, STDERR_FILENO) < 0) _exit(2);
    // This has to happen in the child: unshare refuses a new user namespace to a process with
    // several threads, and the test's own view of the folders must stay as it is.
    if (!HideFolders(store.folders, empty, uid_map, gid_map)) _exit(kNoNamespace);
    execve(argv[0], argv.data(), envp.data());
    // Reached only when execve fails. _exit leaves without running the exit handlers and static
    // destructors copied from the parent.
    _exit(2);
  }
  // The parent's copies are closed before the assertion, which returns from the test if the fork
  // failed.
  close(out);
  close(err);
  ASSERT_GT(child, 0);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  if (WEXITSTATUS(status) == kNoNamespace) {
    GTEST_SKIP() << "user and mount namespaces are not allowed here";
  }
  const std::string logged = ReadText(warnings.path());
  ASSERT_EQ(WEXITSTATUS(status), 0) << logged;
  // The probe prints one line per port in the order of its arguments: first the server of the
  // extra CA, then that of the unnamed one.
  EXPECT_EQ(ReadText(results.path()),
            args[1] + ": sent\n" + args[2] + ": refused " +
                std::to_string(ERROR_INTERNET_INVALID_CA) + "\n");
  EXPECT_THAT(logged, testing::HasSubstr("Cannot read the system's CA store " + store.bundle +
                                         " (No such file or directory); HTTPS trusts the extra CA "
                                         "file " + extra_ca_.ca_file() + " without it."));
  EXPECT_EQ(std::count(logged.begin(), logged.end(), '\n'), 1) << logged;
}

// The TLS backend check: the extra certificates reach only OpenSSL contexts
// of this library's own major version.
TEST(WininetTlsBackendTest, OnlyTheOpenSslInUseTakesTheExtraCertificates) {
  // Built from the OpenSSL headers of this build, so the table moves with it: with major version 3
  // this is "OpenSSL/3.0.2", and the newer version to be turned down is "OpenSSL/4.0.0".
  const std::string own = "OpenSSL/" + std::to_string(OPENSSL_VERSION_MAJOR) + ".0.2";
  // When libcurl has several backends, it puts the inactive ones in parentheses. "OpenSSL/3.0.2
  // (GnuTLS/3.7.9)" therefore gives the OpenSSL part, while "(OpenSSL/3.0.2) Schannel" gives
  // Schannel, although OpenSSL comes first in the text.
  const struct {
    std::string ssl_version;  // as libcurl's curl_version_info gives it
    std::string backend;
    bool takes_contexts;
  } kCases[] = {
      {own, own, true},
      {own + " (GnuTLS/3.7.9)", own, true},
      {"(" + own + ") Schannel", "Schannel", false},
      {"GnuTLS/3.7.9", "GnuTLS/3.7.9", false},
      {"LibreSSL/3.8.2", "LibreSSL/3.8.2", false},
      {"BoringSSL", "BoringSSL", false},
      {"OpenSSL/" + std::to_string(OPENSSL_VERSION_MAJOR + 1) + ".0.0",
       "OpenSSL/" + std::to_string(OPENSSL_VERSION_MAJOR + 1) + ".0.0", false},
      {"", "", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.ssl_version);
    std::string backend = wininet_trust::ActiveTlsBackend(c.ssl_version);
    EXPECT_EQ(backend, c.backend);
    EXPECT_EQ(wininet_trust::TakesOpenSslContexts(backend), c.takes_contexts);
  }
  // The table works on made-up version strings. This checks the libcurl that is really linked, on
  // which the tests with an extra CA file depend.
  EXPECT_TRUE(wininet_trust::TakesOpenSslContexts(wininet_trust::LibcurlTlsBackend()))
      << "this build's libcurl: " << wininet_trust::LibcurlTlsBackend();
}

// With another backend the extra CA file is not used, and says so once;
// libcurl's own store decides, so a peer of the extra CA is refused.
TEST_F(WininetTrustTest, AnotherTlsBackendLeavesLibcurlsOwnTrust) {
  ScopedVariable system("PLATFORM_SYSTEM_CA_FILE", nullptr);
  ScopedVariable extra("TALLYHUB_EXTRA_CA_FILE", extra_ca_.ca_file().c_str());
  // libcurl is used directly here and no session has been opened first, so the test does the
  // global initialisation itself.
  curl_global_init(CURL_GLOBAL_DEFAULT);
  LoopbackServer server(EmptyOkReply(), extra_ca_.cert_file(), extra_ca_.key_file());
  const std::string url = "https://127.0.0.1:" + std::to_string(server.port()) + "/";
  // The real backend goes first as a control: the same server and CA file have to work with it, so
  // the refusal in the second pass comes from the backend's name alone.
  for (const std::string& backend :
       {wininet_trust::LibcurlTlsBackend(), std::string("GnuTLS/3.7.9")}) {
    SCOPED_TRACE(backend);
    testing::internal::CaptureStderr();
    // The name is passed in, which lets the test act out another backend although the linked
    // libcurl uses OpenSSL. The object outlives the easy handle it is applied to.
    wininet_trust::SessionTrust trust(backend);
    std::string warnings = testing::internal::GetCapturedStderr();
    CURL* easy = curl_easy_init();
    ASSERT_NE(easy, nullptr);
    trust.ApplyTo(easy);
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    // Keeps libcurl from using signals for its time-outs, which do not go well with a process that
    // has several threads.
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_TIMEOUT, 30L);
    CURLcode result = curl_easy_perform(easy);
    curl_easy_cleanup(easy);
    if (backend == wininet_trust::LibcurlTlsBackend()) {
      EXPECT_EQ(result, CURLE_OK) << curl_easy_strerror(result);
      EXPECT_EQ(warnings, "");
    } else {
      EXPECT_EQ(result, CURLE_PEER_FAILED_VERIFICATION) << curl_easy_strerror(result);
      EXPECT_THAT(warnings, testing::HasSubstr(
                                "libcurl's TLS backend is GnuTLS/3.7.9, not OpenSSL " +
                                std::to_string(OPENSSL_VERSION_MAJOR) + ": the extra CA file " +
                                extra_ca_.ca_file() +
                                " cannot be used; HTTPS trusts libcurl's own CA store."));
      EXPECT_EQ(std::count(warnings.begin(), warnings.end(), '\n'), 1) << warnings;
    }
  }
}

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;  // its shadow memory needs an unlimited address space
#else
constexpr bool kSanitized = false;
#endif

// What one run of wininet_probe gave.
struct ProbeRun {
  bool ended = false;  // within its bound
  // Stays -1 when the probe could not be started, was killed at the time limit or died from a
  // signal.
  int exit_code = -1;
  std::string out;
  std::string err;
  // Taken from ru_maxrss, which Linux gives in KiB.
  long peak_resident_kib = 0;
  std::string left_in_stdin;  // what the probe left of its standard input
};

// Runs wininet_probe on `ports` with the two trust variables set to `extra`
// and `system` (empty: unset), under a 1 GiB address-space limit, in a session
// of its own (no controlling terminal), with standard input a pipe holding
// `stdin_text`; killed after 60 s.
ProbeRun RunProbe(const std::string& extra, const std::string& system,
                  const std::vector<int>& ports, const std::string& stdin_text = "") {
  // Each early return hands back this untouched value with ended still false, so callers check
  // ended before they look at the rest.
  ProbeRun run;
  std::vector<std::string> args = {WININET_PROBE};
  for (int port : ports) args.push_back(std::to_string(port));
  std::vector<std::string> env = EnvironmentTrusting(extra, system);
  std::vector<char*> argv = PointersTo(args);
  std::vector<char*> envp = PointersTo(env);
  TextFile out_file("");
  TextFile err_file("");
  int out = open(out_file.path().c_str(), O_WRONLY);
  int err = open(err_file.path().c_str(), O_WRONLY);
  // Both ends are close-on-exec. The probe keeps just the copy that dup2 puts on its standard
  // input, because dup2 does not carry the flag over.
  int input[2];
  if (out < 0 || err < 0 || pipe2(input, O_CLOEXEC) != 0) return run;
  // Written before there is a reader, so the text has to fit into the pipe's buffer; a longer one
  // would block here.
  if (write(input[1], stdin_text.data(), stdin_text.size()) !=
      static_cast<ssize_t>(stdin_text.size())) {
    return run;
  }
  rlimit address_space{1L << 30, 1L << 30};
  fflush(nullptr);
  pid_t child = fork();
  if (child == 0) {
    // Only system calls between fork and exec: this process has threads.
    if (dup2(input[0], STDIN_FILENO) < 0 || dup2(out, STDOUT_FILENO) < 0 ||
        dup2(err, STDERR_FILENO) < 0 || setsid() < 0) {
      _exit(2);
    }
    // Makes a read without end run into a failed allocation at 1 GiB instead of using up the
    // machine's memory.
    if (!kSanitized && setrlimit(RLIMIT_AS, &address_space) != 0) _exit(2);
    execve(argv[0], argv.data(), envp.data());
    _exit(2);
  }
  close(out);
  close(err);
  int status = 0;
  rusage usage{};
  // Polls every 10 ms so that a hanging probe can be stopped after 60000 ms of waiting. wait4 is
  // used because it also reports the child's own resource usage. After a failed fork child is
  // negative and the loop is skipped.
  for (int waited_ms = 0; child > 0; waited_ms += 10) {
    pid_t done = wait4(child, &status, WNOHANG, &usage);
    if (done == child) {
      run.ended = true;
      break;
    }
    if (done < 0 || waited_ms >= 60000) {
      // The blocking wait after the kill collects the child, so it does not stay behind as a
      // zombie. ended remains false, which is how the caller learns of the time-out.
      kill(child, SIGKILL);
      wait4(child, &status, 0, &usage);
      break;
    }
    usleep(10000);
  }
  run.exit_code = run.ended && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  run.peak_resident_kib = usage.ru_maxrss;
  run.out = ReadText(out_file.path());
  run.err = ReadText(err_file.path());
  // With the write end gone, what is left reads to its end without waiting.
  close(input[1]);
  // Probe and parent share one pipe, so bytes the probe read are gone and the rest turns up here.
  // The parent keeps its read end open all along for this.
  char buffer[256];
  ssize_t got;
  while ((got = read(input[0], buffer, sizeof(buffer))) > 0) run.left_in_stdin.append(buffer, got);
  close(input[0]);
  return run;
}

// A block that asks for a passphrase is skipped like any block that is not a
// certificate: no prompt is written, the host's standard input stays unread,
// and the good CA after it is trusted.
TEST_F(WininetTrustTest, ABlockThatAsksForAPassphraseNeverPrompts) {
  // The two header lines declare the body encrypted, so a PEM reader has to obtain a passphrase
  // before it can go on to the content.
  const std::string encrypted =
      "-----BEGIN CERTIFICATE-----\n"
      "Proc-Type: 4,ENCRYPTED\n"
      "DEK-Info: AES-128-CBC,00112233445566778899AABBCCDDEEFF\n"
      "\n"
      "MDAxMTIyMzM0NDU1NjY3Nzg4OTlhYWJiY2NkZGVlZmYwMDExMjIzMzQ0NTU2Njc3\n"
      "-----END CERTIFICATE-----\n";
  TextFile file(encrypted + ReadText(extra_ca_.ca_file()));
  const loopback::Handler reply = EmptyOkReply();
  LoopbackServer server(reply, extra_ca_.cert_file(), extra_ca_.key_file());
  ProbeRun run = RunProbe(file.path(), system_file_, {server.port()}, "the host's own input\n");
  // Comes first because a waiting probe is killed after the time limit, and the later checks would
  // then fail without showing the cause.
  ASSERT_TRUE(run.ended) << "the session waited for a passphrase: " << run.err;
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.out, std::to_string(server.port()) + ": sent\n");
  // A passphrase read from standard input would have consumed this line, so finding it whole shows
  // that nothing was read.
  EXPECT_EQ(run.left_in_stdin, "the host's own input\n");
  // These are the words in OpenSSL's built-in passphrase prompt.
  EXPECT_THAT(run.err, testing::Not(testing::HasSubstr("pass phrase")));
  EXPECT_THAT(run.err, testing::HasSubstr("Skipping PEM block 1 of the extra CA file " +
                                          file.path() + ": not a certificate."));
  EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
}

// A FIFO without a writer and an endless device, named by either variable:
// the session opens at once with memory to spare, the file's fallback holds,
// and one line says which file and why.
TEST_F(WininetTrustTest, AFifoOrADeviceGivesItsFallbackAtOnce) {
  char folder[] = "/tmp/wininet_test_fifoXXXXXX";
  ASSERT_NE(mkdtemp(folder), nullptr);
  const std::string fifo = std::string(folder) + "/ca.pem";
  // Opening a FIFO for reading normally waits until somebody opens it for writing, and nobody does
  // here. /dev/zero opens at once but never comes to an end. So one tests the opening and the
  // other the reading.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  struct RemovedAtEnd {
    std::string fifo;
    const char* folder;
    // The FIFO has to go first, since rmdir removes only an empty folder.
    ~RemovedAtEnd() {
      unlink(fifo.c_str());
      rmdir(folder);
    }
  } remove_fifo{fifo, folder};
  const loopback::Handler reply = EmptyOkReply();
  LoopbackServer system_signed(reply, system_ca_.cert_file(), system_ca_.key_file());
  LoopbackServer extra_signed(reply, extra_ca_.cert_file(), extra_ca_.key_file());
  const std::string system_port = std::to_string(system_signed.port());
  const std::string extra_port = std::to_string(extra_signed.port());
  const std::string refused = ": refused " + std::to_string(ERROR_INTERNET_INVALID_CA) + "\n";
  const std::string extra_ca = extra_ca_.ca_file();
  struct Case {
    std::string name;
    std::string extra;
    std::string system;
    std::string reached;  // the probe's lines for the system-signed and the extra-signed peer
    std::string warning;
  };
  std::vector<Case> cases;
  // Puts each of the two paths in three roles, which makes six cases: as the extra file, as the
  // system store beside a good extra file, and as the system store alone. The expected lines
  // follow: system-signed reached, extra-signed reached, neither reached.
  for (const auto& [kind, path, reason] :
       {std::tuple<std::string, std::string, std::string>{"a FIFO", fifo,
                                                          "Is a FIFO, not a regular file"},
        {"/dev/zero", "/dev/zero", "Is a character device, not a regular file"}}) {
    cases.push_back({"extra CA file " + kind, path, system_file_,
                     system_port + ": sent\n" + extra_port + refused,
                     "Cannot read the extra CA file " + path + " (" + reason +
                         "); HTTPS trusts the system's CA store only."});
    cases.push_back({"system CA file " + kind + " beside an extra one", extra_ca, path,
                     system_port + refused + extra_port + ": sent\n",
                     "Cannot read the system's CA store " + path + " (" + reason +
                         "); HTTPS trusts the extra CA file " + extra_ca + " without it."});
    cases.push_back({"system CA file " + kind + " alone", "", path,
                     system_port + refused + extra_port + refused,
                     "Cannot read the system's CA store " + path + " (" + reason +
                         "); HTTPS trusts no CA."});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The ports are given in the order in which the expected lines were put together,
    // system-signed first.
    ProbeRun run = RunProbe(c.extra, c.system, {system_signed.port(), extra_signed.port()});
    ASSERT_TRUE(run.ended) << "the probe did not end: " << run.err;
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(run.out, c.reached);
    EXPECT_THAT(run.err, testing::HasSubstr(c.warning));
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
    // The bound is 262144 KiB, or 256 MiB, a quarter of the address-space limit. It catches a
    // probe that reads the device until memory runs out and then recovers with the right answer.
    EXPECT_LT(run.peak_resident_kib, 256 * 1024) << "KiB resident at the peak";
  }
}

}  // namespace
