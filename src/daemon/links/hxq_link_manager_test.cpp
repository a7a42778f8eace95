#include "daemon/links/hxq_link_manager.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/log.h"

namespace svx {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

TEST(HxqLinkManagerTest, RemovingTheClientsStopsEveryAdvertisementAndScan) {
    platform::CapturedLog log;
    SVXHxqLinkManager manager;
    manager.clientInstanceCreatedWithMessageContext({});
    manager.startAdvertisingOfType(3, {1, 2}, {});
    manager.startAdvertisingOfType(5, {}, {});
    manager.stopAdvertisingOfType(5);
    manager.startScanningForType(7, {}, {"peer"}, {});
    EXPECT_THAT(manager.advertisingTypes(), ElementsAre(3));
    EXPECT_THAT(manager.scanningTypes(), ElementsAre(7));
    EXPECT_EQ(manager.clientInstanceCount(), 1u);

    manager.clientInstancesRemoved();

    EXPECT_TRUE(log.contains("all client instances removed, currently scanning: "));
    EXPECT_THAT(manager.advertisingTypes(), IsEmpty());
    EXPECT_THAT(manager.scanningTypes(), IsEmpty());
    EXPECT_EQ(manager.clientInstanceCount(), 0u);
}

}  // namespace
}  // namespace svx
