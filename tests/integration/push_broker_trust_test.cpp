// The shipped push broker configuration and ACL, as every test broker runs them: only provisioned
// users connect, a publish is taken only on a topic whose last level is its publisher's user name
// and read only by the user its third level names, and no client takes another's session by
// naming its client ID.
#include <mosquitto.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "platform/push_connection.h"
#include "platform/scoped_test_root.h"
#include "platform/test_push_broker.h"
#include "mqtt_test_client.h"

namespace svx {
namespace {

using platform::TestPushBroker;
using Client = testing::MqttClient;

std::string topic(const std::string& to, const std::string& from) {
    return std::string("svx/") + platform::kDefaultPushEnvironmentName + "/" + to + "/" + from;
}

class PushBrokerTrustTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!TestPushBroker::installed())
            GTEST_SKIP() << "mosquitto is not installed (scripts/bootstrap installs it)";
        mosquitto_lib_init();
        m_early = m_broker.provisionDevice();
        ASSERT_TRUE(m_broker.start());
        m_late = m_broker.provisionDevice();
        m_server = m_broker.provision(TestPushBroker::kServerUsername);
        ASSERT_FALSE(m_late.credentials.password.empty());
        ASSERT_FALSE(m_server.password.empty());
    }

    platform::ScopedTestRoot m_root;
    TestPushBroker m_broker{m_root.path() / "broker"};
    TestPushBroker::Device m_early;  // provisioned before the broker started
    TestPushBroker::Device m_late;   // and after
    TestPushBroker::Credentials m_server;
};

TEST_F(PushBrokerTrustTest, OnlyProvisionedUsersConnect) {
    const TestPushBroker::Credentials wrongPassword{m_early.credentials.username, "not-its-password"};
    const TestPushBroker::Credentials unknown{std::string(64, 'a'), m_early.credentials.password};
    const struct {
        const char* who;
        const TestPushBroker::Credentials* credentials;
        bool taken;
    } cases[] = {
        {"anonymous", nullptr, false},
        {"a wrong password", &wrongPassword, false},
        {"an unknown user", &unknown, false},
        {"a device provisioned before the start", &m_early.credentials, true},
        {"a device provisioned while running", &m_late.credentials, true},
        {"the server", &m_server, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.who);
        Client client(m_broker.port(), {.credentials = c.credentials});
        const int connack = client.connack();
        ASSERT_NE(connack, -1);
        EXPECT_EQ(connack == 0, c.taken) << connack;
    }
}

TEST_F(PushBrokerTrustTest, APublishIsTakenOnlyWhenItEndsInItsPublishersNameAndReachesOnlyTheUserItNames) {
    const std::string a = m_early.credentials.username;
    const std::string b = m_late.credentials.username;
    Client deviceA(m_broker.port(), {.credentials = &m_early.credentials});
    Client deviceB(m_broker.port(), {.credentials = &m_late.credentials});
    Client server(m_broker.port(), {.credentials = &m_server});
    ASSERT_TRUE(deviceA.subscribe(topic(a, "+")));
    ASSERT_TRUE(server.subscribe(topic("server", "+")));
    // B also listens on A's topics and on everything: it may subscribe, but hears none of it.
    ASSERT_TRUE(deviceB.subscribe(topic(b, "+")));
    ASSERT_TRUE(deviceB.subscribe(topic(a, "+")));
    ASSERT_TRUE(deviceB.subscribe("#"));

    const struct {
        Client* publisher;
        std::string topic;
        bool taken;
    } cases[] = {
        {&deviceB, topic(a, b), true},
        {&deviceB, topic(a, "server"), false},
        {&deviceB, topic(a, a), false},
        {&deviceB, topic(a, b) + "/more", false},
        {&deviceB, std::string("svx/") + platform::kDefaultPushEnvironmentName + "/" + a, false},
        {&deviceB, topic("server", b), true},
        {&deviceB, topic("server", a), false},
        {&server, topic(a, "server"), true},
        {&server, topic(a, b), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.topic);
        const int reason = c.publisher->publish(c.topic, c.topic);
        ASSERT_NE(reason, -1);
        EXPECT_EQ(reason == 0, c.taken) << reason;
    }
    // The last publish to B: by the time it arrives, anything of A's that reached B would have.
    ASSERT_EQ(server.publish(topic(b, "server"), "last"), 0);
    // Each distinct message (topic and text): B's overlapping subscriptions may each bring a copy.
    using Messages = std::set<std::pair<std::string, std::string>>;
    const auto distinct = [](const auto& messages) { return Messages(messages.begin(), messages.end()); };
    EXPECT_EQ(distinct(deviceB.messagesUntil("last")), (Messages{{topic(b, "server"), "last"}}));
    EXPECT_EQ(distinct(deviceA.messagesUntil(topic(a, "server"))),
              (Messages{{topic(a, b), topic(a, b)}, {topic(a, "server"), topic(a, "server")}}));
    EXPECT_EQ(distinct(server.messagesUntil(topic("server", b))),
              (Messages{{topic("server", b), topic("server", b)}}));
}

