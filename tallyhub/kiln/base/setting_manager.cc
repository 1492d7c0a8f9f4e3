/*
 * Connects settings to a shared registry, so that a change to one setting reaches listeners
 * attached to its path prefixes. AddSetting files the setting under its name and groups and plants
 * a listener on it; when the setting later calls its listeners, that one enters
 * CallGroupListeners, which finds the groups and runs theirs. The registry mutex covers lookups
 * and edits but is released before group listeners run.
 */
#include "kiln/base/setting_manager.h"

#include <atomic>

#include "kiln/base/setting.h"
#include "kiln/base/static_deleter.h"

namespace kiln::base {
namespace {

// Reserved on every registered setting: AddListener replaces by key, so another listener under
// this key would cut off the group listeners.
constexpr char kManagerListenerKey[] = "SettingManager";

std::atomic<SettingManager*> manager{nullptr};

}  // namespace

std::vector<std::string> SplitText(const std::string& text, const std::string& delimiters) {
  std::vector<std::string> pieces;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find_first_of(delimiters, start);
    if (end == std::string::npos) end = text.size();
    if (end > start) pieces.push_back(text.substr(start, end - start));
    // For text ending in a delimiter, start becomes text.size(), and one more round finds only an
    // empty piece before the loop ends.
    start = end + 1;
  }
  return pieces;
}

SettingManager* SettingManager::GetInstance() {
  return GetOrCreateSingleton(manager, "SettingManager*", [] { return new SettingManager(); });
}

std::vector<std::string> SettingManager::GroupPaths(const std::string& name) {
  std::vector<std::string> pieces = SplitText(name, "/");
  // The last piece is the setting's own name, not a group; a one-piece name such as "alone" is
  // kept as its own group.
  if (pieces.size() >= 2) pieces.pop_back();
  std::vector<std::string> paths;
  std::string path;
  for (const std::string& piece : pieces) {
    path = path.empty() ? piece : path + "/" + piece;
    paths.push_back(path);
  }
  return paths;
}

void SettingManager::AddSetting(SettingData* data, SettingBase* setting) {
  absl::MutexLock lock(&data->mutex);
  if (data->settings_by_name.contains(setting->name())) RemoveSetting(data, setting);
  std::vector<std::string> paths = GroupPaths(setting->name());
  for (const std::string& path : paths) data->groups[path].settings.insert(setting);
  // A newer setting of an existing name takes the entry over.
  data->settings_by_name[setting->name()] = setting;
  data->groups_of_setting[setting->name()] = paths;
  // The closure holds a bare pointer to data; the reference stored in registry_ below is what
  // keeps the registry alive for it.
  setting->AddListener(kManagerListenerKey,
                       [data](SettingBase& changed) { CallGroupListeners(data, changed); });
  setting->registry_ = ReferentPtr<SettingData>(data);
}

void SettingManager::RemoveSetting(SettingData* data, SettingBase* setting) {
  // Group memberships go whether or not the name entry is this setting's: an
  // older setting whose name a newer one took over must not stay in its
  // groups once it is gone.
  for (const std::string& path : GroupPaths(setting->name())) {
    auto group = data->groups.find(path);
    if (group != data->groups.end()) group->second.settings.erase(setting);
  }
  auto entry = data->settings_by_name.find(setting->name());
  // A newer setting may own this name by now, and its entry must survive the removal of the older
  // one.
  if (entry != data->settings_by_name.end() && entry->second == setting) {
    data->settings_by_name.erase(entry);
  }
  setting->RemoveListener(kManagerListenerKey);
}

void SettingManager::CallGroupListeners(SettingData* data, SettingBase& setting) {
  std::vector<std::string> paths;
  {
    absl::MutexLock lock(&data->mutex);
    auto entry = data->groups_of_setting.find(setting.name());
    if (entry == data->groups_of_setting.end()) return;
    paths = entry->second;
  }
  for (const std::string& path : paths) {
    // The callables are copied so they can run unlocked: absl::Mutex is not reentrant, and a
    // listener that touches the registry would deadlock.
    std::vector<SettingListener> listeners;
    {
      absl::MutexLock lock(&data->mutex);
      auto group = data->groups.find(path);
      if (group == data->groups.end()) continue;
      for (const auto& [key, listener] : group->second.listeners) {
        if (listener.enabled && listener.callable) listeners.push_back(listener.callable);
      }
    }
    for (const SettingListener& listener : listeners) listener(setting);
  }
}

}  // namespace kiln::base
