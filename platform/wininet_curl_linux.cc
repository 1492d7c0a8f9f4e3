// The WinINet calls over libcurl. Each request runs one easy transfer inside
// a multi handle of its own, driven by the calling thread: HttpSendRequestA
// drives it until the final reply head is in, InternetReadFile until a piece
// of the body is. The body waits in a small buffer; a transfer whose buffer is
// full pauses, so an unread body stays on the wire.
//
// A session keeps the transfers of finished requests (and with them
// libcurl's open connections) for later requests to the same server, through
// whichever connection handle they come.
#include <curl/curl.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/error_text.h"
#include "platform/kernel_object.h"
#include "platform/wininet.h"
#include "platform/wininet_tls_backend_linux.h"
#include "platform/wininet_trust_linux.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr DWORD kDefaultTimeoutMs = 60000;
// Body bytes held between reads before the transfer pauses.
constexpr size_t kPendingBodyLimit = 256 * 1024;
// Idle transfers a session keeps for each server.
constexpr size_t kIdleTransferLimit = 20;
// The longest single wait for socket activity, so time-outs are checked.
constexpr int kMaxPollMs = 1000;

// Each class hands its own kind to the base constructor, and Lookup compares it before casting. A
// class that passed another's kind would be cast to the wrong type.
enum class HandleKind { kSession, kConnection, kRequest };

// What a handle passes on to the handles made from it.
struct HandleSettings {
  DWORD connect_timeout_ms = kDefaultTimeoutMs;
  DWORD send_timeout_ms = kDefaultTimeoutMs;
  DWORD receive_timeout_ms = kDefaultTimeoutMs;
  // Handed down like the time-outs but read only while a transfer is set up, so a change made
  // after HttpSendRequestA does not touch that request.
  bool decoding = false;
};

// A handle lives while its own reference (dropped by InternetCloseHandle) or
// a handle made from it holds it.
class InternetHandle : public std::enable_shared_from_this<InternetHandle> {
 public:
  InternetHandle(HandleKind kind, HandleSettings settings) : kind_(kind), settings_(settings) {}
  virtual ~InternetHandle() = default;

  HandleKind kind() const { return kind_; }

  // Returns a copy taken under the lock, so a reader works with one consistent set while another
  // thread sets options on the same handle.
  HandleSettings settings() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return settings_;
  }
  void UpdateSettings(DWORD option, DWORD value) {
    std::lock_guard<std::mutex> lock(mutex_);
    switch (option) {
      case INTERNET_OPTION_CONNECT_TIMEOUT: settings_.connect_timeout_ms = value; break;
      case INTERNET_OPTION_SEND_TIMEOUT: settings_.send_timeout_ms = value; break;
      case INTERNET_OPTION_RECEIVE_TIMEOUT: settings_.receive_timeout_ms = value; break;
      case INTERNET_OPTION_HTTP_DECODING: settings_.decoding = value != 0; break;
      // INTERNET_OPTION_MAX_CONNS_PER_SERVER ends here: CurlInternetSetOptionA lets it through,
      // and nothing is stored for it.
      default: break;
    }
  }

  // The handle value given to the caller; the handle then owns itself.
  HINTERNET Publish() {
    // shared_from_this needs an existing owner, so handles must be built with make_shared. The
    // return turns an InternetHandle pointer into void*, and Lookup casts back to exactly that
    // type before going on to the derived class; both ends must agree.
    self_ = shared_from_this();
    return this;
  }
  // Drops the caller's reference; the handle may die here.
  void Unpublish() { std::shared_ptr<InternetHandle> last = std::move(self_); }

 private:
  const HandleKind kind_;
  mutable std::mutex mutex_;
  HandleSettings settings_;
  // A deliberate cycle: while this is set, the object keeps itself alive. Unpublish moves it into
  // a local first, so the last reference goes only after this member is empty, and nothing touches
  // the object afterwards.
  std::shared_ptr<InternetHandle> self_;
};

// Descriptors 0, 1 and 2 are the host's standard streams, which it may have
// closed (a daemon's first steps) and reopen later on files of its own:
// nothing below this stand-in may take them. libcurl's connection sockets are
// made by OnOpenSocket; what it makes by itself (a multi handle's wake-up
// pair, a name lookup's pair, files its TLS library reads) is kept off them
// by holding, while any thread is inside a call that makes such descriptors,
// whichever of the three are free. The placeholders are sockets, each a file
// of its own, so a number the host has meanwhile put a file of its own on
// (dup2 replaces a placeholder) is recognised and left alone.
class StandardDescriptorsHeld {
 public:
  StandardDescriptorsHeld() {
    Shared& shared = TheShared();
    std::lock_guard<std::mutex> lock(shared.mutex);
    if (shared.holders++ == 0) TakeFree(shared);
  }
  ~StandardDescriptorsHeld() {
    Shared& shared = TheShared();
    std::lock_guard<std::mutex> lock(shared.mutex);
    if (--shared.holders == 0) ReleaseAll(shared);
  }
  StandardDescriptorsHeld(const StandardDescriptorsHeld&) = delete;
  StandardDescriptorsHeld& operator=(const StandardDescriptorsHeld&) = delete;

