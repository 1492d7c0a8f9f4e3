// What the local logging service answers: a script of replies for the first
// requests ("500,401,200:5000": a status, optionally with the wait in
// milliseconds its LogResponse carries), then a standing reply.
#ifndef TOOLS_LOG_SERVICE_REPLY_PLAN_H_
#define TOOLS_LOG_SERVICE_REPLY_PLAN_H_

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>

#include "absl/status/statusor.h"
#include "absl/strings/string_view.h"
#include "absl/synchronization/mutex.h"

namespace log_service {

struct Reply {
  int status = 200;
  int64_t wait_ms = 0;  // sent in the LogResponse of a 2xx reply
};

// Parses "STATUS[:WAIT_MS]"; `standing_wait_ms` fills a missing wait.
absl::StatusOr<Reply> ParseReply(absl::string_view text, int64_t standing_wait_ms);

// Thread-safe: the server's handler threads take replies at once.
class ReplyPlan {
 public:
  ReplyPlan(std::deque<Reply> script, Reply standing) : script_(std::move(script)), standing_(standing) {}

  // Parses a comma-separated script; an empty text is an empty script.
  static absl::StatusOr<std::unique_ptr<ReplyPlan>> Parse(absl::string_view script, Reply standing);

  // The next scripted reply, or the standing one once the script is spent.
  Reply Next();

 private:
  absl::Mutex mutex_;
  std::deque<Reply> script_ ABSL_GUARDED_BY(mutex_);
  const Reply standing_;
};

}  // namespace log_service

#endif  // TOOLS_LOG_SERVICE_REPLY_PLAN_H_
