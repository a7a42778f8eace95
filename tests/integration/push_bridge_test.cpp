// Two push brokers bridged as scripts/push-bridge makes them: pushes cross in both directions with
// their publisher's name as the last topic level, and the trust rules of one broker hold across the
// bridge.
#include <mosquitto.h>

#include <chrono>
#include <cstdlib>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "mqtt_test_client.h"
#include "platform/scoped_test_root.h"
#include "platform/test_push_broker.h"
#include "test_push_bridge.h"

namespace svx {
namespace {

using platform::TestPushBroker;
using testing::MqttClient;
using testing::TestPushBridge;
using Messages = std::set<std::pair<std::string, std::string>>;

std::string topic(const std::string& to, const std::string& from) {
    return std::string("svx/") + platform::kDefaultPushEnvironmentName + "/" + to + "/" + from;
}

Messages distinct(const std::vector<std::pair<std::string, std::string>>& messages) {
    return Messages(messages.begin(), messages.end());
}

class PushBridgeTest : public ::testing::Test {
  protected:
    using Side = TestPushBridge::Side;
    static constexpr Side kA = TestPushBridge::kA;
    static constexpr Side kB = TestPushBridge::kB;

    void SetUp() override {
        if (!TestPushBroker::installed())
            GTEST_SKIP() << "mosquitto is not installed (scripts/bootstrap installs it)";
        mosquitto_lib_init();
        ASSERT_EQ(m_bridge.failure(), "");
        m_a = m_bridge.addDevice(kA);
        m_b = m_bridge.addDevice(kB);
        m_b2 = m_bridge.addDevice(kB);
        m_server = m_bridge.homeServer(kA);
        ASSERT_TRUE(m_bridge.start());
        // The devices' persistent sessions, so that what is sent to them waits while they are away.
        for (const auto* device : {&m_a, &m_b, &m_b2}) {
            MqttClient client(port(device), {.credentials = &device->credentials, .persistent = true});
            ASSERT_TRUE(client.subscribe(topic(device->credentials.username, "+")));
        }
    }

