// Two built daemons under two roots on one broker, each with its identity server on loopback: an
// account set up on each registers with the push token its daemon made and keeps, and a message
// the sending device's delivery sends to the other account reaches the receiving daemon's push
// handling once, also when the receiver was killed while the message waited at the broker.
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "daemon/core/daemon_test_support.h"
#include "daemon/core/entitlements.h"
#include "daemon/delivery/delivery_controller.h"
#include "daemon/delivery/delivery_controller_test_support.h"
#include "daemon/delivery/delivery_fan_out.h"
#include "daemon/identity/peer_id_manager.h"
#include "daemon/registration/server/orvale_registration_velkor_manager.h"
#include "granted_client.h"
#include "platform/client_data_keys.h"
#include "platform/format.h"
#include "platform/guid.h"
#include "platform/manual_dispatcher.h"
#include "platform/message_conversions.h"
#include "platform/message_delivery_http.h"
#include "platform/message_delivery_push.h"
#include "platform/message_delivery_test_server.h"
#include "platform/message_wire.h"
#include "platform/mobile_network_manager.h"
#include "platform/plist.h"
#include "platform/preferences.h"
#include "platform/push_connection.h"
#include "platform/push_handler.h"
#include "platform/registration_metrics.h"
#include "platform/scoped_test_root.h"
#include "platform/server_bag.h"
#include "platform/test_push_broker.h"
#include "platform/velkor.h"
#include "process_runner.h"
#include "push_device_root.h"

namespace svx {
namespace {

using platform::IdentityServer;
using platform::SeenRequest;
using platform::Value;

constexpr double kTimeout = 30;
constexpr const char* kService = "com.orvale.tesmor";
constexpr const char* kSetupComplete = "Now accepting query grants, setup complete";
constexpr const char* kSetupSelector =
    "setupAccountWithLoginID:serviceName:accountType:accountConfig:authToken:password:transactionID:";
// The daemon's push intake, which a message on the service's topic reaches once its account is
// registered.
const std::string kIntake = std::string("Push message on topic ") + kService + " command 100";

// The identity server of one device: it answers the profile login, the authentication, the
// handles, the region and the registration of one user, and the peer queries the test sets.
struct DeviceServer {
    explicit DeviceServer(const std::string& login) : uri("mailto:" + login), userID("U:" + login) {
        const platform::TestIdentity& identity = platform::TestIdentity::shared();
        server.replyMapForPath("/vc/authenticate",
                               {{"status", Value(0)},
                                {"auth-token", Value("profile-token-" + login)},
                                {"profile-id", Value("P:" + login)},
                                {"self-handle", Value(Value::Dict{{"uri", Value(uri)}})}});
        server.replyMapForPath(
            "/authenticate",
            {{"status", Value(0)}, {"user-id", Value(userID)}, {"cert", Value(identity.certificate)}});
        server.replyMapForPath("/handles", {{"status", Value(0)},
                                            {"handles", Value(Value::Array{Value(Value::Dict{
                                                            {"uri", Value(uri)}, {"status", Value(5051)}})})},
                                            {"self-handle", Value(Value::Dict{{"uri", Value(uri)}})}});
        server.replyMapForPath("/vc/context", {{"status", Value(0)},
                                               {"region-id", Value("R:US")},
                                               {"base-phone-number", Value("+15550001")},
                                               {"validated", Value(1)}});
        const Value user(Value::Dict{{"user-id", Value(userID)},
                                     {"status", Value(0)},
                                     {"cert", Value(identity.certificate)},
                                     {"uris", Value(Value::Array{Value(Value::Dict{{"uri", Value(uri)}})})}});
        server.replyMapForPath(
            "/register",
            {{"status", Value(0)},
             {"services", Value(Value::Array{Value(Value::Dict{{"service", Value(kService)},
                                                               {"users", Value(Value::Array{user})}})})}});
    }
    // The messaging bag that names this server, as whoever provisions the device writes it.
    Value bag() const {
        return Value(
            Value::Dict{{"vc-profile-authenticate", Value(server.url("/vc/authenticate"))},
                        {"vc-profile-get-default-invitation-context", Value(server.url("/vc/context"))},
                        {"id-authenticate-vqd-id", Value(server.url("/authenticate"))},
                        {"id-get-handles", Value(server.url("/handles"))},
                        {"id-register", Value(server.url("/register"))},
                        {"id-query", Value(server.url("/query"))}});
    }

