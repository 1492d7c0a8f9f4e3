// The public headers as a host meets them: they declare exactly the exported C
// functions, compile cleanly as C11 and C++20, and a host built against an
// installed prefix with pkg-config links the libraries directly and runs.
#include <sys/stat.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "tests/host/exported_symbols.h"
#include "tests/host/host_process.h"

namespace {

using host::FileText;

// The names a public header declares with its export macro: in each
// "API_MACRO <result type> name(", the identifier before the parenthesis.
std::set<std::string> DeclaredFunctions(const std::string& header, const std::string& api_macro) {
  const std::string content = FileText(header);
  const std::string marker = api_macro + " ";
  std::set<std::string> names;
  // Each search resumes one character past the last match, also after the continue below, so the
  // loop always advances. The set folds repeated declarations of one name into a single entry.
  for (size_t at = content.find(marker); at != std::string::npos; at = content.find(marker, at + 1)) {
    const std::string define = "#define ";
    // The line that defines the macro to some value also matches the marker but declares no
    // function. Testing at against the 8 characters of "#define " first keeps the unsigned
    // subtraction from wrapping near the start of the text.
    if (at >= define.size() && content.compare(at - define.size(), define.size(), define) == 0) continue;
    size_t paren = content.find('(', at);
    if (paren == std::string::npos) break;
    // Walks back from the parenthesis: in "API bool start_it (" end first drops the space, then
    // begin moves left over letters, digits and underscores until the space after "bool", leaving
    // "start_it". A '*' stops it too, so a pointer result type stays out of the name.
    size_t end = paren;
    while (end > at && content[end - 1] == ' ') --end;
    size_t begin = end;
    // The cast matters because isalnum is undefined for a negative char, which a non-ASCII byte
    // can be.
    while (begin > at && (std::isalnum(static_cast<unsigned char>(content[begin - 1])) || content[begin - 1] == '_')) {
      --begin;
    }
    names.insert(content.substr(begin, end - begin));
  }
  return names;
}

struct HeaderCase {
  const char* name;
  std::string header;
  const char* api_macro;
  const char* library;
  const char* exports_file;
  // Exported for the platform (the loader, the error-reporting service, ICU),
  // never called by a host, so kept out of the header.
  std::set<std::string> platform_called;
};

// Takes names by value, so the caller's set stays whole. Erasing a name that is absent does
// nothing.
std::set<std::string> Without(std::set<std::string> names, const std::set<std::string>& removed) {
  for (const std::string& name : removed) names.erase(name);
  return names;
}

TEST(PublicHeadersTest, DeclareExactlyTheExportsButThePlatformCalledOnes) {
  const HeaderCase cases[] = {
      {"tallyhub", std::string(SOURCE_DIR) + "/include/tallyhub/tallyhub.h", "TALLYHUB_API",
       TALLYHUB_LIBRARY_PATH, TALLYHUB_EXPORTS_FILE, {"uprv_getICUData_uts46"}},
      {"faultwatch", std::string(SOURCE_DIR) + "/include/faultwatch/faultwatch.h", "FAULTWATCH_API",
       FAULTWATCH_LIBRARY_PATH, FAULTWATCH_EXPORTS_FILE,
       {"DllMain", "OutOfProcessExceptionEventCallback", "OutOfProcessExceptionEventSignatureCallback",
        "OutOfProcessExceptionEventDebuggerLaunchCallback"}},
  };
  for (const HeaderCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::set<std::string> declared = DeclaredFunctions(c.header, c.api_macro);
    // The declarations are held against both the export list and the symbols the built library
    // defines, so a function added to or dropped from just one of the three fails here.
    const std::set<std::string> listed = host::ReadExportList(c.exports_file);
    EXPECT_THAT(declared, testing::ContainerEq(Without(listed, c.platform_called)));
    EXPECT_THAT(declared, testing::ContainerEq(Without(host::DefinedDynamicSymbols(c.library), c.platform_called)));
  }
}

std::string TempDir() {
  // A writable array, since mkdtemp replaces the X's in place. The pointer it returns points into
  // this local array, so the result is copied into a string.
  char pattern[] = "/tmp/public_headers_test.XXXXXX";
  const char* dir = mkdtemp(pattern);
  // EXPECT rather than ASSERT: a fatal assertion returns without a value, which a function
  // returning a string cannot do.
  EXPECT_NE(dir, nullptr);
  return dir == nullptr ? std::string() : std::string(dir);
}

// Runs `command` through the shell, output and errors sent to `log`; its exit status.
int Shell(const std::string& command, const std::string& log) {
  // On Linux this is a wait status, not the bare exit code: a command that exits with 1 gives 256.
  // Compare it with 0 only. The log is overwritten by each call, so after a failure it holds that
  // command's output alone.
  return std::system((command + " >" + log + " 2>&1").c_str());
}

// Installs the build tree into a fresh temporary prefix for each test. A failed install is fatal
// in SetUp, so the test body is not run, while TearDown still removes the folder.
class InstalledPrefixTest : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = TempDir();
    prefix_ = dir_ + "/prefix";
    ASSERT_EQ(Shell(std::string(CMAKE_COMMAND) + " --install " + BINARY_DIR + " --prefix " + prefix_, Log()), 0)
        << FileText(Log());
  }
  void TearDown() override { Shell("rm -rf " + dir_, "/dev/null"); }

  std::string Log() const { return dir_ + "/log"; }
  // Gives a shell command substitution, not the flags themselves; it is expanded only when the
  // string is run through Shell.
  std::string PkgConfig(const std::string& args) const {
    return "$(PKG_CONFIG_PATH=" + prefix_ + "/lib/pkgconfig pkg-config " + args + ")";
  }

  std::string dir_;
  std::string prefix_;
};