    int port(const TestPushBroker::Device* device) const {
        return const_cast<TestPushBridge&>(m_bridge).broker(device == &m_a ? kA : kB).port();
    }
    std::unique_ptr<MqttClient> connect(const TestPushBroker::Device& device) {
        return std::make_unique<MqttClient>(port(&device),
                                            MqttClient::Options{.credentials = &device.credentials, .persistent = true});
    }
    platform::ScopedTestRoot m_root;
    TestPushBridge m_bridge{m_root.path() / "brokers"};
    TestPushBroker::Device m_a, m_b, m_b2;  // a device homed on A, two on B
    TestPushBroker::Credentials m_server;   // the servers, homed on A
};

TEST_F(PushBridgeTest, PushesCrossBothWaysUnderTheirPublishersName) {
    const std::string a = m_a.credentials.username, b = m_b.credentials.username;
    auto deviceA = connect(m_a);
    auto deviceB = connect(m_b);
    MqttClient server(m_bridge.broker(kA).port(), {.credentials = &m_server});
    ASSERT_TRUE(server.subscribe(topic("server", "+")));
    ASSERT_EQ(deviceA->publish(topic(b, a), "a to b"), 0);
    ASSERT_EQ(server.publish(topic(b, "server"), "server to b"), 0);
    ASSERT_EQ(deviceB->publish(topic(a, b), "b to a"), 0);
    ASSERT_EQ(deviceB->publish(topic("server", b), "b to server"), 0);
    EXPECT_TRUE(distinct(deviceB->messagesUntil("server to b")).contains({topic(b, "server"), "server to b"}));
    EXPECT_TRUE(distinct(deviceB->messages()).contains({topic(b, a), "a to b"}));
    EXPECT_TRUE(distinct(deviceA->messagesUntil("b to a")).contains({topic(a, b), "b to a"}));
    EXPECT_EQ(distinct(server.messagesUntil("b to server")), (Messages{{topic("server", b), "b to server"}}));
}

TEST_F(PushBridgeTest, NobodyPublishesOrReadsAcrossTheBridgeUnderAnotherName) {
    const std::string a = m_a.credentials.username, b = m_b.credentials.username, b2 = m_b2.credentials.username;
    const std::filesystem::path certs = m_bridge.dir(kA) / "certs";
    const int bridgePortOfB = [&] {
        std::ifstream env(m_bridge.dir(kB) / "bridge.env");
        for (std::string line; std::getline(env, line);)
            if (line.starts_with("BRIDGE_PORT="))
                return std::stoi(line.substr(12));
        return 0;
    }();
    ASSERT_GT(bridgePortOfB, 0);
    auto deviceB2 = connect(m_b2);
    // A device of B listening on A's topics and on everything hears none of what crosses to A.
    auto listener = connect(m_b);
    ASSERT_TRUE(listener->subscribe(topic(a, "+")));
    ASSERT_TRUE(listener->subscribe("svx/#"));
    auto deviceA = connect(m_a);
    ASSERT_EQ(deviceB2->publish(topic(a, b2), "b2 to a"), 0);
    EXPECT_TRUE(distinct(deviceA->messagesUntil("b2 to a")).contains({topic(a, b2), "b2 to a"}));
    ASSERT_EQ(deviceB2->publish(topic(b, b2), "last to b"), 0);
    for (const auto& [topicName, text] : listener->messagesUntil("last to b"))
        EXPECT_EQ(topicName, topic(b, b2)) << text << " reached B";
    listener.reset();
    // Last, as it takes the bridge's connection over.
    {
        // MQTT 5 clients, whose acknowledgements carry the broker's refusal; A's bridge's own key
        // and certificate, as a thief of them would hold them.
        MqttClient deviceB(m_bridge.broker(kB).port(), {.credentials = &m_b.credentials});
        MqttClient stolenBridge(bridgePortOfB, {.clientID = "bridge-a-thief",
                                                .caFile = (certs / "ca.crt").string(),
                                                .certFile = (certs / "bridge.crt").string(),
                                                .keyFile = (certs / "bridge.key").string()});
        ASSERT_EQ(stolenBridge.connack(), 0);
        const struct {
            const char* who;
            MqttClient* publisher;
            std::string topic;
        } refused[] = {
            {"a device of B naming a device of A", &deviceB, topic(b2, a)},
            {"a device of B naming the servers", &deviceB, topic(b2, "server")},
            {"the bridge's user naming a device of B", &stolenBridge, topic(b2, b)},
            {"the bridge's user naming a device of A", &stolenBridge, topic(b2, a)},
        };
        for (const auto& c : refused) {
            SCOPED_TRACE(c.who);
            const int reason = c.publisher->publish(c.topic, c.topic);
            ASSERT_NE(reason, -1);
            EXPECT_NE(reason, 0);
        }
        // The bridge's user may subscribe to a device of B, but reads nothing of it.
        ASSERT_TRUE(stolenBridge.subscribe(topic(b2, "+")));
        ASSERT_EQ(deviceB.publish(topic(b2, b), "to b2"), 0);
        EXPECT_TRUE(distinct(deviceB2->messagesUntil("to b2")).contains({topic(b2, b), "to b2"}));
        EXPECT_TRUE(stolenBridge.messagesUntil("to b2", std::chrono::milliseconds(500)).empty());
    }

    // Without the pair's certificates nobody connects to the bridge listener.
    const std::filesystem::path otherAuthority = m_root.path() / "other";
    std::filesystem::create_directories(otherAuthority);
    ASSERT_EQ(std::system(("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 "
                           "-subj /CN=bridge-a -keyout " + (otherAuthority / "k").string() + " -out " +
                           (otherAuthority / "c").string() + " 2>/dev/null").c_str()),
              0);
    const TestPushBroker::Credentials deviceCredentials = m_b.credentials;
    const struct {
        const char* who;
        MqttClient::Options options;
    } forged[] = {
        {"plain MQTT with a device's password", {.credentials = &deviceCredentials}},
        {"TLS without a client certificate", {.clientID = "f1", .caFile = (certs / "ca.crt").string()}},
        {"a self-made certificate named as the bridge",
         {.clientID = "f2", .caFile = (certs / "ca.crt").string(), .certFile = (otherAuthority / "c").string(),
          .keyFile = (otherAuthority / "k").string()}},
    };
    for (const auto& c : forged) {
        SCOPED_TRACE(c.who);
        MqttClient client(bridgePortOfB, c.options);
        EXPECT_NE(client.connack(), 0);
    }

}

}  // namespace
}  // namespace svx
