// Named, documented, typed values that components declare as members. A
// setting enters the process-wide registry under its slash-separated path when
// it is constructed and leaves it when it is destroyed.
//
//   Setting<bool> log_requests_{"/kiln/net/AbstractNetworkManager/log_requests", "", false};
#ifndef TALLYHUB_KILN_BASE_SETTING_H_
#define TALLYHUB_KILN_BASE_SETTING_H_

#include <functional>
#include <locale>
#include <map>
#include <sstream>
#include <string>

#include "kiln/base/shareable.h"
#include "kiln/base/setting_manager.h"

namespace kiln::base {

class SettingBase {
 public:
  using Listener = SettingListener;

  SettingBase(const SettingBase&) = delete;
  SettingBase& operator=(const SettingBase&) = delete;
  // Leaves the registry.
  virtual ~SettingBase();

  // The value as text.
  virtual std::string ToString() const = 0;
  // Replaces the value from `text` and calls the listeners; false (value
  // unchanged) when the text does not parse.
  virtual bool ParseValue(const std::string& text) = 0;

  // Adds or replaces the listener under `key`; it starts enabled.
  void AddListener(const std::string& key, Listener listener);
  // False when no listener had `key`.
  bool RemoveListener(const std::string& key);
  // Calls every enabled listener in key order.
  void CallListeners();

  const std::string& name() const { return name_; }
  const std::string& documentation() const { return documentation_; }
  const std::string& type_descriptor() const { return type_descriptor_; }

 protected:
  // Copies both texts and enters the registry.
  SettingBase(const std::string& name, const std::string& documentation);
  void set_type_descriptor(std::string type) { type_descriptor_ = std::move(type); }

 private:
  friend class SettingManager;

  std::string name_;
  std::string documentation_;
  std::string type_descriptor_;
  std::map<std::string, SettingListenerEntry> listeners_;
  ReferentPtr<SettingManager::SettingData> registry_;
};

template <typename T>
class Setting;

template <>
class Setting<bool> : public SettingBase {
 public:
  Setting(const std::string& name, const std::string& documentation, bool default_value)
      : SettingBase(name, documentation), value_(default_value) {
    set_type_descriptor("bool");
  }

  std::string ToString() const override { return value_ ? "true" : "false"; }
  // Accepts exactly "true" or "false" as the first word.
  bool ParseValue(const std::string& text) override {
    std::istringstream in(text);
    in.imbue(std::locale::classic());
    std::string word;
    in >> word;
    if (word != "true" && word != "false") return false;
    value_ = word == "true";
    CallListeners();
    return true;
  }

  bool value() const { return value_; }

 private:
  bool value_;
};

template <>
class Setting<double> : public SettingBase {
 public:
  Setting(const std::string& name, const std::string& documentation, double default_value)
      : SettingBase(name, documentation), value_(default_value) {}

  // At most 12 significant digits, general notation, with a decimal point
  // whatever global locale the host set.
  std::string ToString() const override {
    std::ostringstream out;
    out.imbue(std::locale::classic());
    out.precision(12);
    out << value_;
    return out.str();
  }
  // A number at the start of the text, as a standard stream reads it in the
  // classic locale.
  bool ParseValue(const std::string& text) override {
    std::istringstream in(text);
    in.imbue(std::locale::classic());
    double parsed;
    if (!(in >> parsed)) return false;
    value_ = parsed;
    CallListeners();
    return true;
  }

  double value() const { return value_; }

 private:
  double value_;
};

}  // namespace kiln::base

#endif  // TALLYHUB_KILN_BASE_SETTING_H_
