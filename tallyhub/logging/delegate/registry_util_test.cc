/*
 * Runs the registry reader against a small registry written as text to a temporary file, which
 * TALLYHUB_REGISTRY_FILE names. A table of keys and values then drives the shared reader through
 * success and its three kinds of failure, comparing both the status code and the message. The
 * variable has to be set before the first read, and is removed again for the last check.
 */
#include "logging/delegate/registry_util.h"

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "gtest/gtest.h"

namespace tarnwick::logging::delegate {
namespace {

TEST(RegistryUtilTest, ReadDwordResults) {
  // A writable array, because mkstemp replaces the X characters in place.
  char path[] = "/tmp/registry_util_test_XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  std::ofstream(path) << "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Vantora\\Nimbra Games]\n"
                         "\"LogSource\"=dword:000005ee\n"
                         "\"Binary\"=hex(3):01,02,03,04\n"
                         "\"Text\"=\"1518\"\n"
                         "\"Short\"=\"\"\n";
  setenv("TALLYHUB_REGISTRY_FILE", path, 1);
  struct Case {
    const char16_t* key;
    const char16_t* value;
    absl::StatusCode code;
    const char* message;
  };
  // The stored dword 5ee is hexadecimal for 5 * 256 + 14 * 16 + 14 = 1518. Text holds the same
  // digits as a string, which with its terminator is longer than four bytes, so the query itself
  // fails before the type is looked at. Binary is exactly four bytes and fails on its type.
  const Case cases[] = {
      {u"SOFTWARE\\Vantora\\Nimbra Games", u"LogSource", absl::StatusCode::kOk, ""},
      {u"SOFTWARE\\Vantora\\Other", u"LogSource", absl::StatusCode::kNotFound, "Could not open registry key: 2"},
      {u"SOFTWARE\\Vantora\\Nimbra Games", u"Missing", absl::StatusCode::kInvalidArgument,
       "Error querying registry value: 2"},
      {u"SOFTWARE\\Vantora\\Nimbra Games", u"Binary", absl::StatusCode::kFailedPrecondition,
       "Registry value type was not DWORD: 3"},
      {u"SOFTWARE\\Vantora\\Nimbra Games", u"Text", absl::StatusCode::kInvalidArgument,
       "Error querying registry value: 234"},
      {u"SOFTWARE\\Vantora\\Nimbra Games", u"Short", absl::StatusCode::kFailedPrecondition,
       "Registry value type was not DWORD: 1"},
  };
  for (const Case& c : cases) {
    absl::StatusOr<uint32_t> value = GetRegistryUtil()->ReadDword({HKEY_LOCAL_MACHINE, c.key, c.value});
    EXPECT_EQ(value.status().code(), c.code) << c.message;
    if (value.ok()) {
      EXPECT_EQ(*value, 1518u);
    } else {
      EXPECT_EQ(value.status().message(), c.message);
    }
  }
  unsetenv("TALLYHUB_REGISTRY_FILE");
  std::remove(path);
  // With the variable gone the key itself cannot be opened, hence NOT_FOUND.
  EXPECT_EQ(GetRegistryUtil()->ReadDword({HKEY_LOCAL_MACHINE, u"SOFTWARE", u"LogSource"}).status().code(),
            absl::StatusCode::kNotFound);
}

}  // namespace
}  // namespace tarnwick::logging::delegate
