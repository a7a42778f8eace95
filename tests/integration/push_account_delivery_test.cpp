// Two built daemons under two roots on one broker, each with its identity server on loopback: an
// account set up on each registers with its device's provisioned push token, and a message a
// client of one daemon sends to the other's account is encrypted to the other device's key,
// opened by the other daemon and heard once by its client, also when the receiver was killed
// while the message waited at the broker.
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "daemon/core/daemon_test_support.h"
#include "daemon/core/entitlements.h"
#include "daemon/registration/server/orvale_registration_velkor_manager.h"
#include "device_identity_server.h"
#include "granted_client.h"
#include "platform/client_data_keys.h"
#include "platform/format.h"
#include "platform/guid.h"
#include "platform/message_conversions.h"
#include "platform/message_delivery_test_server.h"
#include "platform/message_wire.h"
#include "platform/plist.h"
#include "platform/push_connection.h"
#include "platform/scoped_test_root.h"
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
// The receiving daemon opened a message with its keys.
constexpr const char* kDecrypted = "Public/Private decryption success!";

// One device: its root, its identity server, and its daemon with an account set up by a granted
// client.
struct Device {
    Device(const std::filesystem::path& directory, platform::TestPushBroker& broker, std::string name)
        : login(name + "@example.com"), root(directory, broker), identity(login, kService) {
        const testing::PushDeviceRoot::Entered entered(root);
        const auto bagPath = platform::Roots::devicePath(platform::kServerBagDevicePath).value();
        std::filesystem::create_directories(bagPath.parent_path());
        std::ofstream(bagPath) << platform::plist::encodeXML(identity.bag()).value();
        // A device that hands messages over keeps class C messages (the service's class).
        std::ofstream(root.path / "etc/sorvex/install.plist")
            << platform::plist::encodeXML(Value(Value::Dict{{"SupportsWendry", Value(true)}})).value();
        const Value services(Value::Array{Value(kService)});
        daemontest::grantThisProgram({{kSVXMessagingEntitlement, services},
                                      {kSVXRegistrationEntitlement, services},
                                      {kSVXUrgentPriorityMessagingEntitlement, Value(true)}});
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
    testing::DeviceIdentityServer identity;
    std::unique_ptr<testing::ProcessRunner> daemon;
};

// The unique ID the daemon gave the device's account, as a restart reads its account domain.
std::string storedAccountID(const Device& device) {
    std::ifstream file(device.root.path / "var/mobile/Library/Preferences" /
                           (std::string("com.orvale.svx.service.") + kService + ".plist"),
                       std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    const auto domain = platform::plist::decode(Value::Data(bytes.begin(), bytes.end()));
    const Value::Dict* accounts = domain ? (*domain)["Accounts"].asDict() : nullptr;
    return accounts && accounts->size() == 1 ? accounts->begin()->first : std::string();
}

// The identity server of `asker` names `peer`'s one device with the token and key it registered.
void answerPeerQuery(Device& asker, const Device& peer) {
    const std::optional<Value::Data> key = peer.registeredPublicKey();
    ASSERT_TRUE(key);
    asker.identity.server.replyMapForPath(
        "/query", IdentityServer::queryAnswer(
                      {{peer.identity.uri, Value::Array{IdentityServer::queryIdentity(
                                               peer.root.pushToken(), Value::Data{0x5E, 0x55},
                                               {{platform::SVXIdentityClientInfoName, Value(*key)}})}}}));
}

constexpr const char* kMessageSelector =
    "messageReceived:withGUID:withPayload:forTopic:toIdentifier:fromID:context:";

// A client of a device's daemon, connected and granted on the device's root.
std::unique_ptr<testing::GrantedClient> connectClient(const Device& device) {
    const testing::PushDeviceRoot::Entered entered(device.root);
    auto granted = std::make_unique<testing::GrantedClient>();
    if (!granted->requestGrant())
        return nullptr;
    return granted;
}

// The messages with `marker` in their payload that the client heard.
std::size_t messagesHeard(testing::GrantedClient& granted, const std::string& marker) {
    std::size_t count = 0;
    granted.queue->sync([&] {
        for (const auto& callback : granted.client->callbacks())
            if (callback.selector == kMessageSelector &&
                callback.arguments.at(2).description().find(marker) != std::string::npos)
                ++count;
    });
    return count;
}

// Waits until `done` holds, reading the daemons' logs meanwhile: a daemon whose log nobody reads
// stops at a full pipe.
bool waitReadingLogs(const std::function<bool()>& done, std::initializer_list<const Device*> devices) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(static_cast<int>(kTimeout));
    while (!done() && std::chrono::steady_clock::now() < deadline)
        for (const Device* device : devices)
            if (device->daemon)
                device->daemon->waitForOutput("\n\n\n", 0.01);
    return done();
}

// Waits until the client heard `count` messages with `marker`.
bool waitForMessages(testing::GrantedClient& granted, const std::string& marker, std::size_t count,
                     std::initializer_list<const Device*> devices) {
    return waitReadingLogs([&] { return messagesHeard(granted, marker) >= count; }, devices);
}

// The codes of the last reports the sending client heard for its messages, in order.
std::vector<std::int64_t> lastReports(testing::GrantedClient& granted) {
    constexpr const char* kUpdateSelector =
        "messageIdentifier:alternateCallbackID:forAccount:updatedWithResponseCode:error:lastCall:context:";
    std::vector<std::int64_t> codes;
    granted.queue->sync([&] {
        for (const auto& callback : granted.client->callbacks())
            if (callback.selector == kUpdateSelector && callback.arguments.at(5).asBool().value_or(false))
                codes.push_back(callback.arguments.at(3).asInt().value_or(-1));
    });
    return codes;
}

// Waits until the sending client heard `count` last reports.
bool waitForLastReports(testing::GrantedClient& granted, std::size_t count,
                        std::initializer_list<const Device*> devices) {
    return waitReadingLogs([&] { return lastReports(granted).size() >= count; }, devices);
}

// The receiving client takes the account's service's messages, also those that came while it was
// away, as a messaging client says.
bool listenOnService(testing::GrantedClient& granted,
                     std::uint32_t capability = kSVXListenerCapConsumesLaunchOnDemandIncomingMessages) {
    const Value services(Value::Array{Value(kService)});
    bool called = false;
    granted.queue->sync([&] {
        called = granted.client
                     ->call("setListenerServices:commands:capabilities:",
                            {services, Value(Value::Array{Value(std::int64_t{227})}),
                             Value(std::int64_t{capability})})
                     .ok() &&
                 granted.client->call("registerForNotificationsOnServices:", {services}).ok();
    });
    return called;
}

// A client of the sending daemon sends `message` from its account to the receiver's account, as a
// message of `command` when one is given.
bool clientSends(testing::GrantedClient& granted, const std::string& accountID, const Device& from,
                 const Device& to, const Value::Dict& message, std::optional<std::int64_t> command = {}) {
    Value::Dict parameters{{"accountUUID", Value(accountID)},
                           {"fromID", Value(from.identity.uri)},
                           {"destinations", Value(Value::Array{Value(to.identity.uri)})},
                           {"priority", Value(300)},
                           {"identifier", Value(platform::stringGUID())},
                           {"message", Value(message)}};
    if (command)
        parameters["command"] = Value(*command);
    bool called = false;
    granted.queue->sync(
        [&] { called = granted.client->call("sendMessageWithSendParameters:", {Value(parameters)}).ok(); });
    return called;
}

std::string hex(const Value::Data& bytes) {
    std::string text;
    for (std::uint8_t byte : bytes)
        text += platform::format("%02x", static_cast<unsigned>(byte));
    return text;
}

// What a daemon's log must never hold of its push token: its bytes as Base64 or hexadecimal,
// whole or as the first bytes a shortened description prints.
void expectTokenNotLogged(const std::string& output, const Value::Data& token) {
    for (const std::string& form : {platform::VroStringFromBaseData(token), hex(token),
                                    "0x" + hex(Value::Data(token.begin(), token.begin() + 4))}) {
        const std::size_t at = output.find(form);
        EXPECT_EQ(at, std::string::npos) << "in: " << output.substr(output.rfind('\n', at) + 1, 400);
    }
}

// One broker and two devices on it, each with an account set up by a granted client and its
// daemon stopped, leaving the account stored.
class PushAccountDeliveryTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!platform::TestPushBroker::installed())
            GTEST_SKIP() << "mosquitto is not installed (scripts/bootstrap installs it)";
        ASSERT_TRUE(m_broker.start());
        m_sender.emplace(m_root.path() / "sender", m_broker, "sender");
        m_receiver.emplace(m_root.path() / "receiver", m_broker, "receiver");
        ASSERT_TRUE(m_sender->identity.server.bound() && m_receiver->identity.server.bound());
        for (Device* device : {&*m_sender, &*m_receiver}) {
            SCOPED_TRACE(device->login);
            device->start();
            ASSERT_TRUE(device->setUpAccount()) << device->daemon->output();
            device->daemon->signal(SIGTERM);
            ASSERT_EQ(device->daemon->waitForExit(kTimeout), 0) << device->daemon->output();
        }
    }

    platform::ScopedTestRoot m_root;
    platform::TestPushBroker m_broker{m_root.path() / "broker"};
    std::optional<Device> m_sender;
    std::optional<Device> m_receiver;
};

