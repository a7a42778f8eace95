#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "daemon/core/daemon.h"
#include "daemon/core/daemon_housekeeping.h"
#include "daemon/core/daemon_test_support.h"
#include "daemon/core/entitlements.h"
#include "daemon/core/incoming_message_broadcast.h"
#include "platform/qlm_connection.h"
#include "platform/qlm_invocation.h"

namespace svx {
namespace {

using daemontest::DaemonHarness;
using platform::Value;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
namespace qlm = platform::qlm;

constexpr const char* kServiceA = "com.example.service-a";
constexpr const char* kServiceB = "com.example.service-b";

// Records what the socket, session and statistics requests ask of the subsystems around the core;
// a test answers the opens itself.
class HousekeepingNeighbours : public daemontest::QuietNeighbours {
  public:
    void openSocketWithOptions(const Value::Dict& options, platform::Queue& queue,
                               OpenSocketCompletion completion) override {
        openedOptions.push_back(options);
        openQueue = &queue;
        openCompletions.push_back(std::move(completion));
    }
    void closeSocketWithOptions(const Value::Dict& options, platform::Queue& queue,
                                CloseSocketCompletion completion) override {
        closedOptions.push_back(options);
        queue.async([completion = std::move(completion)] { completion(1, 2, 3, 4); });
    }
    void startListeningOnClientSocketForSession(SVXDaemon&, const std::string& sessionID,
                                                const std::shared_ptr<qlm::LocalObject>& caller,
                                                const std::shared_ptr<const qlm::UniqueFd>& socket,
                                                bool isRawSocket) override {
        sessionSockets.push_back({sessionID, caller, socket && socket->valid(), isRawSocket});
    }
    LocalDeliveryStatistics localDeliveryStatistics() override { return statistics; }
    std::optional<std::string> uniqueIDForPairedDeviceWithLinkUUID(const std::string& linkUUID) override {
        const auto found = pairedUniqueIDs.find(linkUUID);
        return found == pairedUniqueIDs.end() ? std::nullopt : std::optional<std::string>(found->second);
    }

    struct SessionSocket {
        std::string sessionID;
        std::shared_ptr<qlm::LocalObject> caller;
        bool validDescriptor;
        bool isRawSocket;
    };
    std::vector<Value::Dict> openedOptions;
    std::vector<OpenSocketCompletion> openCompletions;
    platform::Queue* openQueue = nullptr;
    std::vector<Value::Dict> closedOptions;
    std::vector<SessionSocket> sessionSockets;
    LocalDeliveryStatistics statistics;
    // The paired devices' unique IDs by link UUID.
    std::map<std::string, std::string> pairedUniqueIDs;
};

// A client of the grant service that keeps the descriptors its callbacks carry.
class SocketClient {
  public:
    struct Callback {
        std::string selector;
        std::vector<Value> arguments;
        std::shared_ptr<const qlm::UniqueFd> object;
    };

    static std::unique_ptr<SocketClient> connect(const std::string& listenerID) {
        auto client = std::unique_ptr<SocketClient>(new SocketClient);
        auto endpoint = qlm::ClientEndpoint::connect(kSVXDaemonAuthGrantPortName, platform::Queue::main(),
                                                     qlm::ClientEndpoint::Setup{
                                                         .requests = SVXDaemonProtocol(),
                                                         .callbacks = SVXDaemonListenerProtocol(),
                                                         .target = client->m_recorder,
                                                         .targetQueue = &platform::Queue::main(),
                                                         .priorityQueues = {},
                                                         .errorHandler = {},
                                                     });
        if (!endpoint)
            return nullptr;
        client->m_endpoint = std::move(endpoint.value());
        client->m_endpoint->resume();
        qlm::Message grant(Value::Dict{{kSVXGrantSetupRequestKey, Value(true)},
                                       {kSVXGrantPortNameKey, Value(listenerID)},
                                       {kSVXGrantSetupInfoKey, Value(Value::Dict{})}});
        client->m_endpoint->sendWithReply(
            std::move(grant), platform::Queue::main(),
            [granted = client->m_granted](platform::Result<qlm::Message>) { *granted = true; });
        return client;
    }

    ~SocketClient() {
        if (m_endpoint)
            m_endpoint->cancel();
    }

