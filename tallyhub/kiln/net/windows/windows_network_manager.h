// The network manager over WinINet: one session, 20 worker threads, a
// first-in-first-out queue of requests waiting for a worker, and the map of
// started requests it cancels and waits for.
//
// Threads: callers start and cancel requests; the workers run them and their
// callbacks. When both are held, the request-map mutex is taken before the
// queue mutex; workers take only the queue mutex, never while a request runs.
// The manager is never destroyed on one of its own workers: a last release
// there hands the destruction to a thread of its own.
#ifndef TALLYHUB_KILN_NET_WINDOWS_WINDOWS_NETWORK_MANAGER_H_
#define TALLYHUB_KILN_NET_WINDOWS_WINDOWS_NETWORK_MANAGER_H_

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>

#include "absl/base/thread_annotations.h"
#include "absl/status/statusor.h"
#include "absl/synchronization/mutex.h"
#include "kiln/base/allocator.h"
#include "kiln/base/worker_pool.h"
#include "kiln/net/abstract_network_manager.h"
#include "kiln/net/windows/wininet_connection.h"
#include "kiln/net/windows/wininet_http_request.h"
#include "platform/wininet.h"

namespace kiln::net {

constexpr size_t kNetworkWorkerThreads = 20;

class WindowsNetworkManager : public AbstractNetworkManager, public base::WorkerPool::Worker {
 public:
  // Cancels and waits for every started request, closes the session and
  // joins the workers.
  ~WindowsNetworkManager() override;

  // Runs the request at the front of the queue, if any (on a pool thread).
  void DoWork() override;
  const char* GetName() override { return "WindowsNetworkManager"; }

  // True on one of this manager's worker threads while it runs a request.
  bool IsOwnWorkerThread() const;

  void OnLastReferenceGone() override;

  size_t thread_count() const { return pool_.thread_count(); }

 protected:
  void CancelTransportRequest(const base::ReferentPtr<ActiveRequest>& request) override;
  bool StartTransportRequest(const base::ReferentPtr<ActiveRequest>& request,
                             const RequestInfo& info) override;
  void CancelAllTransportRequests() override;

 private:
  friend absl::StatusOr<base::ReferentPtr<WindowsNetworkManager>> CreateWindowsNetworkManager(
      const base::ReferentPtr<base::Allocator>& allocator, size_t thread_count);

  WindowsNetworkManager() = default;
  // Starts the workers, then opens the session. A failure to start the
  // workers joins those already started and is returned; a session that
  // cannot be opened is fatal.
  absl::Status Start(size_t thread_count);
  // Drops finished requests from the map.
  void Prune() ABSL_EXCLUSIVE_LOCKS_REQUIRED(request_map_mutex_);

  HINTERNET session_handle_ = nullptr;
  ConnectionCache connection_cache_;
  absl::Mutex request_map_mutex_;
  std::map<uint32_t, base::ReferentPtr<WininetHttpRequest>> transport_requests_
      ABSL_GUARDED_BY(request_map_mutex_);
  absl::Mutex queue_mutex_;
  std::deque<base::ReferentPtr<WininetHttpRequest>> queue_ ABSL_GUARDED_BY(queue_mutex_);
  base::WorkerPool pool_{this};
};

// Makes a started manager through `allocator`. Fails when its worker threads
// cannot be started (no thread is left running then).
absl::StatusOr<base::ReferentPtr<WindowsNetworkManager>> CreateWindowsNetworkManager(
    const base::ReferentPtr<base::Allocator>& allocator,
    size_t thread_count = kNetworkWorkerThreads);

}  // namespace kiln::net

#endif  // TALLYHUB_KILN_NET_WINDOWS_WINDOWS_NETWORK_MANAGER_H_
