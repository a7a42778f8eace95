// Two credentials agents, watch and phone, joined by a messaging service that carries each sent
// message to the other side's interface when the test lets it (the daemon's messaging between
// devices is what this stands in for).
#include "agents/credentials/credentials_daemon_svx_interface.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agents/credentials/credentials_agent.h"
#include "agents/credentials/remote_credential_keys.h"
#include "client/daemon_connection.h"
#include "client/known_accounts.h"
#include "platform/log.h"
#include "platform/manual_dispatcher.h"
#include "platform/password_manager.h"
#include "platform/qlm.h"
#include "platform/queue.h"
#include "platform/scoped_test_root.h"
#include "platform/velkor.h"
#include "protocol/account_info_keys.h"
#include "protocol/daemon_protocol.h"

namespace svx::agents {
namespace {

using platform::Value;
using ::testing::IsEmpty;

constexpr const char* kPhoneID = "device:PHONE-1";
constexpr const char* kSecret = "hunter2-secret";

class LinkedService final : public SVXAgentMessagingService {
  public:
    struct Sent {
        Value::Data data;
        std::vector<std::string> destinations;
        Value::Dict options;
        std::string identifier;
    };

    const std::string& serviceName() const override { return m_name; }
    std::vector<SVXAgentDevice> devices() const override { return devicesList; }
    bool hasAccounts() const override { return accounts; }
    std::optional<std::string> sendData(const Value::Data& data, const std::vector<std::string>& destinations,
                                        std::int64_t priority, const Value::Dict& options) override {
        EXPECT_EQ(priority, 300);
        if (!sendSucceeds)
            return std::nullopt;
        const std::string identifier = "MSG-" + std::to_string(++m_count);
        sent.push_back({data, destinations, options, identifier});
        return identifier;
    }
    void setDelegate(std::weak_ptr<SVXAgentMessagingServiceDelegate> delegate) override {
        m_delegate = delegate;
    }

    // Hands every sent message to `other`'s delegate as coming from `fromID`.
    void deliverTo(LinkedService& other, const std::string& fromID) {
        std::vector<Sent> pending = std::move(sent);
        sent.clear();
        for (const auto& message : pending)
            if (auto delegate = other.m_delegate.lock())
                delegate->incomingData(message.data, fromID, {});
    }
    std::shared_ptr<SVXAgentMessagingServiceDelegate> delegate() const { return m_delegate.lock(); }

    std::vector<SVXAgentDevice> devicesList;
    bool accounts = true;
    bool sendSucceeds = true;
    std::vector<Sent> sent;

  private:
    std::string m_name = SVXRemoteCredentialServiceName;
    std::weak_ptr<SVXAgentMessagingServiceDelegate> m_delegate;
    int m_count = 0;
};

struct Reply {
    std::uint64_t command = 0;
    Value::Dict reply;
    bool success = false;
};

class CredentialsInterfaceTest : public ::testing::Test {
  protected:
    CredentialsInterfaceTest() {
        watchService->devicesList = {SVXAgentDevice{.uniqueID = "PHONE-1",
                                                    .identifiers = {kPhoneID},
                                                    .isDefaultPairedDevice = true,
                                                    .isActive = true}};
        phoneService->devicesList = {SVXAgentDevice{.uniqueID = "WATCH-1",
                                                    .identifiers = {"device:WATCH-1"},
                                                    .isDefaultPairedDevice = true,
                                                    .isActive = true}};
        phoneServing.passwordManager = &phonePasswords;
        phoneServing.enabledAccountInfos = [](const std::string& service, bool phoneNumberOnly) {
            std::vector<Value::Dict> infos;
            if (service == "com.orvale.private.zelkin.pavrolin")
                infos.push_back({{"AccountType", Value(0)}});
            if (service == "com.orvale.private.zelkin.pavrolin" && !phoneNumberOnly)
                infos.push_back({{"AccountType", Value(1)}});
            if (service == "com.orvale.private.zelkin.sms")
                infos = {{{"AccountType", Value(1)}}, {{"AccountType", Value(0)}}};
            return infos;
        };
        phoneServing.localDeviceInfo = [](auto completion) {
            completion(Value::Dict{{"SVXDevicePropertyIdentifier", Value("PHONE-1")},
                                   {"SVXDevicePropertyEncryptionKey", Value(Value::Data{1, 2, 3})}});
        };
        watchServing.setPairedDeviceInfo = [this](const Value::Dict& info) {
            pairedDeviceInfos.push_back(info);
        };
        phoneServing.refreshIDStatus = [](const std::vector<std::string>& ids, const std::string&,
                                          const std::string& listenerID) {
            EXPECT_EQ(listenerID, "__kSVXCredentialsProxySVXQueryControllerListenerID");
            Value::Dict statuses;
            for (const auto& id : ids)
                statuses[id] = Value(1);
            return statuses;
        };
        phoneServing.incomingAccountSyncMessage = [this](const Value::Dict& payload) {
            syncPayloads.push_back(payload);
        };
        watch = SVXCredentialsDaemonSVXInterface::create(watchService, watchServing);
        phone = SVXCredentialsDaemonSVXInterface::create(phoneService, phoneServing);
    }