    bool granted() const { return *m_granted && !callbacks().empty(); }
    platform::Result<void> call(std::string_view selector, std::vector<Value> arguments) {
        return m_endpoint->remoteObject().call(selector, std::move(arguments));
    }
    platform::Result<void> send(qlm::Message message) {
        return m_endpoint->connection().send(std::move(message));
    }
    const std::vector<Callback>& callbacks() const { return m_recorder->callbacks; }
    std::size_t count(const std::string& selector) const {
        std::size_t n = 0;
        for (const auto& callback : callbacks())
            n += callback.selector == selector ? 1 : 0;
        return n;
    }

  private:
    struct Recorder : qlm::InvocationTarget {
        void performInvocation(const qlm::Invocation& invocation) override {
            callbacks.push_back({invocation.selector(), invocation.arguments(), invocation.object(0)});
        }
        std::vector<Callback> callbacks;
    };

    SocketClient() = default;
    std::shared_ptr<Recorder> m_recorder = std::make_shared<Recorder>();
    std::shared_ptr<bool> m_granted = std::make_shared<bool>(false);
    std::unique_ptr<qlm::ClientEndpoint> m_endpoint;
};

// The neighbours are declared first so that they outlive the harness's daemon.
class HousekeepingTest : public ::testing::Test {
  protected:
    HousekeepingTest() {
        harness.daemon = SVXDaemon::create(neighbours, harness.environment());
        harness.dispatcher.runUntilIdle();
    }

    ~HousekeepingTest() override {
        clients.clear();
        for (auto& pair : pairs)
            pair.first->cancel();
    }

    SVXDaemon& daemon() { return *harness.daemon; }

    // A row set up directly, on one end of a connection pair; returns its message context.
    qlm::MessageContext addRow(int pid, const Value::Dict& entitlements,
                               std::set<std::string> notifications = {}) {
        auto pair = qlm::Connection::createPair(platform::Queue::main(), platform::Queue::main()).value();
        Value::Array notificationValues(notifications.begin(), notifications.end());
        EXPECT_TRUE(daemon().setupListenerConnection(pair.first, "client" + std::to_string(pid), pid,
                                                     {{"notificationServices", Value(notificationValues)}},
                                                     entitlements, [](const Value::Dict&, const auto&) {}));
        pairs.push_back(std::move(pair));
        harness.dispatcher.runUntilIdle();
        std::lock_guard lock(daemon().listenerLock());
        return qlm::MessageContext(daemon().listenerRecords().back().localObject, {});
    }

    SVXListenerRecord row(std::size_t index) {
        std::lock_guard lock(daemon().listenerLock());
        return daemon().listenerRecords().at(index);
    }

    // A granted client of the grant service holding `entitlements`.
    SocketClient& connectClient(const Value::Dict& entitlements) {
        daemontest::grantThisProgram(entitlements);
        clients.push_back(SocketClient::connect("socket-client"));
        EXPECT_TRUE(clients.back());
        SocketClient& client = *clients.back();
        EXPECT_TRUE(harness.runUntil([&] { return client.granted(); }));
        return client;
    }

