/*
 * Keeps one process-wide registry of start-up routines, keyed by type and then by name.
 * Registration fills it, and a run first claims the type, then copies its entries and calls them
 * with the mutex released, so an initialiser may itself use the registry.
 */
#include "base/vantorainit.h"

#include <map>
#include <utility>

#include "absl/synchronization/mutex.h"

namespace base {
namespace {

struct InitializersOfType {
  std::map<std::string, ModuleInitializer> by_name;
  bool has_run = false;
};

class Registry {
 public:
  void Register(const std::string& type, const std::string& name, ModuleInitializer initializer) {
    absl::MutexLock lock(&mutex_);
    types_[type].by_name[name] = initializer;
  }

  // Returns a copy, so callers can iterate and call initialisers without the lock. The map
  // supplies the name order.
  std::vector<std::pair<std::string, ModuleInitializer>> Entries(const std::string& type) {
    absl::MutexLock lock(&mutex_);
    std::vector<std::pair<std::string, ModuleInitializer>> entries;
    auto it = types_.find(type);
    if (it == types_.end()) return entries;
    for (const auto& entry : it->second.by_name) entries.push_back(entry);
    return entries;
  }

  // Marks `type` as run; false when it had run already.
  bool StartRun(const std::string& type) {
    absl::MutexLock lock(&mutex_);
    // Indexing creates the record if needed, so a type with no initialisers can be marked as run
    // too.
    bool& has_run = types_[type].has_run;
    if (has_run) return false;
    has_run = true;
    return true;
  }

  bool HasRun(const std::string& type) {
    absl::MutexLock lock(&mutex_);
    auto it = types_.find(type);
    return it != types_.end() && it->second.has_run;
  }

  ModuleInitializer Find(const std::string& type, const std::string& name) {
    absl::MutexLock lock(&mutex_);
    auto it = types_.find(type);
    if (it == types_.end()) return nullptr;
    auto entry = it->second.by_name.find(name);
    return entry == it->second.by_name.end() ? nullptr : entry->second;
  }

 private:
  absl::Mutex mutex_;
  std::map<std::string, InitializersOfType> types_ ABSL_GUARDED_BY(mutex_);
};

// Built on first use, so static initialisers can register in any order across source files; never
// deleted, so it stays usable during exit.
Registry& GlobalRegistry() {
  static auto* registry = new Registry;
  return *registry;
}

}  // namespace

bool RegisterModuleInitializer(const char* type, const char* name, ModuleInitializer initializer) {
  GlobalRegistry().Register(type, name, initializer);
  return true;
}

std::vector<std::string> ModuleInitializerNames(const char* type) {
  std::vector<std::string> names;
  for (const auto& entry : GlobalRegistry().Entries(type)) names.push_back(entry.first);
  return names;
}

void RunModuleInitializers(const char* type) {
  // The type is marked before its initialisers run. A nested or concurrent second call therefore
  // returns at once, possibly before they have finished.
  if (!GlobalRegistry().StartRun(type)) return;
  for (const auto& entry : GlobalRegistry().Entries(type)) entry.second();
}

bool ModuleInitializersHaveRun(const char* type) { return GlobalRegistry().HasRun(type); }

// Neither checks nor sets the type's run mark, so each call runs the initialiser again.
void RequireModuleInitialized(const char* name) {
  if (ModuleInitializer initializer = GlobalRegistry().Find("module", name)) initializer();
}

}  // namespace base