    IdentityServer server;
    std::string uri;
    std::string userID;
};

// One device: its root, its identity server, and its daemon with an account set up by a granted
// client.
struct Device {
    Device(const std::filesystem::path& directory, int port, std::string name)
        : login(name + "@example.com"), root(directory, port), identity(login) {
        const testing::PushDeviceRoot::Entered entered(root);
        const auto bagPath = platform::Roots::devicePath(platform::kServerBagDevicePath).value();
        std::filesystem::create_directories(bagPath.parent_path());
        std::ofstream(bagPath) << platform::plist::encodeXML(identity.bag()).value();
        const Value services(Value::Array{Value(kService)});
        daemontest::grantThisProgram(
            {{kSVXMessagingEntitlement, services}, {kSVXRegistrationEntitlement, services}});
    }
    void start() {
        daemon = std::make_unique<testing::ProcessRunner>(SORVEXD_PATH, std::vector<std::string>{},
                                                          root.environment());
    }
    // Sets the account up from a granted client, as the setup assistant would.
    bool setUpAccount() {
        if (!daemon->waitForOutput(kSetupComplete, kTimeout))
            return false;
        const testing::PushDeviceRoot::Entered entered(root);
        testing::GrantedClient granted;
        if (!granted.requestGrant())
            return false;
        bool called = false;
        granted.queue->sync([&] {
            called =
                granted.client
                    ->call(kSetupSelector, {Value(login), Value(kService), Value(1), Value(Value::Dict{}),
                                            Value(kAuthToken), Value(kPassword), Value("IT-" + login)})
                    .ok();
        });
        // The set-up handler answers the client once the account is registered.
        const bool registered =
            called &&
            daemon->waitForOutput("Registration SUCCESS for " + login + " on " + kService, kTimeout);
        granted.queue->sync([&] { granted.client.reset(); });
        return registered;
    }
    // The registration records of the device's stored blob, as a restart reads them.
    Value::Array storedRecords() const {
        platform::SQLiteCredentialStore store(root.credentialStore());
        const auto bytes = store.copyItem(
            SVXOrvaleRegistrationVelkorManager::velkorServiceForVersion(SVXVelkorBlobCurrentVersion),
            SVXOrvaleRegistrationVelkorManager::velkorAccountForVersion(SVXVelkorBlobCurrentVersion));
        if (!bytes)
            return {};
        const auto blob = platform::plist::decode(*bytes);
        const Value::Array* data = blob ? (*blob)["data"].asArray() : nullptr;
        return data ? *data : Value::Array{};
    }
    // The message-protection key the device registered for its user.
    std::optional<Value::Data> registeredPublicKey() const {
        const auto registrations = identity.server.seenAt("/register");
        if (registrations.empty())
            return std::nullopt;
        const std::string& body = registrations.back().body;
        const auto decoded = platform::plist::decode(Value::Data(body.begin(), body.end()));
        if (!decoded)
            return std::nullopt;
        for (const Value& service : *(*decoded)["services"].asArray())
            for (const Value& user : *service["users"].asArray())
                if (const Value::Data* key =
                        user["client-data"][platform::SVXIdentityClientInfoName].asData())
                    return *key;
        return std::nullopt;
    }

