// The agents' production messaging adapter against the daemon's grant service: the paired device
// it lists is near exactly when the daemon's published state for that device says so.
#include "agents/frame/agent_messaging_service.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "daemon/core/daemon_test_support.h"
#include "daemon/core/entitlements.h"
#include "daemon/pairing/device_properties_state_notifier.h"
#include "platform/brimmond.h"

namespace svx::agents {
namespace {

using platform::Value;

constexpr const char* kService = "com.orvale.private.zelkin.svxremoteurlconnection";

TEST(AgentMessagingServiceTest, ThePairedDeviceIsNearAsTheDaemonPublishesIt) {
    daemontest::DaemonHarness harness{{daemontest::serviceDefinition(kService)}};
    daemontest::grantThisProgram({{kSVXMessagingEntitlement, Value(Value::Array{Value(kService)})}});
    harness.neighbours.activeDeviceUniqueID = "WATCH-1";
    harness.start();
    const std::shared_ptr<SVXAgentMessagingService> service = SVXAgentMessagingService::create(kService);
    ASSERT_TRUE(harness.runUntil([&] { return !service->devices().empty(); }));
    EXPECT_EQ(service->devices()[0].uniqueID, "WATCH-1");
    EXPECT_FALSE(service->devices()[0].isNearby);  // nothing published yet

    bool nearby = true;
    SVXDevicePropertiesStateNotifier notifier(
        platform::Brimmond::shared(),
        {.pairedDeviceUniqueID = [] { return std::optional<std::string>("WATCH-1"); },
         .defaultPeerIsConnected = [] { return true; },
         .defaultPeerIsNearby = [&nearby] { return nearby; }});
    for (const bool near : {true, false, true}) {
        SCOPED_TRACE(near);
        nearby = near;
        notifier.updateStateForDeviceWithUniqueID("WATCH-1");
        ASSERT_EQ(service->devices().size(), 1u);
        EXPECT_EQ(service->devices()[0].isNearby, near);
    }
    // Another device's state is not the paired device's.
    notifier.setState(0, platform::kSVXDeviceStatePropertiesIsNearby, "WATCH-2");
    EXPECT_TRUE(service->devices()[0].isNearby);
}

}  // namespace
}  // namespace svx::agents
