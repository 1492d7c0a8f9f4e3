// The process-wide registry of settings: each setting by name, and the groups
// its path names ("kiln", "kiln/net", ... for "/kiln/net/x").
#ifndef TALLYHUB_KILN_BASE_SETTING_MANAGER_H_
#define TALLYHUB_KILN_BASE_SETTING_MANAGER_H_

#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/container/btree_map.h"
#include "absl/synchronization/mutex.h"
#include "kiln/base/shareable.h"

namespace kiln::base {

class SettingBase;

// A listener of a setting or a group, called with the changed setting.
using SettingListener = std::function<void(SettingBase&)>;
struct SettingListenerEntry {
  SettingListener callable;
  bool enabled = true;
};

// The pieces of `text` between any of the `delimiters`, empty pieces dropped.
std::vector<std::string> SplitText(const std::string& text, const std::string& delimiters);

class SettingManager {
 public:
  struct Group {
    std::set<SettingBase*> settings;  // Not owned.
    std::map<std::string, SettingListenerEntry> listeners;
  };

  // The registry itself; every registered setting holds a reference to it.
  class SettingData : public Shareable {
   public:
    absl::Mutex mutex;
    absl::btree_map<std::string, SettingBase*> settings_by_name ABSL_GUARDED_BY(mutex);
    std::map<std::string, std::vector<std::string>> groups_of_setting ABSL_GUARDED_BY(mutex);
    std::map<std::string, Group> groups ABSL_GUARDED_BY(mutex);
  };

  // The process-wide registry holder, created on first use.
  static SettingManager* GetInstance();

  const ReferentPtr<SettingData>& data() const { return data_; }

  // Enters `setting` under its name and in each of its groups, and makes it
  // refer to `data`.
  static void AddSetting(SettingData* data, SettingBase* setting);
  // Takes `setting` out of `data`. REQUIRES: data->mutex is held.
  static void RemoveSetting(SettingData* data, SettingBase* setting)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(data->mutex);
  // Calls the listeners of every group of `setting`.
  static void CallGroupListeners(SettingData* data, SettingBase& setting);

  // The group paths of a setting name: "/a/b/c" gives "a", "a/b".
  static std::vector<std::string> GroupPaths(const std::string& name);

 private:
  ReferentPtr<SettingData> data_{new SettingData()};
};

}  // namespace kiln::base

#endif  // TALLYHUB_KILN_BASE_SETTING_MANAGER_H_