 private:
  struct Placeholder {
    int fd;
    ino_t inode;
  };
  // One set of placeholders for all threads: the first holder takes them,
  // the last one gives them back.
  struct Shared {
    std::mutex mutex;
    int holders = 0;
    Placeholder held[3] = {};
    int held_count = 0;
  };
  static Shared& TheShared() {
    static Shared* const shared = new Shared();  // never destroyed
    return *shared;
  }

  static void TakeFree(Shared& shared) {
    for (int fd = 0; fd <= 2; ++fd) {
      if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
      int placeholder = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      if (placeholder < 0) return;
      struct stat status;
      if (placeholder > 2 || fstat(placeholder, &status) != 0) {
        close(placeholder);
        return;
      }
      shared.held[shared.held_count++] = {placeholder, status.st_ino};
    }
  }
  static void ReleaseAll(Shared& shared) {
    for (int i = 0; i < shared.held_count; ++i) {
      struct stat status;
      if (fstat(shared.held[i].fd, &status) == 0 && S_ISSOCK(status.st_mode) &&
          status.st_ino == shared.held[i].inode) {
        close(shared.held[i].fd);
      }
    }
    shared.held_count = 0;
  }
};

// libcurl's open-socket callback: its connection sockets, at 3 or above.
curl_socket_t OnOpenSocket(void*, curlsocktype, curl_sockaddr* address) {
  int fd = platform_internal::HandleNumberAtLeast3(
      socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol));
  return fd < 0 ? CURL_SOCKET_BAD : fd;
}

CURLM* NewMultiHandle() {
  StandardDescriptorsHeld held;
  return curl_multi_init();
}

// One multi handle with its easy transfer; the multi handle keeps the
// transfer's connections open between requests.
struct Transfer {
  CURLM* multi = NewMultiHandle();
  CURL* easy = curl_easy_init();
  bool attached = false;

  Transfer() = default;
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;
  ~Transfer() {
    // The order matters to libcurl: the easy handle leaves the multi handle, then it is cleaned
    // up, and the multi handle goes last.
    Detach();
    if (easy != nullptr) curl_easy_cleanup(easy);
    if (multi != nullptr) curl_multi_cleanup(multi);
  }
  bool valid() const { return multi != nullptr && easy != nullptr; }
  void Detach() {
    // Taking out a transfer that is still running drops its connection. After a finished one the
    // connection can stay in the multi handle, which is what makes pooling the pair worthwhile.
    if (attached) curl_multi_remove_handle(multi, easy);
    attached = false;
  }
};

class Session : public InternetHandle {
 public:
  Session(std::string agent, bool has_agent, DWORD access_type)
      : InternetHandle(HandleKind::kSession, HandleSettings()),
        agent_(std::move(agent)),
        has_agent_(has_agent),
        direct_(access_type == INTERNET_OPEN_TYPE_DIRECT),
        trust_(wininet_trust::LibcurlTlsBackend()) {}

  const std::string* agent() const { return has_agent_ ? &agent_ : nullptr; }
  bool direct() const { return direct_; }
  const wininet_trust::SessionTrust& trust() const { return trust_; }

  // An idle transfer for `server` (scheme, host and port), whose open
  // connection the next request reuses, or a new one; null without memory.
  std::unique_ptr<Transfer> TakeTransfer(const std::string& server) {
    {
      std::lock_guard<std::mutex> lock(pool_mutex_);
      auto idle = idle_.find(server);
      if (idle != idle_.end() && !idle->second.empty()) {
        // The transfer returned last is taken first, as its connection has been idle for the
        // shortest time. Once out of the pool it belongs to one request, so no lock is held while
        // it runs.
        std::unique_ptr<Transfer> transfer = std::move(idle->second.back());
        idle->second.pop_back();
        return transfer;
      }
    }
    auto transfer = std::make_unique<Transfer>();
    // Either libcurl handle may have failed to initialise; the destructor copes with one of them
    // being null.
    if (!transfer->valid()) return nullptr;
    return transfer;
  }
  void ReturnTransfer(const std::string& server, std::unique_ptr<Transfer> transfer) {
    std::lock_guard<std::mutex> lock(pool_mutex_);
    std::vector<std::unique_ptr<Transfer>>& idle = idle_[server];
    // With 20 already idle, a further transfer is not moved from and is destroyed with the
    // parameter, which closes its connection.
    if (idle.size() < kIdleTransferLimit) idle.push_back(std::move(transfer));
  }

 private:
  const std::string agent_;
  const bool has_agent_;
  const bool direct_;
  const wininet_trust::SessionTrust trust_;
  // Like WinINet's keep-alive pool, the session's: connection handles come
  // and go, the TCP connections to a server stay.
  std::mutex pool_mutex_;
  // Keyed by Request::ServerKey. An entry stays in the map after its list runs empty, hence the
  // second test in TakeTransfer.
  std::map<std::string, std::vector<std::unique_ptr<Transfer>>> idle_;
};

