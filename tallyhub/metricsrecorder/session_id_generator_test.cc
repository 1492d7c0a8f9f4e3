/*
 * Checks the length and letters of generated ids, the limits of RandomString, and that ids stay
 * distinct, also when eight threads draw them at once.
 */
#include "metricsrecorder/session_id_generator.h"

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "absl/synchronization/mutex.h"
#include "gtest/gtest.h"

namespace nimbra::games::metricsrecorder {
namespace {

bool IsSessionId(const std::string& id) {
  if (id.size() != 36) return false;
  for (char c : id) {
    if (c < 'a' || c > 'z') return false;
  }
  return true;
}

TEST(SessionIdGeneratorTest, IdsAreThirtySixLowerCaseLettersAndDiffer) {
  BaseSessionIdGenerator generator;
  std::set<std::string> ids;
  for (int i = 0; i < 200; ++i) {
    std::string id = generator.GenerateSessionId();
    EXPECT_TRUE(IsSessionId(id)) << id;
    ids.insert(id);
  }
  // The set drops duplicates, so 200 entries mean no id repeated; among 26^36 possible ids a
  // chance repeat is negligible.
  EXPECT_EQ(ids.size(), 200u);
}

TEST(SessionIdGeneratorTest, RandomStringUsesOnlyTheAlphabet) {
  EXPECT_EQ(RandomString(0, "ab"), "");
  // A one-letter alphabet leaves a single possible result, so it can be compared exactly.
  EXPECT_EQ(RandomString(5, "q"), "qqqqq");
  std::string mixed = RandomString(2000, "xy");
  EXPECT_EQ(mixed.find_first_not_of("xy"), std::string::npos);
  // Missing one letter in 2000 draws has a chance of 1 in 2^2000.
  EXPECT_NE(mixed.find('x'), std::string::npos);
  EXPECT_NE(mixed.find('y'), std::string::npos);
}

TEST(SessionIdGeneratorTest, ConcurrentCallersGetValidDistinctIds) {
  BaseSessionIdGenerator generator;
  absl::Mutex mutex;
  std::set<std::string> ids;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 500; ++i) {
        std::string id = generator.GenerateSessionId();
        // Taken after the id is drawn, so the generator calls themselves can overlap.
        absl::MutexLock lock(&mutex);
        ids.insert(id);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(ids.size(), 4000u);
  for (const std::string& id : ids) ASSERT_TRUE(IsSessionId(id)) << id;
}

}  // namespace
}  // namespace nimbra::games::metricsrecorder
