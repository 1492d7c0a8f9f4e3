// What a library exports, read two ways: the export list it is linked with,
// and the dynamic symbols the loader sees in the built file.
#ifndef TESTS_HOST_EXPORTED_SYMBOLS_H_
#define TESTS_HOST_EXPORTED_SYMBOLS_H_

#include <set>
#include <string>

namespace host {

// The names of an export list: one per line, '#' starts a comment.
std::set<std::string> ReadExportList(const char* path);

// The dynamic symbols `library` defines (`nm -D --defined-only`), version
// nodes left out.
std::set<std::string> DefinedDynamicSymbols(const char* library);

}  // namespace host

#endif  // TESTS_HOST_EXPORTED_SYMBOLS_H_
