// The harness's own fault check: a daemon that dies of a signal the harness did not send is a
// fault, one the harness killed and started again is none, and nothing it made outlives it.
#include <signal.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "two_devices.h"

namespace svx {
namespace {

using testing::TwoDevices;

TEST(TwoDevicesHarnessTest, ADaemonEndedByASignalTheHarnessDidNotSendIsAFaultAndNothingOutlivesIt) {
    if (const std::string why = TwoDevices::skipReason(); !why.empty())
        GTEST_SKIP() << why;
    std::string namespaces[2];
    {
        TwoDevices devices;
        ASSERT_EQ(devices.start(), "") << devices.logTail();
        ASSERT_EQ(devices.kill9AndRestart(TwoDevices::kWatch), "") << devices.logTail();
        EXPECT_EQ(devices.faults(), "");
        devices.daemons().daemon(TwoDevices::kPhone).signal(SIGKILL);
        EXPECT_NE(devices.daemons().daemon(TwoDevices::kPhone).waitForExit(TwoDevices::kTimeout), 0);
        EXPECT_EQ(devices.faults(), "the phone's daemon ended by signal Killed\n");
        for (auto side : {TwoDevices::kWatch, TwoDevices::kPhone}) {
            namespaces[side] = devices.namespaceName(side);
            EXPECT_TRUE(std::filesystem::exists("/run/netns/" + namespaces[side]));
        }
    }
    for (const auto& name : namespaces)
        EXPECT_FALSE(std::filesystem::exists("/run/netns/" + name)) << name;
}

}  // namespace
}  // namespace svx
