// HTTP sessions, connections and requests, shaped like the WinINet calls
// InternetOpenA, InternetSetOptionA, InternetConnectA, HttpOpenRequestA,
// HttpAddRequestHeadersA, HttpSendRequestA, HttpQueryInfoA, InternetReadFile
// and InternetCloseHandle, used synchronously.
//
// On Linux the calls run over libcurl, one transfer per request:
// - HTTP/1.1 only; no redirect is followed; the object name is sent as given.
// - A request carries the user agent of its session, Host, Content-Length
//   when it has a body, and exactly the headers added to it: libcurl's own
//   Accept, Content-Type, Expect and Accept-Encoding are removed. With
//   INTERNET_OPTION_HTTP_DECODING set, gzip and deflate replies are decoded
//   without being advertised.
// - INTERNET_OPEN_TYPE_PRECONFIG takes the proxy from the environment
//   (http_proxy, https_proxy, no_proxy); INTERNET_OPEN_TYPE_DIRECT uses none.
// - TLS (INTERNET_FLAG_SECURE) checks the peer against the system's CA store
//   and its name against the host. The environment variable
//   TALLYHUB_EXTRA_CA_FILE, read when a session opens, names a PEM file whose
//   certificates are trusted besides the store's; a block of it that is not
//   a certificate is skipped with a WARNING, and a file that cannot be read
//   leaves the system's store alone, also with a WARNING. Beside extra
//   certificates, a system CA bundle that cannot be read counts as empty,
//   with a WARNING (platform/wininet_trust_linux.h).
// - HttpSendRequestA returns once the final reply head has arrived (interim
//   1xx heads and proxy CONNECT heads are dropped); InternetReadFile then
//   pulls the body from the wire a piece at a time. Closing a request whose
//   body was not read to the end drops its connection.
// - Time-outs are in milliseconds: the connect time-out bounds connecting and
//   the TLS handshake; the send and receive time-outs bound how long one call
//   may wait without a byte moving. A session's values pass to the
//   connections opened on it, and a connection's to its requests.
// - Handles are counted: a session or connection closed before the handles
//   made from it stays alive for them.
// - No descriptor of these calls or of libcurl under them is 0, 1 or 2, which
//   a host may have closed and reopen later as its standard streams: sockets
//   are moved above them, and while libcurl makes descriptors of its own the
//   free ones among the three are held by placeholders.
// libcurl's global state is set up by the first InternetOpenA and never torn
// down.
//
// Every failing call returns FALSE or null and sets the last error
// (platform/error_text.h) to one of the ERROR_INTERNET_* numbers below.
// Handles of one request are used by one thread at a time; sessions and
// connections may be shared between threads.
//
// Tests can put a table of their own in front of the calls
// (SwapWininetFunctions), to script outcomes a real server cannot produce or
// to wrap the libcurl table.
#ifndef PLATFORM_WININET_H_
#define PLATFORM_WININET_H_

#include <cstdint>

#include "platform/win_base.h"

typedef void* HINTERNET;
typedef WORD INTERNET_PORT;
typedef uintptr_t DWORD_PTR;

constexpr INTERNET_PORT INTERNET_DEFAULT_HTTP_PORT = 80;
constexpr INTERNET_PORT INTERNET_DEFAULT_HTTPS_PORT = 443;

// Access types of InternetOpenA.
constexpr DWORD INTERNET_OPEN_TYPE_PRECONFIG = 0;
constexpr DWORD INTERNET_OPEN_TYPE_DIRECT = 1;

// Service of InternetConnectA (the only one).
constexpr DWORD INTERNET_SERVICE_HTTP = 3;

// Request flags of HttpOpenRequestA. Only INTERNET_FLAG_SECURE changes what
// happens here; the others are accepted (there is no cache and no UI).
constexpr DWORD INTERNET_FLAG_RELOAD = 0x80000000;
constexpr DWORD INTERNET_FLAG_NO_CACHE_WRITE = 0x04000000;
constexpr DWORD INTERNET_FLAG_SECURE = 0x00800000;
constexpr DWORD INTERNET_FLAG_KEEP_CONNECTION = 0x00400000;
constexpr DWORD INTERNET_FLAG_NO_UI = 0x00000200;

