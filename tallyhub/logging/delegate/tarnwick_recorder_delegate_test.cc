#include "logging/delegate/tarnwick_recorder_delegate.h"

#include <optional>

#include "gtest/gtest.h"
#include "quillet_client/proto/log_context.pb.h"

namespace tarnwick::logging::delegate {
namespace {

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

  LogContext first = TarnwickLogContext(1649, client_info, 0);
  LogContext second = TarnwickLogContext(1649, client_info, 17);
  EXPECT_EQ(first.account_name(), "0");
  EXPECT_EQ(second.account_name(), "17");
  first.clear_account_name();
  EXPECT_EQ(first.SerializeAsString(), primary.SerializeAsString()) << "only the account name differs";
}

}  // namespace
}  // namespace tarnwick::logging::delegate
