/*
 * Checks how the delegate keys stored events and how it picks a log source for a new recorder. The
 * first test compares the log context of a primary stream with those of two account streams. The
 * second runs a table of cases through CreateRecorderFromRegistry, with a fixed registry answer
 * and a factory that notes each call, then compares the calls, the outcome and the lines written
 * to stderr.
 */
#include "logging/delegate/tarnwick_recorder_delegate.h"

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "absl/status/status.h"
#include "absl/strings/str_cat.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "quillet_client/proto/log_context.pb.h"

namespace tarnwick::logging::delegate {
namespace {

using ::testing::HasSubstr;
using ::wireless_orvane_nimbra_ravenlog::ClientInfo;
using ::wireless_orvane_nimbra_ravenlog::cplusplus::proto::LogContext;

TEST(TarnwickLogContextTest, EveryAccountStreamHasAStoreKeyOfItsOwn) {
  TarnwickClientInfo client_info;
  client_info.set_tarnwick_client_type(TarnwickClientInfo::EMULATOR);
  LogContext primary = TarnwickLogContext(1649, client_info, std::nullopt);
  EXPECT_FALSE(primary.has_account_name()) << "the primary stream keeps the recorder's key";
  EXPECT_EQ(primary.log_source(), 1649);
  EXPECT_EQ(primary.client_info().client_type(), ClientInfo::TARNWICK);
  EXPECT_EQ(primary.client_info().tarnwick_client_info().SerializeAsString(), client_info.SerializeAsString());
  EXPECT_FALSE(primary.has_pellam_cookie());

  // Account id 0 is still an account: the presence of the optional decides, not its value, so the
  // name is "0" rather than unset.
  LogContext first = TarnwickLogContext(1649, client_info, 0);
  LogContext second = TarnwickLogContext(1649, client_info, 17);
  EXPECT_EQ(first.account_name(), "0");
  EXPECT_EQ(second.account_name(), "17");
  // With the name cleared, equal bytes show that log source and client information match the
  // primary stream's.
  first.clear_account_name();
  EXPECT_EQ(first.SerializeAsString(), primary.SerializeAsString()) << "only the account name differs";
}

// A registry that answers every read with one result and remembers the ref.
class FixedRegistry : public RegistryUtil {
 public:
  explicit FixedRegistry(absl::StatusOr<uint32_t> result) : result_(std::move(result)) {}
  // The ref is kept even when the result is an error, so the test can check the location read in
  // the failing cases too.
  absl::StatusOr<uint32_t> ReadDword(const RegistryValueRef& ref) override {
    read_ = ref;
    return result_;
  }
  const std::optional<RegistryValueRef>& read() const { return read_; }

 private:
  absl::StatusOr<uint32_t> result_;
  std::optional<RegistryValueRef> read_;
};

TEST(CreateRecorderFromRegistryTest, RegistryThenFallbackThenNothing) {
  struct Case {
    const char* name;
    absl::StatusOr<uint32_t> registry;
    std::optional<int32_t> fallback;
    // Log sources the factory must be called with, in order; empty when the registry gives no
    // value and there is no fallback.
    std::vector<int32_t> factory_calls;
    bool made;
    // Each entry starts at the "] " that ends the log prefix, so the varying text before it
    // doesn't matter.
    std::vector<std::string> lines;
  };
  const std::string refused = "INVALID_ARGUMENT: refused ";
  const Case cases[] = {
      {"registry value taken",
       1649u,
       2003,
       {1649},
       true,
       {"] Log source value read from registry: 1649\n",
        "] Successfully initialized recorder using log source value read from registry: 1649\n"}},
      {"unreadable registry, fallback taken",
       absl::NotFoundError("Could not open registry key: 2"),
       2003,
       {2003},
       true,
       {"] Unable to read log source value from registry: NOT_FOUND: Could not open registry key: 2\n",
        "] Using fallback log source: 2003\n",
        "] Successfully initialized recorder using fallback log source value: 2003\n"}},
      {"registry value refused, fallback taken",
       42u,
       1518,
       {42, 1518},
       true,
       {"] Unable to initialize recorder with log source value read from registry: " + refused + "42\n",
        "] Successfully initialized recorder using fallback log source value: 1518\n"}},
      {"both refused",
       42u,
       7,
       {42, 7},
       false,
       {"] Unable to initialize recorder with fallback log source: " + refused + "7\n",
        "] Unable to initialize TarnwickRecorder from registry.\n"}},
      {"no fallback",
       absl::FailedPreconditionError("Registry value type was not DWORD: 3"),
       std::nullopt,
       {},
       false,
       {"] No fallback log source provided.\n", "] Unable to initialize TarnwickRecorder from registry.\n"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FixedRegistry registry(c.registry);
    std::vector<int32_t> calls;
    // RecorderFactory only refers to its callable, so the lambda is a named local that outlives
    // the call below.
    auto factory = [&calls](int32_t log_source,
                            TarnwickClientInfo client_info) -> absl::StatusOr<std::unique_ptr<TarnwickRecorder>> {
      calls.push_back(log_source);
      EXPECT_EQ(client_info.ByteSizeLong(), 0u) << "made with an empty client information";
      // Refuses 42 and 7 in the cases above, which drives the move from registry value to
      // fallback, and from fallback to null.
      if (!IsRecorderLogSource(log_source)) return absl::InvalidArgumentError(absl::StrCat("refused ", log_source));
      return CreateDefaultRecorder();
    };
    testing::internal::CaptureStdout();  // the recorder prints its batch when it goes
    testing::internal::CaptureStderr();
    std::unique_ptr<TarnwickRecorder> made = CreateRecorderFromRegistry(c.fallback, &registry, factory);
    // Stderr capture ends before the recorder is destroyed, so err holds only what creation
    // logged.
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(made != nullptr, c.made);
    // Destroyed while stdout is still captured, which keeps the printed batch out of the test's
    // own output.
    made.reset();
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(calls, c.factory_calls);
    // Guards the dereferences below; a failure here ends the whole test, not just this case.
    ASSERT_TRUE(registry.read().has_value());
    EXPECT_EQ(registry.read()->root, HKEY_LOCAL_MACHINE);
    EXPECT_EQ(registry.read()->key_path, u"SOFTWARE\\Vantora\\Nimbra Games");
    EXPECT_EQ(registry.read()->value_name, u"LogSource");
    EXPECT_THAT(err, HasSubstr("] Creating TarnwickRecorder from registry\n"));
    // Each line is searched for separately, so neither their order nor extra output is checked.
    for (const std::string& line : c.lines) EXPECT_THAT(err, HasSubstr(line));
  }
}

}  // namespace
}  // namespace tarnwick::logging::delegate