// Its own fields never change after construction, so requests on several threads can read them
// without a lock. The reference it holds keeps the session, and so the pool, alive until the last
// request has returned its transfer.
class Connection : public InternetHandle {
 public:
  // The base is initialised before the members, so settings() is read while the parameter still
  // holds the session; only then does session_ move it away. Request's constructor relies on the
  // same order.
  Connection(std::shared_ptr<Session> session, std::string host, INTERNET_PORT port)
      : InternetHandle(HandleKind::kConnection, session->settings()),
        session_(std::move(session)),
        host_(std::move(host)),
        port_(port) {}

  const Session& session() const { return *session_; }
  Session& session() { return *session_; }
  const std::string& host() const { return host_; }
  INTERNET_PORT port() const { return port_; }

 private:
  const std::shared_ptr<Session> session_;
  const std::string host_;
  const INTERNET_PORT port_;
};

class Request : public InternetHandle {
 public:
  // A request leaves kOpen once, for kSent or kFailed, and a stalled read moves kSent to kFailed.
  // Header lines are accepted only in kOpen, queries and reads only in kSent, and nothing leaves
  // kFailed.
  enum class State { kOpen, kSent, kFailed };

  Request(std::shared_ptr<Connection> connection, std::string verb, std::string object,
          bool secure)
      : InternetHandle(HandleKind::kRequest, connection->settings()),
        connection_(std::move(connection)),
        verb_(std::move(verb)),
        object_(std::move(object)),
        secure_(secure) {}

  // Runs while the members still exist: libcurl holds pointers to the body, the header list and
  // the error buffer until the transfer is detached.
  ~Request() override { EndTransfer(); }

  Connection& connection() { return *connection_; }
  const std::string& verb() const { return verb_; }
  const std::string& object() const { return object_; }
  bool secure() const { return secure_; }

  State state = State::kOpen;
  std::vector<std::string> header_lines;
  // libcurl reads the body from here without copying it, so it must not change between
  // SetUpTransfer and the end of the transfer.
  std::string body;
  curl_slist* curl_headers = nullptr;
  std::unique_ptr<Transfer> transfer;
  char error_text[CURL_ERROR_SIZE] = {};

  // The reply as it arrives.
  std::vector<std::string> head_lines;  // of the head being received
  std::vector<std::string> final_head;  // status line first
  int head_status = 0;
  bool head_complete = false;
  std::string pending;  // body bytes not yet read
  size_t pending_offset = 0;
  bool paused = false;
  bool done = false;
  CURLcode result = CURLE_OK;
  // A read that gave up on a stalled body, with its transfer gone.
  DWORD read_error = ERROR_SUCCESS;

  // Progress, for the send and receive time-outs.
  bool connected = false;
  Clock::time_point last_progress;
  curl_off_t uploaded = 0;
  curl_off_t downloaded = 0;

  // Reading advances the offset and leaves the string alone: 1000 bytes buffered with 400 read
  // leaves 600.
  size_t pending_size() const { return pending.size() - pending_offset; }

  // Which of the session's idle transfers may serve this request.
  std::string ServerKey() const {
    // The port is part of the key even when it is the scheme's default, and the scheme keeps plain
    // and TLS connections apart. Proxy and CA choices need no place in it, as they are the same
    // for the whole session.
    return std::string(secure_ ? "https://" : "http://") + connection_->host() + ":" +
           std::to_string(connection_->port());
  }

  // Ends the transfer; a cleanly finished one goes back to the connection.
  void EndTransfer() {
    if (curl_headers != nullptr) {
      // The easy handle may go back to the pool with its options still set, so it must let go of
      // the list before the list is freed.
      if (transfer) curl_easy_setopt(transfer->easy, CURLOPT_HTTPHEADER, nullptr);
      curl_slist_free_all(curl_headers);
      curl_headers = nullptr;
    }
    // Makes a second call harmless: InternetCloseHandle ends the transfer and the destructor calls
    // this again.
    if (!transfer) return;
    transfer->Detach();
    // Only a transfer whose end libcurl has reported can be reused. A caller that stops at the
    // last body byte, without reading on until 0 bytes come back, may leave done false, and the
    // connection is then dropped.
    if (done && result == CURLE_OK) {
      connection_->session().ReturnTransfer(ServerKey(), std::move(transfer));
    }
    transfer.reset();
  }

 private:
  const std::shared_ptr<Connection> connection_;
  const std::string verb_;
  const std::string object_;
  const bool secure_;
};

// Handles passed in by the caller.

