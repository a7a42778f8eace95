#include "daemon/pairing/device_properties_state_notifier.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>

#include "platform/log.h"
#include "platform/roots.h"
#include "platform/scoped_test_root.h"

namespace svx {
namespace {

constexpr std::uint64_t kBoth = kSVXDeviceStatePropertiesIsConnected | kSVXDeviceStatePropertiesIsNearby;

class DevicePropertiesStateNotifierTest : public ::testing::Test {
  protected:
    // The device's state and whether it was posted since the last look, as another process sees them.
    struct Seen {
        std::uint64_t state;
        bool posted;
    };
    Seen seen(const std::string& uniqueID) {
        const std::string name = std::string(SVXDeviceStateTokenPrefix) + "-" + uniqueID;
        auto [it, added] = tokens.try_emplace(name, -1);
        if (added) {
            it->second = *reader.registerCheck(name);
            (void)reader.check(it->second);  // the first check is always true
        }
        return {reader.getState(it->second).valueOr(99), reader.check(it->second).valueOr(false)};
    }

    platform::ScopedTestRoot root;
    platform::FileBrimmond brimmond{platform::Roots::runtimeDir() / "notify"};
    platform::FileBrimmond reader{platform::Roots::runtimeDir() / "notify"};
    std::map<std::string, int> tokens;
    std::optional<std::string> activeUniqueID = "Watch-1";
    bool connected = true;
    bool nearby = false;
    SVXDevicePropertiesStateNotifier notifier{brimmond,
                                              {.pairedDeviceUniqueID = [this] { return activeUniqueID; },
                                               .defaultPeerIsConnected = [this] { return connected; },
                                               .defaultPeerIsNearby = [this] { return nearby; }}};
};

TEST_F(DevicePropertiesStateNotifierTest, EachPropertyKeepsItsBitsAndOnlyChangesArePosted) {
    (void)seen("Watch-1");
    notifier.setState(kSVXDeviceStatePropertiesIsConnected, kSVXDeviceStatePropertiesIsConnected, "Watch-1");
    EXPECT_EQ(seen("Watch-1").state, kSVXDeviceStatePropertiesIsConnected);
    notifier.setState(kSVXDeviceStatePropertiesIsNearby, kSVXDeviceStatePropertiesIsNearby, "Watch-1");
    EXPECT_EQ(seen("Watch-1").state, kBoth);
    // Setting what is already set posts nothing.
    notifier.setState(kSVXDeviceStatePropertiesIsConnected, kSVXDeviceStatePropertiesIsConnected, "Watch-1");
    EXPECT_FALSE(seen("Watch-1").posted);
    notifier.setState(0, kSVXDeviceStatePropertiesIsConnected, "Watch-1");
    const Seen after = seen("Watch-1");
    EXPECT_EQ(after.state, kSVXDeviceStatePropertiesIsNearby);
    EXPECT_TRUE(after.posted);

    // A name in other letter case reuses the registered one.
    platform::CapturedLog log;
    notifier.setState(0, kSVXDeviceStatePropertiesIsNearby, "WATCH-1");
    EXPECT_TRUE(log.contains("Found existing notify token"));
    EXPECT_EQ(seen("Watch-1").state, 0u);

    notifier.setState(kBoth, kBoth, "");
    EXPECT_TRUE(log.contains("State changed for device with no unique ID, ignoring..."));
}

TEST_F(DevicePropertiesStateNotifierTest, TheAliasAndTheRefreshFollowTheActiveDevice) {
    // The alias publishes on the active device's own name.
    notifier.setState(kSVXDeviceStatePropertiesIsNearby, kSVXDeviceStatePropertiesIsNearby,
                      "00000000-0000-0000-0000-000000000000");
    EXPECT_EQ(seen("Watch-1").state, kSVXDeviceStatePropertiesIsNearby);
    EXPECT_EQ(seen("00000000-0000-0000-0000-000000000000").state, 0u);

    // The refresh reads the local link for the active device and gives any other 0.
    notifier.updateStateForDeviceWithUniqueID("watch-1");
    EXPECT_EQ(seen("Watch-1").state, kSVXDeviceStatePropertiesIsConnected);
    notifier.setState(kBoth, kBoth, "Watch-2");
    notifier.updateStateForDeviceWithUniqueID("Watch-2");
    EXPECT_EQ(seen("Watch-2").state, 0u);

    activeUniqueID.reset();
    platform::CapturedLog log;
    notifier.setState(kBoth, kBoth, "00000000-0000-0000-0000-000000000000");
    EXPECT_TRUE(log.contains("Couldn't match default uniqueID to real uniqueID, ignoring..."));
}

}  // namespace
}  // namespace svx