// Options of InternetSetOptionA; each takes a 4-byte DWORD.
constexpr DWORD INTERNET_OPTION_CONNECT_TIMEOUT = 2;
constexpr DWORD INTERNET_OPTION_SEND_TIMEOUT = 5;
constexpr DWORD INTERNET_OPTION_RECEIVE_TIMEOUT = 6;
constexpr DWORD INTERNET_OPTION_HTTP_DECODING = 65;
constexpr DWORD INTERNET_OPTION_MAX_CONNS_PER_SERVER = 73;

// Modifier of HttpAddRequestHeadersA.
constexpr DWORD HTTP_ADDREQ_FLAG_ADD = 0x20000000;

// Info levels of HttpQueryInfoA, and the modifier that asks for a number.
constexpr DWORD HTTP_QUERY_CONTENT_LENGTH = 5;
constexpr DWORD HTTP_QUERY_STATUS_CODE = 19;
constexpr DWORD HTTP_QUERY_RAW_HEADERS = 21;
constexpr DWORD HTTP_QUERY_FLAG_NUMBER = 0x20000000;

// Error numbers the calls set.
constexpr DWORD ERROR_INTERNET_OUT_OF_HANDLES = 12001;
constexpr DWORD ERROR_INTERNET_TIMEOUT = 12002;
constexpr DWORD ERROR_INTERNET_INTERNAL_ERROR = 12004;
constexpr DWORD ERROR_INTERNET_INVALID_URL = 12005;
constexpr DWORD ERROR_INTERNET_NAME_NOT_RESOLVED = 12007;
constexpr DWORD ERROR_INTERNET_INVALID_OPTION = 12009;
constexpr DWORD ERROR_INTERNET_BAD_OPTION_LENGTH = 12010;
constexpr DWORD ERROR_INTERNET_OPERATION_CANCELLED = 12017;
constexpr DWORD ERROR_INTERNET_INCORRECT_HANDLE_TYPE = 12018;
constexpr DWORD ERROR_INTERNET_INCORRECT_HANDLE_STATE = 12019;
constexpr DWORD ERROR_INTERNET_CANNOT_CONNECT = 12029;
constexpr DWORD ERROR_INTERNET_CONNECTION_ABORTED = 12030;
constexpr DWORD ERROR_INTERNET_CONNECTION_RESET = 12031;
constexpr DWORD ERROR_INTERNET_SEC_CERT_DATE_INVALID = 12037;
constexpr DWORD ERROR_INTERNET_SEC_CERT_CN_INVALID = 12038;
constexpr DWORD ERROR_INTERNET_INVALID_CA = 12045;
constexpr DWORD ERROR_HTTP_HEADER_NOT_FOUND = 12150;
constexpr DWORD ERROR_HTTP_INVALID_SERVER_RESPONSE = 12152;
constexpr DWORD ERROR_INTERNET_SECURITY_CHANNEL_ERROR = 12157;

// Opens a session. `agent` (may be null: none) is sent as User-Agent by every
// request of the session; `proxy`, `proxy_bypass` and `flags` must be null and
// 0 (only synchronous use). Time-outs start at 60000 ms each.
HINTERNET InternetOpenA(const char* agent, DWORD access_type, const char* proxy,
                        const char* proxy_bypass, DWORD flags);

// Sets one option of a session, connection or request handle. `buffer` holds
// a DWORD and `length` must be 4 (else ERROR_INTERNET_BAD_OPTION_LENGTH). The
// time-outs apply to a handle and to handles made from it later;
// INTERNET_OPTION_MAX_CONNS_PER_SERVER is accepted and has no effect;
// INTERNET_OPTION_HTTP_DECODING applies to requests. Any other option fails
// with ERROR_INTERNET_INVALID_OPTION.
BOOL InternetSetOptionA(HINTERNET handle, DWORD option, LPVOID buffer, DWORD length);