template <typename T>
std::shared_ptr<T> Lookup(HINTERNET handle, HandleKind kind) {
  if (handle == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  auto* base = static_cast<InternetHandle*>(handle);
  if (base->kind() != kind) {
    SetLastError(ERROR_INTERNET_INCORRECT_HANDLE_TYPE);
    return nullptr;
  }
  // The returned reference keeps the object alive for the length of the call, even if another
  // thread closes a shared session or connection meanwhile.
  return std::static_pointer_cast<T>(base->shared_from_this());
}

// libcurl outcomes as WinINet error numbers.

// libcurl checks the peer's name itself and says so only in its text; the
// chain's verdict is OpenSSL's.
DWORD CertificateError(CURL* easy, const char* error_text) {
  std::string text(error_text);
  // The name is tested first because a chain can verify without fault while the name does not
  // match; the verify result alone would then say nothing about the cause.
  if (text.find("host name") != std::string::npos) return ERROR_INTERNET_SEC_CERT_CN_INVALID;
  long verify_result = 0;
  curl_easy_getinfo(easy, CURLINFO_SSL_VERIFYRESULT, &verify_result);
  // X509_V_ERR_CERT_NOT_YET_VALID and X509_V_ERR_CERT_HAS_EXPIRED.
  if (verify_result == 9 || verify_result == 10) return ERROR_INTERNET_SEC_CERT_DATE_INVALID;
  return ERROR_INTERNET_INVALID_CA;
}

DWORD WininetErrorFromCurl(CURLcode code, CURL* easy, const char* error_text) {
  switch (code) {
    case CURLE_OK:
      return ERROR_SUCCESS;
    case CURLE_COULDNT_CONNECT:
      return ERROR_INTERNET_CANNOT_CONNECT;
    // This is how an expired connect time-out arrives, as libcurl keeps that one itself. Send and
    // receive stalls are found in Drive, which returns the same error number directly.
    case CURLE_OPERATION_TIMEDOUT:
      return ERROR_INTERNET_TIMEOUT;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return ERROR_INTERNET_NAME_NOT_RESOLVED;
    case CURLE_PEER_FAILED_VERIFICATION:
      return CertificateError(easy, error_text);
    case CURLE_SSL_CACERT_BADFILE:
      return ERROR_INTERNET_INVALID_CA;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_USE_SSL_FAILED:
      return ERROR_INTERNET_SECURITY_CHANNEL_ERROR;
    case CURLE_RECV_ERROR: {
      // A receive error alone does not tell a reset by the peer from other breaks; the saved errno
      // does.
      long os_errno = 0;
      curl_easy_getinfo(easy, CURLINFO_OS_ERRNO, &os_errno);
      return os_errno == ECONNRESET ? ERROR_INTERNET_CONNECTION_RESET
                                    : ERROR_INTERNET_CONNECTION_ABORTED;
    }
    case CURLE_SEND_ERROR:
    case CURLE_PARTIAL_FILE:
      return ERROR_INTERNET_CONNECTION_ABORTED;
    case CURLE_GOT_NOTHING:
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_UNSUPPORTED_PROTOCOL:
      return ERROR_HTTP_INVALID_SERVER_RESPONSE;
    case CURLE_URL_MALFORMAT:
      return ERROR_INTERNET_INVALID_URL;
    case CURLE_OUT_OF_MEMORY:
      return ERROR_NOT_ENOUGH_MEMORY;
    default:
      return ERROR_INTERNET_INTERNAL_ERROR;
  }
}

// libcurl's callbacks; the user data is the Request.

void NoteProgress(Request& request) { request.last_progress = Clock::now(); }

int StatusOfLine(const std::string& line) {
  // "HTTP/1.1 200 OK": the number after the first blank.
  size_t blank = line.find(' ');
  if (blank == std::string::npos) return 0;
  // For "HTTP/1.1 404 Not Found" the blank is at index 8 and atoi reads from index 9, stopping
  // after 404. A line without a number there gives 0.
  return std::atoi(line.c_str() + blank + 1);
}

// Called by libcurl once for each complete header line, including the blank line that ends a head.
// Returning anything but the full length would make libcurl abort the transfer.
size_t OnHeaderLine(char* data, size_t size, size_t count, void* user) {
  auto& request = *static_cast<Request*>(user);
  size_t length = size * count;
  NoteProgress(request);
  if (request.head_complete) return length;  // trailers of a chunked body
  std::string line(data, length);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  if (line.rfind("HTTP/", 0) == 0) {
    // A status line starts a new head, so assign discards whatever lines were gathered before it.
    request.head_lines.assign(1, line);
    request.head_status = StatusOfLine(line);
  } else if (line.empty()) {
    // The blank line closes a head. Status 100 to 199 is interim: a 103 head is dropped and the
    // wait goes on, while a 200 head becomes the final one. A status below 100, such as the 0 of
    // an unreadable status line, also counts as final, so the wait does not go on for another
    // head.
    if (request.head_status >= 200 || request.head_status < 100) {
      request.final_head = std::move(request.head_lines);
      request.head_complete = true;
    }
    request.head_lines.clear();
  } else {
    request.head_lines.push_back(std::move(line));
  }
  return length;
}

size_t OnBody(char* data, size_t size, size_t count, void* user) {
  auto& request = *static_cast<Request*>(user);
  size_t length = size * count;
  // The test comes before the append, so the buffer can pass the limit by one chunk: with 262143
  // bytes held, a chunk of 16384 is still taken, making 278527. A refused chunk is not lost, as
  // libcurl delivers it again once the transfer is resumed.
  if (request.pending_size() >= kPendingBodyLimit) {
    request.paused = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  // InternetReadFile drives the transfer only when everything buffered has been read, so the first
  // chunk of each drive lands here and starts the string afresh. Without this the string would
  // grow to the size of the whole body.
  if (request.pending_offset == request.pending.size()) {
    request.pending.clear();
    request.pending_offset = 0;
  }
  request.pending.append(data, length);
  NoteProgress(request);
  return length;
}

// libcurl calls this when the connection, TLS included, is ready and the request is about to go
// out, also on a reused connection. From then on Drive applies the send and receive time-outs; any
// other return value would abort the transfer.
int OnConnected(void* user, char*, char*, int, int) {
  static_cast<Request*>(user)->connected = true;
  return CURL_PREREQFUNC_OK;
}

int OnProgress(void* user, curl_off_t, curl_off_t downloaded, curl_off_t, curl_off_t uploaded) {
  auto& request = *static_cast<Request*>(user);
  // libcurl also calls this when nothing has moved, so only a changed count may restart the idle
  // clock; otherwise a stalled transfer would never time out.
  if (uploaded != request.uploaded || downloaded != request.downloaded) {
    request.uploaded = uploaded;
    request.downloaded = downloaded;
    NoteProgress(request);
  }
  // A non-zero value would abort the transfer.
  return 0;
}

// Setting a transfer up for a request.

std::string UrlOf(Request& request) {
  const Connection& connection = request.connection();
  std::string host = connection.host();
  // Without brackets the colons inside an IPv6 address could not be told from the one before the
  // port. The host is never empty, because CurlInternetConnectA refuses an empty server.
  if (host.find(':') != std::string::npos && host.front() != '[') host = "[" + host + "]";
  return std::string(request.secure() ? "https://" : "http://") + host + ":" +
         std::to_string(connection.port()) + request.object();
}

// A line as libcurl's list needs it: "Name:" with nothing after the colon
// would remove the header, "Name;" sends it empty.
std::string CurlHeaderLine(const std::string& line) {
  size_t colon = line.find(':');
  if (colon == std::string::npos) return line;
  // "X-Tag: a" passes unchanged, while "X-Tag:" or "X-Tag: " with only blanks behind it becomes
  // "X-Tag;".
  if (line.find_first_not_of(" \t", colon + 1) != std::string::npos) return line;
  return line.substr(0, colon) + ";";
}

bool BuildCurlHeaders(Request& request) {
  std::vector<std::string> lines;
  for (const std::string& line : request.header_lines) lines.push_back(CurlHeaderLine(line));
  // libcurl's own headers, removed.
  for (const char* own : {"Accept:", "Content-Type:", "Expect:", "Accept-Encoding:"}) {
    lines.push_back(own);
  }
  for (const std::string& line : lines) {
    curl_slist* extended = curl_slist_append(request.curl_headers, line.c_str());
    // A failed append leaves the existing list intact. It is still held in curl_headers, so
    // EndTransfer frees it.
    if (extended == nullptr) return false;
    request.curl_headers = extended;
  }
  return true;
}

void SetUpTransfer(Request& request, const HandleSettings& settings) {
  CURL* easy = request.transfer->easy;
  const Session& session = request.connection().session();
  curl_easy_reset(easy);
  curl_easy_setopt(easy, CURLOPT_URL, UrlOf(request).c_str());
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(settings.connect_timeout_ms));
  curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, request.error_text);
  if (session.agent() != nullptr) curl_easy_setopt(easy, CURLOPT_USERAGENT, session.agent()->c_str());
  if (session.direct()) curl_easy_setopt(easy, CURLOPT_PROXY, "");
  session.trust().ApplyTo(easy);
  if (settings.decoding) {
    curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "");
  } else {
    curl_easy_setopt(easy, CURLOPT_HTTP_CONTENT_DECODING, 0L);
  }
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, request.curl_headers);

  const std::string& verb = request.verb();
  bool sends_body = !request.body.empty() || verb == "POST" || verb == "PUT";
  if (verb == "HEAD") {
    curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
  } else if (verb == "GET" && !sends_body) {
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  } else {
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, verb.c_str());
  }
  if (sends_body) {
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(request.body.size()));
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, request.body.data());
  }

  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &OnHeaderLine);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &request);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &OnBody);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &request);
  curl_easy_setopt(easy, CURLOPT_PREREQFUNCTION, &OnConnected);
  curl_easy_setopt(easy, CURLOPT_PREREQDATA, &request);
  curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, &OnProgress);
  curl_easy_setopt(easy, CURLOPT_XFERINFODATA, &request);
  curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, &OnOpenSocket);
}

