// Only the recorder's library reaches libcurl; the crash library must load
// without it.
#include <cstdio>
#include <string>

#include "gtest/gtest.h"
#include "tests/host/host_process.h"

namespace {

// The NEEDED entries of a library's dynamic section, as readelf shows them.
std::string NeededLibraries(const char* library) {
  std::string command = std::string("readelf -d ") + library;
  FILE* pipe = popen(command.c_str(), "r");
  EXPECT_NE(pipe, nullptr);
  std::string needed;
  char line[1024];
  while (pipe != nullptr && fgets(line, sizeof(line), pipe) != nullptr) {
    if (std::string(line).find("(NEEDED)") != std::string::npos) needed += line;
  }
  if (pipe != nullptr) {
    EXPECT_EQ(pclose(pipe), 0);
  }
  return needed;
}

TEST(LinkedLibrariesTest, OnlyTheRecorderLinksLibcurl) {
  EXPECT_NE(NeededLibraries(TALLYHUB_LIBRARY_PATH).find("libcurl"), std::string::npos);
  std::string crash = NeededLibraries(FAULTWATCH_LIBRARY_PATH);
  EXPECT_FALSE(crash.empty());
  EXPECT_EQ(crash.find("libcurl"), std::string::npos) << crash;
}

}  // namespace