    // The client's request, answered into `replies`.
    void request(Value::Dict request) {
        watch->forwardIPCRequestToSVX(
            request, [this](std::uint64_t command, const auto& response, bool success) {
                replies.push_back(
                    {command, SVXCredentialsDaemonSVXInterface::replyForResponse(command, response, success),
                     success});
            });
    }
    // One round: the watch's messages to the phone, the phone's answers back.
    void exchange() {
        watchService->deliverTo(*phoneService, "device:WATCH-1");
        dispatcher.runUntilIdle();
        phoneService->deliverTo(*watchService, kPhoneID);
        dispatcher.runUntilIdle();
    }

    platform::ScopedTestRoot root;
    platform::ManualDispatcher dispatcher;
    platform::CapturedLog log;
    platform::InMemoryCredentialStore phoneStore;
    platform::PasswordManager phonePasswords{&phoneStore};
    SVXCredentialsServing watchServing;
    SVXCredentialsServing phoneServing;
    std::shared_ptr<LinkedService> watchService = std::make_shared<LinkedService>();
    std::shared_ptr<LinkedService> phoneService = std::make_shared<LinkedService>();
    std::shared_ptr<SVXCredentialsDaemonSVXInterface> watch;
    std::shared_ptr<SVXCredentialsDaemonSVXInterface> phone;
    std::vector<Reply> replies;
    std::vector<Value::Dict> pairedDeviceInfos;
    std::vector<Value::Dict> syncPayloads;
};

TEST_F(CredentialsInterfaceTest, AWatchClientFetchesAPasswordThePhoneKeepsAndNoLineShowsIt) {
    ASSERT_TRUE(phonePasswords.setPasswordForUsername("a@example.org", "com.orvale.svx", kSecret));
    request(
        {{"command", Value(1)}, {"username", Value("a@example.org")}, {"service", Value("com.orvale.svx")}});
    EXPECT_EQ(watch->pendingRequestCount(), 1u);
    exchange();
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].command, 2u);
    EXPECT_EQ(replies[0].reply["passwordOrToken"], Value(kSecret));
    EXPECT_EQ(replies[0].reply["username"], Value("a@example.org"));
    EXPECT_EQ(watch->pendingRequestCount(), 0u);
    for (const auto& record : log.records())
        EXPECT_EQ(record.message.find(kSecret), std::string::npos) << record.message;

    // The same response again completes nothing.
    replies.clear();
    request({{"command", Value(1)}, {"username", Value("nobody")}, {"service", Value("com.orvale.svx")}});
    exchange();
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_FALSE(replies[0].reply.contains("passwordOrToken"));  // nothing kept: the key is left out
}

