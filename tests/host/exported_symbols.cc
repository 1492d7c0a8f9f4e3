/*
 * Gathers two sets of symbol names that a test can compare directly, one parsed from a text file,
 * the other from the output of nm. A file or command that fails is reported as a test failure, and
 * the set gathered so far is still returned.
 */
#include "tests/host/exported_symbols.h"

#include <cstdio>
#include <fstream>

#include "gtest/gtest.h"

namespace host {

std::set<std::string> ReadExportList(const char* path) {
  std::set<std::string> names;
  std::ifstream in(path);
  EXPECT_TRUE(in.good()) << path;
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

std::set<std::string> DefinedDynamicSymbols(const char* library) {
  std::string command = std::string("nm -D --defined-only --format=posix ") + library;
  FILE* pipe = popen(command.c_str(), "r");
  EXPECT_NE(pipe, nullptr);
  std::set<std::string> names;
  char name[1024];
  char type[8];
  // The rest of the line is matched but not stored, so a complete read counts two fields.
  while (pipe != nullptr && fscanf(pipe, "%1023s %7s%*[^\n]", name, type) == 2) {
    // Version nodes ("A" entries) are not code.
    if (std::string(type) != "A") names.insert(name);
  }
  if (pipe != nullptr) {
    EXPECT_EQ(pclose(pipe), 0);
  }
  return names;
}

}  // namespace host
