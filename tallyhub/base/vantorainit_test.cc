/*
 * Covers the registry with a private type, whose initialisers really run, and with the "module"
 * type, whose start-up guards are only listed or triggered in a death test. The tests share the
 * process-wide registry.
 */
#include "base/vantorainit.h"

#include "base/init_vantora.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace base {
namespace {

using ::testing::ElementsAre;

int runs = 0;
void CountRun() { ++runs; }

TEST(ModuleInitializerTest, ATypeRunsOnceInNameOrder) {
  // Registered in reverse, so the expected "a", "b" comes from sorting by name.
  RegisterModuleInitializer("test_type", "b", &CountRun);
  RegisterModuleInitializer("test_type", "a", &CountRun);
  EXPECT_THAT(ModuleInitializerNames("test_type"), ElementsAre("a", "b"));
  EXPECT_FALSE(ModuleInitializersHaveRun("test_type"));
  RunModuleInitializers("test_type");
  RunModuleInitializers("test_type");
  // Two initialisers ran once each; a second effective run would have made it 4.
  EXPECT_EQ(runs, 2);
  EXPECT_TRUE(ModuleInitializersHaveRun("test_type"));
}

TEST(ModuleInitializerTest, TheStartUpGuardsAreRegisteredAndNothingRanThem) {
  // A superset match leaves room for modules registered by other linked code.
  EXPECT_THAT(ModuleInitializerNames("module"),
              testing::IsSupersetOf({"command_line_flags_parsed", "command_line_flags_parsing"}));
  EXPECT_FALSE(ModuleInitializersHaveRun("module"));
  EXPECT_FALSE(InitVantoraHasRun());
}

TEST(ModuleInitializerDeathTest, AskingForAStartUpGuardEndsTheProcess) {
  EXPECT_DEATH(RequireModuleInitialized("command_line_flags_parsing"),
               "Can't call REQUIRE_MODULE_INITIALIZED\\(command_line_flags_parsing\\): InitVantora "
               "does it for you\\.");
  EXPECT_DEATH(RequireModuleInitialized("command_line_flags_parsed"),
               "Can't call REQUIRE_MODULE_INITIALIZED\\(command_line_flags_parsed\\): InitVantora "
               "does it for you\\.");
}

}  // namespace
}  // namespace base
