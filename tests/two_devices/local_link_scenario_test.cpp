// The local link between the two devices: it comes up over their network (each learns the other's
// cable address over it); a client's message on one reaches the other's client of the service
// once, and once that client took it the sender's client hears it delivered; both ways, over the
// pipe and then over the cable alone.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/value.h"
#include "two_devices_test_base.h"

namespace svx {
namespace {

using platform::Value;
using testing::ServiceClient;
using testing::TwoDevices;

constexpr auto kWatch = TwoDevices::kWatch;
constexpr auto kPhone = TwoDevices::kPhone;
constexpr double kTimeout = TwoDevices::kTimeout;

class LocalLinkScenarioTest : public testing::TwoDevicesTestBase {
  protected:
    // `from`'s client sends `text` to the paired device: the other's client receives it, takes it,
    // and the sender's client hears it delivered (code 0).
    void sendAndDeliver(TwoDevices::Side from, const std::string& text) {
        SCOPED_TRACE(std::string("from the ") + TwoDevices::kNames[from] + ": " + text);
        ServiceClient& sender = *m_clients[from];
        ServiceClient& receiver = *m_clients[1 - from];
        const Value::Data payload(text.begin(), text.end());
        testing::sendToPairedDevice(sender, text, payload);
        const auto arrived = testing::receivedData(receiver, payload, kTimeout);
        ASSERT_TRUE(arrived);
        testing::acknowledgeData(receiver, *arrived);
        const auto done = testing::sendCompletion(sender, text, kTimeout);
        ASSERT_TRUE(done);
        EXPECT_EQ((*done)[3], Value(0)) << (*done)[4].description();
        m_sent.push_back({1 - from, payload});
    }

    std::unique_ptr<ServiceClient> m_clients[2];
    std::vector<std::pair<int, Value::Data>> m_sent;  // the receiving side, and what it got
};

TEST_F(LocalLinkScenarioTest, MessagesCrossOnceBothWaysOverThePipeAndOverTheCableAlone) {
    ASSERT_EQ(devices().startPaired(), "");
    ASSERT_EQ(devices().waitForWiFi(), "");
    for (auto side : {kWatch, kPhone}) {
        m_clients[side] = devices().connectClient(side);
        ASSERT_TRUE(m_clients[side]) << TwoDevices::kNames[side];
    }
    ASSERT_NO_FATAL_FAILURE(sendAndDeliver(kWatch, "watch-to-phone-1"));
    ASSERT_NO_FATAL_FAILURE(sendAndDeliver(kPhone, "phone-to-watch-1"));

    // Without the pipe the link carries on over the cable: nothing more passes the pipe's relay.
    ASSERT_TRUE(devices().daemons().relay().cut(kTimeout));
    const std::size_t relayed = devices().daemons().relay().size();
    for (auto side : {kWatch, kPhone})
        ASSERT_TRUE(devices().daemons().waitForOutput(side, "current link: InfraWiFi"));
    ASSERT_NO_FATAL_FAILURE(sendAndDeliver(kWatch, "watch-to-phone-2"));
    ASSERT_NO_FATAL_FAILURE(sendAndDeliver(kPhone, "phone-to-watch-2"));
    EXPECT_EQ(devices().daemons().relay().size(), relayed);

    // Each message reached its client once (the later ones were delivered after the earlier).
    for (const auto& [side, payload] : m_sent)
        EXPECT_EQ(testing::timesReceived(*m_clients[side], payload), 1u)
            << std::string(payload.begin(), payload.end());
    for (auto& client : m_clients)
        client->disconnect();
    EXPECT_EQ(devices().stop(), "");
}

}  // namespace
}  // namespace svx
