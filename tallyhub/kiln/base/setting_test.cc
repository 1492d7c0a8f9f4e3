/*
 * Checks settings through their own calls and through the process-wide registry they enter.
 * Constructing a Setting files it under its full name and in one group for each leading part of
 * that path; destroying it takes it out again. Parsing text into a setting runs its listeners,
 * among them the registry's own, which passes the change on to group listeners. The tests share
 * that registry, so their settings live no longer than the test, and the helpers take its mutex
 * for each lookup.
 */
#include "kiln/base/setting.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "tests/support/grouping_locale.h"

namespace kiln::base {
namespace {

constexpr char kLogRequests[] = "/kiln/net/AbstractNetworkManager/log_requests";
constexpr char kSimulateFailures[] = "/kiln/net/AbstractNetworkManager/simulate_failures";
// Both names above reduce to these: the leading slash and the last component go, and each
// remaining prefix is a group.
const char* const kGroups[] = {"kiln", "kiln/net", "kiln/net/AbstractNetworkManager"};

// The two settings every network manager owns.
struct ManagerSettings {
  Setting<bool> log_requests{kLogRequests, "", false};
  Setting<double> simulate_failures{kSimulateFailures, "Fail if randf() < simulate_failures.", 0};
};

// The plain reference holds no unit of the count, so it relies on the manager's own holder to keep
// the data alive.
SettingManager::SettingData& Registry() { return *SettingManager::GetInstance()->data(); }

// Takes the registry mutex, so the caller must not hold it already. A name without an entry gives
// null.
SettingBase* Entry(const std::string& name) {
  SettingManager::SettingData& data = Registry();
  absl::MutexLock lock(&data.mutex);
  auto it = data.settings_by_name.find(name);
  return it == data.settings_by_name.end() ? nullptr : it->second;
}

// Does not dereference `setting`, so the address of a destroyed setting may be asked about. A
// group that does not exist counts as not containing it.
bool InGroup(const std::string& group, SettingBase* setting) {
  SettingManager::SettingData& data = Registry();
  absl::MutexLock lock(&data.mutex);
  auto it = data.groups.find(group);
  return it != data.groups.end() && it->second.settings.contains(setting);
}

TEST(SettingTest, KeepsDefaultsAndDescribesItself) {
  ManagerSettings settings;
  EXPECT_FALSE(settings.log_requests.value());
  EXPECT_EQ(settings.simulate_failures.value(), 0.0);
  EXPECT_EQ(settings.log_requests.ToString(), "false");
  EXPECT_EQ(settings.simulate_failures.ToString(), "0");
  EXPECT_EQ(settings.log_requests.type_descriptor(), "bool");
  EXPECT_EQ(settings.simulate_failures.type_descriptor(), "");
  EXPECT_EQ(settings.simulate_failures.documentation(), "Fail if randf() < simulate_failures.");
  EXPECT_EQ(Entry(kLogRequests), &settings.log_requests);
  EXPECT_EQ(Entry(kSimulateFailures), &settings.simulate_failures);
  for (const char* group : kGroups) {
    EXPECT_TRUE(InGroup(group, &settings.log_requests)) << group;
    EXPECT_TRUE(InGroup(group, &settings.simulate_failures)) << group;
  }
}

TEST(SettingTest, GroupPathsAndSplitText) {
  EXPECT_THAT(SettingManager::GroupPaths(kLogRequests),
              testing::ElementsAre("kiln", "kiln/net", "kiln/net/AbstractNetworkManager"));
  // A name with no slash has no prefix to offer and is its own group.
  EXPECT_THAT(SettingManager::GroupPaths("alone"), testing::ElementsAre("alone"));
  // Empty pieces vanish wherever separators lead, trail or repeat; the second argument is a set of
  // single characters, as the ",;" case shows.
  EXPECT_THAT(SplitText("//a/b//c/", "/"), testing::ElementsAre("a", "b", "c"));
  EXPECT_THAT(SplitText("a,b;c", ",;"), testing::ElementsAre("a", "b", "c"));
  EXPECT_THAT(SplitText("", "/"), testing::IsEmpty());
}

TEST(SettingTest, ParseValueAndToString) {
  // Leading blanks are skipped and text after the first word is ignored, but only lower-case words
  // count. A refused text leaves the default false, so `parses` is what tells "True" from "false
  // more".
  const struct {
    const char* text;
    bool parses;
    bool value;
  } kBoolCases[] = {
      {"true", true, true},   {"false more", true, false}, {"  true", true, true},
      {"True", false, false}, {"1", false, false},         {"", false, false},
  };
  for (const auto& c : kBoolCases) {
    Setting<bool> setting("/test/bool", "", false);
    EXPECT_EQ(setting.ParseValue(c.text), c.parses) << c.text;
    EXPECT_EQ(setting.value(), c.value) << c.text;
  }
  // Printing keeps 12 significant digits, so eighteen 3s come back as twelve. The refused "abc"
  // prints 7, the default given below.
  const struct {
    const char* text;
    bool parses;
    const char* printed;
  } kDoubleCases[] = {
      {"0.1", true, "0.1"},
      {"0.333333333333333333", true, "0.333333333333"},
      {"2.5 extra", true, "2.5"},
      {"1e300", true, "1e+300"},
      {"abc", false, "7"},
  };
  // Also under a host's global locale that writes decimal commas.
  for (bool host_locale : {false, true}) {
    // Filled on the second pass only and destroyed with it, before `third` is made.
    std::optional<test_support::ScopedGroupingGlobalLocale> grouping;
    if (host_locale) grouping.emplace();
    for (const auto& c : kDoubleCases) {
      Setting<double> setting("/test/double", "", 7);
      EXPECT_EQ(setting.ParseValue(c.text), c.parses) << c.text << " " << host_locale;
      EXPECT_EQ(setting.ToString(), c.printed) << c.text << " " << host_locale;
    }
  }
  Setting<double> third("/test/third", "", 1.0 / 3);
  EXPECT_EQ(third.ToString(), "0.333333333333");
}

TEST(SettingTest, ListenersRunInKeyOrderAndGroupListenersAfterAChange) {
  Setting<bool> setting("/test/group/flag", "", false);
  std::vector<std::string> calls;
  setting.AddListener("b", [&](SettingBase&) { calls.push_back("b"); });
  setting.AddListener("a", [&](SettingBase&) { calls.push_back("a-old"); });
  // Reusing key "a" replaces its listener, so "a-old" is never recorded; adding "b" first shows
  // that order comes from the keys.
  setting.AddListener("a", [&](SettingBase&) { calls.push_back("a"); });
  {
    SettingManager::SettingData& data = Registry();
    absl::MutexLock lock(&data.mutex);
    data.groups["test/group"].listeners["g"] = {
        [&](SettingBase& changed) { calls.push_back("group:" + changed.ToString()); }, true};
  }
  ASSERT_TRUE(setting.ParseValue("true"));
  // The registry's own listener (key "SettingManager") sorts first and runs
  // the group's listeners.
  EXPECT_THAT(calls, testing::ElementsAre("group:true", "a", "b"));
  EXPECT_TRUE(setting.RemoveListener("a"));
  EXPECT_FALSE(setting.RemoveListener("a"));
  {
    SettingManager::SettingData& data = Registry();
    absl::MutexLock lock(&data.mutex);
    // The registry outlives this test but the lambda refers to the local `calls`, so it must not
    // stay behind.
    data.groups["test/group"].listeners.clear();
  }
}

TEST(SettingTest, TwoLiveOwnersOfOneNameAndTheirDestruction) {
  auto first = std::make_unique<ManagerSettings>();
  auto second = std::make_unique<ManagerSettings>();
  EXPECT_EQ(Entry(kLogRequests), &second->log_requests);
  for (const char* group : kGroups) {
    EXPECT_TRUE(InGroup(group, &first->log_requests));
    EXPECT_TRUE(InGroup(group, &second->log_requests));
  }
  // The name entry belongs to the latest owner, and its removal does not hand the name back to the
  // older one.
  second.reset();
  EXPECT_EQ(Entry(kLogRequests), nullptr) << "the first's settings exist but have no entry";
  for (const char* group : kGroups) EXPECT_TRUE(InGroup(group, &first->log_requests));

  // The older setting leaves its groups too when it goes, though the newer one
  // took its name entry: no group keeps a pointer to a destroyed setting.
  SettingBase* old_address = &first->log_requests;
  // Made before `first` goes, so that `first` is destroyed while the entry belongs to another
  // setting and must leave it alone.
  auto newer = std::make_unique<ManagerSettings>();
  first.reset();
  EXPECT_EQ(Entry(kLogRequests), &newer->log_requests);
  for (const char* group : kGroups) {
    if (old_address != &newer->log_requests) {
      EXPECT_FALSE(InGroup(group, old_address));
    }
    EXPECT_TRUE(InGroup(group, &newer->log_requests));
  }
}

TEST(SettingTest, RegistryOutlivesItsHolderWhileASettingRefersToIt) {
  Setting<bool> setting("/test/alive", "", true);
  ReferentPtr<SettingManager::SettingData> data = SettingManager::GetInstance()->data();
  // A lower bound, since any further holder in the process only adds to these three.
  EXPECT_GE(data->reference_count(), 3) << "holder, setting and this test";
}

}  // namespace
}  // namespace kiln::base
