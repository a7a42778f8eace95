#include "daemon/accounts/device_heartbeat_center.h"

#include <gtest/gtest.h>

#include "platform/log.h"

namespace svx {
namespace {

TEST(SVXDeviceHeartbeatCenterTest, SetupRunsOnlyOnce) {
    platform::CapturedLog log;
    SVXDeviceHeartbeatCenter center;
    center.setup();
    center.setup();
    EXPECT_EQ(log.count("Device heartbeat set up"), 1u);
}

}  // namespace
}  // namespace svx
