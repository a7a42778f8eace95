#include "daemon/requests/message_acknowledgement_request_handler.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "daemon/accounts/account.h"
#include "daemon/accounts/account_test_support.h"
#include "daemon/accounts/account_types.h"
#include "daemon/core/entitlements.h"
#include "daemon/core/incoming_message_broadcast.h"
#include "daemon/core/service_properties.h"
#include "daemon/delivery/account_send_test_support.h"
#include "daemon/delivery/message_database_test_support.h"
#include "daemon/delivery/message_store.h"
#include "daemon/delivery/message_store_map.h"
#include "daemon/locallink/peers/utun_peer.h"
#include "daemon/requests/request_test_support.h"
#include "platform/log.h"

namespace svx {
namespace {

using platform::Value;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

Value::Dict serviceDefinition(const std::string& id, std::optional<std::string> superService = std::nullopt) {
    Value::Dict d{{SVXServicePropertyIdentifier, Value(id)},
                  {SVXServicePropertyPushTopic, Value(id + ".topic")},
                  {SVXServicePropertyServiceName, Value(id)}};
    if (superService)
        d[SVXServicePropertySuperService] = Value(*superService);
    return d;
}

// The production requests over a daemon's listener table and the stores' real files; the local
// link's connections are the production ones of one peer.
class MessageAcknowledgementTest : public requesttest::RequestHandlerTest {
  protected:
    MessageAcknowledgementTest()
        : RequestHandlerTest({serviceDefinition("com.example.a"), serviceDefinition("com.example.b"),
                              serviceDefinition("com.example.sub", "com.example.a.topic")}) {
        for (const char* id : {"com.example.a", "com.example.b", "com.example.sub"})
            services[id] = daemon->serviceController().serviceWithIdentifier(id);
        accounts["accA"] =
            testing_support::makeSendAccount(env, "accA", SVXAccountTypeLocal, services["com.example.a"], {});
        accounts["accB"] =
            testing_support::makeSendAccount(env, "accB", SVXAccountTypeLocal, services["com.example.b"], {});
        handler = std::make_shared<SVXMessageAcknowledgementRequestHandler>(*daemon, harness.priorityQueues,
                                                                            collaborators());
        // Entitled to message on service A only.
        client = addClient({{kSVXMessagingEntitlement, Value(Value::Array{Value("com.example.a")})}});
    }

    SVXMessageAcknowledgementRequestHandler::Collaborators collaborators() {
        return {
            .accountWithUniqueID = [this](const std::string& id) -> std::shared_ptr<SVXDAccount> {
                const auto found = accounts.find(id);
                return found == accounts.end() ? nullptr : found->second;
            },
            .serviceWithPushTopic =
                [this](const std::string& topic) {
                    return daemon->serviceController().serviceWithPushTopic(topic);
                },
            .threadSafeServiceWithAccountUniqueID =
                [this](const std::string& id) -> std::shared_ptr<SVXDService> {
                const auto found = accounts.find(id);
                return found == accounts.end() ? nullptr : found->second->service();
            },
            .storedOutgoingAccountGUIDs =
                [this](const std::string& guid) {
                    return SVXDMessageStore::accountGUIDsForOutgoingMessageWithGUID(stores, guid);
                },
            .storedIncomingTopics =
                [this](const std::string& guid) {
                    return SVXDMessageStore::topicsForIncomingMessageWithGUID(stores, guid);
                },
            .deleteOutgoingMessage =
                [this](const std::string& guid, const std::optional<std::string>& alternate) {
                    SVXDMessageStore::deleteOutgoingMessageWithGUID(stores, guid, alternate);
                },
            .deleteIncomingMessage =
                [this](const std::string& guid) {
                    SVXDMessageStore::deleteIncomingMessageWithGUID(stores, guid);
                },
            .cancelLocalMessage = [this](
                                      const std::string& guid,
                                      const std::string& topic) { localCancels.emplace_back(guid, topic); },
            .ackMessageWithSequenceNumber =
                [this](std::uint32_t sequenceNumber, const std::string& deviceID, std::int32_t priority) {
                    EXPECT_EQ(deviceID, "sender-device");
                    EXPECT_TRUE(harness.priorityQueues.queueForPriority(priority).isCurrent());
                    peer.copyConnectionForPriority(priority)->sendAckForMessageWithSequenceNumber(
                        sequenceNumber);
                },
            .clientProcessReceivedMessage =
                [this](const std::string& service, std::uint64_t size, std::uint64_t deltaTime,
                       std::uint64_t priority) { metrics.emplace_back(service, size, deltaTime, priority); },
            .sendMessageOnAccount =
                [this](const std::shared_ptr<SVXDAccount>& account, SVXSendParameters parameters,
                       SVXDAccountSend::SendCompletionBlock completion) {
                    sent.emplace_back(account->uniqueID(), std::move(parameters));
                    completion(0, std::nullopt, true);
                },
        };
    }

