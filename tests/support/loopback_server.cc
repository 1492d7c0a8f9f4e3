/*
 * Runs scripted HTTP exchanges over loopback sockets and makes the certificates for the TLS ones.
 * The accept thread hands each connection to a thread of its own, which does the TLS handshake if
 * there is one, wraps the socket in a ConnectionImpl and calls the test's handler. Requests parsed
 * by the handler's reads are copied into the server's list, which a test can fetch while
 * connections are still running. One mutex guards that list and the open descriptors, and an
 * atomic stop flag tells the threads that destruction has begun.
 */
#include "tests/support/loopback_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace loopback {
namespace {

// Goes through the shell with all output dropped, so a failure shows only as false. Arguments are
// not quoted, so paths and names must not contain spaces or shell characters.
bool Run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

bool WriteText(const std::string& path, const std::string& text) {
  std::ofstream out(path);
  out << text;
  return static_cast<bool>(out);
}

}  // namespace

TestCertificates::TestCertificates() {
  char pattern[] = "/tmp/loopback-certs-XXXXXX";
  if (mkdtemp(pattern) == nullptr) return;
  folder_ = pattern;
  ca_file_ = folder_ + "/ca.pem";
  cert_file_ = folder_ + "/server.pem";
  key_file_ = folder_ + "/server.key";
  wrong_host_cert_file_ = folder_ + "/wrong_host.pem";
  wrong_host_key_file_ = folder_ + "/wrong_host.key";
  const std::string f = folder_;
  // Makes a key and a signing request, then has the CA sign it. The alternative names go through
  // an extension file: for "server" the steps leave server.csr and server.ext in the folder, and
  // the certificate lands in `out`.
  auto sign = [&](const std::string& name, const std::string& san, const std::string& key,
                  const std::string& out) {
    return Run("openssl req -new -newkey rsa:2048 -nodes -keyout " + key + " -subj /CN=" + name +
               " -out " + f + "/" + name + ".csr") &&
           WriteText(f + "/" + name + ".ext", "subjectAltName=" + san + "\n") &&
           Run("openssl x509 -req -in " + f + "/" + name + ".csr -CA " + ca_file_ + " -CAkey " + f +
               "/ca.key -CAcreateserial -days 2 -sha256 -extfile " + f + "/" + name + ".ext -out " +
               out);
  };
  // The CA comes first because both signatures read its key and certificate; the first failing
  // step skips the rest and leaves ok() false.
  bool made =
      Run("openssl req -x509 -newkey rsa:2048 -nodes -keyout " + f + "/ca.key -out " + ca_file_ +
          " -days 2 -subj /CN=Loopback-Test-CA -addext basicConstraints=critical,CA:TRUE"
          " -addext keyUsage=critical,keyCertSign,cRLSign") &&
      sign("server", "IP:127.0.0.1,DNS:localhost", key_file_, cert_file_) &&
      sign("other", "DNS:other.invalid", wrong_host_key_file_, wrong_host_cert_file_);
  ok_ = made;
}

TestCertificates::~TestCertificates() {
  if (folder_.empty()) return;
  std::error_code ignored;
  std::filesystem::remove_all(folder_, ignored);
}

const TestCertificates& TrustedTestCertificates() {
  static const TestCertificates* const certificates = [] {
    static TestCertificates made;  // its folder goes at exit
    if (made.ok()) setenv("TALLYHUB_EXTRA_CA_FILE", made.ca_file().c_str(), 1);
    return &made;
  }();
  return *certificates;
}

std::vector<std::string> HeaderNames(const ReceivedRequest& request) {
  std::vector<std::string> names;
  for (const std::string& line : request.header_lines) names.push_back(line.substr(0, line.find(':')));
  return names;
}

// Returning from the handler ends the connection, so the loop keeps it alive until no further
// request can be read or a write fails.
Handler Respond(std::function<std::string(const ReceivedRequest&)> reply) {
  return [reply = std::move(reply)](ServerConnection& connection) {
    while (std::optional<ReceivedRequest> request = connection.ReadRequest()) {
      if (!connection.Write(reply(*request))) return;
    }
  };
}

// Owns the SSL object but not the descriptor, which stays in the server's list and is closed
// through CloseConnection. A null `ssl_` means plain TCP.
class ConnectionImpl : public ServerConnection {
 public:
  ConnectionImpl(LoopbackServer* server, int fd, SSL* ssl) : server_(server), fd_(fd), ssl_(ssl) {}
  ~ConnectionImpl() override {
    if (ssl_ != nullptr) SSL_free(ssl_);
  }

  // Bytes read past the end of one request stay in `buffer_` and start the next, so requests sent
  // back to back are not lost. The request is recorded only once its whole body has arrived.
  std::optional<ReceivedRequest> ReadRequest() override {
    size_t head_end;
    while ((head_end = buffer_.find("\r\n\r\n")) == std::string::npos) {
      if (!Fill()) return std::nullopt;
    }
    ReceivedRequest request;
    std::string head = buffer_.substr(0, head_end);
    buffer_.erase(0, head_end + 4);
    size_t start = 0;
    size_t content_length = 0;
    // For "GET / HTTP/1.1\r\nHost: a" the first line ends at 14 and the next starts at 16; that
    // one has no CR LF, so it ends at the size, 23, and `start` becomes 25, which stops the loop.
    while (start <= head.size()) {
      size_t end = head.find("\r\n", start);
      if (end == std::string::npos) end = head.size();
      std::string line = head.substr(start, end - start);
      if (request.request_line.empty()) {
        request.request_line = line;
      } else {
        if (strncasecmp(line.c_str(), "Content-Length:", 15) == 0) {
          content_length = std::strtoul(line.c_str() + 15, nullptr, 10);
        }
        request.header_lines.push_back(line);
      }
      start = end + 2;
    }
    // Content-Length alone sizes the body; without that header it is 0 and the body stays empty.
    while (buffer_.size() < content_length) {
      if (!Fill()) return std::nullopt;
    }
    request.body = buffer_.substr(0, content_length);
    buffer_.erase(0, content_length);
    server_->Record(request);
    return request;
  }

