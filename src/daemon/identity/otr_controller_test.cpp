#include "daemon/identity/otr_controller.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "daemon/core/daemon_housekeeping.h"

namespace svx {
namespace {

using ::testing::ElementsAre;

TEST(OTRControllerTest, ResumeStartsOnlySuspendedSessionsThatAreNeitherNegotiatingNorReady) {
    std::vector<std::string> started;
    SVXOTRController controller([&](const std::string& device, const std::string& token, bool reset) {
        EXPECT_EQ(device, kSVXDefaultPairedDeviceID);
        EXPECT_TRUE(reset);
        started.push_back(token);
    });
    controller.suspendSessionNegotiation("idle");
    controller.suspendSessionNegotiation("negotiating");
    controller.setSessionNegotiating("negotiating", true);
    controller.suspendSessionNegotiation("ready");
    controller.setSessionReady("ready", true);
    controller.setSessionReady("not-suspended", false);

    controller.resumeSessionNegotiation();
    EXPECT_THAT(started, ElementsAre("idle"));
    // Suspended until the start clears it.
    EXPECT_THAT(controller.suspendedTokens(), ElementsAre("idle", "negotiating", "ready"));
    controller.sessionNegotiationStarted("idle");
    controller.resumeSessionNegotiation();
    EXPECT_THAT(started, ElementsAre("idle"));
}

}  // namespace
}  // namespace svx
