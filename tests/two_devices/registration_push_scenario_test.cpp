// The identity servers' registration pushes between the two devices' brokers: the servers ask each
// device to register again, and each does so once. On one broker, and with the watch and the phone
// on two bridged brokers, where the servers are homed on the watch's and what they send the phone
// crosses the bridge. The push to the phone is sent while its daemon is down (killed with SIGKILL):
// it waits at the phone's broker and is taken once by the daemon started again. As root (skipped
// otherwise).
#include <mosquitto.h>
#include <signal.h>

#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "daemon/registration/server/registration_push_handler.h"
#include "mqtt_test_client.h"
#include "platform/plist.h"
#include "platform/push_connection.h"
#include "process_runner.h"
#include "two_devices_test_base.h"

namespace svx {
namespace {

using platform::Value;
using testing::TwoDevices;

constexpr auto kWatch = TwoDevices::kWatch;
constexpr auto kPhone = TwoDevices::kPhone;
constexpr double kTimeout = TwoDevices::kTimeout;
constexpr const char* kAccepting = "SVXRegistrationPushHandler - Accepting incoming pushes";
constexpr const char* kPushTaken = "Received register push for:";
const std::string kRegistered =
    std::string("Registration SUCCESS for ") + TwoDevices::kLogin + " on " + TwoDevices::kAccountService;

class RegistrationPushScenarioTest : public testing::TwoDevicesOnBrokersTest<> {};

TEST_P(RegistrationPushScenarioTest, EachDeviceTakesTheServersPushOnceAndRegistersAgainAlsoWhenItWasDown) {
    ASSERT_EQ(devices().start(), "");
    ASSERT_EQ(devices().setUpAccounts(), "");
    const platform::TestPushBroker::Credentials server = devices().homeServer();
    ASSERT_FALSE(server.password.empty());
    for (auto side : {kWatch, kPhone})
        ASSERT_TRUE(devices().daemons().waitForOutput(side, kAccepting)) << TwoDevices::kNames[side];
    mosquitto_lib_init();
    testing::MqttClient servers(devices().broker(kWatch).port(), {.credentials = &server});
    // "Register again" (style 2) for any user of the device.
    const Value::Data push = platform::plist::encodeBinary(
                                 Value(Value::Dict{{platform::kPushTopicKey, Value(TwoDevices::kRegistrationPushTopic)},
                                                   {"c", Value(std::int64_t{kSVXRegistrationPushCommandReregister})},
                                                   {"o", Value(std::int64_t{2})}}))
                                 .value();
    const std::string text(push.begin(), push.end());

    for (auto side : {kWatch, kPhone}) {
        SCOPED_TRACE(TwoDevices::kNames[side]);
        const bool down = side == kPhone;
        std::size_t registered = testing::occurrences(devices().daemons().daemon(side).output(), kRegistered);
        if (down) {
            // Killed once it has stored the account, which it then finds again.
            ASSERT_EQ(devices().waitForStoredAccount(side), "");
            devices().daemons().daemon(side).signal(SIGKILL);
            ASSERT_NE(devices().daemons().daemon(side).waitForExit(kTimeout), 0);
            registered = 0;
        }
        const std::string topic = std::string("svx/") + platform::kDefaultPushEnvironmentName + "/" +
                                  platform::VroHexStringFromData(devices().pushToken(side)) + "/" +
                                  platform::kPushServerUserName;
        ASSERT_EQ(servers.publish(topic, text), 0);
        if (down) {
            ASSERT_EQ(devices().daemons().relaunch(side), "");
        }
        EXPECT_TRUE(devices().daemons().waitForOutput(side, kPushTaken, 2 * kTimeout));
        EXPECT_TRUE(devices().daemons().waitForOutput(side, kRegistered, kTimeout, registered + 1));
    }
    // Once each: by the time each registered again, a second copy would have come.
    for (auto side : {kWatch, kPhone}) {
        const std::string output = devices().daemons().daemon(side).output();
        EXPECT_EQ(testing::occurrences(output, kPushTaken), 1u) << TwoDevices::kNames[side];
    }
    EXPECT_EQ(devices().stop(), "");
}

INSTANTIATE_TEST_SUITE_P(Brokers, RegistrationPushScenarioTest,
                         ::testing::Values(testing::Brokers::kOne, testing::Brokers::kBridged),
                         testing::brokersParamName);

}  // namespace
}  // namespace svx