TEST_F(InstalledPrefixTest, LaysOutLibrariesHeadersAndPkgConfigFiles) {
  for (const char* file : {"lib/libtallyhub.so", "lib/libfaultwatch.so", "lib/embercase_handler.exe",
                           "include/tallyhub/tallyhub.h",
                           "include/faultwatch/faultwatch.h", "lib/pkgconfig/tallyhub.pc",
                           "lib/pkgconfig/faultwatch.pc"}) {
    struct stat info;
    EXPECT_EQ(stat((prefix_ + "/" + file).c_str(), &info), 0) << file;
  }
}

TEST_F(InstalledPrefixTest, HeadersCompileWarningFreeAsC11AndCxx20) {
  // With -Werror a single warning makes the compiler's status nonzero, and -fsyntax-only leaves no
  // output file and needs no linking.
  const std::string strict = " -Wall -Wextra -pedantic -Werror -fsyntax-only ";
  const std::string c_source = dir_ + "/both.c";
  const std::string cxx_source = dir_ + "/both.cc";
  const char* text = "#include \"tallyhub/tallyhub.h\"\n#include \"faultwatch/faultwatch.h\"\n";
  // The temporary stream closes at the end of the statement, so the source is on disk before the
  // compiler reads it.
  std::ofstream(c_source) << text << "int main(void) { return 0; }\n";
  std::ofstream(cxx_source) << text << "int main() { return 0; }\n";
  EXPECT_EQ(Shell(std::string(C_COMPILER) + " -std=c11" + strict + PkgConfig("--cflags tallyhub faultwatch") +
                      " " + c_source,
                  Log()),
            0)
      << FileText(Log());
  EXPECT_EQ(Shell(std::string(CXX_COMPILER) + " -std=c++20" + strict +
                      PkgConfig("--cflags tallyhub faultwatch") + " " + cxx_source,
                  Log()),
            0)
      << FileText(Log());
}

TEST_F(InstalledPrefixTest, AHostLinkedDirectlyPrintsItsBatchAndRegistersWithTheInstalledHandler) {
  const std::string host_program = dir_ + "/installed_host";
  // The rpath lets the loader find the libraries in the prefix at run time without an environment
  // setting.
  ASSERT_EQ(Shell(std::string(C_COMPILER) + " -std=c11 -Wall -Wextra -pedantic -Werror " + HOST_SANITIZER_FLAGS +
                      " " + SOURCE_DIR + "/tests/host/installed_host.c -o " + host_program + " " +
                      PkgConfig("--cflags --libs tallyhub faultwatch") + " -Wl,-rpath," + prefix_ + "/lib",
                  Log()),
            0)
      << FileText(Log());
  host::ChildOptions options;
  // Application data lands inside the test's folder, so TearDown removes it as well.
  options.env = {{"LOCALAPPDATA", dir_ + "/appdata"}};
  host::ChildResult result = host::RunProgram({host_program}, options);
  ASSERT_TRUE(result.exited) << result.err;
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_THAT(result.out, testing::HasSubstr("Exporting:"));
  EXPECT_THAT(result.out, testing::HasSubstr("event_code: 30001"));
  EXPECT_THAT(result.out, testing::HasSubstr("high_frequency_count: 3"));
  EXPECT_THAT(result.out, testing::HasSubstr("registered: true, pipe: \\\\.\\pipe\\"));
}

}  // namespace