// Opens a connection handle for `server` (a host name or address; an IPv6
// address with or without brackets) and `port` on a session. No network
// traffic happens here: its requests connect, and the session keeps their
// TCP connections open for later requests to the same server and scheme,
// through this handle or another. `user`, `password` must be null.
HINTERNET InternetConnectA(HINTERNET session, const char* server, INTERNET_PORT port,
                           const char* user, const char* password, DWORD service, DWORD flags,
                           DWORD_PTR context);

// Opens a request on a connection: `verb` (null: "GET") and `object` (the
// request target, sent as given; null: "/"). `version`, `referrer` and
// `accept_types` must be null.
HINTERNET HttpOpenRequestA(HINTERNET connection, const char* verb, const char* object,
                           const char* version, const char* referrer,
                           const char** accept_types, DWORD flags, DWORD_PTR context);

// Adds header lines ("Name: value", separated by CR LF; `length` may be
// 0xFFFFFFFF for a NUL-terminated block) to a request that has not been
// sent. Empty lines are skipped; the lines are sent as given, in order.
BOOL HttpAddRequestHeadersA(HINTERNET request, const char* headers, DWORD length,
                            DWORD modifiers);

// Sends the request with `optional` (`optional_length` bytes, may be null) as
// its body and waits for the final reply head. `headers` must be null. A
// request is sent once (a second call fails with
// ERROR_INTERNET_INCORRECT_HANDLE_STATE).
BOOL HttpSendRequestA(HINTERNET request, const char* headers, DWORD headers_length,
                      LPVOID optional, DWORD optional_length);

// Reads from the head of a sent request. With HTTP_QUERY_FLAG_NUMBER the
// level's value is stored as a DWORD (`*buffer_length` must be at least 4);
// HTTP_QUERY_RAW_HEADERS gives the head's lines, status line first, each
// ending in a NUL, followed by one more NUL. When the buffer is null or too
// small the call fails with ERROR_INSUFFICIENT_BUFFER and stores the length
// needed in `*buffer_length`; on success `*buffer_length` is the length
// written, the last NUL not counted. A header the reply lacks fails with
// ERROR_HTTP_HEADER_NOT_FOUND. `index` must be null.
BOOL HttpQueryInfoA(HINTERNET request, DWORD info_level, LPVOID buffer, LPDWORD buffer_length,
                    LPDWORD index);

// Reads up to `to_read` bytes of the reply body into `buffer`, waiting for
// at least one byte or the end; `*read` 0 with TRUE is the end of the body. A
// transfer that breaks fails with its error (ERROR_INTERNET_CONNECTION_RESET,
// ERROR_INTERNET_TIMEOUT, ...), and so does every later read; the reply's
// head stays queryable through HttpQueryInfoA.
BOOL InternetReadFile(HINTERNET file, LPVOID buffer, DWORD to_read, LPDWORD read);

// Closes a handle of any kind; an open transfer of a request ends at once.
BOOL InternetCloseHandle(HINTERNET handle);

// The calls above, as one table. Every call goes through the table in force.
struct WininetFunctions {
  decltype(&InternetOpenA) internet_open;
  decltype(&InternetSetOptionA) internet_set_option;
  decltype(&InternetConnectA) internet_connect;
  decltype(&HttpOpenRequestA) http_open_request;
  decltype(&HttpAddRequestHeadersA) http_add_request_headers;
  decltype(&HttpSendRequestA) http_send_request;
  decltype(&HttpQueryInfoA) http_query_info;
  decltype(&InternetReadFile) internet_read_file;
  decltype(&InternetCloseHandle) internet_close_handle;
};

// The libcurl implementation.
const WininetFunctions& CurlWininetFunctions();

// Puts `table` in force (null: the libcurl one) and returns the one it
// replaces. For tests: the table must outlive its use, and swapping while
// calls run on other threads is safe only in that each call sees one table.
const WininetFunctions* SwapWininetFunctions(const WininetFunctions* table);

#endif  // PLATFORM_WININET_H_
