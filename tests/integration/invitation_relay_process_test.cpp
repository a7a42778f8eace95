// Three built daemons in relay-test mode on one push broker, each with a registered video-calling
// account: the caller's relay self-test invites the callee through the invitation server (a
// stand-in in this process that answers each message and pushes it on to the other device), the
// callee accepts by itself, both allocate their inline relay at the loopback relay server, and the
// callee's relay update reaches the caller. The third daemon invites the callee too, and is not
// accepted: it is not the callee's remote party.
#include <mosquitto.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "daemon/links/loopback_relay_server.h"
#include "daemon/links/udp_relay_link.h"
#include "daemon/registration/control/registration_utilities.h"
#include "daemon/sessions/invitation_message.h"
#include "daemon/sessions/session_controller.h"
#include "device_identity_server.h"
#include "invitation_server_stand_in.h"
#include "platform/format.h"
#include "platform/loopback_udp_peer.h"
#include "platform/message_constants.h"
#include "platform/message_conversions.h"
#include "platform/plist.h"
#include "platform/push_connection.h"
#include "platform/roots.h"
#include "platform/scoped_test_root.h"
#include "platform/server_bag.h"
#include "platform/test_push_broker.h"
#include "process_runner.h"
#include "push_device_root.h"
#include "push_test_support.h"
#include "python_tool.h"
#include "registered_record.h"

namespace svx {
namespace {

using platform::Value;

constexpr double kTimeout = 30;
constexpr const char* kVideoService = "com.orvale.qev";
constexpr const char* kSetupComplete = "Now accepting query grants, setup complete";

// The topic the server publishes on to the device with `token`: the last level names the publisher.
std::string fromServerTopic(const Value::Data& token) {
    return std::string("svx/") + platform::kDefaultPushEnvironmentName + "/" +
           platform::VroHexStringFromData(token) + "/" + platform::TestPushBroker::kServerUsername;
}

// A UDP server on loopback answering on a thread of its own until it goes.
class LoopbackServerThread {
  public:
    using Handler = std::function<void(const std::vector<std::uint8_t>& datagram, std::uint16_t fromPort)>;
    void run(platform::LoopbackUDPPeer& peer, Handler handler) {
        m_thread = std::thread([this, &peer, handler = std::move(handler)] {
            while (!m_stop) {
                std::uint16_t from = 0;
                const std::vector<std::uint8_t> datagram = peer.receive(&from, 100);
                if (!datagram.empty())
                    handler(datagram, from);
            }
        });
    }
    ~LoopbackServerThread() {
        m_stop = true;
        if (m_thread.joinable())
            m_thread.join();
    }

  private:
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

// The discovery server: each device's external address is its own loopback address and port.
class DiscoveryServer {
  public:
    DiscoveryServer() {
        m_thread.run(m_peer, [this](const std::vector<std::uint8_t>& request, std::uint16_t from) {
            if (request.size() != 16 || request[3] != 1)
                return;
            std::vector<std::uint8_t> response(16, 0);
            response[3] = 2;
            std::copy(request.begin() + 4, request.begin() + 8, response.begin() + 4);
            const std::uint8_t external[6] = {
                127, 0, 0, 1, static_cast<std::uint8_t>(from >> 8), static_cast<std::uint8_t>(from)};
            for (int i = 0; i < 6; ++i)
                response[8 + i] = static_cast<std::uint8_t>(~external[i]);
            m_peer.sendTo(from, response);
        });
    }
    std::uint16_t port() const { return m_peer.port(); }

  private:
    platform::LoopbackUDPPeer m_peer;
    LoopbackServerThread m_thread;
};

// The relay server: answers every allocation, channel binding and refresh with success, and keeps
// a record of each request (its type and the port it came from).
class RelayServer {
  public:
    struct Request {
        std::int32_t type;
        std::uint16_t fromPort;
    };
    RelayServer() {
        m_thread.run(m_server, [this](const std::vector<std::uint8_t>& datagram, std::uint16_t from) {
            SVXStunMessage request(0);
            if (!request.read(datagram.data(), static_cast<std::int32_t>(datagram.size())))
                return;
            {
                std::lock_guard lock(m_mutex);
                m_requests.push_back({request.type(), from});
            }
            m_changed.notify_all();
            const std::uint16_t answer = static_cast<std::uint16_t>(request.type() | 0x0100);
            const auto integrity = [](SVXStunMessage& m) { LoopbackRelayServer::addIntegrity(m, 0xAB); };
            if (request.type() == 0x0003)
                m_server.answer(from, answer, request, integrity,
                                LoopbackRelayServer::mappedAddress(0x7F000001, from));
            else
                m_server.answer(from, answer, request, integrity);
        });
    }
    std::uint16_t port() const { return m_server.port(); }
    std::vector<Request> requests() const {
        std::lock_guard lock(m_mutex);
        return m_requests;
    }
    // Waits, bounded, until `count` distinct ports have sent a request of that type; how many had.
    std::size_t waitForPortsSending(std::int32_t type, std::size_t count) {
        std::unique_lock lock(m_mutex);
        const auto ports = [&] {
            std::set<std::uint16_t> found;
            for (const Request& request : m_requests)
                if (request.type == type)
                    found.insert(request.fromPort);
            return found.size();
        };
        m_changed.wait_for(lock, std::chrono::duration<double>(kTimeout), [&] { return ports() >= count; });
        return ports();
    }

