#include "kiln/net/windows/windows_network_manager.h"

#include <string>
#include <system_error>
#include <utility>

#include "absl/status/status.h"
#include "kiln/base/detached_thread.h"
#include "kiln/base/logging.h"

namespace kiln::net {
namespace {

constexpr DWORD kConnectTimeoutMs = 30000;
constexpr DWORD kSendTimeoutMs = 300000;
constexpr DWORD kReceiveTimeoutMs = 300000;

// The manager whose request this thread is running, if any.
thread_local const WindowsNetworkManager* running_manager = nullptr;

void SetSessionOption(HINTERNET session, DWORD option, DWORD value) {
  InternetSetOptionA(session, option, &value, sizeof(value));
}

}  // namespace

absl::StatusOr<base::ReferentPtr<WindowsNetworkManager>> CreateWindowsNetworkManager(
    const base::ReferentPtr<base::Allocator>& allocator, size_t thread_count) {
  base::ReferentPtr<WindowsNetworkManager> manager(new (allocator) WindowsNetworkManager());
  if (!manager) return absl::ResourceExhaustedError("No memory for a network manager.");
  absl::Status started = manager->Start(thread_count);
  // Dropping the only reference destroys the manager here; its session is still null and so isn't
  // closed.
  if (!started.ok()) return started;
  return manager;
}

absl::Status WindowsNetworkManager::Start(size_t thread_count) {
  try {
    pool_.SetThreadCount(thread_count);
    pool_.Restart();
  } catch (const std::system_error& error) {
    pool_.SetThreadCount(0);
    return absl::ResourceExhaustedError(
        std::string("Couldn't start the network worker threads: ") + error.what());
  }
  session_handle_ =
      InternetOpenA("Kiln Network Agent", INTERNET_OPEN_TYPE_PRECONFIG, nullptr, nullptr, 0);
  KILN_CHECK(session_handle_ != 0) << "Couldn't open a WININET session.";
  // Set on the session before any connection is made from it, since WinINet handles take their
  // options from the parent when created: 30 seconds to connect, 5 minutes each to send and
  // receive.
  SetSessionOption(session_handle_, INTERNET_OPTION_CONNECT_TIMEOUT, kConnectTimeoutMs);
  SetSessionOption(session_handle_, INTERNET_OPTION_SEND_TIMEOUT, kSendTimeoutMs);
  SetSessionOption(session_handle_, INTERNET_OPTION_RECEIVE_TIMEOUT, kReceiveTimeoutMs);
  connection_cache_.set_session(session_handle_);
  return absl::OkStatus();
}

WindowsNetworkManager::~WindowsNetworkManager() {
  CancelAllTransportRequests();
  if (session_handle_ != nullptr) InternetCloseHandle(session_handle_);
  pool_.SetThreadCount(0);
}

void WindowsNetworkManager::OnLastReferenceGone() {
  if (IsOwnWorkerThread()) {
    // Destroying here would join this very thread. Without another thread
    // the manager stays, idle, until the process ends.
    base::StartDetachedThread([this] { AbstractNetworkManager::OnLastReferenceGone(); },
                              "release a network manager from its own worker");
    return;
  }
  AbstractNetworkManager::OnLastReferenceGone();
}

bool WindowsNetworkManager::IsOwnWorkerThread() const { return running_manager == this; }

void WindowsNetworkManager::Prune() {
  // Workers don't erase entries themselves, so a finished request stays mapped until the next
  // start or cancel comes through here, or until all are cancelled.
  for (auto entry = transport_requests_.begin(); entry != transport_requests_.end();) {
    if (entry->second->completion().TryWait()) {
      entry = transport_requests_.erase(entry);
    } else {
      ++entry;
    }
  }
}

bool WindowsNetworkManager::StartTransportRequest(const base::ReferentPtr<ActiveRequest>& request,
                                                  const RequestInfo& info) {
  absl::MutexLock map_lock(&request_map_mutex_);
  Prune();
  if (transport_requests_.count(request->id()) != 0) {
    KILN_LOG(WARNING) << "Duplicate request ID detected, ignoring.";
    return true;
  }
  base::ReferentPtr<WininetHttpRequest> transport(
      new (base::DefaultAllocator()) WininetHttpRequest(request, info));
  KILN_CHECK_NOTNULL(transport.get());
  transport_requests_.emplace(request->id(), transport);
  absl::MutexLock queue_lock(&queue_mutex_);
  queue_.push_back(std::move(transport));
  pool_.PostWork();
  return true;
}

void WindowsNetworkManager::CancelTransportRequest(
    const base::ReferentPtr<ActiveRequest>& request) {
  absl::MutexLock lock(&request_map_mutex_);
  Prune();
  auto entry = transport_requests_.find(request->id());
  if (entry != transport_requests_.end()) entry->second->Cancel();
}

void WindowsNetworkManager::CancelAllTransportRequests() {
  absl::MutexLock lock(&request_map_mutex_);
  for (auto& [id, request] : transport_requests_) request->Cancel();
  // Waits only after all are cancelled, so the requests wind down side by side, not one after
  // another.
  for (auto& [id, request] : transport_requests_) request->completion().Wait();
  transport_requests_.clear();
}

void WindowsNetworkManager::DoWork() {
  base::ReferentPtr<WininetHttpRequest> request;
  {
    absl::MutexLock lock(&queue_mutex_);
    if (queue_.empty()) return;
    request = std::move(queue_.front());
    queue_.pop_front();
  }
  const WindowsNetworkManager* outer = std::exchange(running_manager, this);
  HeaderMap headers;
  ApplyDefaultHeaders(request->info().headers, &headers);
  RunWininetRequest(*request, connection_cache_, headers);
  // Released while the thread is still marked: what the callback holds may include the last
  // reference to the manager, and OnLastReferenceGone must then see a worker thread and move the
  // destruction elsewhere.
  request.reset();
  running_manager = outer;
}

}  // namespace kiln::net