    static constexpr const char* kAuthToken = "it-account-auth-token-7c41";
    static constexpr const char* kPassword = "it-account-password-2e9b";
    std::string login;
    testing::PushDeviceRoot root;
    DeviceServer identity;
    std::unique_ptr<testing::ProcessRunner> daemon;
};

// The sending device's delivery, in this process on the device's stored token (one client per
// token on a broker): the delivery controller with its peer cache, which asks the device's
// identity server for the peer's devices over HTTP, and the push message delivery over the
// production push connection. The daemon has no client request yet that sends through it.
class DeviceDelivery {
  public:
    DeviceDelivery(const Device& device, int port) : m_store(device.root.credentialStore()) {
        m_queryBag->setObject("id-query", Value(device.identity.server.url("/query")));
        m_connection = platform::PushConnection::create(
            {.host = "127.0.0.1", .port = port},
            {.handler = &m_handler, .store = &m_store, .queue = &platform::Queue::main()});
        if (!m_connection)
            return;
        m_connection->start();
        m_push = std::make_shared<platform::VroPushMessageDelivery>(platform::Queue::main(), m_connection);
        m_peers = std::make_unique<SVXPeerIDManager>(SVXPeerIDManager::Collaborators{
            .preferences = [this]() -> platform::Preferences& { return m_preferences; },
            .messagingBag = std::make_shared<platform::InMemoryServerBag>(),
            .videoCallBag = std::make_shared<platform::InMemoryServerBag>(),
            .pushToken = [connection = m_connection] { return connection->pushToken(); },
            .postRegistrationAlert = [](bool, std::string_view, std::string_view, std::int64_t) {},
        });
        m_peers->setQueryCollaborators(
            testing_support::loopbackQueryCollaborators(m_queryBag, m_network, m_metrics));
        m_controller = std::make_unique<SVXDeliveryController>(SVXDeliveryController::Collaborators{
            .peers = m_peers.get(),
            .messageDelivery = m_push.get(),
            .messagingBag = std::make_shared<platform::InMemoryServerBag>(),
            .network = &m_network,
            .isPushConnected = [connection = m_connection] { return connection->isConnected(); },
            .mainQueue = &platform::Queue::main(),
        });
        // Nothing here is encrypted: the receiving daemon cannot open a message yet.
        m_fanOut = std::make_unique<SVXDeliveryFanOut>(SVXDeliveryFanOut::Collaborators{
            .encrypt =
                [](const std::optional<Value::Data>&, const std::string&, const std::optional<Value::Data>&,
                   const std::string&, const std::optional<Value::Data>&, const std::string&, std::int64_t,
                   SVXDeliveryFanOut::EncryptionCompletion completion) {
                    ADD_FAILURE() << "nothing to encrypt";
                    completion(std::nullopt, 0, false, std::nullopt, -1);
                },
            .sendAttachment = [](SVXDeliveryController&,
                                 SVXDeliveryFanOut::AttachmentSend) { ADD_FAILURE() << "no attachment"; },
            .forceAttachment = [] { return false; },
        });
        m_controller->handleMessagesForURIsHook = m_fanOut->flushHook();
    }
    ~DeviceDelivery() {
        if (m_connection)
            m_connection->stop();
        m_dispatcher.runUntilIdle();
    }
    const platform::PushConnection* connection() const { return m_connection.get(); }

    // Sends a message from `fromURI` to `toURI` and runs the queues until the send's last report;
    // the result it reported, or -1 without one within the bound.
    std::int64_t send(const std::string& fromURI, const std::string& toURI) {
        SVXDeliveryController::DictionarySend message;
        message.messageDictionary = {{platform::SVXCommandKey, Value(100)}};
        message.messageID = platform::stringGUID();
        message.service = kService;
        message.topic = kService;
        message.fromID = fromURI;
        message.fromIdentity = platform::TestIdentity::shared().certificate;
        message.toPeople = {toURI};
        std::optional<std::int64_t> result;
        int lastCalls = 0;
        message.sendCompletionBlock = [&](SVXDeliveryController&,
                                          const std::optional<std::vector<std::string>>&, std::int64_t code,
                                          const std::optional<platform::Error>&, bool last) {
            if (last) {
                ++lastCalls;
                result = code;
            }
        };
        m_controller->sendMessageDictionary(std::move(message));
        if (!runUntil([&] { return result.has_value(); }))
            return -1;
        EXPECT_EQ(lastCalls, 1);
        return *result;
    }
    // Runs the queues until `done` holds; the query and the broker are real, so this waits within
    // a bound rather than a number of turns.
    bool runUntil(const std::function<bool()>& done) {
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::seconds(static_cast<int>(kTimeout));
        while (!done() && std::chrono::steady_clock::now() < deadline)
            m_dispatcher.runUntilIdle();
        return done();
    }