TEST_F(PushBrokerTrustTest, AClientNamingAnotherUsersClientIDTakesNeitherItsConnectionNorItsSession) {
    const std::string a = m_early.credentials.username;
    Client server(m_broker.port(), {.credentials = &m_server});
    {
        Client deviceA(m_broker.port(), {.credentials = &m_early.credentials, .persistent = true});
        ASSERT_TRUE(deviceA.subscribe(topic(a, "+")));
        // Connected, it keeps its connection while another user names its ID.
        Client impostor(m_broker.port(), {.credentials = &m_late.credentials, .clientID = a});
        ASSERT_EQ(impostor.connack(), 0);
        ASSERT_EQ(server.publish(topic(a, "server"), "while-connected"), 0);
        ASSERT_EQ(deviceA.messagesUntil("while-connected").size(), 1u);
        EXPECT_EQ(deviceA.disconnects(), 0);
    }
    // Offline, its session keeps what waits for it, although another user named its ID meanwhile
    // with a clean session (the first message may come again: its acknowledgement may have been
    // cut off by the disconnect).
    ASSERT_EQ(server.publish(topic(a, "server"), "while-offline"), 0);
    {
        Client impostor(m_broker.port(), {.credentials = &m_late.credentials, .clientID = a});
        ASSERT_EQ(impostor.connack(), 0);
    }
    Client deviceA(m_broker.port(), {.credentials = &m_early.credentials, .persistent = true});
    const auto messages = deviceA.messagesUntil("while-offline");
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(messages.back().second, "while-offline");
}

// The broker's resident memory, in KiB.
long residentKiB(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.starts_with("VmRSS:"))
            return std::stol(line.substr(6));
    return -1;
}

TEST_F(PushBrokerTrustTest, WhatWaitsForAnOfflineDeviceStopsAtTheByteLimit) {
    const std::string a = m_early.credentials.username;
    {
        Client deviceA(m_broker.port(), {.credentials = &m_early.credentials, .persistent = true});
        ASSERT_TRUE(deviceA.subscribe(topic(a, "+")));
    }
    const long before = residentKiB(m_broker.pid());
    ASSERT_GT(before, 0);
    // Twice the limit, a megabyte a message.
    constexpr int kSent = 128;
    const std::string megabyte(1 << 20, 'x');
    Client server(m_broker.port(), {.credentials = &m_server});
    for (int i = 0; i < kSent; ++i) {
        // mosquitto 2.0.11 answers a message it drops with success; a broker that refuses it passes too.
        ASSERT_NE(server.publish(topic(a, "server"), std::to_string(i) + megabyte.substr(4)), -1) << i;
    }
    const long grown = residentKiB(m_broker.pid()) - before;
    EXPECT_LT(grown, 96 * 1024) << "KiB held for one offline device";
    // Back, the device gets what was kept, and what comes now.
    Client deviceA(m_broker.port(), {.credentials = &m_early.credentials, .persistent = true});
    ASSERT_EQ(deviceA.connack(), 0);
    // What it sends now waits behind what was kept, and is dropped while that still fills the
    // limit: sent again until it arrives.
    std::vector<std::pair<std::string, std::string>> messages;
    const auto arrived = [&] {
        return std::any_of(messages.begin(), messages.end(),
                           [](const auto& m) { return m.second == "after"; });
    };
    for (int attempt = 0; attempt < 60 && !arrived(); ++attempt) {
        ASSERT_EQ(server.publish(topic(a, "server"), "after"), 0);
        messages = deviceA.messagesUntil("after", std::chrono::milliseconds(500));
    }
    ASSERT_TRUE(arrived());
    std::set<std::string> kept;
    for (const auto& message : messages)
        if (message.second != "after")
            kept.insert(message.second.substr(0, message.second.find('x')));
    EXPECT_GT(kept.size(), 1u) << "what fits the limit is kept";
    EXPECT_LT(kept.size(), static_cast<std::size_t>(kSent) * 3 / 4) << "later pushes were dropped";
}

}  // namespace
}  // namespace svx
