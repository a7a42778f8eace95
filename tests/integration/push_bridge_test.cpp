// Two push brokers bridged as scripts/push-bridge makes them: pushes cross in both directions with
// their publisher's name as the last topic level, and the trust rules of one broker hold across the
// bridge.
#include <mosquitto.h>
#include <signal.h>

#include <cstdio>

#include <cctype>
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
#include "process_runner.h"
#include "push_device_root.h"
#include "push_test_support.h"
#include "tcp_relay.h"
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
            {"a device of B naming a device of A, to it", &deviceB, topic(a, a)},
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
    // Nor does the bridge's name on the devices' listener, with no password or a device's.
    for (const std::string& password : {std::string(), m_b.credentials.password}) {
        const TestPushBroker::Credentials bridgeName{"bridge-a", password};
        MqttClient client(m_bridge.broker(kB).port(), {.credentials = &bridgeName});
        EXPECT_NE(client.connack(), 0) << "with a password: " << !password.empty();
    }

    // The victims' pushes are intact: the device of B that the refused pushes were aimed at got
    // none of them, only what was sent to it under its senders' own names; and once A's bridge,
    // which the thief took over, is back, what devices send crosses both ways again.
    for (const auto& [topicName, text] : deviceB2->messages())
        EXPECT_TRUE(text == "to b2" || text.starts_with("after the attacks")) << text << " on " << topicName;
    bool crossed[2] = {false, false};
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(45);
    for (int attempt = 0; !(crossed[0] && crossed[1]) && std::chrono::steady_clock::now() < deadline; ++attempt) {
        const std::string text = "after the attacks " + std::to_string(attempt);
        if (!crossed[0]) {
            ASSERT_EQ(deviceB2->publish(topic(a, b2), text), 0);
        }
        if (!crossed[1]) {
            ASSERT_EQ(deviceA->publish(topic(b2, a), text), 0);
        }
        crossed[0] = crossed[0] || distinct(deviceA->messagesUntil(text, std::chrono::milliseconds(500)))
                                       .contains({topic(a, b2), text});
        crossed[1] = crossed[1] || distinct(deviceB2->messagesUntil(text, std::chrono::milliseconds(500)))
                                       .contains({topic(b2, a), text});
    }
    EXPECT_TRUE(crossed[0]) << "nothing crossed from B to A after the attacks";
    EXPECT_TRUE(crossed[1]) << "nothing crossed from A to B after the attacks";
    // Whatever reached the device of A was sent to it by devices under their own names.
    for (const auto& [topicName, text] : deviceA->messages())
        EXPECT_TRUE(topicName == topic(a, b2)) << text << " on " << topicName;

}

// The network path between the brokers cut for 30 s: what devices publish meanwhile is taken by
// their own brokers and crosses after the path is back; the devices' own connections stay up.
TEST_F(PushBridgeTest, PushesSentWhileTheBridgeIsCutCrossAfterItIsBack) {
    const std::string a = m_a.credentials.username, b = m_b.credentials.username;
    auto deviceA = connect(m_a);
    auto deviceB = connect(m_b);
    ASSERT_EQ(deviceA->publish(topic(b, a), "before the cut"), 0);
    ASSERT_TRUE(distinct(deviceB->messagesUntil("before the cut")).contains({topic(b, a), "before the cut"}));
    m_bridge.cutBridges();
    const auto cutAt = std::chrono::steady_clock::now();
    ASSERT_EQ(deviceA->publish(topic(b, a), "a to b during the cut"), 0);
    ASSERT_EQ(deviceB->publish(topic(a, b), "b to a during the cut"), 0);
    EXPECT_TRUE(deviceB->messagesUntil("a to b during the cut", std::chrono::seconds(5)).size() == 1);
    // The cut lasts its length whatever crosses meanwhile.
    std::this_thread::sleep_until(cutAt + std::chrono::seconds(30));
    m_bridge.restoreBridges();
    // A bridge whose tries failed meanwhile waits up to its longest back-off (30 s) to try again.
    const auto bound = std::chrono::seconds(45);
    // At least once: a push whose bridge acknowledgement the cut caught comes again after it (the
    // receiving daemon's spool drops the copy), so what arrived is compared as a set.
    EXPECT_EQ(distinct(deviceB->messagesUntil("a to b during the cut", bound)),
              (Messages{{topic(b, a), "before the cut"}, {topic(b, a), "a to b during the cut"}}));
    EXPECT_EQ(distinct(deviceA->messagesUntil("b to a during the cut", bound)),
              (Messages{{topic(a, b), "b to a during the cut"}}));
    EXPECT_EQ(deviceA->disconnects(), 0);
    EXPECT_EQ(deviceB->disconnects(), 0);
}