  private:
    platform::ManualDispatcher m_dispatcher;
    platform::SQLiteCredentialStore m_store;
    platform::PushHandler m_handler;
    platform::InMemoryPreferences m_preferences;
    platform::MobileNetworkManager m_network;
    platform::RecordingRegistrationMetricsLogger m_metrics;
    std::shared_ptr<platform::InMemoryServerBag> m_queryBag = std::make_shared<platform::InMemoryServerBag>();
    std::shared_ptr<platform::PushConnection> m_connection;
    std::shared_ptr<platform::VroPushMessageDelivery> m_push;
    std::unique_ptr<SVXPeerIDManager> m_peers;
    std::unique_ptr<SVXDeliveryController> m_controller;
    std::unique_ptr<SVXDeliveryFanOut> m_fanOut;
};

std::string hex(const Value::Data& bytes) {
    std::string text;
    for (std::uint8_t byte : bytes)
        text += platform::format("%02x", static_cast<unsigned>(byte));
    return text;
}

// What a daemon's log must never hold of its push token: its bytes as Base64 or hexadecimal,
// whole or as the first bytes a shortened description prints.
void expectTokenNotLogged(const std::string& output, const Value::Data& token) {
    EXPECT_EQ(output.find(platform::VroStringFromBaseData(token)), std::string::npos);
    EXPECT_EQ(output.find(hex(token)), std::string::npos);
    EXPECT_EQ(output.find("0x" + hex(Value::Data(token.begin(), token.begin() + 4))), std::string::npos);
}

TEST(PushAccountDeliveryTest,
     AccountsRegisterWithTheirDevicesTokensAndAMessageReachesThePeerOnceAcrossAKill) {
    if (!platform::TestPushBroker::installed())
        GTEST_SKIP() << "mosquitto is not installed (scripts/bootstrap installs it)";
    platform::ScopedTestRoot root;
    platform::TestPushBroker broker(root.path() / "broker");
    ASSERT_TRUE(broker.start());
    Device sender(root.path() / "sender", broker.port(), "sender");
    Device receiver(root.path() / "receiver", broker.port(), "receiver");
    ASSERT_TRUE(sender.identity.server.bound() && receiver.identity.server.bound());

    // Each account registers with the token its daemon made and keeps; stopped, each daemon
    // leaves its account and its registered record stored with that token.
    for (Device* device : {&sender, &receiver}) {
        SCOPED_TRACE(device->login);
        device->start();
        ASSERT_TRUE(device->setUpAccount()) << device->daemon->output();
        device->daemon->signal(SIGTERM);
        ASSERT_EQ(device->daemon->waitForExit(kTimeout), 0) << device->daemon->output();
        const std::optional<Value::Data> token = device->root.pushToken();
        ASSERT_TRUE(token);
        ASSERT_EQ(token->size(), platform::kPushTokenSize);
        const auto registrations = device->identity.server.seenAt("/register");
        ASSERT_FALSE(registrations.empty());
        EXPECT_EQ(registrations.back().header(platform::VroMessageWire::kPushTokenHeader),
                  platform::VroStringFromBaseData(*token));
        // Every request that names a push token names this one.
        for (const SeenRequest& seen : device->identity.server.seen()) {
            const std::string named = seen.header(platform::VroMessageWire::kPushTokenHeader);
            EXPECT_TRUE(named.empty() || named == platform::VroStringFromBaseData(*token)) << seen.path;
        }
        const Value::Array records = device->storedRecords();
        ASSERT_EQ(records.size(), 1u) << device->daemon->output();
        EXPECT_EQ(records[0]["push-token"], Value(*token));
        EXPECT_TRUE(records[0]["svx-registration-cert"].asData());
        expectTokenNotLogged(device->daemon->output(), *token);
        EXPECT_EQ(device->daemon->output().find(Device::kPassword), std::string::npos);
        EXPECT_EQ(device->daemon->output().find(Device::kAuthToken), std::string::npos);
    }
    const Value::Data senderToken = *sender.root.pushToken();
    const Value::Data receiverToken = *receiver.root.pushToken();
    ASSERT_NE(senderToken, receiverToken);

    // The receiver starts again on what it stored and listens on its account's topic.
    receiver.start();
    const std::string cached = "Using cached registration info: ";
    ASSERT_TRUE(receiver.daemon->waitForOutput(cached, kTimeout)) << receiver.daemon->output();
    EXPECT_NE(receiver.daemon->output().find("[Registered: YES]", receiver.daemon->output().find(cached)),
              std::string::npos);
    ASSERT_TRUE(receiver.daemon->waitForOutput(kSetupComplete, kTimeout)) << receiver.daemon->output();

    // The sender's identity server names the receiver's one device with what it registered.
    const std::optional<Value::Data> receiverKey = receiver.registeredPublicKey();
    ASSERT_TRUE(receiverKey);
    sender.identity.server.replyMapForPath(
        "/query",
        IdentityServer::queryAnswer(
            {{receiver.identity.uri, Value::Array{IdentityServer::queryIdentity(
                                         receiverToken, Value::Data{0x5E, 0x55},
                                         {{platform::SVXIdentityClientInfoName, Value(*receiverKey)}})}}}));
    DeviceDelivery delivery(sender, broker.port());
    ASSERT_TRUE(delivery.connection());
    ASSERT_EQ(delivery.connection()->pushToken(), senderToken);

    // A message to the receiver's account reaches its daemon's push handling.
    ASSERT_EQ(delivery.send(sender.identity.uri, receiver.identity.uri), 0);
    EXPECT_EQ(sender.identity.server.seenAt("/query").size(), 1u);
    ASSERT_TRUE(receiver.daemon->waitForOutput(kIntake, kTimeout)) << receiver.daemon->output();

    // Killed, the receiver misses the next message; the broker keeps it for its session.
    receiver.daemon->signal(SIGKILL);
    EXPECT_EQ(receiver.daemon->waitForExit(kTimeout), -1);
    EXPECT_EQ(testing::occurrences(receiver.daemon->output(), kIntake), 1u) << receiver.daemon->output();
    ASSERT_EQ(delivery.send(sender.identity.uri, receiver.identity.uri), 0);
    receiver.start();
    ASSERT_TRUE(receiver.daemon->waitForOutput(kIntake, kTimeout)) << receiver.daemon->output();

    // One more after it: the queued message came once and the first did not come again.
    ASSERT_EQ(delivery.send(sender.identity.uri, receiver.identity.uri), 0);
    ASSERT_TRUE(receiver.daemon->waitForOutput(kIntake, kTimeout, 2)) << receiver.daemon->output();
    EXPECT_EQ(testing::occurrences(receiver.daemon->output(), kIntake), 2u) << receiver.daemon->output();
    EXPECT_EQ(receiver.root.pushToken(), receiverToken);

    receiver.daemon->signal(SIGTERM);
    EXPECT_EQ(receiver.daemon->waitForExit(kTimeout), 0) << receiver.daemon->output();
    expectTokenNotLogged(receiver.daemon->output(), receiverToken);
}

}  // namespace
}  // namespace svx