    void storeOutgoing(const std::string& account, const std::string& guid) {
        SVXSendParameters p;
        p.accountUniqueID = account;
        p.destinations = {"mailto:peer@example.com"};
        p.message = Value::Dict{{"k", Value("v")}};
        auto queue = platform::Queue::createSerial("AckTest");
        auto store = stores.getOrCreateMessageStoreForDataProtectionClass(kSVXDataProtectionClassC);
        queue->sync(
            [&] { store->storeOutgoingMessageWithSendParameters(p, guid, false, false, queue, nullptr); });
        harness.dispatcher.runUntilIdle();
    }

    std::string storeIncoming(const std::string& topic) {
        std::string stored;
        stores.getOrCreateMessageStoreForDataProtectionClass(kSVXDataProtectionClassC)
            ->storeIncomingMessage(Value::Dict{{"k", Value(1)}}, topic, "sender", true,
                                   [&](const std::string& guid, bool, bool) { stored = guid; });
        harness.dispatcher.runUntilIdle();
        EXPECT_FALSE(stored.empty());
        return stored;
    }

    // What a restart finds under the GUID.
    bool outgoingStored(const std::string& guid) {
        SVXDMessageStore fresh(kSVXDataProtectionClassC);
        return !fresh.accountGUIDsForOutgoingMessageWithGUID(guid).empty();
    }
    bool incomingStored(const std::string& guid) {
        SVXDMessageStore fresh(kSVXDataProtectionClassC);
        return !fresh.topicsForIncomingMessageWithGUID(guid).empty();
    }

    void request(const char* selector, std::vector<Value> arguments) {
        handle(*handler, client, selector, std::move(arguments));
        harness.dispatcher.runUntilIdle();
    }