    HousekeepingNeighbours neighbours;
    DaemonHarness harness{
        {daemontest::serviceDefinition(kServiceA), daemontest::serviceDefinition(kServiceB)}};
    std::vector<std::pair<std::shared_ptr<qlm::Connection>, std::shared_ptr<qlm::Connection>>> pairs;
    std::vector<std::unique_ptr<SocketClient>> clients;
};

// ----- listen configuration ------------------------------------------------------------------------

TEST_F(HousekeepingTest, ListenerServicesAreFilteredByEntitlementAndTheUnionFollowsEveryRow) {
    const auto wide = addRow(1, {{kSVXMessagingEntitlement, Value(true)}});
    const auto narrow = addRow(2, {{kSVXMessagingEntitlement, Value(Value::Array{Value(kServiceA)})}});

    daemon().setListenerServices({kServiceA, kServiceB}, {}, 5, narrow);
    EXPECT_THAT(row(1).services, ElementsAre(kServiceA));
    EXPECT_THAT(row(1).commands, IsEmpty());
    EXPECT_EQ(row(1).capabilities, 5u);

    // The same services again change nothing, so the topics are not recomputed.
    const std::size_t topicUpdates = neighbours.localDeliveryTopics.size();
    daemon().setListenerServices({kServiceA, kServiceB}, {}, 5, narrow);
    EXPECT_EQ(neighbours.localDeliveryTopics.size(), topicUpdates);

    daemon().setListenerServices({kServiceA, kServiceB}, {7}, 0, wide);
    EXPECT_THAT(daemon().listenerCachedServices(), ElementsAre(kServiceA, kServiceB));
    EXPECT_THAT(daemon().listenerCachedCommands(), ElementsAre(7));
    EXPECT_GT(neighbours.localDeliveryTopics.size(), topicUpdates);

    // Fewer services and commands: the unions are those of all rows again.
    daemon().setListenerServices({kServiceA}, {}, 0, wide);
    EXPECT_THAT(daemon().listenerCachedServices(), ElementsAre(kServiceA));
    EXPECT_THAT(daemon().listenerCachedCommands(), IsEmpty());
}

TEST_F(HousekeepingTest, AbsentCommandsArriveAsTheEmptySetThroughTheRequestProtocol) {
    SocketClient& client = connectClient({{kSVXMessagingEntitlement, Value(true)}});
    ASSERT_TRUE(client.call(
        "setListenerServices:commands:capabilities:",
        {Value(Value::Array{Value(kServiceB), Value(42)}), Value(Value::Array{Value(9)}), Value(3)}));
    harness.dispatcher.runUntilIdle();
    EXPECT_THAT(row(0).services, ElementsAre(kServiceB));
    EXPECT_THAT(row(0).commands, ElementsAre(9));

    ASSERT_TRUE(client.call("setListenerServices:commands:capabilities:",
                            {Value(Value::Array{Value(kServiceB)}), Value(), Value()}));
    harness.dispatcher.runUntilIdle();
    EXPECT_THAT(row(0).commands, IsEmpty());
    EXPECT_EQ(row(0).capabilities, 0u);
}

TEST_F(HousekeepingTest, NotificationServicesResetOnlyTheNewServicesAndFlushTheWholeSet) {
    const auto first = addRow(1, {{kSVXMessagingEntitlement, Value(true)}}, {kServiceA});
    const auto second = addRow(2, {{kSVXMessagingEntitlement, Value(true)}});
    std::vector<std::size_t> deliveries;
    // Waits for its acknowledgement, so it stays queued after it was delivered.
    daemon().enqueueIncomingMessageBroadcast(
        [&](const qlm::BroadcastProxy& proxy) { deliveries.push_back(proxy.targetCount()); },
        std::make_shared<SVXIncomingMessageBroadcast>(nullptr, true, "UUID-1", 0, "sender", 1u),
        std::string(kServiceA), std::string(kSVXMessagingEntitlement), std::nullopt, 0, std::nullopt);
    harness.dispatcher.runUntilIdle();
    ASSERT_THAT(deliveries, ElementsAre(1u));
    EXPECT_EQ(daemon().deliveryControllerQueuedIncomingMessageDictionary(),
              (Value::Dict{{kServiceA, Value(1u)}}));

    // A service the client has already: nothing starts over.
    daemon().registerForNotificationsOnServices({kServiceA}, first);
    harness.dispatcher.runUntilIdle();
    EXPECT_THAT(deliveries, ElementsAre(1u));

    // New to the second client: the record is delivered again, now to both.
    daemon().registerForNotificationsOnServices({kServiceA, kServiceB}, second);
    harness.dispatcher.runUntilIdle();
    EXPECT_THAT(deliveries, ElementsAre(1u, 2u));
    EXPECT_THAT(row(1).notificationServices, ElementsAre(kServiceA, kServiceB));
}

// A client registers for the notifications of the services it is entitled to only: another
// service's waiting record is neither started over nor delivered to it.
TEST_F(HousekeepingTest, NotificationServicesAreOnlyThoseTheClientIsEntitledTo) {
    addRow(1, {{kSVXMessagingEntitlement, Value(true)}}, {kServiceA});
    const auto other = addRow(2, {{kSVXMessagingEntitlement, Value(Value::Array{Value(kServiceB)})}});
    std::vector<std::size_t> deliveries;
    daemon().enqueueIncomingMessageBroadcast(
        [&](const qlm::BroadcastProxy& proxy) { deliveries.push_back(proxy.targetCount()); },
        std::make_shared<SVXIncomingMessageBroadcast>(nullptr, true, "UUID-1", 0, "sender", 1u),
        std::string(kServiceA), std::string(kSVXMessagingEntitlement), std::nullopt, 0, std::nullopt);
    harness.dispatcher.runUntilIdle();
    ASSERT_THAT(deliveries, ElementsAre(1u));

    daemon().registerForNotificationsOnServices({kServiceA, kServiceB}, other);
    harness.dispatcher.runUntilIdle();
    EXPECT_THAT(deliveries, ElementsAre(1u));
    EXPECT_THAT(row(1).notificationServices, ElementsAre(kServiceB));
    EXPECT_TRUE(harness.log.contains("for notifications: it is not entitled to them"));
}

TEST_F(HousekeepingTest, RequestsOfUnknownCallersChangeNothingAndAnswerNothing) {
    addRow(1, {{kSVXMessagingEntitlement, Value(true)}, {kSVXSelfSessionEntitlement, Value(true)}});
    const qlm::MessageContext nobody;
    daemon().setListenerServices({kServiceA}, {7}, 1, nobody);
    daemon().registerForNotificationsOnServices({kServiceA}, nobody);
    daemon().openSocketWithOptions({{kSVXSocketOptionServiceKey, Value(kServiceA)}}, nobody);
    daemon().closeSocketWithOptions({{kSVXSocketOptionServiceKey, Value(kServiceA)}}, nobody);
    harness.dispatcher.runUntilIdle();
    EXPECT_THAT(row(0).services, IsEmpty());
    EXPECT_THAT(row(0).notificationServices, IsEmpty());
    EXPECT_THAT(row(0).commands, IsEmpty());
    EXPECT_THAT(neighbours.openedOptions, IsEmpty());
    EXPECT_THAT(neighbours.closedOptions, IsEmpty());
    EXPECT_EQ(daemon().deliveryControllerQueuedIncomingMessageDictionary(), std::nullopt);
}

// ----- device sockets ------------------------------------------------------------------------------

TEST_F(HousekeepingTest, AnOpenedSocketReachesTheClientAsADescriptorThatWorks) {
    SocketClient& client =
        connectClient({{kSVXSelfSessionEntitlement, Value(Value::Array{Value(kServiceA)})}});
    ASSERT_TRUE(
        client.call("openSocketWithOptions:", {Value(Value::Dict{
                                                  {kSVXSocketOptionServiceKey, Value(kServiceA)},
                                                  {kSVXSocketOptionCompletionHandlerIDKey, Value("H1")},
                                                  {"extra", Value(1)},
                                                  {SVXOpenSocketOptionClientIDKey, Value("another-client")},
                                              })}));
    ASSERT_TRUE(harness.runUntil([&] { return !neighbours.openCompletions.empty(); }));
    EXPECT_EQ(neighbours.openQueue, &platform::Queue::main());
    // The socket is the requesting client's, whose departure closes it, whatever it claimed.
    EXPECT_EQ(neighbours.openedOptions[0].at(SVXOpenSocketOptionClientIDKey), Value(row(0).listenerID));
    EXPECT_NE(row(0).listenerID, "another-client");
    // Naming no device means the default one; the client's own keys pass through.
    EXPECT_EQ(neighbours.openedOptions[0].at(SVXOpenSocketOptionHzqUUIDKey),
              Value(kSVXDefaultPairedDeviceID));
    EXPECT_EQ(neighbours.openedOptions[0].at("extra"), Value(1));
    EXPECT_TRUE(
        harness.log.contains("opensocket was called for a non-default device without linkuuid!!!!!!!!"));

    int ends[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, ends), 0);
    qlm::UniqueFd ours(ends[0]);
    neighbours.openCompletions[0](qlm::UniqueFd(ends[1]), std::nullopt);
    ASSERT_TRUE(harness.runUntil([&] { return client.count("qlmObject:objectContext:") == 1; }));