  private:
    LoopbackRelayServer m_server;
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<Request> m_requests;
    LoopbackServerThread m_thread;
};

// Between the devices and the stand-in, as the broker's user "server": takes each message the
// devices' push connections send to the server, hands it to the stand-in, answers the sender and
// publishes the stand-in's pushes to the receiving devices.
class InvitationServerBridge {
  public:
    InvitationServerBridge(testing::InvitationServerStandIn& standIn, platform::TestPushBroker& broker)
        : m_standIn(standIn) {
        const platform::TestPushBroker::Credentials credentials =
            broker.provision(platform::TestPushBroker::kServerUsername);
        mosquitto_lib_init();
        m_client = mosquitto_new(credentials.username.c_str(), true, this);
        mosquitto_username_pw_set(m_client, credentials.username.c_str(), credentials.password.c_str());
        mosquitto_connect_callback_set(m_client, &InvitationServerBridge::connectAnswered);
        mosquitto_subscribe_callback_set(m_client, &InvitationServerBridge::subscribed);
        mosquitto_message_callback_set(m_client, &InvitationServerBridge::received);
        m_started = mosquitto_connect(m_client, "127.0.0.1", broker.port(), 30) == MOSQ_ERR_SUCCESS &&
                    mosquitto_loop_start(m_client) == MOSQ_ERR_SUCCESS;
    }
    ~InvitationServerBridge() {
        mosquitto_disconnect(m_client);
        mosquitto_loop_stop(m_client, false);
        mosquitto_destroy(m_client);
    }
    // Waits, bounded, until the broker took the connection and the subscription.
    bool connected() {
        std::unique_lock lock(m_mutex);
        return m_started && m_changed.wait_for(lock, std::chrono::duration<double>(kTimeout), [&] {
            return m_subscribed || m_refused;
        }) && m_subscribed;
    }

  private:
    static std::string serverTopic() {
        return std::string("svx/") + platform::kDefaultPushEnvironmentName + "/" +
               platform::TestPushBroker::kServerUsername + "/+";
    }
    static void connectAnswered(mosquitto* client, void* context, int rc) {
        auto* self = static_cast<InvitationServerBridge*>(context);
        if (rc == 0 && mosquitto_subscribe(client, nullptr, serverTopic().c_str(), 1) == MOSQ_ERR_SUCCESS)
            return;
        std::lock_guard lock(self->m_mutex);
        self->m_refused = true;
        self->m_changed.notify_all();
    }
    static void subscribed(mosquitto*, void* context, int, int, const int*) {
        auto* self = static_cast<InvitationServerBridge*>(context);
        std::lock_guard lock(self->m_mutex);
        self->m_subscribed = true;
        self->m_changed.notify_all();
    }
    static void received(mosquitto* client, void* context, const mosquitto_message* message) {
        auto* self = static_cast<InvitationServerBridge*>(context);
        const auto decoded =
            platform::plist::decode(std::span(static_cast<const std::uint8_t*>(message->payload),
                                              static_cast<std::size_t>(message->payloadlen)));
        const Value::Dict* payload = decoded ? decoded->asDict() : nullptr;
        if (!payload)
            return;
        // The sender is the last level of the MQTT topic, which the broker checked against the
        // publisher's user name, and not what the payload claims.
        const std::string mqttTopic = message->topic;
        const std::optional<Value::Data> sender =
            platform::VroDataFromHexString(mqttTopic.substr(mqttTopic.rfind('/') + 1));
        const Value* topic =
            payload->count(platform::kPushTopicKey) ? &payload->at(platform::kPushTopicKey) : nullptr;
        const Value* replyID =
            payload->count(platform::kPushReplyIDKey) ? &payload->at(platform::kPushReplyIDKey) : nullptr;
        if (!topic || !topic->asString() || !sender)
            return;
        const testing::InvitationServerStandIn::Outcome outcome =
            self->m_standIn.handleMessage(*topic->asString(), *payload, *sender);
        for (const auto& push : outcome.pushes) {
            Value::Dict out = push.payload;
            out[platform::kPushTopicKey] = Value(push.topic);
            // The receiver's daemon finds its account by "my ID" in its login form.
            if (const std::string* uri = out["i"].asString(); uri && uri->starts_with("mailto:"))
                out["i"] = Value("P:" + uri->substr(7));
            publish(client, fromServerTopic(push.target), out);
        }
        if (replyID) {
            Value::Dict reply = outcome.reply;
            reply[platform::kPushTopicKey] = *topic;
            reply[platform::kPushReplyIDKey] = *replyID;
            publish(client, fromServerTopic(*sender), reply);
        }
    }
    static void publish(mosquitto* client, const std::string& topic, const Value::Dict& payload) {
        const auto bytes = platform::plist::encodeBinary(Value(payload));
        if (bytes)
            mosquitto_publish(client, nullptr, topic.c_str(), static_cast<int>(bytes->size()), bytes->data(),
                              1, false);
    }

