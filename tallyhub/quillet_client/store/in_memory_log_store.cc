/*
 * Holds log events in memory, one store per distinct context, and finds stores again through a
 * registry keyed by a hash of the context's serialized bytes. Events are written under rising ids,
 * read as copies from the lowest id on, and removed when their set goes to Delete or the last user
 * leaves. GetOrCreate holds the registry lock while a found store takes its own lock; code that
 * took the two in the opposite order could deadlock.
 */
#include "quillet_client/store/in_memory_log_store.h"

#include <algorithm>
#include <utility>

#include "absl/base/const_init.h"
#include "absl/container/flat_hash_map.h"
#include "absl/hash/hash.h"
#include "absl/strings/str_cat.h"
#include "base/logging.h"
#include "google/protobuf/io/coded_stream.h"
#include "google/protobuf/io/zero_copy_stream_impl_lite.h"

namespace wireless_orvane_nimbra_ravenlog {
namespace {

std::string DeterministicBytes(const LogContext& context) {
  std::string bytes;
  {
    // The inner scope is needed: the coded stream trims the string to the bytes really written
    // when it is destroyed, so it must be gone before the string is returned.
    google::protobuf::io::StringOutputStream stream(&bytes);
    google::protobuf::io::CodedOutputStream coded(&stream);
    // Fixes the order of any map entries, so that equal contexts give equal bytes and thus the
    // same key.
    coded.SetSerializationDeterministic(true);
    context.SerializeToCodedStream(&coded);
  }
  return bytes;
}

ABSL_CONST_INIT absl::Mutex registry_mutex(absl::kConstInit);

// Stores by fingerprint; made on first use and never freed, like the stores.
absl::flat_hash_map<std::string, InMemoryLogStore*>& Registry() ABSL_EXCLUSIVE_LOCKS_REQUIRED(registry_mutex) {
  static auto* registry = new absl::flat_hash_map<std::string, InMemoryLogStore*>();
  return *registry;
}

}  // namespace

std::string LogStoreFingerprint(const LogContext& context) {
  // Stable for the life of the process, which is as long as a key lives.
  return absl::StrCat(static_cast<uint64_t>(absl::HashOf(DeterministicBytes(context))));
}

InMemoryLogEventSet::InMemoryLogEventSet(std::vector<LogEvent> log_events, std::vector<uint32_t> ids) {
  // Checked on the arguments, before they are taken over, so that the
  // failure names them.
  CHECK(log_events.size() == ids.size()) << "The size of log_event does not march the size of ids";
  log_events_ = std::move(log_events);
  ids_ = std::move(ids);
}

absl::StatusOr<InMemoryLogStore*> InMemoryLogStore::GetOrCreate(const LogStoreConfig& config) {
  absl::MutexLock lock(&registry_mutex);
  // A reference into the map: an unknown key inserts a null pointer, which the else branch fills
  // in place. It is valid only while the registry lock keeps others from inserting.
  InMemoryLogStore*& store = Registry()[LogStoreFingerprint(config.log_context)];
  if (store != nullptr) {
    store->UpdateConfig(config);
  } else {
    store = new InMemoryLogStore(config);
  }
  return store;
}

InMemoryLogStore::InMemoryLogStore(const LogStoreConfig& config)
    : log_context_(config.log_context), max_log_events_(config.max_log_events) {}

void InMemoryLogStore::UpdateConfig(const LogStoreConfig& config) {
  absl::MutexLock lock(&mutex_);
  // Different contexts can hash to one key, so the full bytes are compared before anything is
  // replaced.
  if (DeterministicBytes(config.log_context) != DeterministicBytes(log_context_)) {
    LOG(ERROR) << "Updating a log store config with different log context.";
    return;
  }
  log_context_ = config.log_context;
  max_log_events_ = config.max_log_events;
}

absl::Status InMemoryLogStore::Write(std::unique_ptr<LogEvent> event) {
  absl::MutexLock lock(&mutex_);
  const uint32_t id = next_log_event_id_++;
  events_.try_emplace(id, std::move(event));
  return absl::OkStatus();
}

absl::StatusOr<std::unique_ptr<LogEventSet>> InMemoryLogStore::Read() {
  absl::ReaderMutexLock lock(&mutex_);
  if (events_.empty()) return std::unique_ptr<LogEventSet>();
  // With 1500 events stored and a maximum of 1000, ids 0 to 999 are read. A maximum of 0 gives an
  // empty set, not a null one.
  const size_t count = std::min<size_t>(events_.size(), max_log_events_);
  std::vector<LogEvent> log_events;
  std::vector<uint32_t> ids;
  log_events.reserve(count);
  ids.reserve(count);
  for (auto it = events_.begin(); ids.size() < count; ++it) {
    ids.push_back(it->first);
    // Copied, not moved: the stored event must stay whole for further reads until it is deleted.
    log_events.push_back(*it->second);
  }
  return std::make_unique<InMemoryLogEventSet>(std::move(log_events), std::move(ids));
}

LogContext InMemoryLogStore::GetLogContext() {
  absl::ReaderMutexLock lock(&mutex_);
  return log_context_;
}

void InMemoryLogStore::Delete(std::unique_ptr<LogEventSet> set) {
  // The cast is unchecked, so the set must be non-null and of this type. The reference stays valid
  // because the set lives until the function returns.
  const auto& ids = static_cast<const InMemoryLogEventSet&>(*set).ids();
  absl::MutexLock lock(&mutex_);
  for (uint32_t id : ids) events_.erase(id);
}

void InMemoryLogStore::AddUser() {
  absl::MutexLock lock(&mutex_);
  ++users_;
}

size_t InMemoryLogStore::RemoveUser() {
  absl::MutexLock lock(&mutex_);
  // With two users the first call leaves a count of 1 and returns 0; the second reaches 0 and
  // clears the store. Each call needs an earlier AddUser.
  if (--users_ > 0) return 0;
  const size_t released = events_.size();
  events_.clear();
  return released;
}

size_t InMemoryLogStore::Size() {
  absl::ReaderMutexLock lock(&mutex_);
  return events_.size();
}

}  // namespace wireless_orvane_nimbra_ravenlog
