/*
 * Turns a comma-separated script into a queue of replies and hands them out one per call. Parse
 * builds the plan through ParseReply and gives up at the first bad entry; Next drains the queue
 * under the mutex, then repeats the standing reply.
 */
#include "tools/log_service/reply_plan.h"

#include <utility>
#include <vector>

#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_split.h"

namespace log_service {

absl::StatusOr<Reply> ParseReply(absl::string_view text, int64_t standing_wait_ms) {
  // At most one split: "401" keeps the standing wait, "200:5000" sets its own, and "200:5:6" fails
  // because "5:6" is no number.
  std::vector<absl::string_view> parts = absl::StrSplit(text, absl::MaxSplits(':', 1));
  Reply reply{200, standing_wait_ms};
  if (!absl::SimpleAtoi(parts[0], &reply.status) || reply.status < 100 || reply.status > 599 ||
      (parts.size() == 2 && !absl::SimpleAtoi(parts[1], &reply.wait_ms))) {
    return absl::InvalidArgumentError(absl::StrCat("Not a reply (STATUS[:WAIT_MS]): ", text));
  }
  return reply;
}

absl::StatusOr<std::unique_ptr<ReplyPlan>> ReplyPlan::Parse(absl::string_view script, Reply standing) {
  std::deque<Reply> replies;
  if (!script.empty()) {
    // An empty entry, as in "500,,200", is an error, not a skipped one.
    for (absl::string_view text : absl::StrSplit(script, ',')) {
      absl::StatusOr<Reply> reply = ParseReply(text, standing.wait_ms);
      if (!reply.ok()) return reply.status();
      replies.push_back(*reply);
    }
  }
  return std::make_unique<ReplyPlan>(std::move(replies), standing);
}

Reply ReplyPlan::Next() {
  absl::MutexLock lock(&mutex_);
  if (script_.empty()) return standing_;
  Reply reply = script_.front();
  script_.pop_front();
  return reply;
}

}  // namespace log_service