    const auto& answer = client.callbacks().back();
    EXPECT_EQ(answer.arguments.at(1), Value(Value::Dict{{"object-type", Value("device-socket")},
                                                        {"completionHandlerID", Value("H1")}}));
    ASSERT_TRUE(answer.object && answer.object->valid());
    ASSERT_EQ(::write(ours.get(), "ping", 4), 4);
    char buffer[4] = {};
    ASSERT_EQ(::read(answer.object->get(), buffer, sizeof buffer), 4);
    EXPECT_EQ(std::string(buffer, 4), "ping");
    // The daemon kept no copy: once the client's copy goes too, our end sees the other end close.
    clients.clear();
    harness.dispatcher.runUntilIdle();
    EXPECT_EQ(::read(ours.get(), buffer, sizeof buffer), 0);
}

TEST_F(HousekeepingTest, ASocketThatCannotBeOpenedIsAnsweredWithTheErrorAndNoObject) {
    SocketClient& client = connectClient({{kSVXSelfSessionEntitlement, Value(true)}});
    ASSERT_TRUE(client.call("openSocketWithOptions:",
                            {Value(Value::Dict{{kSVXSocketOptionServiceKey, Value(kServiceA)},
                                               {SVXDevicePropertyLinkUUID, Value("LINK-1")}})}));
    ASSERT_TRUE(harness.runUntil([&] { return !neighbours.openCompletions.empty(); }));
    EXPECT_EQ(neighbours.openedOptions[0].at(SVXOpenSocketOptionHzqUUIDKey), Value("LINK-1"));

    const platform::Error error("SVXTestErrorDomain", 7);
    neighbours.openCompletions[0](qlm::UniqueFd(), error);
    ASSERT_TRUE(harness.runUntil([&] { return client.count("qlmObject:objectContext:") == 1; }));
    const auto& answer = client.callbacks().back();
    EXPECT_FALSE(answer.object);
    EXPECT_EQ(answer.arguments.at(1),
              Value(Value::Dict{{"object-type", Value("device-socket")}, {"error", error.toValue()}}));
}

TEST_F(HousekeepingTest, SocketRequestsAddressTheDeviceAndRefuseClientsWithoutTheEntitlementForTheService) {
    const auto entitled = addRow(1, {{kSVXSelfSessionEntitlement, Value(Value::Array{Value(kServiceA)})}});
    daemon().openSocketWithOptions({{kSVXSocketOptionServiceKey, Value(kServiceB)}}, entitled);
    daemon().closeSocketWithOptions({{kSVXSocketOptionServiceKey, Value(kServiceB)}}, entitled);
    daemon().openSocketWithOptions({}, entitled);
    harness.dispatcher.runUntilIdle();
    EXPECT_THAT(neighbours.openedOptions, IsEmpty());
    EXPECT_THAT(neighbours.closedOptions, IsEmpty());

    daemon().closeSocketWithOptions({{kSVXSocketOptionServiceKey, Value(kServiceA)},
                                     {SVXDevicePropertyDefaultPairedDevice, Value(true)},
                                     {SVXDevicePropertyLinkUUID, Value("LINK-1")}},
                                    entitled);
    harness.dispatcher.runUntilIdle();
    ASSERT_EQ(neighbours.closedOptions.size(), 1u);
    EXPECT_EQ(neighbours.closedOptions[0].at(SVXOpenSocketOptionHzqUUIDKey),
              Value(kSVXDefaultPairedDeviceID));
}

TEST_F(HousekeepingTest, SocketRequestsForAPairedDeviceNamedByItsLinkUUIDCarryItsUniqueID) {
    neighbours.pairedUniqueIDs["LINK-1"] = "UNIQUE-1";
    const auto entitled = addRow(1, {{kSVXSelfSessionEntitlement, Value(true)}});
    struct Case {
        const char* what;
        Value::Dict device;
        std::optional<std::string> uniqueID;
    };
    const Case cases[] = {
        {"a known device", {{SVXDevicePropertyLinkUUID, Value("LINK-1")}}, "UNIQUE-1"},
        {"an unknown device", {{SVXDevicePropertyLinkUUID, Value("LINK-2")}}, std::nullopt},
        {"the client's own ID",
         {{SVXDevicePropertyLinkUUID, Value("LINK-1")}, {SVXOpenSocketOptionDeviceUniqueIDKey, Value("OWN")}},
         "OWN"},
        {"the default device",
         {{SVXDevicePropertyLinkUUID, Value("LINK-1")}, {SVXDevicePropertyDefaultPairedDevice, Value(true)}},
         std::nullopt},
        {"no identifier", {}, std::nullopt},
    };
    for (const auto& c : cases) {
        Value::Dict options = c.device;
        options[kSVXSocketOptionServiceKey] = Value(kServiceA);
        neighbours.openedOptions.clear();
        neighbours.closedOptions.clear();
        daemon().openSocketWithOptions(options, entitled);
        daemon().closeSocketWithOptions(options, entitled);
        harness.dispatcher.runUntilIdle();
        ASSERT_EQ(neighbours.openedOptions.size(), 1u) << c.what;
        ASSERT_EQ(neighbours.closedOptions.size(), 1u) << c.what;
        // The open and the close name the same device.
        for (const Value::Dict& sent : {neighbours.openedOptions[0], neighbours.closedOptions[0]}) {
            const auto found = sent.find(SVXOpenSocketOptionDeviceUniqueIDKey);
            const std::optional<std::string> uniqueID = found == sent.end() || !found->second.asString()
                                                            ? std::nullopt
                                                            : std::optional(*found->second.asString());
            EXPECT_EQ(uniqueID, c.uniqueID) << c.what;
        }
    }
}

// ----- session sockets -----------------------------------------------------------------------------

TEST_F(HousekeepingTest, OnlyASessionSocketWithADescriptorGoesOnToItsSession) {
    SocketClient& client = connectClient({{kSVXSessionEntitlement, Value(true)}});
    int ends[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_DGRAM, 0, ends), 0);
    auto descriptor = std::make_shared<const qlm::UniqueFd>(ends[0]);
    qlm::UniqueFd other(ends[1]);
    const Value sessionContext(Value::Dict{{"object-type", Value("SOCKET")},
                                           {"socket-type", Value("Session-Socket")},
                                           {"sessionID", Value("S1")},
                                           {"raw-socket", Value(true)}});
    ASSERT_TRUE(client.send(qlm::makeObjectMessage(descriptor, sessionContext).value()));
    ASSERT_TRUE(client.send(
        qlm::makeObjectMessage(descriptor, Value(Value::Dict{{"object-type", Value("socket")},
                                                             {"socket-type", Value("device-socket")}}))
            .value()));
    ASSERT_TRUE(client.send(qlm::makeObjectMessage(nullptr, sessionContext).value()));
    ASSERT_TRUE(harness.runUntil(
        [&] { return harness.log.contains("Incorrect objet type passed in as file descriptor"); }));

