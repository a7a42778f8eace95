// The fallback between the two devices: with the local link down (cable and pipe) a message a
// client sends to the other device's address reaches the other's client over the push broker
// within the fallback delay, once; with the link back, local delivery resumes.
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "account_clients.h"
#include "daemon/locallink/peers/utun_connection.h"
#include "platform/crypto.h"
#include "platform/message_conversions.h"
#include "platform/value.h"
#include "two_devices_test_base.h"

namespace svx {
namespace {

using testing::AccountClients;
using testing::TwoDevices;

constexpr auto kWatch = TwoDevices::kWatch;
constexpr auto kPhone = TwoDevices::kPhone;
constexpr double kTimeout = TwoDevices::kTimeout;
constexpr const char* kFellBack = "performing cloud fallback for message";

// Whether `senders` is one sender whose ID starts with `prefix`.
bool onceFrom(const std::vector<std::string>& senders, const std::string& prefix) {
    return senders.size() == 1 && senders[0].rfind(prefix, 0) == 0;
}

// On one broker and on two bridged ones, where the fallback crosses the bridge and nothing of it
// differs for the devices.
class FallbackScenarioTest : public testing::TwoDevicesOnBrokersTest<> {};

TEST_P(FallbackScenarioTest, WithTheLinkDownAMessageGoesOverTheBrokersOnceAndLocalDeliveryResumesWithIt) {
    ASSERT_EQ(devices().startPaired(), "");
    ASSERT_EQ(devices().setUpAccounts(), "");
    ASSERT_EQ(devices().waitForWiFi(), "");
    AccountClients clients(devices());
    for (auto side : {kWatch, kPhone})
        ASSERT_EQ(clients.connect(side), "");

    // The other device's address names the paired device: the message goes over the link.
    clients.send(kWatch, "local-before-body");
    ASSERT_TRUE(clients.waitHeard(kPhone, "local-before-body", kTimeout));

    // The link goes right after, before the phone's acknowledgement is back: that message falls
    // back too, and the phone knows it already. The next one reaches it through the broker.
    ASSERT_EQ(devices().linkDown(), "");
    const auto sent = std::chrono::steady_clock::now();
    clients.send(kWatch, "fallback-body");
    // The link's socket outlives the radios, so the connection still counts as up: its delay.
    ASSERT_TRUE(
        clients.waitHeard(kPhone, "fallback-body", SVXUTunConnection::kFallbackDelayConnected + kTimeout));
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - sent).count();
    EXPECT_TRUE(devices().daemons().waitForOutput(kWatch, kFellBack, 0));
    EXPECT_LE(took, SVXUTunConnection::kFallbackDelayConnected + 5);

    // A file too large for a push goes to the content storage, the push naming it: the phone fetches
    // it, and its client gets it once, byte for byte.
    std::string file(64 * 1024, '\0');
    platform::secureRandomBytes(reinterpret_cast<std::uint8_t*>(file.data()), file.size());
    file = platform::VroHexStringFromData(platform::Value::Data(file.begin(), file.end()));
    clients.send(kWatch, file);
    EXPECT_TRUE(clients.waitHeard(kPhone, file, 2 * kTimeout)) << "the file did not arrive";
    EXPECT_TRUE(onceFrom(clients.heardFrom(kPhone, file), "token:")) << clients.heardFrom(kPhone, file).size();
    EXPECT_EQ(devices().identity().server.seenAt("/storage").size(), 1u) << "the file was not stored";
    EXPECT_EQ(devices().identity().server.seenAt("/storage/0").size(), 1u) << "the file was not fetched";

    // With the link back the local copies still queued are delivered, and the phone drops them as
    // the ones it has; what is sent now goes over the link.
    ASSERT_EQ(devices().linkUp(), "");
    ASSERT_EQ(devices().waitForWiFi(), "");
    clients.send(kWatch, "local-after-body");
    ASSERT_TRUE(clients.waitHeard(kPhone, "local-after-body", kTimeout));
    // The phone's own send to the watch gets there too, after the later local copies had their turn.
    clients.send(kPhone, "phone-after-body");
    ASSERT_TRUE(clients.waitHeard(kWatch, "phone-after-body", kTimeout));
    EXPECT_TRUE(onceFrom(clients.heardFrom(kPhone, "local-before-body"), "device:"))
        << clients.callbacksOf(kPhone);
    EXPECT_TRUE(onceFrom(clients.heardFrom(kPhone, "fallback-body"), "token:"))
        << clients.callbacksOf(kPhone);
    EXPECT_TRUE(onceFrom(clients.heardFrom(kPhone, "local-after-body"), "device:"))
        << clients.callbacksOf(kPhone);
    EXPECT_TRUE(onceFrom(clients.heardFrom(kWatch, "phone-after-body"), "device:"))
        << clients.callbacksOf(kWatch);
    EXPECT_EQ(devices().stop(), "");
}

INSTANTIATE_TEST_SUITE_P(Brokers, FallbackScenarioTest,
                         ::testing::Values(testing::Brokers::kOne, testing::Brokers::kBridged),
                         testing::brokersParamName);

}  // namespace
}  // namespace svx