// Every password and token response names its request; a client's reply to a request (6, 8)
// carries that ID, a reply to a fetch (2, 4) has none.
TEST_F(CredentialsInterfaceTest, PasswordAndTokenResponsesCarryARequestID) {
    std::vector<std::string> requestIDs;
    for (const int command : {1, 3, 5, 7, 5}) {
        SCOPED_TRACE(command);
        replies.clear();
        request({{"command", Value(command)}, {"username", Value("a@example.org")}, {"service", Value("svc")}});
        watchService->deliverTo(*phoneService, "device:WATCH-1");
        dispatcher.runUntilIdle();
        ASSERT_EQ(phoneService->sent.size(), 1u);
        const auto response = SVXCredentialsDaemonSVXInterface::decodeMessage(phoneService->sent[0].data);
        ASSERT_TRUE(response);
        const std::string* requestID = Value(*response)[SVXRemoteCredentialKeyRequestID].asString();
        ASSERT_TRUE(requestID);
        EXPECT_FALSE(requestID->empty());
        requestIDs.push_back(*requestID);
        phoneService->deliverTo(*watchService, kPhoneID);
        dispatcher.runUntilIdle();
        ASSERT_EQ(replies.size(), 1u);
        EXPECT_EQ(replies[0].command, static_cast<std::uint64_t>(command + 1));
        if (command == 5 || command == 7)
            EXPECT_EQ(replies[0].reply["requestID"], Value(*requestID));
        else
            EXPECT_FALSE(replies[0].reply.contains("requestID"));
    }
    EXPECT_NE(requestIDs[2], requestIDs[4]);  // one per request
}

TEST_F(CredentialsInterfaceTest, ClientCommandsThatAreNoRequestsAreAnsweredWithoutKeysAndSendNothing) {
    for (int command : {0, 2, 18, 19, -1}) {
        request({{"command", Value(command)}});
    }
    request({{"command", Value("1")}});
    ASSERT_EQ(replies.size(), 6u);
    for (const auto& reply : replies) {
        EXPECT_FALSE(reply.success);
        EXPECT_THAT(reply.reply, IsEmpty());
    }
    EXPECT_THAT(watchService->sent, IsEmpty());
    EXPECT_TRUE(log.contains("Could forward command 2 to SVX"));
}

TEST_F(CredentialsInterfaceTest, QueuedRequestsAreSentWhenAnAccountComesAndDroppedOnADeviceSwitch) {
    watchService->accounts = false;
    request({{"command", Value(17)},
             {"serviceTypes", Value(Value::Array{Value("com.orvale.private.zelkin.pavrolin"),
                                                 Value("com.orvale.private.zelkin.sms"),
                                                 Value("com.orvale.private.zelkin.none")})}});
    EXPECT_EQ(watch->queuedMessageCount(), 1u);
    EXPECT_THAT(watchService->sent, IsEmpty());
    watchService->accounts = true;
    watch->activeAccountsChanged(true);
    EXPECT_EQ(watch->queuedMessageCount(), 0u);
    exchange();
    ASSERT_EQ(replies.size(), 1u);
    const Value& map = replies[0].reply["accountMap"];
    EXPECT_EQ(map["com.orvale.private.zelkin.pavrolin"].size(), 1u);  // phone-number accounts only
    EXPECT_EQ(map["com.orvale.private.zelkin.sms"].size(), 2u);
    EXPECT_EQ(map["com.orvale.private.zelkin.none"], Value(Value::Array{}));

    watchService->accounts = false;
    request({{"command", Value(9)}});
    bool acknowledged = false;
    watch->didSwitchActivePairedDevice("OTHER", [&] { acknowledged = true; });
    EXPECT_TRUE(acknowledged);
    EXPECT_EQ(watch->queuedMessageCount(), 0u);
    watchService->accounts = true;
    watch->activeAccountsChanged(true);
    EXPECT_THAT(watchService->sent, IsEmpty());
    EXPECT_EQ(replies.size(), 1u);  // the dropped request is not answered
}

