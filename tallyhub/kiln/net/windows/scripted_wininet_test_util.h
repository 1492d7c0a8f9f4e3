// A scripted WinINet table for the net layer's tests: every call is counted,
// each stage (connect, send, each read) can be held at a gate until the test
// opens it, and the reply (status, length, body, header lines) or a failure
// is set by the test. While a ScriptedWininet lives, its table is in force.
#ifndef TALLYHUB_KILN_NET_WINDOWS_SCRIPTED_WININET_TEST_UTIL_H_
#define TALLYHUB_KILN_NET_WINDOWS_SCRIPTED_WININET_TEST_UTIL_H_

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "platform/error_text.h"
#include "platform/wininet.h"

namespace kiln::net {

// Holds callers until opened; counts who waits.
class Gate {
 public:
  // An open gate lets the caller through without releasing the mutex, so AwaitWaiters never counts
  // a caller that wasn't held. A held caller retests open_ on waking, so a Close soon after Open
  // can keep it there.
  void Pass() {
    std::unique_lock<std::mutex> lock(mutex_);
    ++waiting_;
    // Wakes AwaitWaiters, which shares this condition variable; notify_all is needed since held
    // callers wait on it too and could swallow a single wake-up.
    changed_.notify_all();
    changed_.wait(lock, [this] { return open_; });
    --waiting_;
  }
  // True once `count` callers wait (within a few seconds).
  bool AwaitWaiters(int count) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return waiting_ >= count; });
  }
  void Open() {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  void Close() {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = false;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int waiting_ = 0;
  bool open_ = true;
};

// Only one may be in force at a time: the table's functions are static and find their script
// through one pointer, which the destructor clears and doesn't set back to an earlier instance.
class ScriptedWininet {
 public:
  ScriptedWininet() {
    // The pointer comes first because a call may arrive as soon as the table is swapped in; the
    // destructor undoes both in reverse order.
    active() = this;
    previous_ = SwapWininetFunctions(&kTable);
  }
  ~ScriptedWininet() {
    SwapWininetFunctions(previous_);
    active() = nullptr;
  }

  // The script.
  Gate connect_gate, send_gate, read_gate;
  bool open_fails = false;  // InternetOpenA gives no session
  DWORD connect_error = 0;  // nonzero: InternetConnectA fails with it
  DWORD send_error = 0;     // nonzero: HttpSendRequestA fails with it
  DWORD status_code = 200;
  bool has_content_length = false;
  DWORD content_length = 0;
  std::string body;                 // delivered in reads of at most the asked size
  bool endless_body = false;        // every read fills the buffer
  std::vector<std::string> header_lines{"HTTP/1.1 200 OK", "Server: scripted"};

  // What happened.
  std::atomic<int> connects{0}, opens{0}, sends{0}, reads{0}, raw_header_queries{0};
  // Session, connection and request handles together; back to 0 when every one has been closed.
  std::atomic<int> open_handles{0};
  std::mutex record_mutex;
  std::vector<std::string> objects, header_blocks;
  std::vector<DWORD> open_flags, read_sizes;
  std::vector<INTERNET_PORT> connect_ports;

 private:
  // One type serves for sessions, connections and requests; the read position lives here so that
  // each request handle reads the body from its start.
  struct Handle {
    size_t body_offset = 0;
  };

  static ScriptedWininet*& active() {
    static ScriptedWininet* script = nullptr;
    return script;
  }
  static ScriptedWininet& S() { return *active(); }
  static HINTERNET NewHandle() {
    ++S().open_handles;
    return new Handle();
  }

  static HINTERNET Open(const char*, DWORD, const char*, const char*, DWORD) {
    if (S().open_fails) {
      SetLastError(ERROR_INTERNET_INTERNAL_ERROR);
      return nullptr;
    }
    return NewHandle();
  }
  static BOOL SetOption(HINTERNET, DWORD, LPVOID, DWORD) { return TRUE; }
  static HINTERNET Connect(HINTERNET, const char*, INTERNET_PORT port, const char*, const char*,
                           DWORD, DWORD, DWORD_PTR) {
    ++S().connects;
    {
      std::lock_guard<std::mutex> lock(S().record_mutex);
      S().connect_ports.push_back(port);
    }
    // The call is counted and recorded before the gate, so a test sees it while it is held. The
    // error is looked at afterwards, so it can still be set before the gate opens.
    S().connect_gate.Pass();
    if (S().connect_error != 0) {
      SetLastError(S().connect_error);
      return nullptr;
    }
    return NewHandle();
  }
  static HINTERNET OpenRequest(HINTERNET, const char*, const char* object, const char*,
                               const char*, const char**, DWORD flags, DWORD_PTR) {
    ++S().opens;
    std::lock_guard<std::mutex> lock(S().record_mutex);
    S().objects.push_back(object);
    S().open_flags.push_back(flags);
    return NewHandle();
  }
  static BOOL AddHeaders(HINTERNET, const char* headers, DWORD length, DWORD) {
    std::lock_guard<std::mutex> lock(S().record_mutex);
    // Copied by length, so a real byte count is needed, not the -1 WinINet accepts for a
    // terminated string.
    S().header_blocks.emplace_back(headers, length);
    return TRUE;
  }
  static BOOL Send(HINTERNET, const char*, DWORD, LPVOID, DWORD) {
    ++S().sends;
    S().send_gate.Pass();
    if (S().send_error != 0) {
      SetLastError(S().send_error);
      return FALSE;
    }
    return TRUE;
  }
  static BOOL Query(HINTERNET, DWORD level, LPVOID buffer, LPDWORD length, LPDWORD) {
    ScriptedWininet& s = S();
    if (level == (HTTP_QUERY_STATUS_CODE | HTTP_QUERY_FLAG_NUMBER)) {
      std::memcpy(buffer, &s.status_code, sizeof(DWORD));
      return TRUE;
    }
    if (level == (HTTP_QUERY_CONTENT_LENGTH | HTTP_QUERY_FLAG_NUMBER)) {
      if (!s.has_content_length) {
        SetLastError(ERROR_HTTP_HEADER_NOT_FOUND);
        return FALSE;
      }
      std::memcpy(buffer, &s.content_length, sizeof(DWORD));
      return TRUE;
    }
    ++s.raw_header_queries;
    std::string block;
    for (const std::string& line : s.header_lines) block += line + '\0';
    block += '\0';
    // The usual two-step query: a null or short buffer gets the needed size, counting the final
    // terminator; success gives the size without it. The two default lines make 15 + 1 + 16 + 1 +
    // 1 = 34 bytes, so 34 is asked for and 33 reported.
    if (buffer == nullptr || *length < block.size()) {
      *length = static_cast<DWORD>(block.size());
      SetLastError(ERROR_INSUFFICIENT_BUFFER);
      return FALSE;
    }
    std::memcpy(buffer, block.data(), block.size());
    *length = static_cast<DWORD>(block.size() - 1);
    return TRUE;
  }
  static BOOL Read(HINTERNET handle, LPVOID buffer, DWORD to_read, LPDWORD read) {
    ScriptedWininet& s = S();
    ++s.reads;
    {
      std::lock_guard<std::mutex> lock(s.record_mutex);
      s.read_sizes.push_back(to_read);
    }
    s.read_gate.Pass();
    auto* h = static_cast<Handle*>(handle);
    // A nonzero request never gets 0 bytes back here, so the caller has to end the transfer
    // itself.
    if (s.endless_body) {
      std::memset(buffer, 'e', to_read);
      *read = to_read;
      return TRUE;
    }
    // At the body's end the count is 0 with TRUE, WinINet's sign that nothing is left. A 10-byte
    // body read 4 at a time gives 4, 4, 2, 0.
    size_t count = std::min<size_t>(to_read, s.body.size() - h->body_offset);
    std::memcpy(buffer, s.body.data() + h->body_offset, count);
    h->body_offset += count;
    *read = static_cast<DWORD>(count);
    return TRUE;
  }
  static BOOL Close(HINTERNET handle) {
    --S().open_handles;
    delete static_cast<Handle*>(handle);
    return TRUE;
  }

  // Filled by position, so the order must match the members of WininetFunctions.
  static constexpr WininetFunctions kTable = {&Open,       &SetOption, &Connect,
                                              &OpenRequest, &AddHeaders, &Send,
                                              &Query,      &Read,      &Close};
  const WininetFunctions* previous_ = nullptr;
};

}  // namespace kiln::net

#endif  // TALLYHUB_KILN_NET_WINDOWS_SCRIPTED_WININET_TEST_UTIL_H_
