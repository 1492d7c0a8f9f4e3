/*
 * Enters each setting in the process-wide registry on construction, takes it out on destruction,
 * and calls its enabled listeners on request.
 */
#include "kiln/base/setting.h"

namespace kiln::base {

SettingBase::SettingBase(const std::string& name, const std::string& documentation)
    : name_(name), documentation_(documentation) {
  SettingManager::AddSetting(SettingManager::GetInstance()->data().get(), this);
}

SettingBase::~SettingBase() {
  if (!registry_) return;
  {
    absl::MutexLock lock(&registry_->mutex);
    SettingManager::RemoveSetting(registry_.get(), this);
  }
  // Dropped only after the lock is released, since the mutex lives inside the registry and this
  // may be the last reference.
  registry_.reset();
}

void SettingBase::AddListener(const std::string& key, Listener listener) {
  // A repeated key replaces the earlier listener and enables it again.
  listeners_[key] = SettingListenerEntry{std::move(listener), true};
}

bool SettingBase::RemoveListener(const std::string& key) { return listeners_.erase(key) > 0; }

void SettingBase::CallListeners() {
  for (auto& [key, entry] : listeners_) {
    if (entry.enabled && entry.callable) entry.callable(*this);
  }
}

}  // namespace kiln::base
