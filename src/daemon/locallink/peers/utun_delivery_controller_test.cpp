#include "daemon/locallink/peers/utun_delivery_controller.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "daemon/core/daemon_housekeeping.h"
#include "platform/log.h"
#include "platform/manual_dispatcher.h"
#include "platform/queue.h"

namespace svx {
namespace {

class SVXUTunDeliveryControllerTest : public ::testing::Test {
  protected:
    // The peer updates are main-queue operations.
    template <class Work>
    void onMain(Work work) {
        platform::Queue::main().async(work);
        dispatcher.runUntilIdle();
    }

    platform::ManualDispatcher dispatcher;
    SVXUTunDeliveryController controller;
    platform::CapturedLog log;
};

TEST_F(SVXUTunDeliveryControllerTest, ADeviceUUIDMakesAPeerOrUpdatesItsOwn) {
    onMain([&] {
        controller.setDeviceUniqueIDToHzqUUID({{"W1", "U1"}, {"W2", "U2"}});
        controller.deviceWithUniqueIDUpdatedUUID("W1", "U1b");
    });
    EXPECT_EQ(controller.hzqUUIDForDeviceUniqueID("W1"), "U1b");
    EXPECT_EQ(controller.hzqUUIDForDeviceUniqueID("W2"), "U2");
    EXPECT_TRUE(log.contains("Created new peer UTunDelivery for uniqueID W1 with btuuid U1"));
    EXPECT_TRUE(log.contains("Created new peer UTunDelivery for uniqueID W2 with btuuid U2"));
    EXPECT_TRUE(log.contains("Updating existing peer UTunDelivery for uniqueID W1 with btuuid U1b"));
}

TEST_F(SVXUTunDeliveryControllerTest, UpdatesWithoutAUUIDOrARealDeviceAreIgnored) {
    onMain([&] {
        controller.deviceWithUniqueIDUpdatedUUID("W1", "U1");
        controller.deviceWithUniqueIDUpdatedUUID("W1", std::nullopt);
        controller.deviceWithUniqueIDUpdatedUUID("W1", "");
        controller.deviceWithUniqueIDUpdatedUUID("", "U9");
        controller.deviceWithUniqueIDUpdatedUUID(kSVXDefaultPairedDeviceID, "U9");
    });
    EXPECT_EQ(controller.hzqUUIDForDeviceUniqueID("W1"), "U1");
    EXPECT_FALSE(controller.hzqUUIDForDeviceUniqueID(""));
    EXPECT_FALSE(controller.hzqUUIDForDeviceUniqueID(kSVXDefaultPairedDeviceID));
    EXPECT_EQ(log.count("Ignoring update for nil or default paired device BTUUID: U9"), 2u);
    EXPECT_EQ(log.count("Updating existing peer"), 0u);
}

}  // namespace
}  // namespace svx