    testing::InvitationServerStandIn& m_standIn;
    mosquitto* m_client = nullptr;
    bool m_started = false;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_subscribed = false;
    bool m_refused = false;
};

// One device: its root with a registered video-calling account, its provisioned push token, and its
// relay-test settings.
struct Device {
    Device(const std::filesystem::path& directory, platform::TestPushBroker& broker, const std::string& name,
           const char* role, const std::string& remoteParty, std::uint16_t discoveryPort)
        : login(name + "@example.com"),
          root(directory, broker),
          identity(login, kVideoService),
          token(root.pushToken()) {
        ready = testing::writeAccountsWithPython(root.path, {std::string(kVideoService) + "=" + login}, true);
        const testing::PushDeviceRoot::Entered entered(root);
        // The bag names the identity server, for when the daemon registers the account again.
        const auto bagPath = platform::Roots::devicePath(platform::kServerBagDevicePath).value();
        std::filesystem::create_directories(bagPath.parent_path());
        std::ofstream(bagPath) << platform::plist::encodeXML(identity.bag()).value();
        // The message-protection identity and push token the account registered with, so that the
        // daemon has no reason to register it again (no video-calling server is named here).
        ready =
            ready && testing::saveRegisteredIdentity() &&
            testing::saveRegisteredRecords({{SVXRegistrationServiceTypeVistro, login,
                                             Value(platform::SVXInvitationProtocolVersionNumber), token}});
        // Loopback stands in for the Wi-Fi interface the relay link uses.
        const Value settings(Value::Dict{
            {kSVXRelayTestEnabledKey, Value(true)},
            {kSVXInvitationRoleKey, Value(role)},
            {"SVXInvitationRemoteParty", Value(remoteParty)},
            {kSVXRelayDiscoveryServerAddressKey, Value("127.0.0.1")},
            {kSVXRelayDiscoveryServerPortKey, Value(std::int64_t{discoveryPort})},
            {"WiFiInterface", Value("lo")},
            {"WiFiBSSID", Value(Value::Data{2, 0, 0, 0, 0, 1})},
        });
        const std::filesystem::path preferences = root.path / "var/mobile/Library/Preferences";
        std::filesystem::create_directories(preferences);
        const auto bytes = platform::plist::encodeBinary(settings);
        ready = ready && bytes.ok();
        if (bytes)
            std::ofstream(preferences / "com.orvale.svx.plist", std::ios::binary)
                .write(reinterpret_cast<const char*>(bytes->data()),
                       static_cast<std::streamsize>(bytes->size()));
    }
    void start() {
        daemon = std::make_unique<testing::ProcessRunner>(SORVEXD_PATH, std::vector<std::string>{},
                                                          root.environment());
    }
    testing::InvitationServerStandIn::Device standInDevice() const {
        return {"mailto:" + login, token, login};
    }
    std::string login;
    testing::PushDeviceRoot root;
    testing::DeviceIdentityServer identity;
    Value::Data token;
    bool ready = false;
    std::unique_ptr<testing::ProcessRunner> daemon;
};

TEST(InvitationRelayProcessTest, TheRemotePartysInviteIsAcceptedAndRelayedAndAnotherDevicesIsNot) {
    if (!platform::TestPushBroker::installed())
        GTEST_SKIP() << "mosquitto is not installed";
    if (!testing::hasPython())
        GTEST_SKIP() << "python3 is not installed";
    platform::ScopedTestRoot root;
    platform::TestPushBroker broker(root.path() / "broker");
    ASSERT_TRUE(broker.start());
    DiscoveryServer discovery;
    RelayServer relay;
    testing::InvitationServerStandIn standIn;
    standIn.setRelayServer(Value::Data{127, 0, 0, 1}, relay.port());
    InvitationServerBridge bridge(standIn, broker);
    ASSERT_TRUE(bridge.connected());

    Device caller(root.path() / "caller", broker, "caller", kSVXInvitationRoleCaller,
                  "mailto:callee@example.com", discovery.port());
    // The called side names its remote party by display ID, as its answer addresses the peer.
    Device callee(root.path() / "callee", broker, "callee", kSVXInvitationRoleCallee, "caller@example.com",
                  discovery.port());
    Device third(root.path() / "third", broker, "third", kSVXInvitationRoleCaller,
                 "mailto:callee@example.com", discovery.port());
    for (Device* device : {&caller, &callee, &third}) {
        ASSERT_TRUE(device->ready) << device->login;
        standIn.addDevice(device->standInDevice());
    }
    for (Device* device : {&callee, &caller, &third})
        device->start();

    // The caller's initiate reaches the callee, which accepts it by itself.
    ASSERT_TRUE(caller.daemon->waitForOutput("startRelayTest - inviting mailto:callee@example.com", kTimeout))
        << caller.daemon->output();
    ASSERT_TRUE(callee.daemon->waitForOutput("Received invite push from: caller@example.com", kTimeout))
        << callee.daemon->output();
    ASSERT_TRUE(callee.daemon->waitForOutput("=== acceptInvitation ===", kTimeout))
        << callee.daemon->output();
    // Both allocate their inline relay at the relay server and send their relay update, which
    // reaches the other; each then binds its channel there.
    ASSERT_TRUE(caller.daemon->waitForOutput("Received RelayUpdatePush", kTimeout))
        << caller.daemon->output();
    ASSERT_TRUE(callee.daemon->waitForOutput("Received RelayUpdatePush", kTimeout))
        << callee.daemon->output();
    EXPECT_TRUE(caller.daemon->output().find("Received Inline RelayInitiate") != std::string::npos)
        << caller.daemon->output();
    EXPECT_EQ(relay.waitForPortsSending(0x0003, 2), 2u);
    EXPECT_EQ(relay.waitForPortsSending(0x0009, 2), 2u);

    // The third device's initiate reaches the callee, which leaves it alone and makes no session.
    EXPECT_TRUE(callee.daemon->waitForOutput(
        "Ignoring this invite, third@example.com is not the remote party of this session", kTimeout))
        << callee.daemon->output();
    EXPECT_EQ(testing::occurrences(callee.daemon->output(), "Received invite push from: third@example.com"),
              0u);

    // A device that publishes an initiate to the callee itself, naming the caller as its sender
    // ("W", "I") for a new conference, is not the invitation server: its push is dropped.
    std::optional<testing::InvitationServerStandIn::Push> initiate;
    for (const auto& outcome : standIn.outcomes())
        for (const auto& push : outcome.pushes)
            if (push.target == callee.token && push.payload.count("c") &&
                push.payload.at("c").asIntegral() == kSVXInvitationInitiateCommand)
                initiate = push;
    ASSERT_TRUE(initiate);
    const testing::PushDeviceRoot forgerRoot(root.path() / "forger", broker);
    testing::Sender forger(forgerRoot, broker);
    ASSERT_TRUE(forger.connection());
    Value::Dict forged = initiate->payload;
    forged["s"] = Value(Value::Data{0x5A, 0x5A, 0x5A, 0x5A});
    if (const std::string* uri = forged["i"].asString(); uri && uri->starts_with("mailto:"))
        forged["i"] = Value("P:" + uri->substr(7));
    ASSERT_EQ(forger.send(callee.token, initiate->topic, forged), "");
    EXPECT_TRUE(callee.daemon->waitForOutput("that a device sent, not the invitation server", kTimeout))
        << callee.daemon->output();
    EXPECT_EQ(testing::occurrences(callee.daemon->output(), "=== acceptInvitation ==="), 1u);

    // What the stand-in saw: an initiate from each calling device, one accept (the callee's) and a
    // relay update from each end of the call.
    std::map<std::int64_t, std::size_t> commands;
    for (const Value::Dict& message : standIn.messages())
        if (const auto c = message.find("c"); c != message.end() && c->second.asIntegral())
            ++commands[*c->second.asIntegral()];
    EXPECT_EQ(commands[kSVXInvitationInitiateCommand], 2u);
    EXPECT_EQ(commands[kSVXInvitationAcceptCommand], 1u);
    EXPECT_EQ(commands[kSVXInvitationRelayUpdateCommand], 2u);

    for (Device* device : {&caller, &callee, &third}) {
        for (const Device* other : {&caller, &callee, &third})
            EXPECT_EQ(testing::lineShowingToken(device->daemon->output(), other->token), "")
                << device->login << " shows " << other->login;
        device->daemon->signal(SIGTERM);
        EXPECT_EQ(device->daemon->waitForExit(kTimeout), 0) << device->daemon->output();
    }
}

}  // namespace
}  // namespace svx