TEST_F(PushAccountDeliveryTest,
       AccountsRegisterWithTheirDevicesTokensAndAClientsMessageReachesThePeersClientOnceAcrossAKill) {
    Device& sender = *m_sender;
    Device& receiver = *m_receiver;

    // Each account registered with its device's token; stopped, each daemon left its account and
    // its registered record stored with that token.
    for (Device* device : {&sender, &receiver}) {
        SCOPED_TRACE(device->login);
        const Value::Data& token = device->root.pushToken();
        const auto registrations = device->identity.server.seenAt("/register");
        ASSERT_FALSE(registrations.empty());
        EXPECT_EQ(registrations.back().header(platform::VroMessageWire::kPushTokenHeader),
                  platform::VroStringFromBaseData(token));
        // Every request that names a push token names this one.
        for (const SeenRequest& seen : device->identity.server.seen()) {
            const std::string named = seen.header(platform::VroMessageWire::kPushTokenHeader);
            EXPECT_TRUE(named.empty() || named == platform::VroStringFromBaseData(token)) << seen.path;
        }
        const Value::Array records = device->storedRecords();
        ASSERT_EQ(records.size(), 1u) << device->daemon->output();
        EXPECT_EQ(records[0]["push-token"], Value(token));
        EXPECT_TRUE(records[0]["svx-registration-cert"].asData());
        expectTokenNotLogged(device->daemon->output(), token);
        EXPECT_EQ(device->daemon->output().find(Device::kPassword), std::string::npos);
        EXPECT_EQ(device->daemon->output().find(device->root.device.credentials.password), std::string::npos);
        EXPECT_EQ(device->daemon->output().find(Device::kAuthToken), std::string::npos);
    }
    const Value::Data& senderToken = sender.root.pushToken();
    const Value::Data& receiverToken = receiver.root.pushToken();

    const std::string senderAccount = storedAccountID(sender);
    ASSERT_FALSE(senderAccount.empty());
    // Each side's identity server knows the other's device: the sender encrypts to the receiver's
    // key, the receiver checks the sender's signature.
    answerPeerQuery(sender, receiver);
    answerPeerQuery(receiver, sender);

    // Both start again on what they stored; the receiver listens on its account's topic.
    sender.start();
    ASSERT_TRUE(sender.daemon->waitForOutput(kSetupComplete, kTimeout)) << sender.daemon->output();
    receiver.start();
    const std::string cached = "Using cached registration info: ";
    ASSERT_TRUE(receiver.daemon->waitForOutput(cached, kTimeout)) << receiver.daemon->output();
    EXPECT_NE(receiver.daemon->output().find("[Registered: YES]", receiver.daemon->output().find(cached)),
              std::string::npos);
    ASSERT_TRUE(receiver.daemon->waitForOutput(kSetupComplete, kTimeout)) << receiver.daemon->output();

    auto listener = connectClient(receiver);
    ASSERT_TRUE(listener) << receiver.daemon->output();
    ASSERT_TRUE(listenOnService(*listener));
    ASSERT_TRUE(
        receiver.daemon->waitForOutput("received client request to change notification services", kTimeout))
        << receiver.daemon->output();
    auto client = connectClient(sender);
    ASSERT_TRUE(client) << sender.daemon->output();

    ASSERT_TRUE(
        clientSends(*client, senderAccount, sender, receiver, {{"body", Value("first-message-body")}}));
    ASSERT_TRUE(waitForMessages(*listener, "first-message-body", 1, {&sender, &receiver}))
        << sender.daemon->output() << "\n----- receiver\n"
        << receiver.daemon->output();
    ASSERT_TRUE(waitForLastReports(*client, 1, {&sender})) << sender.daemon->output();
    EXPECT_TRUE(receiver.daemon->waitForOutput(kDecrypted, kTimeout)) << receiver.daemon->output();

    // Killed, the receiver misses the next message; the broker keeps it for its session.
    EXPECT_EQ(messagesHeard(*listener, "first-message-body"), 1u);
    listener->queue->sync([&] { listener->client.reset(); });
    receiver.daemon->signal(SIGKILL);
    EXPECT_EQ(receiver.daemon->waitForExit(kTimeout), -1);
    ASSERT_TRUE(
        clientSends(*client, senderAccount, sender, receiver, {{"body", Value("queued-message-body")}}));
    ASSERT_TRUE(waitForLastReports(*client, 2, {&sender})) << sender.daemon->output();
    EXPECT_EQ(lastReports(*client), (std::vector<std::int64_t>{0, 0})) << sender.daemon->output();
    receiver.start();
    ASSERT_TRUE(receiver.daemon->waitForOutput(kSetupComplete, kTimeout)) << receiver.daemon->output();
    listener = connectClient(receiver);
    ASSERT_TRUE(listener) << receiver.daemon->output();
    ASSERT_TRUE(listenOnService(*listener));
    ASSERT_TRUE(waitForMessages(*listener, "queued-message-body", 1, {&sender, &receiver}))
        << receiver.daemon->output();

    // One more after it: the queued message came once, and the first, which the client took but
    // never acknowledged, came again once from its stored copy, with its payload.
    ASSERT_TRUE(
        clientSends(*client, senderAccount, sender, receiver, {{"body", Value("last-message-body")}}));
    ASSERT_TRUE(waitForMessages(*listener, "last-message-body", 1, {&sender, &receiver}))
        << receiver.daemon->output();
    EXPECT_TRUE(waitForMessages(*listener, "first-message-body", 1, {&sender, &receiver}))
        << receiver.daemon->output();
    EXPECT_EQ(messagesHeard(*listener, "queued-message-body"), 1u);
    EXPECT_EQ(messagesHeard(*listener, "first-message-body"), 1u);

    ASSERT_TRUE(waitForLastReports(*client, 3, {&sender})) << sender.daemon->output();
    client->queue->sync([&] { client->client.reset(); });
    listener->queue->sync([&] { listener->client.reset(); });
    for (Device* device : {&sender, &receiver}) {
        device->daemon->signal(SIGTERM);
        EXPECT_EQ(device->daemon->waitForExit(kTimeout), 0) << device->daemon->output();
        for (const char* body : {"first-message-body", "queued-message-body", "last-message-body"})
            EXPECT_EQ(device->daemon->output().find(body), std::string::npos) << body;
    }
    // The restarted receiver opened the queued and the last message with its keys once each; the
    // stored copy of the first, which the start-up replay hands on again (a client's
    // acknowledgement, which would delete it, is not handled yet), is not opened again: its payload
    // opens only once, and what its first opening gave was kept with it.
    EXPECT_EQ(testing::occurrences(receiver.daemon->output(), kDecrypted), 2u) << receiver.daemon->output();
    EXPECT_TRUE(receiver.daemon->output().find("was opened already, not opening it again") !=
                std::string::npos);
    expectTokenNotLogged(receiver.daemon->output(), receiverToken);
    // Nor does either hold the other device's token, which each one's encryption lines name.
    expectTokenNotLogged(receiver.daemon->output(), senderToken);
    expectTokenNotLogged(sender.daemon->output(), receiverToken);
}