    testing::MessageDatabaseTestRoot databaseRoot;
    SVXDMessageStoreMap stores{
        {.supportsWendry = [] { return true; }, .systemMonitor = &platform::SystemMonitor::shared()}};
    std::shared_ptr<accounttest::FakeAccountEnvironment> env = testing_support::enabledAccountEnvironment();
    std::map<std::string, std::shared_ptr<SVXDService>> services;
    std::map<std::string, std::shared_ptr<SVXDAccount>> accounts;
    std::shared_ptr<SVXMessageAcknowledgementRequestHandler> handler;
    platform::qlm::MessageContext client;
    SVXUTunPeer peer{"UTunDelivery-Default", "sender-device", "U1"};
    std::vector<std::pair<std::string, std::string>> localCancels;
    std::vector<std::tuple<std::string, std::uint64_t, std::uint64_t, std::uint64_t>> metrics;
    std::vector<std::pair<std::string, SVXSendParameters>> sent;
};

constexpr const char* kCancel = "cancelItemWithIdentifier:service:";
constexpr const char* kAckOutgoing =
    "acknowledgeOutgoingMessageWithGUID:alternateCallbackID:forAccountWithUniqueID:";
constexpr const char* kAck =
    "acknowledgeMessageWithGUID:forAccountWithUniqueID:broadcastTime:messageSize:priority:";
constexpr const char* kAckWithBroadcast =
    "acknowledgeMessageWithStorageGUID:realGUID:forAccountWithUniqueID:broadcastTime:messageSize:priority:"
    "broadcastID:";

TEST_F(MessageAcknowledgementTest, AClientRemovesOnlyOutgoingMessagesOfServicesItMayMessageOn) {
    struct Case {
        const char* name;
        const char* selector;
        std::vector<Value> arguments;
        const char* guid;
        bool deleted;
    } cases[] = {
        {"cancel of another service's message",
         kCancel,
         {Value("B-1"), Value("com.example.a")},
         "B-1",
         false},
        {"cancel naming a service it may not message on",
         kCancel,
         {Value("A-1"), Value("com.example.b")},
         "A-1",
         false},
        {"cancel with an empty identifier", kCancel, {Value(""), Value("com.example.a")}, "A-1", false},
        {"ack of another service's message",
         kAckOutgoing,
         {Value("B-1"), Value(), Value("accA")},
         "B-1",
         false},
        {"ack naming another service's account",
         kAckOutgoing,
         {Value("A-1"), Value(), Value("accB")},
         "A-1",
         false},
        {"ack naming no account", kAckOutgoing, {Value("A-1"), Value(), Value("nobody")}, "A-1", false},
        {"ack of its own message", kAckOutgoing, {Value("A-1"), Value(), Value("accA")}, "A-1", true},
        {"cancel of its own message", kCancel, {Value("A-2"), Value("com.example.a")}, "A-2", true},
    };
    storeOutgoing("accA", "A-1");
    storeOutgoing("accA", "A-2");
    storeOutgoing("accB", "B-1");
    for (const auto& c : cases) {
        request(c.selector, c.arguments);
        EXPECT_EQ(outgoingStored(c.guid), !c.deleted) << c.name;
    }
    EXPECT_THAT(localCancels, ElementsAre(std::pair<std::string, std::string>("A-2", "com.example.a.topic")));
}

TEST_F(MessageAcknowledgementTest, AnIncomingMessageIsRemovedForItsServiceOrItsSuperService) {
    const std::string ofA = storeIncoming("com.example.a.topic");
    const std::string ofB = storeIncoming("com.example.b.topic");
    const std::string ofSub = storeIncoming("com.example.sub.topic");
    request(kAck, {Value(ofB), Value("accA"), Value(), Value(1), Value(200)});
    request(kAckWithBroadcast,
            {Value(ofB), Value("real"), Value("accA"), Value(), Value(1), Value(200), Value(0)});
    request(kAck, {Value(ofA), Value("accB"), Value(), Value(1), Value(200)});
    EXPECT_TRUE(incomingStored(ofB));
    EXPECT_TRUE(incomingStored(ofA));
    request(kAck, {Value(ofA), Value("accA"), Value(), Value(1), Value(200)});
    request(kAckWithBroadcast,
            {Value(ofSub), Value("real"), Value("accA"), Value(), Value(1), Value(200), Value(0)});
    EXPECT_FALSE(incomingStored(ofA));
    EXPECT_FALSE(incomingStored(ofSub))
        << "a sub-service message, acknowledged by its super-service's client";
    EXPECT_THAT(metrics, IsEmpty()) << "no broadcast time, no metric";
}

TEST_F(MessageAcknowledgementTest,
       AnAcknowledgedLocalMessageEndsItsBroadcastAndAcknowledgesItsSequenceNumberOnce) {
    auto broadcast = std::make_shared<SVXIncomingMessageBroadcast>(nullptr, true, std::string("REAL-GUID"),
                                                                   200, std::string("sender-device"), 42u);
    harness.priorityQueues.performBlock(
        [&] {
            daemon->enqueueIncomingMessageBroadcast(
                [](const platform::qlm::BroadcastProxy&) {}, broadcast, std::string("com.example.a.topic"),
                std::string(kSVXMessagingEntitlement), 227, 0, std::nullopt);
        },
        200);
    harness.dispatcher.runUntilIdle();
    const std::string stored = storeIncoming("com.example.a.topic");
    const std::vector<Value> arguments{Value(stored),
                                       Value("real-guid"),
                                       Value("accA"),
                                       Value(0.25),
                                       Value(512),
                                       Value(200),
                                       Value(broadcast->broadcastID())};
    request(kAckWithBroadcast, arguments);
    request(kAckWithBroadcast, arguments);
    EXPECT_THAT(peer.copyConnectionForPriority(200)->sentAckSequenceNumbers(), ElementsAre(42u));
    EXPECT_THAT(peer.copyConnectionForPriority(300)->sentAckSequenceNumbers(), IsEmpty());
    EXPECT_THAT(peer.copyConnectionForPriority(100)->sentAckSequenceNumbers(), IsEmpty());
    EXPECT_FALSE(incomingStored(stored));
    ASSERT_EQ(metrics.size(), 2u);
    EXPECT_EQ(metrics[0], std::make_tuple(std::string("com.example.a"), 512ull, 250ull, 200ull));
}

TEST_F(MessageAcknowledgementTest, AnAppLevelAckIsAnEmptyUrgentCommand244ThroughTheAccount) {
    request("sendAppAckWithGUID:toDestination:forAccountWithUniqueID:",
            {Value("ACKED-GUID"), Value("mailto:peer@example.com"), Value("accB")});
    EXPECT_THAT(sent, IsEmpty()) << "not entitled for the account's service";
    request("sendAppAckWithGUID:toDestination:forAccountWithUniqueID:",
            {Value("ACKED-GUID"), Value("mailto:peer@example.com"), Value("accA")});
    ASSERT_EQ(sent.size(), 1u);
    const SVXSendParameters& p = sent[0].second;
    EXPECT_EQ(sent[0].first, "accA");
    EXPECT_EQ(p.command, kSVXAppAckCommand);
    EXPECT_EQ(p.priority, 300);
    EXPECT_EQ(p.peerResponseIdentifier, "ACKED-GUID");
    EXPECT_EQ(p.message, Value::Dict{});
    EXPECT_TRUE(p.useDictAsTopLevel);
    EXPECT_THAT(p.destinations, ElementsAre("mailto:peer@example.com"));
    EXPECT_TRUE(harness.log.contains("Sent app-level ack with guid ACKED-GUID. Last call? YES"));
}

}  // namespace
}  // namespace svx
