// Every WinINet call goes through the table in force, so that tests can put a
// scripted one in front of libcurl.
#include <atomic>

#include "platform/wininet.h"

namespace {

// The table is a local static, so it is initialised on first use, and a call made from another
// file's static initialiser still finds libcurl's table. Only the address of a table is kept, so a
// table must stay alive for as long as it is in force.
std::atomic<const WininetFunctions*>& TableInForce() {
  static std::atomic<const WininetFunctions*> table{&CurlWininetFunctions()};
  return table;
}

// The acquire load pairs with the exchange in SwapWininetFunctions: a thread that sees a new table
// also sees the entries written to it before the swap.
const WininetFunctions& Table() { return *TableInForce().load(std::memory_order_acquire); }

}  // namespace

// Returns the table that was in force, so a test can put it back by passing the result to a second
// swap. Calls already under way finish on the old table.
const WininetFunctions* SwapWininetFunctions(const WininetFunctions* table) {
  if (table == nullptr) table = &CurlWininetFunctions();
  return TableInForce().exchange(table, std::memory_order_acq_rel);
}

// Arguments and results pass through unchanged here and in the functions below, so checks and
// error codes are up to the table.
HINTERNET InternetOpenA(const char* agent, DWORD access_type, const char* proxy,
                        const char* proxy_bypass, DWORD flags) {
  return Table().internet_open(agent, access_type, proxy, proxy_bypass, flags);
}

BOOL InternetSetOptionA(HINTERNET handle, DWORD option, LPVOID buffer, DWORD length) {
  return Table().internet_set_option(handle, option, buffer, length);
}

HINTERNET InternetConnectA(HINTERNET session, const char* server, INTERNET_PORT port,
                           const char* user, const char* password, DWORD service, DWORD flags,
                           DWORD_PTR context) {
  return Table().internet_connect(session, server, port, user, password, service, flags, context);
}

HINTERNET HttpOpenRequestA(HINTERNET connection, const char* verb, const char* object,
                           const char* version, const char* referrer,
                           const char** accept_types, DWORD flags, DWORD_PTR context) {
  return Table().http_open_request(connection, verb, object, version, referrer, accept_types,
                                   flags, context);
}

BOOL HttpAddRequestHeadersA(HINTERNET request, const char* headers, DWORD length,
                            DWORD modifiers) {
  return Table().http_add_request_headers(request, headers, length, modifiers);
}

BOOL HttpSendRequestA(HINTERNET request, const char* headers, DWORD headers_length,
                      LPVOID optional, DWORD optional_length) {
  return Table().http_send_request(request, headers, headers_length, optional, optional_length);
}

BOOL HttpQueryInfoA(HINTERNET request, DWORD info_level, LPVOID buffer, LPDWORD buffer_length,
                    LPDWORD index) {
  return Table().http_query_info(request, info_level, buffer, buffer_length, index);
}

BOOL InternetReadFile(HINTERNET file, LPVOID buffer, DWORD to_read, LPDWORD read) {
  return Table().internet_read_file(file, buffer, to_read, read);
}

// The table is looked up at close, not remembered from open. A handle still open across a swap is
// therefore closed by the new table.
BOOL InternetCloseHandle(HINTERNET handle) { return Table().internet_close_handle(handle); }
