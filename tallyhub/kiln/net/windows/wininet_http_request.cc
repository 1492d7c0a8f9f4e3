/*
 * Drives one HTTP exchange through WinINet and turns its outcome into a ResponseStatus.
 * RunWininetRequest gets a connection from the cache, then calls Open, Send and ReadResponse in
 * that order, as the later steps use the handle that Open made. The first status that is not a
 * success, or a cancel flag found set between steps, ends the chain. The body collects in the
 * active request's buffer, while the status and header lines are handed to
 * AbstractNetworkManager::CompleteRequest.
 */
#include "kiln/net/windows/wininet_http_request.h"

#include <algorithm>
#include <iterator>
#include <utility>

#include "kiln/net/abstract_network_manager.h"
#include "platform/error_text.h"

namespace kiln::net {
namespace {

constexpr DWORD kRequestFlags = INTERNET_FLAG_RELOAD | INTERNET_FLAG_NO_CACHE_WRITE |
                                INTERNET_FLAG_KEEP_CONNECTION | INTERNET_FLAG_NO_UI;
constexpr DWORD kMinChunkBytes = 2048;
constexpr DWORD kMaxChunkBytes = 1048576;

const char* VerbOf(uint32_t method) {
  switch (method) {
    case kMethodPost: return "POST";
    case kMethodPut: return "PUT";
    case kMethodDelete: return "DELETE";
    default: return "GET";
  }
}

bool HasLineBreak(const std::string& text) { return text.find_first_of("\r\n") != std::string::npos; }

// The failure of a query step: a fixed description, the number apart.
ResponseStatus QueryFailed(const char* description, uint32_t error) {
  return {kNoReply, kFailedCode, description, error};
}

}  // namespace

WininetHttpRequest::WininetHttpRequest(base::ReferentPtr<ActiveRequest> request,
                                       const RequestInfo& info)
    : request_(std::move(request)), info_(info) {}

WininetHttpRequest::~WininetHttpRequest() { CloseHandle(); }

void WininetHttpRequest::CloseHandle() {
  if (handle_ == nullptr) return;
  InternetCloseHandle(handle_);
  // Cleared so that the destructor does not close the handle again after RunWininetRequest has
  // done so.
  handle_ = nullptr;
}

ResponseStatus WininetHttpRequest::Open(const WininetConnection& connection) {
  const url::CanonicalUrl& url = request_->url();
  // Path "/x", query "q" and ref "frag" give "/x?q#frag"; empty parts add no separator.
  std::string object = url.path();
  if (!url.query().empty()) object += "?" + url.query();
  if (!url.ref().empty()) object += "#" + url.ref();
  DWORD flags = kRequestFlags;
  if (connection.is_https()) flags |= INTERNET_FLAG_SECURE;
  handle_ = HttpOpenRequestA(connection.handle(), VerbOf(info_.method), object.c_str(), nullptr,
                             nullptr, nullptr, flags, 0);
  if (handle_ == nullptr) return WinInetErrorToStatus(GetLastError());
  return SuccessStatus();
}

ResponseStatus WininetHttpRequest::Send(const HeaderMap& headers) {
  // For other methods info_.body is ignored, and the request goes out without a body.
  const bool has_body =
      info_.method == kMethodPost || info_.method == kMethodPut || info_.method == kMethodDelete;
  std::string block;
  if (headers.count("Cookie") != 0) block = "Cookie: flush\r\n";
  for (const auto& [name, value] : headers) {
    // A line break would end the header early and smuggle in another.
    if (HasLineBreak(name) || HasLineBreak(value)) {
      return FailedStatus("Status_Inval: ", ERROR_INVALID_PARAMETER);
    }
    block += name + ": " + value + "\r\n";
  }
  if (!block.empty()) {
    HttpAddRequestHeadersA(handle_, block.c_str(), static_cast<DWORD>(block.size()),
                           HTTP_ADDREQ_FLAG_ADD);
  }
  // Has to be set before the send. WinINet then undoes gzip and deflate itself, and the reads
  // return decoded bytes.
  DWORD decoding = TRUE;
  if (!InternetSetOptionA(handle_, INTERNET_OPTION_HTTP_DECODING, &decoding, sizeof(decoding))) {
    return WinInetErrorToStatus(GetLastError());
  }
  void* body = has_body ? const_cast<char*>(info_.body.data()) : nullptr;
  DWORD body_length = has_body ? static_cast<DWORD>(info_.body.size()) : 0;
  if (!HttpSendRequestA(handle_, nullptr, 0, body, body_length)) {
    return WinInetErrorToStatus(GetLastError());
  }
  return SuccessStatus();
}

ResponseStatus WininetHttpRequest::ReadResponse(std::vector<std::string>* header_lines) {
  DWORD status_code = 0;
  DWORD length = sizeof(status_code);
  if (!HttpQueryInfoA(handle_, HTTP_QUERY_STATUS_CODE | HTTP_QUERY_FLAG_NUMBER, &status_code,
                      &length, nullptr)) {
    return QueryFailed("Status_DownloadFailed", GetLastError());
  }
  // A 500 or a 302 is still a kReply, but it returns here with an empty body and no header lines.
  if (status_code < 200 || status_code > 206) return {kReply, status_code, "", 0};

  DWORD content_length = 0;
  length = sizeof(content_length);
  DWORD chunk = kMaxChunkBytes;
  if (HttpQueryInfoA(handle_, HTTP_QUERY_CONTENT_LENGTH | HTTP_QUERY_FLAG_NUMBER, &content_length,
                     &length, nullptr)) {
    // A length of 10 gives 2048 and one of 5000 stays 5000. It sets only the size of the reads,
    // not where the body ends.
    chunk = std::clamp(content_length, kMinChunkBytes, kMaxChunkBytes);
  }
  std::string buffer(chunk, '\0');
  std::string* body = request_->MutableBody();
  while (body->size() < kMaxResponseBodyBytes) {
    if (cancelled()) return CancelledStatus();
    // Limiting the request to the room left keeps the body from ever passing
    // kMaxResponseBodyBytes.
    DWORD wanted = static_cast<DWORD>(std::min<size_t>(chunk, kMaxResponseBodyBytes - body->size()));
    DWORD read = 0;
    if (!InternetReadFile(handle_, buffer.data(), wanted, &read) || read == 0) break;
    body->append(buffer.data(), read);
  }

  // The first query has no buffer and only asks for the size: it is expected to fail with
  // ERROR_INSUFFICIENT_BUFFER and leave the needed size in `length`.
  length = 0;
  if (!HttpQueryInfoA(handle_, HTTP_QUERY_RAW_HEADERS, nullptr, &length, nullptr)) {
    DWORD error = GetLastError();
    if (error != static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER)) {
      return QueryFailed("Status_IoFailed_1", error);
    }
  }
  if (length == 0) return {kReply, status_code, "", 0};
  buffer.assign(std::max(length, kMinChunkBytes), '\0');
  length = static_cast<DWORD>(buffer.size());
  if (!HttpQueryInfoA(handle_, HTTP_QUERY_RAW_HEADERS, buffer.data(), &length, nullptr)) {
    return QueryFailed("Status_IoFailed_2", GetLastError());
  }
  // Each line ends in a NUL and an empty line ends the list, so "HTTP/1.1 200 OK\0Server:
  // scripted\0\0" gives two lines.
  for (size_t start = 0; start < buffer.size() && buffer[start] != '\0';) {
    size_t end = buffer.find('\0', start);
    if (end == std::string::npos) end = buffer.size();
    header_lines->push_back(buffer.substr(start, end - start));
    start = end + 1;
  }
  return {kReply, status_code, "", 0};
}