    ASSERT_EQ(neighbours.sessionSockets.size(), 1u);
    EXPECT_EQ(neighbours.sessionSockets[0].sessionID, "S1");
    EXPECT_TRUE(neighbours.sessionSockets[0].validDescriptor);
    EXPECT_TRUE(neighbours.sessionSockets[0].isRawSocket);
    EXPECT_EQ(neighbours.sessionSockets[0].caller, row(0).localObject);
}

// ----- statistics ----------------------------------------------------------------------------------

TEST_F(HousekeepingTest, DeliveryStatsAnswerTheCallerOnceWithTheStatisticsThatExist) {
    neighbours.statistics.syncMessagesStats = Value(Value::Dict{{"queued", Value(2)}});
    neighbours.statistics.linkStats = Value(Value::Dict{{"bytesSent", Value(10)}});
    SocketClient& client = connectClient({});
    ASSERT_TRUE(client.call("getDeliveryStats", {}));
    ASSERT_TRUE(harness.runUntil([&] { return client.count("deliveryStats:") == 1; }));
    harness.dispatcher.runUntilIdle();
    EXPECT_EQ(client.count("deliveryStats:"), 1u);
    EXPECT_EQ(client.callbacks().back().arguments.at(0),
              Value(Value::Dict{{"syncMessagesStats", Value(Value::Dict{{"queued", Value(2)}})},
                                {"linkStats", Value(Value::Dict{{"bytesSent", Value(10)}})}}));
}

}  // namespace
}  // namespace svx