// Sets a device's "com.orvale.svx" settings, keeping what the daemon stored there.
void setDeviceSettings(const Device& device, const Value::Dict& settings) {
    const std::filesystem::path path =
        device.root.path / "var/mobile/Library/Preferences/com.orvale.svx.plist";
    Value::Dict domain;
    if (std::ifstream file(path, std::ios::binary); file) {
        const std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        if (const auto stored = platform::plist::decode(Value::Data(bytes.begin(), bytes.end()));
            stored && stored->asDict())
            domain = *stored->asDict();
    }
    for (const auto& [key, value] : settings)
        domain[key] = value;
    std::filesystem::create_directories(path.parent_path());
    const Value::Data encoded = platform::plist::encodeBinary(Value(domain)).value();
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(encoded.data()), static_cast<std::streamsize>(encoded.size()));
}

constexpr const char* kInvitationSelector =
    "sessionInvitationReceivedWithPayload:forTopic:sessionID:toIdentifier:fromID:transportType:";

std::size_t invitationsHeard(testing::GrantedClient& granted) {
    std::size_t count = 0;
    granted.queue->sync([&] {
        for (const auto& callback : granted.client->callbacks())
            count += callback.selector == kInvitationSelector;
    });
    return count;
}

TEST_F(PushAccountDeliveryTest, ASessionInvitationReachesTheSessionEntitledClientOfTheOtherDeviceOnly) {
    Device& sender = *m_sender;
    Device& receiver = *m_receiver;
    const std::string senderAccount = storedAccountID(sender);
    ASSERT_FALSE(senderAccount.empty());
    answerPeerQuery(sender, receiver);
    answerPeerQuery(receiver, sender);
    // A fixed interface on both: the invitation is taken whatever the host's network is, and the
    // link managers run one UDP link to a fixed destination instead of a radio.
    for (const Device* device : {&sender, &receiver})
        setDeviceSettings(
            *device, {{"FixedInterface", Value("lo")}, {"FixedInterfaceDestination", Value("127.0.0.1")}});

    for (Device* device : {&sender, &receiver}) {
        device->start();
        ASSERT_TRUE(device->daemon->waitForOutput(kSetupComplete, kTimeout)) << device->daemon->output();
    }
    // One client of the receiver without the session entitlement, then one with it.
    auto unentitled = connectClient(receiver);
    ASSERT_TRUE(unentitled) << receiver.daemon->output();
    ASSERT_TRUE(listenOnService(*unentitled, kSVXListenerCapConsumesLaunchOnDemandSessionMessages));
    {
        const testing::PushDeviceRoot::Entered entered(receiver.root);
        const Value services(Value::Array{Value(kService)});
        daemontest::grantThisProgram({{kSVXMessagingEntitlement, services},
                                      {kSVXRegistrationEntitlement, services},
                                      {kSVXSessionEntitlement, services}});
    }
    auto entitled = connectClient(receiver);
    ASSERT_TRUE(entitled) << receiver.daemon->output();
    ASSERT_TRUE(listenOnService(*entitled, kSVXListenerCapConsumesLaunchOnDemandSessionMessages));
    ASSERT_TRUE(receiver.daemon->waitForOutput("received client request to change notification services",
                                               kTimeout, 2))
        << receiver.daemon->output();

    auto client = connectClient(sender);
    ASSERT_TRUE(client) << sender.daemon->output();
    const Value::Dict invitation{{"sid", Value("IT-SESSION-1")},
                                 {"transport", Value(0)},
                                 {"key-material", Value(Value::Data(60, 0x4B))},
                                 {"ssrc", Value(4242)},
                                 {"seq-start", Value(7)}};
    ASSERT_TRUE(clientSends(*client, senderAccount, sender, receiver, invitation, 232));
    ASSERT_TRUE(waitReadingLogs([&] { return invitationsHeard(*entitled) >= 1; }, {&sender, &receiver}))
        << sender.daemon->output() << "\n----- receiver\n"
        << receiver.daemon->output();
    // The broadcast went to its one target: the client without the entitlement was none.
    ASSERT_TRUE(receiver.daemon->waitForOutput(
        std::string("Broadcast ") + kInvitationSelector + " to 1 of 1 targets", kTimeout))
        << receiver.daemon->output();
    EXPECT_EQ(invitationsHeard(*entitled), 1u);
    EXPECT_EQ(invitationsHeard(*unentitled), 0u);

    for (auto* granted : {client.get(), entitled.get(), unentitled.get()})
        granted->queue->sync([&] { granted->client.reset(); });
    for (Device* device : {&sender, &receiver}) {
        device->daemon->signal(SIGTERM);
        EXPECT_EQ(device->daemon->waitForExit(kTimeout), 0) << device->daemon->output();
    }
}

}  // namespace
}  // namespace svx
