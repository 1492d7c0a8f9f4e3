// A scriptable HTTP/1.1 server on 127.0.0.1 for tests, plain or TLS, and the
// throw-away certificates it serves.
//
// Each accepted connection runs the test's handler on a thread of its own;
// the handler reads requests and writes whatever bytes the test wants,
// including none, a broken body or a reset. Destroying the server shuts every
// connection down (a handler blocked in a read returns) and joins all
// threads.
//
//   LoopbackServer server(Respond([](const ReceivedRequest&) {
//     return "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhi";
//   }));
//   ... "http://127.0.0.1:" + std::to_string(server.port()) + "/" ...
#ifndef TESTS_SUPPORT_LOOPBACK_SERVER_H_
#define TESTS_SUPPORT_LOOPBACK_SERVER_H_

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace loopback {

// A CA and two server certificates signed by it, made with the openssl
// command in a temporary folder that the destructor removes: one for
// 127.0.0.1 and localhost, one for another host only.
class TestCertificates {
 public:
  TestCertificates();
  ~TestCertificates();
  TestCertificates(const TestCertificates&) = delete;
  TestCertificates& operator=(const TestCertificates&) = delete;

  bool ok() const { return ok_; }
  const std::string& ca_file() const { return ca_file_; }
  const std::string& cert_file() const { return cert_file_; }
  const std::string& key_file() const { return key_file_; }
  const std::string& wrong_host_cert_file() const { return wrong_host_cert_file_; }
  const std::string& wrong_host_key_file() const { return wrong_host_key_file_; }

 private:
  bool ok_ = false;
  std::string folder_, ca_file_, cert_file_, key_file_, wrong_host_cert_file_,
      wrong_host_key_file_;
};

// Test certificates made once per process, whose CA the WinINet stand-in
// trusts (through TALLYHUB_EXTRA_CA_FILE) from the first call on; sessions
// opened after the call trust it.
const TestCertificates& TrustedTestCertificates();

struct ReceivedRequest {
  std::string request_line;               // "POST /log?x HTTP/1.1"
  std::vector<std::string> header_lines;  // in order, without CR LF
  std::string body;
};

// The names of a request's header lines, in order.
std::vector<std::string> HeaderNames(const ReceivedRequest& request);

class ServerConnection {
 public:
  virtual ~ServerConnection() = default;
  // The next request on the connection; none when the peer closed, the
  // server stopped or the bytes were not a request.
  virtual std::optional<ReceivedRequest> ReadRequest() = 0;
  // Writes all of `bytes`; false once the peer is gone.
  virtual bool Write(std::string_view bytes) = 0;
  // Waits until the peer closes or the server stops, answering nothing.
  virtual void WaitForClose() = 0;
  // Ends the connection with a TCP reset.
  virtual void Reset() = 0;
  // True once the server is being destroyed.
  virtual bool stopping() const = 0;
};

using Handler = std::function<void(ServerConnection&)>;

// A handler that answers every request of a connection with the bytes
// `reply` returns for it.
Handler Respond(std::function<std::string(const ReceivedRequest&)> reply);

class ConnectionImpl;

class LoopbackServer {
 public:
  // TLS when `cert_file` is given (with its key file); the server then also
  // notes a connection that starts without a TLS handshake.
  explicit LoopbackServer(Handler handler, const std::string& cert_file = "",
                          const std::string& key_file = "");
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  int port() const { return port_; }
  int accept_count() const { return accepts_.load(); }
  // Connections of a TLS server whose first bytes were not a TLS handshake.
  int plain_connections() const { return plain_connections_.load(); }
  // Every request read so far through ReadRequest, in arrival order.
  std::vector<ReceivedRequest> requests() const;

 private:
  friend class ConnectionImpl;
  void AcceptLoop();
  void Record(const ReceivedRequest& request);
  // Closes an accepted connection once (a reset or the handler's end).
  void CloseConnection(int fd);

  Handler handler_;
  void* tls_context_ = nullptr;  // SSL_CTX*
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<int> accepts_{0};
  std::atomic<int> plain_connections_{0};
  std::atomic<bool> stopping_{false};
  mutable std::mutex mutex_;
  std::vector<ReceivedRequest> requests_;
  std::vector<int> connection_fds_;
  std::vector<std::thread> threads_;
  std::thread accept_thread_;
};

}  // namespace loopback

#endif  // TESTS_SUPPORT_LOOPBACK_SERVER_H_
