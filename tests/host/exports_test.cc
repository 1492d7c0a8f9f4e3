// Each library exports exactly the C functions of its export list: a missing
// definition or a leaked internal symbol both fail here.
#include <cstdio>
#include <fstream>
#include <set>
#include <string>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "tests/host/host_process.h"

namespace {

std::set<std::string> ReadExportList(const char* path) {
  std::set<std::string> names;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    line = line.substr(0, line.find('#'));
    size_t begin = line.find_first_not_of(" \t");
    if (begin == std::string::npos) continue;
    size_t end = line.find_last_not_of(" \t");
    names.insert(line.substr(begin, end - begin + 1));
  }
  return names;
}

// The dynamic symbols the library defines, as the loader sees them.
std::set<std::string> DefinedDynamicSymbols(const char* library) {
  std::string command = std::string("nm -D --defined-only --format=posix ") + library;
  FILE* pipe = popen(command.c_str(), "r");
  EXPECT_NE(pipe, nullptr);
  std::set<std::string> names;
  char name[1024];
  char type[8];
  while (pipe != nullptr && fscanf(pipe, "%1023s %7s%*[^\n]", name, type) == 2) {
    // Version nodes ("A" entries) are not code.
    if (std::string(type) != "A") names.insert(name);
  }
  if (pipe != nullptr) {
    EXPECT_EQ(pclose(pipe), 0);
  }
  return names;
}

TEST(ExportsTest, TallyhubExportsExactlyItsList) {
  EXPECT_THAT(DefinedDynamicSymbols(TALLYHUB_LIBRARY_PATH),
              testing::ContainerEq(ReadExportList(TALLYHUB_EXPORTS_FILE)));
}

TEST(ExportsTest, FaultwatchExportsExactlyItsList) {
  EXPECT_THAT(DefinedDynamicSymbols(FAULTWATCH_LIBRARY_PATH),
              testing::ContainerEq(ReadExportList(FAULTWATCH_EXPORTS_FILE)));
}

}  // namespace
