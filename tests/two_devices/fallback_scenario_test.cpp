// The fallback between the two devices: with the local link down (cable and pipe) a message a
// client sends to the other device's address reaches the other's client over the push broker
// within the fallback delay, once; with the link back, local delivery resumes.
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "daemon/core/entitlements.h"
#include "daemon/locallink/peers/utun_connection.h"
#include "granted_client.h"
#include "platform/guid.h"
#include "platform/roots.h"
#include "platform/value.h"
#include "two_devices_test_base.h"

namespace svx {
namespace {

using platform::Value;
using testing::GrantedClient;
using testing::TwoDevices;

constexpr auto kWatch = TwoDevices::kWatch;
constexpr auto kPhone = TwoDevices::kPhone;
constexpr double kTimeout = TwoDevices::kTimeout;
constexpr const char* kMessageSelector =
    "messageReceived:withGUID:withPayload:forTopic:toIdentifier:fromID:context:";
constexpr const char* kFellBack = "performing cloud fallback for message";

class FallbackScenarioTest : public testing::TwoDevicesTestBase {
  protected:
    // A client of `side` on the account's service that takes its messages.
    bool connect(TwoDevices::Side side) {
        auto& client = m_clients[side];
        client = std::make_unique<GrantedClient>();
        client->services = {Value(TwoDevices::kAccountService)};
        const auto previous =
            platform::Roots::exchangeOverrideForTesting({devices().root(side), devices().root(side) / "run"});
        const bool granted = client->requestGrant(kTimeout);
        platform::Roots::exchangeOverrideForTesting(previous);
        if (!granted)
            return false;
        const Value services(Value::Array{Value(TwoDevices::kAccountService)});
        bool listening = false;
        client->queue->sync([&] {
            listening =
                client->client
                    ->call("setListenerServices:commands:capabilities:",
                           {services, Value(Value::Array{Value(std::int64_t{227})}),
                            Value(std::int64_t{kSVXListenerCapConsumesLaunchOnDemandIncomingMessages})})
                    .ok() &&
                client->client->call("registerForNotificationsOnServices:", {services}).ok();
        });
        return listening;
    }
    // `from`'s client sends a message with `body` to the other device's address.
    void send(TwoDevices::Side from, const std::string& body) {
        const Value::Dict parameters{
            {"accountUUID", Value(devices().accountID(from))},
            {"fromID", Value(devices().identity().uri)},
            {"destinations",
             Value(Value::Array{Value(devices().tokenURI(static_cast<TwoDevices::Side>(1 - from)))})},
            {"priority", Value(300)},
            {"identifier", Value(platform::stringGUID())},
            {"message", Value(Value::Dict{{"body", Value(body)}})}};
        m_clients[from]->queue->sync([&] {
            EXPECT_TRUE(m_clients[from]->client->call("sendMessageWithSendParameters:", {Value(parameters)}));
        });
    }
    // Who each message with `body` that `side`'s client heard came from: "device:..." over the
    // link, "token:..." through the broker.
    std::vector<std::string> heardFrom(TwoDevices::Side side, const std::string& body) {
        std::vector<std::string> senders;
        m_clients[side]->queue->sync([&] {
            for (const auto& callback : m_clients[side]->client->callbacks())
                if (callback.selector == kMessageSelector &&
                    callback.arguments.at(2).description().find(body) != std::string::npos) {
                    const std::string* from = callback.arguments.at(5).asString();
                    senders.push_back(from ? *from : "?");
                }
        });
        return senders;
    }
    std::string callbacksOf(TwoDevices::Side side) {
        std::string text;
        m_clients[side]->queue->sync([&] {
            for (const auto& callback : m_clients[side]->client->callbacks()) {
                text += callback.selector + "\n";
                for (const auto& argument : callback.arguments)
                    text += "   " + argument.description() + "\n";
            }
        });
        return text;
    }
    bool waitHeard(TwoDevices::Side side, const std::string& body, double seconds) {
        return m_clients[side]->waitUntil(
            [&](daemontest::TestClient& client) {
                for (const auto& callback : client.callbacks())
                    if (callback.selector == kMessageSelector &&
                        callback.arguments.at(2).description().find(body) != std::string::npos)
                        return true;
                return false;
            },
            seconds);
    }
    void TearDown() override {
        for (auto& client : m_clients)
            if (client)
                client->queue->sync([&] { client->client.reset(); });
        TwoDevicesTestBase::TearDown();
    }

    std::unique_ptr<GrantedClient> m_clients[2];
};

// Whether `senders` is one sender whose ID starts with `prefix`.
bool onceFrom(const std::vector<std::string>& senders, const std::string& prefix) {
    return senders.size() == 1 && senders[0].rfind(prefix, 0) == 0;
}

TEST_F(FallbackScenarioTest, WithTheLinkDownAMessageGoesOverTheBrokerOnceAndLocalDeliveryResumesWithIt) {
    ASSERT_EQ(devices().startPaired(), "");
    ASSERT_EQ(devices().setUpAccounts(), "");
    ASSERT_EQ(devices().waitForWiFi(), "");
    for (auto side : {kWatch, kPhone})
        ASSERT_TRUE(connect(side)) << TwoDevices::kNames[side];

    // The other device's address names the paired device: the message goes over the link.
    send(kWatch, "local-before-body");
    ASSERT_TRUE(waitHeard(kPhone, "local-before-body", kTimeout));

    // The link goes right after, before the phone's acknowledgement is back: that message falls
    // back too, and the phone knows it already. The next one reaches it through the broker.
    ASSERT_EQ(devices().linkDown(), "");
    const auto sent = std::chrono::steady_clock::now();
    send(kWatch, "fallback-body");
    // The link's socket outlives the radios, so the connection still counts as up: its delay.
    ASSERT_TRUE(waitHeard(kPhone, "fallback-body", SVXUTunConnection::kFallbackDelayConnected + kTimeout));
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - sent).count();
    EXPECT_TRUE(devices().daemons().waitForOutput(kWatch, kFellBack, 0));
    EXPECT_LE(took, SVXUTunConnection::kFallbackDelayConnected + 5);

    // With the link back the local copies still queued are delivered, and the phone drops them as
    // the ones it has; what is sent now goes over the link.
    ASSERT_EQ(devices().linkUp(), "");
    ASSERT_EQ(devices().waitForWiFi(), "");
    send(kWatch, "local-after-body");
    ASSERT_TRUE(waitHeard(kPhone, "local-after-body", kTimeout));
    // The phone's own send to the watch gets there too, after the later local copies had their turn.
    send(kPhone, "phone-after-body");
    ASSERT_TRUE(waitHeard(kWatch, "phone-after-body", kTimeout));
    EXPECT_TRUE(onceFrom(heardFrom(kPhone, "local-before-body"), "device:")) << callbacksOf(kPhone);
    EXPECT_TRUE(onceFrom(heardFrom(kPhone, "fallback-body"), "token:")) << callbacksOf(kPhone);
    EXPECT_TRUE(onceFrom(heardFrom(kPhone, "local-after-body"), "device:")) << callbacksOf(kPhone);
    EXPECT_TRUE(onceFrom(heardFrom(kWatch, "phone-after-body"), "device:")) << callbacksOf(kWatch);
    EXPECT_EQ(devices().stop(), "");
}

}  // namespace
}  // namespace svx