void RunWininetRequest(WininetHttpRequest& request, ConnectionCache& cache,
                       const HeaderMap& headers) {
  // Starts out as cancelled, so a request cancelled before its turn skips every step and is still
  // completed below.
  ResponseStatus status = CancelledStatus();
  std::vector<std::string> header_lines;
  base::ReferentPtr<WininetConnection> connection;
  if (!request.cancelled()) {
    status = cache.GetConnection(request.active_request().url(), &connection);
    if (IsSuccessful(status)) {
      status = request.cancelled() ? CancelledStatus() : request.Open(*connection);
    }
    if (IsSuccessful(status)) {
      status = request.cancelled() ? CancelledStatus() : request.Send(headers);
    }
    if (IsSuccessful(status)) {
      status = request.cancelled() ? CancelledStatus() : request.ReadResponse(&header_lines);
    }
    // The request handle closes before the connection it was opened on can be released.
    request.CloseHandle();
  }
  AbstractNetworkManager::CompleteRequest(request.active_request(), std::move(status),
                                          &header_lines);
  // Posted after CompleteRequest, so whoever waits on the semaphore knows that the completion has
  // been dealt with.
  request.completion().Post();
  connection.reset();
}

ResponseStatus WinInetErrorToStatus(uint32_t error) {
  static constexpr uint32_t kInvalid[] = {6,     18,    259,   12005, 12006, 12008,
                                          12012, 12018, 12019, 12020, 12023, 12033,
                                          12047, 12158, 12159, 12167};
  static constexpr uint32_t kConnectOrInvalid[] = {
      12003, 12009, 12011, 12013, 12015, 12016, 12021, 12024, 12025, 12026,
      12028, 12032, 12034, 12036, 12037, 12039, 12040, 12041, 12043, 12045,
      12046, 12048, 12049, 12053, 12157, 12163, 12165, 12169, 12170, 12171};
  auto listed = [error](const auto& numbers) {
    return std::find(std::begin(numbers), std::end(numbers), error) != std::end(numbers);
  };
  if (error == 0) return SuccessStatus();
  if (error == ERROR_INTERNET_OPERATION_CANCELLED) return CancelledStatus();
  if (error == static_cast<uint32_t>(ERROR_INSUFFICIENT_BUFFER)) {
    return FailedStatus("Status_URLTooLong: ", error);
  }
  // The two tables share no number, so their order does not matter. 12019 becomes "Status_Inval:
  // 12019", while a number in neither, such as 12029, falls through to the last line.
  if (listed(kInvalid)) return FailedStatus("Status_Inval: ", error);
  if (listed(kConnectOrInvalid)) return FailedStatus("Status_ConnectFailed or Status_Inval: ", error);
  return FailedStatus("Status_ConnectFailed: ", error);
}

}  // namespace kiln::net