TEST_F(CredentialsInterfaceTest, OnlyTheIDQueryIsAnsweredWhenItsSendFailsLater) {
    request({{"command", Value(13)},
             {"IDs", Value(Value::Array{Value("mailto:a@example.org")})},
             {"service", Value("s")}});
    request({{"command", Value(1)}, {"username", Value("u")}, {"service", Value("s")}});
    ASSERT_EQ(watchService->sent.size(), 2u);
    // The ID query goes out under its unique ID with a 15 s time-out; its identifier is that ID.
    const Value::Dict& options = watchService->sent[0].options;
    EXPECT_EQ(options.at("SVXSendMessageOptionTimeoutKey"), Value(15.0));
    const std::string forced = *options.at("SVXSendMessageOptionUUIDKey").asString();
    watch->didSendWithSuccess(forced, false, std::nullopt);
    watch->didSendWithSuccess(watchService->sent[1].identifier, false, std::nullopt);
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_FALSE(replies[0].success);
    EXPECT_EQ(watch->pendingRequestCount(), 1u);  // the password request still waits
}

TEST_F(CredentialsInterfaceTest, AFailedImmediateSendAnswersAtOnceAndLeavesNoRecord) {
    watchService->sendSucceeds = false;
    request({{"command", Value(3)}, {"username", Value("u")}, {"service", Value("s")}});
    watchService->devicesList[0].isActive = false;
    watchService->sendSucceeds = true;
    request({{"command", Value(9)}});
    ASSERT_EQ(replies.size(), 2u);
    EXPECT_FALSE(replies[0].success);
    EXPECT_FALSE(replies[1].success);
    EXPECT_EQ(watch->pendingRequestCount(), 0u);
    // The device-info request goes to the default paired device even with no device active.
    request({{"command", Value(11)}});
    ASSERT_EQ(watchService->sent.size(), 1u);
    EXPECT_EQ(watchService->sent[0].destinations, std::vector<std::string>{SVXDefaultPairedDevice});
}

TEST_F(CredentialsInterfaceTest, DeviceInfoReachesThePairedDeviceManagerOnlyAsTheAnswerToAPendingRequest) {
    // Unsolicited: the phone answers a request the watch never made.
    phone->forwardIPCRequestToSVX({{"command", Value(11)}}, {});
    phoneService->deliverTo(*watchService, kPhoneID);  // the phone's request reaches the watch ...
    dispatcher.runUntilIdle();
    Value::Data forged = *SVXCredentialsDaemonSVXInterface::encodeMessage(
        {{SVXRemoteCredentialKeyCommand, Value(12)},
         {SVXRemoteCredentialKeyUniqueID, Value("NOT-ASKED")},
         {SVXRemoteCredentialKeyIdentifier, Value("EVIL")},
         {SVXRemoteCredentialKeyEncryptionKey, Value(Value::Data{9})}});
    watchService->delegate()->incomingData(forged, kPhoneID, {});
    EXPECT_THAT(pairedDeviceInfos, IsEmpty());

    request({{"command", Value(11)}});
    exchange();
    ASSERT_EQ(pairedDeviceInfos.size(), 1u);
    // The map ends before the first missing value (no class A key).
    EXPECT_EQ(pairedDeviceInfos[0],
              (Value::Dict{{"SVXDevicePropertyIdentifier", Value("PHONE-1")},
                           {"SVXDevicePropertyEncryptionKey", Value(Value::Data{1, 2, 3})}}));
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].reply["success"], Value(true));
}

TEST_F(CredentialsInterfaceTest, AForeignSenderAndUnknownOrBrokenMessagesChangeNothing) {
    request({{"command", Value(1)}, {"username", Value("u")}, {"service", Value("s")}});
    const std::string uniqueID = [&] {
        auto message = SVXCredentialsDaemonSVXInterface::decodeMessage(watchService->sent[0].data);
        return *(*message)[SVXRemoteCredentialKeyUniqueID].asString();
    }();
    const Value::Data answer = *SVXCredentialsDaemonSVXInterface::encodeMessage(
        {{SVXRemoteCredentialKeyCommand, Value(2)}, {SVXRemoteCredentialKeyUniqueID, Value(uniqueID)}});
    auto delegate = watchService->delegate();
    delegate->incomingData(answer, "device:STRANGER", {});
    for (int command : {0, 19})
        delegate->incomingData(*SVXCredentialsDaemonSVXInterface::encodeMessage(
                                   {{SVXRemoteCredentialKeyCommand, Value(command)}}),
                               kPhoneID, {});
    delegate->incomingData(Value::Data{0x1f, 0x8b, 0, 1, 2}, kPhoneID, {});
    delegate->incomingData(
        *SVXCredentialsDaemonSVXInterface::encodeMessage(
            {{SVXRemoteCredentialKeyCommand, Value(2)}, {SVXRemoteCredentialKeyUniqueID, Value("UNKNOWN")}}),
        kPhoneID, {});
    delegate->incomingData(
        *SVXCredentialsDaemonSVXInterface::encodeMessage({{SVXRemoteCredentialKeyCommand, Value(2)}}),
        kPhoneID, {});
    EXPECT_THAT(replies, IsEmpty());
    EXPECT_TRUE(log.contains("Unknown incoming SVX message with command 19, ignoring..."));
    EXPECT_TRUE(log.contains("No unique ID in message, ignoring response..."));
    delegate->incomingData(answer, kPhoneID, {});
    EXPECT_EQ(replies.size(), 1u);
}

