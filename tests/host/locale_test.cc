// Both libraries in a host that set a global C++ locale which groups the
// digits of numbers and writes decimal commas (de_DE, made with localedef in
// the test's own folder): the libraries' lines keep the classic form.
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <locale>
#include <sstream>
#include <string>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "include/faultwatch/faultwatch.h"
#include "include/tallyhub/tallyhub.h"
#include "tests/host/host_process.h"
#include "tests/host/recorder_output.h"

#if defined(__SANITIZE_ADDRESS__)
// The C library keeps, unreferenced, the locale path (LOCPATH) it read when a
// host loads a named locale: not the libraries' memory.
extern "C" __attribute__((visibility("default"))) const char* __lsan_default_suppressions() {
  return "leak:__argz_add_sep\n";
}
#endif

namespace {

namespace fs = std::filesystem;
using ::host::ExpectCleanExit;
using ::testing::HasSubstr;

class HostLocaleTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string pattern = (fs::temp_directory_path() / "host_locale_test.XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) return;
    folder_ = new fs::path(pattern);
    host::ChildOptions bounded;
    bounded.timeout_seconds = 60;
    host::ChildResult made = host::RunProgram(
        {"/usr/bin/localedef", "-i", "de_DE", "-f", "UTF-8", (*folder_ / "de_DE.UTF-8").string()},
        bounded);
    if (!fs::exists(*folder_ / "de_DE.UTF-8" / "LC_NUMERIC")) {
      why_missing_ = new std::string(made.err.empty() ? made.out : made.err);
    }
  }
  static void TearDownTestSuite() {
    if (folder_ != nullptr) fs::remove_all(*folder_);
    delete folder_;
    delete why_missing_;
  }

  void SetUp() override {
    if (folder_ == nullptr || why_missing_ != nullptr) {
      GTEST_SKIP() << "no de_DE locale could be made here (localedef and the package locales "
                      "are needed): "
                   << (why_missing_ != nullptr ? *why_missing_ : "no temporary folder");
    }
  }

  // Runs `body` in a host whose global locale is de_DE; the host first prints
  // 1649 through a stream of its own, to show that the locale groups.
  static host::ChildResult RunInGermanHost(const char* library,
                                           const std::function<void(const host::Library&)>& body) {
    host::ChildOptions options;
    options.env = {{"LOCPATH", folder_->string()}};
    return host::RunWithLibrary(
        library,
        [&body](const host::Library& lib) {
          std::locale::global(std::locale("de_DE.UTF-8"));
          std::ostringstream own;
          own << 1649;
          printf("host stream: %s\n", own.str().c_str());
          fflush(stdout);
          body(lib);
          return 0;
        },
        options);
  }

  static fs::path* folder_;
  static std::string* why_missing_;
};

fs::path* HostLocaleTest::folder_ = nullptr;
std::string* HostLocaleTest::why_missing_ = nullptr;

TEST_F(HostLocaleTest, TheRecordersLinesKeepTheirNumbersWhole) {
  host::ChildResult result = RunInGermanHost(TALLYHUB_LIBRARY_PATH, [](const host::Library& lib) {
    HOST_FUNCTION(lib, initialize_recorder)(1649, nullptr, 0);
    HOST_FUNCTION(lib, shutdown_recorder)();
  });
  ExpectCleanExit(result);
  ASSERT_THAT(result.out, HasSubstr("host stream: 1.649\n"));
  EXPECT_THAT(result.err, HasSubstr("] Successfully initialized recorder using log source value: 1649\n"));
}

TEST_F(HostLocaleTest, TheCrashLibrarysLinesKeepTheirNumbersWhole) {
  host::ChildResult result = RunInGermanHost(FAULTWATCH_LIBRARY_PATH, [](const host::Library& lib) {
    // A failed attach still makes the crash-handler object.
    HOST_FUNCTION(lib, attach_existing_crash_handler_with_version)(
        "\\\\.\\pipe\\host_locale_test_nobody", "Game", "1");
    HOST_FUNCTION(lib, update_stack_traces)(std::string(1500, 's').c_str());
  });
  ExpectCleanExit(result);
  ASSERT_THAT(result.out, HasSubstr("host stream: 1.649\n"));
  EXPECT_THAT(result.err, HasSubstr(". --Length = 1500\n"));
}

}  // namespace
