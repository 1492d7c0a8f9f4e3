/*
 * Checks which endpoint values are accepted, what canonical form they take, and that the
 * environment variable wins over the built-in URL. The tests call CheckLogEndpoint and
 * ReadLogEndpoint but not LogEndpoint, whose first result would stay for the rest of the process.
 * The second test changes the environment step by step, so the order of its lines matters.
 */
#include "logging/delegate/log_endpoint.h"

#include <cstdlib>

#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace tarnwick::logging::delegate {
namespace {

TEST(LogEndpointTest, OnlyHttpsOrLoopbackHttpIsAccepted) {
  struct Case {
    const char* endpoint;
    const char* canonical;  // null: refused
  } cases[] = {
      {"https://Logs.Example.test/log?hasfast=true", "https://logs.example.test/log?hasfast=true"},
      {"http://127.0.0.1:8080/log?hasfast=true", "http://127.0.0.1:8080/log?hasfast=true"},
      {"http://127.1:9/log", "http://127.0.0.1:9/log"},
      {"http://localhost/log", "http://localhost/log"},
      {"http://[::1]:80/log", "http://[::1]/log"},
      {"http://example.test/log", nullptr},
      {"http://127.example.test/log", nullptr},
      {"http://10.0.0.1/log", nullptr},
      {"ftp://127.0.0.1/log", nullptr},
      {"file:///log", nullptr},
      {"none", nullptr},
      {"", nullptr},
      {"https://", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.endpoint);
    absl::StatusOr<std::string> checked = CheckLogEndpoint(c.endpoint);
    if (c.canonical == nullptr) {
      EXPECT_EQ(checked.status().code(), absl::StatusCode::kInvalidArgument);
    } else {
      ASSERT_TRUE(checked.ok()) << checked.status();
      EXPECT_EQ(*checked, c.canonical);
    }
  }
}

TEST(LogEndpointTest, TheEnvironmentOverridesTheBuiltInHttpsEndpoint) {
  // A value inherited from the shell would hide the built-in endpoint.
  unsetenv("TALLYHUB_LOG_ENDPOINT");
  absl::StatusOr<std::string> built_in = ReadLogEndpoint();
  ASSERT_TRUE(built_in.ok());
  EXPECT_THAT(*built_in, testing::StartsWith("https://"));
  EXPECT_THAT(*built_in, testing::EndsWith("/log?hasfast=true"));
  setenv("TALLYHUB_LOG_ENDPOINT", "http://127.0.0.1:1234/log?hasfast=true", 1);
  EXPECT_EQ(*ReadLogEndpoint(), "http://127.0.0.1:1234/log?hasfast=true");
  // A refused override is an error; the built-in endpoint does not step in.
  setenv("TALLYHUB_LOG_ENDPOINT", "http://elsewhere.test/log?hasfast=true", 1);
  EXPECT_FALSE(ReadLogEndpoint().ok());
  unsetenv("TALLYHUB_LOG_ENDPOINT");
}

}  // namespace
}  // namespace tarnwick::logging::delegate