TEST_F(CredentialsInterfaceTest, TheWireFormRoundTripsAndAnAccountSyncMessageIsAcknowledged) {
    const Value::Dict message{{SVXRemoteCredentialKeyCommand, Value(13)},
                              {SVXRemoteCredentialKeyIDs, Value(Value::Array{Value("tel:+1555")})},
                              {SVXRemoteCredentialKeyLightQuery, Value(true)}};
    auto bytes = SVXCredentialsDaemonSVXInterface::encodeMessage(message);
    ASSERT_TRUE(bytes);
    EXPECT_EQ((*bytes)[0], 0x1f);  // gzipped
    EXPECT_EQ(Value(*SVXCredentialsDaemonSVXInterface::decodeMessage(*bytes)), Value(message));

    request({{"command", Value(15)}, {"message", Value(Value::Dict{{"sync", Value(1)}})}});
    request(
        {{"command", Value(13)}, {"IDs", Value(Value::Array{Value("tel:+1555")})}, {"service", Value("s")}});
    exchange();
    ASSERT_EQ(syncPayloads.size(), 1u);
    EXPECT_EQ(syncPayloads[0], (Value::Dict{{"sync", Value(1)}}));
    ASSERT_EQ(replies.size(), 2u);
    EXPECT_EQ(replies[0].reply["success"], Value(true));
    EXPECT_EQ(replies[1].reply["idStatusUpdates"], Value(Value::Dict{{"tel:+1555", Value(1)}}));
}

}  // namespace
}  // namespace svx::agents

namespace svx::agents {
namespace {

// The daemon's grant service that takes connections and says nothing until the test lets it.
class SilentDaemon {
  public:
    explicit SilentDaemon(platform::Queue& queue) {
        auto listener = platform::qlm::Listener::create(
            kSVXDaemonAuthGrantPortName, queue,
            [this](std::shared_ptr<platform::qlm::Connection> connection) {
                connection->setEventHandler([this, connection](const platform::qlm::Event& event) {
                    const auto* message = std::get_if<platform::qlm::Message>(&event);
                    if (message && (*message)[kSVXGrantSetupRequestKey].asBool())
                        m_grants.emplace_back(connection, *message);
                });
                connection->resume();
            });
        EXPECT_TRUE(listener) << (listener ? "" : listener.error().description());
        if (listener)
            m_listener = std::move(listener.value());
    }
    ~SilentDaemon() {
        if (m_listener)
            m_listener->cancel();
        for (auto& [connection, request] : m_grants)
            connection->cancel();
    }
    std::size_t grantRequests() const { return m_grants.size(); }
    // Grants every waiting client, with `setupInfo` first, as the daemon does.
    void grant(const Value::Dict& setupInfo) {
        for (auto& [connection, request] : m_grants) {
            auto setup = platform::qlm::encodeInvocation(SVXDaemonListenerProtocol(),
                                                         "setupCompleteWithInfo:", {Value(setupInfo)});
            ASSERT_TRUE(setup);
            ASSERT_TRUE(connection->send(std::move(*setup)));
            auto reply = request.createReply();
            ASSERT_TRUE(reply);
            ASSERT_TRUE(connection->send(std::move(*reply)));
        }
    }