// A device whose password its broker does not take: its daemon says so in one line naming the
// broker and the reason, and keeps trying, each try later than the one before, until the broker
// takes it (here its operator gives it the password the daemon holds), without a restart.
TEST_F(PushBridgeTest, ARefusedDeviceIsOneLogLineAndIsTriedAgainWithBackOffUntilItsBrokerTakesIt) {
    TestPushBroker::Device device = m_bridge.addDevice(kB);
    ASSERT_FALSE(device.credentials.password.empty());
    device.credentials.password += "0d";
    // Its broker's address is a relay to B that sees each of its tries.
    testing::TcpRelay relay(m_bridge.broker(kB).port());
    ASSERT_GT(relay.port(), 0);
    const testing::PushDeviceRoot root(m_root.path() / "device", device, relay.port());
    testing::ProcessRunner daemon(SORVEXD_PATH, {}, root.environment());
    const std::string refused =
        "The push broker at 127.0.0.1:" + std::to_string(relay.port()) + " refused the connection: ";
    ASSERT_TRUE(daemon.waitForOutput(refused, testing::kTimeout)) << daemon.output();
    // Tries after 1, 2 and 4 s: the fourth comes within 20 s.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (relay.accepted().size() < 4 && std::chrono::steady_clock::now() < deadline)
        (void)daemon.waitForOutput("\n", 0.5, testing::occurrences(daemon.output(), "\n") + 1);
    const auto tries = relay.accepted();
    ASSERT_GE(tries.size(), 4u) << daemon.output();
    const auto gap = [&](std::size_t i) { return std::chrono::duration<double>(tries[i + 1] - tries[i]).count(); };
    EXPECT_GT(gap(2), gap(0) + 1) << gap(0) << " s, then " << gap(1) << " s, then " << gap(2) << " s";
    EXPECT_GE(gap(1), gap(0) - 0.2);
    EXPECT_EQ(testing::occurrences(daemon.output(), refused), 1u) << daemon.output();
    // The reason follows, as the broker gave it.
    const std::string output = daemon.output();
    const std::size_t reason = output.find(refused) + refused.size();
    EXPECT_TRUE(reason < output.size() && std::isalpha(static_cast<unsigned char>(output[reason]))) << output;

    // mosquitto_passwd reads the password on its input, never from its command line.
    const std::string command = "mosquitto_passwd " + (m_bridge.dir(kB) / "passwords").string() + " " +
                                device.credentials.username + " >/dev/null";
    FILE* passwd = ::popen(command.c_str(), "w");
    ASSERT_NE(passwd, nullptr);
    std::fprintf(passwd, "%s\n%s\n", device.credentials.password.c_str(), device.credentials.password.c_str());
    ASSERT_EQ(::pclose(passwd), 0);
    ASSERT_TRUE(m_bridge.broker(kB).reload());
    // The longest back-off is 60 s.
    EXPECT_TRUE(daemon.waitForOutput(testing::kConnected, 60 + testing::kTimeout)) << daemon.output();
    EXPECT_EQ(testing::occurrences(daemon.output(), refused), 1u);
    EXPECT_EQ(testing::lineShowingToken(daemon.output(), device.token), "");
    daemon.signal(SIGTERM);
    EXPECT_EQ(daemon.waitForExit(testing::kTimeout), 0) << daemon.output();
}

}  // namespace
}  // namespace svx
