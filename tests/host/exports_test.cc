// Each library exports exactly the C functions of its export list: a missing
// definition or a leaked internal symbol both fail here.
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "tests/host/exported_symbols.h"

namespace {

TEST(ExportsTest, TallyhubExportsExactlyItsList) {
  EXPECT_THAT(host::DefinedDynamicSymbols(TALLYHUB_LIBRARY_PATH),
              testing::ContainerEq(host::ReadExportList(TALLYHUB_EXPORTS_FILE)));
}

TEST(ExportsTest, FaultwatchExportsExactlyItsList) {
  std::set<std::string> exported = host::DefinedDynamicSymbols(FAULTWATCH_LIBRARY_PATH);
  EXPECT_THAT(exported, testing::ContainerEq(host::ReadExportList(FAULTWATCH_EXPORTS_FILE)));
  // The 18 C functions, DllMain and the error-reporting service's three
  // callbacks, which it looks up by these names.
  EXPECT_EQ(exported.size(), 22u);
  EXPECT_THAT(exported, testing::IsSupersetOf({"DllMain", "OutOfProcessExceptionEventCallback",
                                               "OutOfProcessExceptionEventSignatureCallback",
                                               "OutOfProcessExceptionEventDebuggerLaunchCallback"}));
}

}  // namespace