// Drives the request's transfer on this thread until `satisfied` holds or the
// transfer ends. Returns 0, or the WinINet error of a stalled transfer.
template <typename Predicate>
DWORD Drive(Request& request, Predicate satisfied) {
  Transfer& transfer = *request.transfer;
  const HandleSettings settings = request.settings();
  request.last_progress = Clock::now();
  for (;;) {
    int running = 0;
    CURLMcode performed;
    {
      StandardDescriptorsHeld held;
      performed = curl_multi_perform(transfer.multi, &running);
    }
    if (performed != CURLM_OK) return ERROR_INTERNET_INTERNAL_ERROR;
    int queued = 0;
    while (CURLMsg* message = curl_multi_info_read(transfer.multi, &queued)) {
      if (message->msg == CURLMSG_DONE && message->easy_handle == transfer.easy) {
        request.done = true;
        request.result = message->data.result;
      }
    }
    if (satisfied() || request.done) return ERROR_SUCCESS;
    int wait_ms = kMaxPollMs;
    if (request.connected) {
      bool sending = request.uploaded < static_cast<curl_off_t>(request.body.size());
      auto limit = std::chrono::milliseconds(sending ? settings.send_timeout_ms
                                                     : settings.receive_timeout_ms);
      auto idle = Clock::now() - request.last_progress;
      if (idle >= limit) return ERROR_INTERNET_TIMEOUT;
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(limit - idle).count();
      wait_ms = static_cast<int>(std::clamp<long long>(left, 1, kMaxPollMs));
    }
    curl_multi_poll(transfer.multi, nullptr, 0, wait_ms, nullptr);
  }
}

