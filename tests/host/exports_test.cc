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
  EXPECT_THAT(host::DefinedDynamicSymbols(FAULTWATCH_LIBRARY_PATH),
              testing::ContainerEq(host::ReadExportList(FAULTWATCH_EXPORTS_FILE)));
}

}  // namespace