  private:
    std::shared_ptr<platform::qlm::Listener> m_listener;
    std::vector<std::pair<std::shared_ptr<platform::qlm::Connection>, platform::qlm::Message>> m_grants;
};

Value account(const char* uniqueID, std::int64_t type, const char* service) {
    return Value(Value::Dict{{kSVXServiceDefaultsUniqueIDKey, Value(uniqueID)},
                             {kSVXServiceDefaultsAccountTypeKey, Value(type)},
                             {kSVXServiceDefaultsServiceNameKey, Value(service)}});
}

TEST_F(CredentialsInterfaceTest, AccountRequestsAreAnsweredAtOnceFromWhatTheDaemonHasSaidSoFar) {
    constexpr const char* kQuillo = "com.orvale.private.zelkin.sms";
    constexpr const char* kPhoneNumbers = "com.orvale.private.zelkin.pavrolin";
    SilentDaemon daemon(platform::Queue::main());
    SVXDaemonConnection connection{
        {.serviceName = kSVXDaemonAuthGrantPortName, .listenerID = "credentials-test", .setupInfo = {}}};
    SVXDaemonConnection::setSharedInstanceForTesting(&connection);
    phoneServing.enabledAccountInfos = SVXCredentialsAgent::productionWiring().serving.enabledAccountInfos;
    phone = SVXCredentialsDaemonSVXInterface::create(phoneService, phoneServing);
    auto fetch = [&] {
        replies.clear();
        request({{"command", Value(9)}});
        request({{"command", Value(17)},
                 {"serviceTypes", Value(Value::Array{Value(kQuillo), Value(kPhoneNumbers)})}});
        exchange();
        EXPECT_EQ(replies.size(), 2u);
    };

    // The daemon has not answered the grant: nothing is known, and nothing waits for it.
    const auto started = std::chrono::steady_clock::now();
    fetch();
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count(), 2.0);
    ASSERT_EQ(replies.size(), 2u);
    EXPECT_EQ(replies[0].reply["quillo-account-info"], Value(Value::Array{}));
    EXPECT_EQ(replies[1].reply["accountMap"],
              Value(Value::Dict{{kQuillo, Value(Value::Array{})}, {kPhoneNumbers, Value(Value::Array{})}}));
    // Asking started the process's connection.
    for (int i = 0; i < 100 && daemon.grantRequests() == 0; ++i)
        dispatcher.runUntilIdle();
    ASSERT_GE(daemon.grantRequests(), 1u);

    // Once the daemon speaks, the same requests answer its accounts.
    daemon.grant({{"serviceInfo",
                   Value(Value::Dict{{kQuillo, Value(Value::Array{account("Q1", 1, kQuillo)})},
                                     {kPhoneNumbers, Value(Value::Array{account("P0", 0, kPhoneNumbers),
                                                                        account("P1", 1, kPhoneNumbers)})}})},
                  {"enabledAccountsInfo",
                   Value(Value::Dict{{kQuillo, Value(Value::Array{Value("Q1")})},
                                     {kPhoneNumbers, Value(Value::Array{Value("P0"), Value("P1")})}})}});
    for (int i = 0; i < 100 && SVXKnownAccounts::shared().enabledAccounts(kQuillo).empty(); ++i)
        dispatcher.runUntilIdle();
    fetch();
    ASSERT_EQ(replies.size(), 2u);
    const Value& infos = replies[0].reply["quillo-account-info"];
    ASSERT_EQ(infos.size(), 1u);
    EXPECT_EQ(infos.asArray()->at(0)[kSVXServiceDefaultsUniqueIDKey], Value("Q1"));
    const Value& map = replies[1].reply["accountMap"];
    ASSERT_EQ(map[kPhoneNumbers].size(), 1u);  // phone-number accounts only
    EXPECT_EQ(map[kPhoneNumbers].asArray()->at(0)[kSVXServiceDefaultsUniqueIDKey], Value("P0"));
    EXPECT_EQ(map[kQuillo].size(), 1u);
    SVXDaemonConnection::setSharedInstanceForTesting(nullptr);
}

}  // namespace
}  // namespace svx::agents
