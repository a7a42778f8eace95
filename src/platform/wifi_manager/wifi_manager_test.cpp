// The process's Wi-Fi manager stands the interface the settings name in for the radio.
#include "platform/wifi_manager.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "platform/manual_dispatcher.h"
#include "platform/preferences.h"
#include "platform/scoped_test_root.h"

namespace svx::platform {
namespace {

TEST(WiFiManagerTest, TheNamedInterfaceIsTheDeviceAndJoinsAtOnceWhenUp) {
    struct Case {
        const char* interface;  // none: no setting
        bool enabled;
    };
    const Case cases[] = {{nullptr, false}, {"no-such-if0", false}, {"lo", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.interface ? c.interface : "(none)");
        ScopedTestRoot root;
        ManualDispatcher dispatcher;
        if (c.interface)
            (void)Preferences::shared().setValue("WiFiInterface", Value(c.interface), "com.orvale.svx");
        auto& wifi = *WiFiManager::sharedInstance();
        EXPECT_EQ(wifi.isWiFiEnabled(), c.enabled);
        EXPECT_EQ(wifi.hasDevice(), c.enabled);
        std::optional<WiFiAutoJoinStatus> heard;
        std::optional<std::string> ssid;
        const bool registered = wifi.registerAutoJoinNotificationCallback(
            Queue::main(), [&](WiFiAutoJoinStatus status, std::optional<std::string> name) {
                heard = status;
                ssid = name;
            });
        EXPECT_EQ(registered, c.enabled);
        wifi.addWiFiAutoAssociationClientToken("client");
        dispatcher.runUntilIdle();
        if (c.enabled) {
            // The loopback interface is always up.
            EXPECT_EQ(heard, WiFiAutoJoinStatus::Success);
            EXPECT_EQ(ssid, "lo");
        } else {
            EXPECT_FALSE(heard);
        }
        wifi.removeWiFiAutoAssociationClientToken("client");
        wifi.registerAutoJoinNotificationCallback(Queue::main(), {});
    }
}

}  // namespace
}  // namespace svx::platform