  // One call may take only part of the bytes, so the view shrinks by what was written until it is
  // empty.
  bool Write(std::string_view bytes) override {
    while (!bytes.empty()) {
      long written = ssl_ != nullptr ? SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size()))
                                     : send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (written <= 0) return false;
      bytes.remove_prefix(static_cast<size_t>(written));
    }
    return true;
  }

  void WaitForClose() override {
    char byte;
    while (Receive(&byte, 1) > 0) {
    }
  }

  void Reset() override {
    // Lingering with a zero timeout makes the close below send a reset and drop unsent data, so it
    // must be set first.
    linger hard{1, 0};
    setsockopt(fd_, SOL_SOCKET, SO_LINGER, &hard, sizeof(hard));
    reset_ = true;
    server_->CloseConnection(fd_);
  }

  bool stopping() const override { return server_->stopping_.load(); }
  bool reset() const { return reset_; }

 private:
  long Receive(char* data, size_t size) {
    return ssl_ != nullptr ? SSL_read(ssl_, data, static_cast<int>(size)) : recv(fd_, data, size, 0);
  }
  bool Fill() {
    char chunk[16384];
    long got = Receive(chunk, sizeof(chunk));
    if (got <= 0) return false;
    buffer_.append(chunk, static_cast<size_t>(got));
    return true;
  }

  LoopbackServer* server_;
  int fd_;
  SSL* ssl_;
  std::string buffer_;
  bool reset_ = false;
};

LoopbackServer::LoopbackServer(Handler handler, const std::string& cert_file,
                               const std::string& key_file)
    : handler_(std::move(handler)) {
  // SSL_write has no counterpart to MSG_NOSIGNAL, so without this a peer that hung up could kill
  // the test process.
  signal(SIGPIPE, SIG_IGN);
  if (!cert_file.empty()) {
    SSL_CTX* context = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate_chain_file(context, cert_file.c_str());
    SSL_CTX_use_PrivateKey_file(context, key_file.c_str(), SSL_FILETYPE_PEM);
    tls_context_ = context;
  }
  listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int on = 1;
  setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
  // The port is left at 0, so the kernel picks a free one and getsockname reads it back.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address));
  listen(listen_fd_, 64);
  socklen_t length = sizeof(address);
  getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &length);
  port_ = ntohs(address.sin_port);
  accept_thread_ = std::thread([this] { AcceptLoop(); });
}

// The order matters: the flag is set before the shutdown wakes accept, so the loop sees it and
// returns. Once that thread is joined, no connection can be added. The lock is released before the
// joins because each connection thread needs it to close its descriptor.
LoopbackServer::~LoopbackServer() {
  stopping_ = true;
  shutdown(listen_fd_, SHUT_RDWR);
  accept_thread_.join();
  close(listen_fd_);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (int fd : connection_fds_) shutdown(fd, SHUT_RDWR);
  }
  for (std::thread& thread : threads_) thread.join();
  if (tls_context_ != nullptr) SSL_CTX_free(static_cast<SSL_CTX*>(tls_context_));
}

std::vector<ReceivedRequest> LoopbackServer::requests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

void LoopbackServer::Record(const ReceivedRequest& request) {
  std::lock_guard<std::mutex> lock(mutex_);
  requests_.push_back(request);
}

// Removing and closing under one lock keeps the destructor from shutting down a descriptor number
// that has already been closed.
void LoopbackServer::CloseConnection(int fd) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (size_t i = 0; i < connection_fds_.size(); ++i) {
    if (connection_fds_[i] != fd) continue;
    connection_fds_.erase(connection_fds_.begin() + static_cast<long>(i));
    close(fd);
    return;
  }
}

void LoopbackServer::AcceptLoop() {
  for (;;) {
    int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (stopping_) return;
      continue;
    }
    ++accepts_;
    // Held until the thread is stored, so a connection that ends at once waits here before it
    // removes its descriptor.
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_) {
      close(fd);
      return;
    }
    connection_fds_.push_back(fd);
    threads_.emplace_back([this, fd] {
      SSL* ssl = nullptr;
      bool usable = true;
      if (tls_context_ != nullptr) {
        // Peeking leaves the byte in the socket, so SSL_accept still reads the whole handshake.
        unsigned char first = 0;
        // A TLS connection opens with a handshake record (content type 22).
        if (recv(fd, &first, 1, MSG_PEEK) == 1 && first != 22) {
          ++plain_connections_;
          usable = false;
        } else {
          ssl = SSL_new(static_cast<SSL_CTX*>(tls_context_));
          SSL_set_fd(ssl, fd);
          usable = SSL_accept(ssl) == 1;
        }
      }
      {
        ConnectionImpl connection(this, fd, ssl);
        if (usable) handler_(connection);
        // A close notice is sent only after a completed handshake, and not after a reset, when the
        // descriptor is already closed.
        if (ssl != nullptr && usable && !connection.reset() && !stopping_) SSL_shutdown(ssl);
      }
      // Runs after the inner scope has freed the SSL object, which still refers to this
      // descriptor.
      CloseConnection(fd);
    });
  }
}

}  // namespace loopback
