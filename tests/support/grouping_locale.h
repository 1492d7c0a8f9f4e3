// A global C++ locale that writes numbers as de_DE does (digits grouped by
// three with '.', a decimal comma), made without any locale data, for tests of
// texts that must not follow a host's locale. The previous global locale comes
// back when the object goes.
#ifndef TESTS_SUPPORT_GROUPING_LOCALE_H_
#define TESTS_SUPPORT_GROUPING_LOCALE_H_

#include <locale>
#include <string>

namespace test_support {

class ScopedGroupingGlobalLocale {
 public:
  ScopedGroupingGlobalLocale()
      : previous_(std::locale::global(std::locale(std::locale::classic(), new GermanNumbers))) {}
  ~ScopedGroupingGlobalLocale() { std::locale::global(previous_); }
  ScopedGroupingGlobalLocale(const ScopedGroupingGlobalLocale&) = delete;
  ScopedGroupingGlobalLocale& operator=(const ScopedGroupingGlobalLocale&) = delete;

 private:
  struct GermanNumbers : std::numpunct<char> {
    char do_decimal_point() const override { return ','; }
    char do_thousands_sep() const override { return '.'; }
    std::string do_grouping() const override { return "\3"; }
  };

  std::locale previous_;
};

}  // namespace test_support

#endif  // TESTS_SUPPORT_GROUPING_LOCALE_H_