// The transfer's failure, as the last error.
DWORD FailureOf(Request& request) {
  if (request.read_error != ERROR_SUCCESS) return request.read_error;
  return WininetErrorFromCurl(request.result, request.transfer->easy, request.error_text);
}

// The calls.

HINTERNET CurlInternetOpenA(const char* agent, DWORD access_type, const char* proxy,
                            const char* proxy_bypass, DWORD flags) {
  static const CURLcode init = curl_global_init(CURL_GLOBAL_DEFAULT);
  if (init != CURLE_OK) {
    SetLastError(ERROR_INTERNET_INTERNAL_ERROR);
    return nullptr;
  }
  bool known_access =
      access_type == INTERNET_OPEN_TYPE_PRECONFIG || access_type == INTERNET_OPEN_TYPE_DIRECT;
  if (!known_access || proxy != nullptr || proxy_bypass != nullptr || flags != 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  auto session =
      std::make_shared<Session>(agent != nullptr ? agent : "", agent != nullptr, access_type);
  return session->Publish();
}

BOOL CurlInternetSetOptionA(HINTERNET handle, DWORD option, LPVOID buffer, DWORD length) {
  if (handle == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  switch (option) {
    case INTERNET_OPTION_CONNECT_TIMEOUT:
    case INTERNET_OPTION_SEND_TIMEOUT:
    case INTERNET_OPTION_RECEIVE_TIMEOUT:
    case INTERNET_OPTION_HTTP_DECODING:
    case INTERNET_OPTION_MAX_CONNS_PER_SERVER:
      break;
    default:
      // The option is checked before the buffer, so an unknown option gives this error whatever
      // buffer and length came with it.
      SetLastError(ERROR_INTERNET_INVALID_OPTION);
      return FALSE;
  }
  if (buffer == nullptr || length != sizeof(DWORD)) {
    SetLastError(ERROR_INTERNET_BAD_OPTION_LENGTH);
    return FALSE;
  }
  DWORD value;
  // Copied bytewise, because the caller's buffer need not be aligned for a DWORD.
  std::memcpy(&value, buffer, sizeof(value));
  static_cast<InternetHandle*>(handle)->UpdateSettings(option, value);
  return TRUE;
}

HINTERNET CurlInternetConnectA(HINTERNET session_handle, const char* server, INTERNET_PORT port,
                               const char* user, const char* password, DWORD service, DWORD flags,
                               DWORD_PTR context) {
  auto session = Lookup<Session>(session_handle, HandleKind::kSession);
  if (!session) return nullptr;
  if (server == nullptr || *server == '\0' || service != INTERNET_SERVICE_HTTP ||
      user != nullptr || password != nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  // The scheme is not known at this point; it comes with the flags of each request.
  if (port == 0) port = INTERNET_DEFAULT_HTTP_PORT;
  auto connection = std::make_shared<Connection>(std::move(session), server, port);
  return connection->Publish();
}

HINTERNET CurlHttpOpenRequestA(HINTERNET connection_handle, const char* verb, const char* object,
                               const char* version, const char* referrer,
                               const char** accept_types, DWORD flags, DWORD_PTR context) {
  auto connection = Lookup<Connection>(connection_handle, HandleKind::kConnection);
  if (!connection) return nullptr;
  if (version != nullptr || referrer != nullptr || accept_types != nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  std::string target = object != nullptr && *object != '\0' ? object : "/";
  // The target becomes part of the request line, where a blank separates the fields and a line
  // break ends the line.
  if (target.find_first_of("\r\n ") != std::string::npos) {
    SetLastError(ERROR_INTERNET_INVALID_URL);
    return nullptr;
  }
  auto request = std::make_shared<Request>(std::move(connection), verb != nullptr ? verb : "GET",
                                           std::move(target), (flags & INTERNET_FLAG_SECURE) != 0);
  return request->Publish();
}

// Splits a CR LF separated block into its non-empty lines; false when a line
// holds a stray CR or LF of its own.
bool SplitHeaderBlock(const std::string& block, std::vector<std::string>* lines) {
  // For "A: 1", CR LF, CR LF, "B: 2" the lines start at 0, 6 and 8, and the empty one at 6 is
  // skipped. The last line ends at the block's size, 12, so start becomes 14 and the loop stops.
  size_t start = 0;
  while (start < block.size()) {
    size_t end = block.find("\r\n", start);
    if (end == std::string::npos) end = block.size();
    std::string line = block.substr(start, end - start);
    if (line.find_first_of("\r\n") != std::string::npos) return false;
    if (!line.empty()) lines->push_back(std::move(line));
    start = end + 2;
  }
  return true;
}

BOOL CurlHttpAddRequestHeadersA(HINTERNET request_handle, const char* headers, DWORD length,
                                DWORD modifiers) {
  auto request = Lookup<Request>(request_handle, HandleKind::kRequest);
  if (!request) return FALSE;
  if (request->state != Request::State::kOpen) {
    SetLastError(ERROR_INTERNET_INCORRECT_HANDLE_STATE);
    return FALSE;
  }
  if (headers == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::string block = length == 0xFFFFFFFF ? std::string(headers) : std::string(headers, length);
  std::vector<std::string> lines;
  if (!SplitHeaderBlock(block, &lines)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // Reached only when the whole block was valid. Lines are gathered in a local vector first, so a
  // refused block adds none of them to the request.
  for (std::string& line : lines) request->header_lines.push_back(std::move(line));
  return TRUE;
}

BOOL FailSend(Request& request, DWORD error) {
  request.state = Request::State::kFailed;
  request.done = true;
  // A transfer can end with CURLE_OK and still give no usable head. Setting an error here keeps
  // EndTransfer from putting it back into the pool, while an error already present is kept.
  if (request.result == CURLE_OK) request.result = CURLE_ABORTED_BY_CALLBACK;
  request.EndTransfer();
  SetLastError(error);
  return FALSE;
}

BOOL CurlHttpSendRequestA(HINTERNET request_handle, const char* headers, DWORD headers_length,
                          LPVOID optional, DWORD optional_length) {
  auto request = Lookup<Request>(request_handle, HandleKind::kRequest);
  if (!request) return FALSE;
  if (request->state != Request::State::kOpen) {
    SetLastError(ERROR_INTERNET_INCORRECT_HANDLE_STATE);
    return FALSE;
  }
  if (headers != nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // The copy lets the caller reuse its buffer after the call, and keeps the bytes in place for
  // libcurl, which reads them from the request.
  if (optional != nullptr) request->body.assign(static_cast<const char*>(optional), optional_length);
  request->transfer = request->connection().session().TakeTransfer(request->ServerKey());
  if (!request->transfer || !BuildCurlHeaders(*request)) {
    return FailSend(*request, ERROR_NOT_ENOUGH_MEMORY);
  }
  SetUpTransfer(*request, request->settings());
  if (curl_multi_add_handle(request->transfer->multi, request->transfer->easy) != CURLM_OK) {
    return FailSend(*request, ERROR_INTERNET_INTERNAL_ERROR);
  }
  // Set only after the add succeeded, so that the Detach in the failure path above has nothing to
  // remove.
  request->transfer->attached = true;
  DWORD stalled = Drive(*request, [&] { return request->head_complete; });
  if (stalled != ERROR_SUCCESS) return FailSend(*request, stalled);
  if (!request->head_complete) {
    // Worked out before FailSend, which ends the transfer that FailureOf still has to read from.
    DWORD error = request->result == CURLE_OK ? ERROR_HTTP_INVALID_SERVER_RESPONSE
                                              : FailureOf(*request);
    return FailSend(*request, error);
  }
  request->state = Request::State::kSent;
  return TRUE;
}

// The value of the head's header `name` (case-insensitive), blanks trimmed.
bool FindHeader(const Request& request, const std::string& name, std::string* value) {
  // Index 0 is the status line. Of several headers with the same name the first one wins.
  for (size_t i = 1; i < request.final_head.size(); ++i) {
    const std::string& line = request.final_head[i];
    size_t colon = line.find(':');
    // Comparing the colon's position with the name's length rules out longer and shorter names,
    // and also lines without a colon, before any text is compared.
    if (colon != name.size() || strncasecmp(line.c_str(), name.c_str(), colon) != 0) continue;
    // In "Content-Length: 42" the colon is at 14, begin is 16 and end is 17, so two characters are
    // copied. A header with only blanks after the colon is found with an empty value.
    size_t begin = line.find_first_not_of(" \t", colon + 1);
    size_t end = line.find_last_not_of(" \t");
    *value = begin == std::string::npos ? "" : line.substr(begin, end - begin + 1);
    return true;
  }
  return false;
}

// The buffer must hold all of data, final NUL included, while success reports counted. For the
// text "200" a failing call asks for 4 bytes and a successful one reports 3.
BOOL CopyOut(const std::string& data, LPVOID buffer, LPDWORD buffer_length, DWORD counted) {
  if (buffer == nullptr || *buffer_length < data.size()) {
    *buffer_length = static_cast<DWORD>(data.size());
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  std::memcpy(buffer, data.data(), data.size());
  *buffer_length = counted;
  return TRUE;
}

BOOL CurlHttpQueryInfoA(HINTERNET request_handle, DWORD info_level, LPVOID buffer,
                        LPDWORD buffer_length, LPDWORD index) {
  auto request = Lookup<Request>(request_handle, HandleKind::kRequest);
  if (!request) return FALSE;
  if (request->state != Request::State::kSent) {
    SetLastError(ERROR_INTERNET_INCORRECT_HANDLE_STATE);
    return FALSE;
  }
  if (buffer_length == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // The info level sits in the low 16 bits; HTTP_QUERY_FLAG_NUMBER lies above them and is tested
  // separately.
  DWORD level = info_level & 0xFFFF;
  if (level == HTTP_QUERY_RAW_HEADERS) {
    std::string block;
    for (const std::string& line : request->final_head) block += line + '\0';
    // With the lines "HTTP/1.1 200 OK" and "A: b" the block is 16 + 5 + 1 = 22 bytes, and 21 is
    // reported on success.
    block += '\0';
    return CopyOut(block, buffer, buffer_length, static_cast<DWORD>(block.size() - 1));
  }
  std::string text;
  if (level == HTTP_QUERY_STATUS_CODE) {
    text = std::to_string(request->head_status);
  } else if (level != HTTP_QUERY_CONTENT_LENGTH || !FindHeader(*request, "Content-Length", &text)) {
    SetLastError(ERROR_HTTP_HEADER_NOT_FOUND);
    return FALSE;
  }
  if ((info_level & HTTP_QUERY_FLAG_NUMBER) == 0) {
    std::string with_nul = text + '\0';
    return CopyOut(with_nul, buffer, buffer_length, static_cast<DWORD>(text.size()));
  }
  char* end = nullptr;
  unsigned long long number = std::strtoull(text.c_str(), &end, 10);
  // The whole text must be a number that fits a DWORD: "12 x" stops at the blank and is refused,
  // and so is 4294967296, one more than the largest value.
  if (text.empty() || *end != '\0' || number > 0xFFFFFFFFull) {
    SetLastError(ERROR_HTTP_HEADER_NOT_FOUND);
    return FALSE;
  }
  DWORD value = static_cast<DWORD>(number);
  std::string bytes(reinterpret_cast<const char*>(&value), sizeof(value));
  return CopyOut(bytes, buffer, buffer_length, sizeof(value));
}

BOOL CurlInternetReadFile(HINTERNET request_handle, LPVOID buffer, DWORD to_read, LPDWORD read) {
  auto request = Lookup<Request>(request_handle, HandleKind::kRequest);
  if (!request) return FALSE;
  if (read == nullptr || (buffer == nullptr && to_read != 0)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  *read = 0;
  if (request->state != Request::State::kSent) {
    SetLastError(ERROR_INTERNET_INCORRECT_HANDLE_STATE);
    return FALSE;
  }
  if (request->pending_size() == 0 && !request->done) {
    if (request->paused) {
      request->paused = false;
      curl_easy_pause(request->transfer->easy, CURLPAUSE_CONT);
    }
    DWORD stalled = Drive(*request, [&] { return request->pending_size() > 0; });
    if (stalled != ERROR_SUCCESS) {
      // The body ends here, as after a reset; the head that arrived stays
      // queryable. The connection, its body unread, is dropped.
      request->done = true;
      request->result = CURLE_OPERATION_TIMEDOUT;
      request->read_error = stalled;
      request->EndTransfer();
    }
  }
  if (request->pending_size() == 0) {
    if (request->result == CURLE_OK) return TRUE;  // the end of the body
    SetLastError(FailureOf(*request));
    return FALSE;
  }
  size_t count = std::min<size_t>(to_read, request->pending_size());
  std::memcpy(buffer, request->pending.data() + request->pending_offset, count);
  request->pending_offset += count;
  *read = static_cast<DWORD>(count);
  return TRUE;
}

BOOL CurlInternetCloseHandle(HINTERNET handle) {
  if (handle == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  auto* base = static_cast<InternetHandle*>(handle);
  // Ended here explicitly, not left to the destructor, so the transfer stops even while something
  // else still holds a reference to the request.
  if (base->kind() == HandleKind::kRequest) static_cast<Request*>(base)->EndTransfer();
  base->Unpublish();
  return TRUE;
}

}  // namespace

const WininetFunctions& CurlWininetFunctions() {
  static const WininetFunctions table = {
      &CurlInternetOpenA,     &CurlInternetSetOptionA,     &CurlInternetConnectA,
      &CurlHttpOpenRequestA,  &CurlHttpAddRequestHeadersA, &CurlHttpSendRequestA,
      &CurlHttpQueryInfoA,    &CurlInternetReadFile,       &CurlInternetCloseHandle,
  };
  return table;
}
