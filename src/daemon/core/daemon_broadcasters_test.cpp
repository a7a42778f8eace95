#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "daemon/core/daemon.h"
#include "daemon/core/daemon_test_support.h"
#include "daemon/core/entitlements.h"
#include "daemon/core/service_controller.h"
#include "daemon/core/service_properties.h"
#include "platform/log.h"
#include "platform/manual_dispatcher.h"
#include "platform/notification_center.h"
#include "platform/preferences.h"
#include "platform/qlm_connection.h"
#include "platform/qlm_invocation.h"
#include "platform/qlm_local_object.h"
#include "platform/scoped_test_root.h"
#include "protocol/daemon_protocol.h"

namespace svx {

namespace {

using platform::Value;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;
namespace qlm = platform::qlm;

constexpr const char* kTesmor = "com.orvale.tesmor";
constexpr const char* kQev = "com.orvale.qev";
constexpr const char* kOtherService = "com.example.other";
constexpr const char* kOtherTopic = "com.example.other.topic";
constexpr const char* kHardResetLine = "Daemon was hard reset, ignoring broadcast";

Value::Dict definition(const char* identifier, const char* topic, const char* name) {
    return {{SVXServicePropertyIdentifier, Value(identifier)},
            {SVXServicePropertyPushTopic, Value(topic)},
            {SVXServicePropertyServiceName, Value(name)}};
}

Value list(std::initializer_list<const char*> items) {
    Value::Array out;
    for (const char* item : items)
        out.emplace_back(item);
    return Value(std::move(out));
}

// The daemon never calls its neighbours in these tests: it is built without its start-up steps.
using NullNeighbours = daemontest::QuietNeighbours;

class IgnoringTarget final : public qlm::InvocationTarget {
  public:
    void performInvocation(const qlm::Invocation&) override {}
};

// What a client declared; becomes one row of the listener table.
struct ClientSpec {
    std::set<std::string> services;
    Value::Dict entitlements;
    std::set<std::int64_t> commands = {};
    std::uint32_t capabilities = 0;
    std::set<std::string> notificationServices = {};
};

}  // namespace

// A daemon with a listener table built row by row: each row is a real connection pair whose
// client end records the callbacks that arrive on it.
class SVXDaemonBroadcastersTest : public ::testing::Test {
  protected:
    struct Client {
        std::shared_ptr<qlm::Connection> clientEnd;
        std::shared_ptr<qlm::LocalObject> localObject;
        std::shared_ptr<qlm::RemoteObject> remoteObject;
        std::shared_ptr<std::vector<std::string>> received = std::make_shared<std::vector<std::string>>();
    };

    SVXDaemonBroadcastersTest() {
        SVXDaemonEnvironment environment;
        environment.serviceController = [this]() -> SVXDServiceController& { return m_services; };
        daemon = std::make_shared<SVXDaemon>(SVXDaemon::Tag{}, m_neighbours, std::move(environment));
    }

    ~SVXDaemonBroadcastersTest() override {
        for (auto& client : clients) {
            client.localObject->portDidBecomeInvalid();
            client.clientEnd->cancel();
        }
    }

    // Adds a row for `wanted`; returns its index.
    std::size_t addClient(ClientSpec wanted) {
        auto pair = qlm::Connection::createPair(*m_clientQueue, *m_daemonQueue);
        EXPECT_TRUE(pair);
        Client client;
        client.clientEnd = pair->first;
        client.clientEnd->setEventHandler([received = client.received](const qlm::Event& event) {
            if (const auto* message = std::get_if<qlm::Message>(&event)) {
                auto invocation = qlm::decodeInvocation(*message, SVXDaemonListenerProtocol());
                received->push_back(invocation ? invocation->selector() : "undecodable");
            }
        });
        client.clientEnd->resume();
        client.localObject =
            qlm::LocalObject::create(pair->second, SVXDaemonProtocol(), SVXDaemonListenerProtocol(),
                                     std::make_shared<IgnoringTarget>(), *m_daemonQueue);
        pair->second->setEventHandler([](const qlm::Event&) {});
        pair->second->resume();
        client.remoteObject = client.localObject->remoteObject();

        SVXListenerRecord row;
        row.remoteObject = client.remoteObject;
        row.localObject = client.localObject;
        row.listenerID = "client-" + std::to_string(clients.size());
        row.services = std::move(wanted.services);
        row.notificationServices = std::move(wanted.notificationServices);
        row.commands = std::move(wanted.commands);
        row.capabilities = wanted.capabilities;
        row.entitlements = std::move(wanted.entitlements);
        {
            std::lock_guard lock(daemon->listenerLock());
            daemon->m_listeners.push_back(std::move(row));
        }
        clients.push_back(std::move(client));
        return clients.size() - 1;
    }

    void setHardReset() { daemon->m_isHardReset = true; }

    // The indexes of the clients among `targets`, in their order.
    std::vector<std::size_t> indexesOf(const std::vector<std::shared_ptr<qlm::RemoteObject>>& targets) const {
        std::vector<std::size_t> out;
        for (const auto& target : targets)
            for (std::size_t i = 0; i < clients.size(); ++i)
                if (clients[i].remoteObject == target)
                    out.push_back(i);
        return out;
    }

    // The selectors each client end has received so far.
    std::vector<std::vector<std::string>> received() {
        m_dispatcher.runUntilIdle();
        std::vector<std::vector<std::string>> out;
        for (const auto& client : clients)
            out.push_back(*client.received);
        return out;
    }

    std::shared_ptr<SVXDService> service(const char* identifier) {
        return m_services.serviceWithIdentifier(identifier);
    }

    platform::ScopedTestRoot m_root;
    platform::CapturedLog log;
    platform::ManualDispatcher m_dispatcher;
    std::shared_ptr<platform::Queue> m_clientQueue = platform::Queue::createSerial("clients");
    std::shared_ptr<platform::Queue> m_daemonQueue = platform::Queue::createSerial("daemon");
    platform::InMemoryPreferences m_preferences;
    platform::NotificationCenter m_notifications;
    SVXDServiceController m_services{
        {definition(kTesmor, kTesmor, "Messaging"), definition(kQev, kQev, "Video"),
         definition(kOtherService, kOtherTopic, "Other")},
        m_preferences,
        m_notifications,
        {}};
    NullNeighbours m_neighbours;
    std::shared_ptr<SVXDaemon> daemon;
    std::vector<Client> clients;
};

namespace {

using Received = std::vector<std::vector<std::string>>;
using Indexes = std::vector<std::size_t>;

struct SelectionCase {
    const char* name;
    const char* service;  // identifier, or null for none
    const char* entitlement;
    std::optional<std::int64_t> command;
    std::uint32_t capabilities;
    bool ignoreService;
    bool useNotificationServices;
    std::optional<Indexes> expected;  // none: the selection is nil
};

}  // namespace

TEST_F(SVXDaemonBroadcastersTest, SelectionAppliesTheServiceCommandEntitlementAndCapabilityTests) {
    const Value yes(true);
    addClient({{SVXWildCardTopic}, {{kSVXMessagingEntitlement, yes}}});                          // 0
    addClient({{kTesmor}, {{kSVXMessagingEntitlement, yes}}, {100}});                            // 1
    addClient({{kTesmor}, {{kSVXMessagingEntitlement, yes}}, {}, 0xE});                          // 2
    addClient({{kTesmor}, {{kSVXMessagingEntitlement, yes}}, {}, 0x2});                          // 3
    addClient({{kQev}, {{kSVXMessagingEntitlement, list({kQev, kTesmor})}}, {}, 0, {kTesmor}});  // 4
    addClient({{"COM.ORVALE.TESMOR"}, {{kSVXMessagingEntitlement, yes}}});                       // 5
    addClient({{SVXWildCardTopic}, {{kSVXSessionEntitlement, yes}}});                            // 6

    const SelectionCase cases[] = {
        {"service listeners, case matters",
         kTesmor,
         kSVXMessagingEntitlement,
         {},
         0,
         false,
         false,
         Indexes{0, 1, 2, 3}},
        {"wildcard and listed entitlement",
         kQev,
         kSVXMessagingEntitlement,
         {},
         0,
         false,
         false,
         Indexes{0, 4}},
        {"only the wildcard listens",
         kOtherService,
         kSVXMessagingEntitlement,
         {},
         0,
         false,
         false,
         Indexes{0}},
        {"243 reaches every client", kTesmor, kSVXMessagingEntitlement, 243, 0, false, false,
         Indexes{0, 1, 2, 3}},
        {"245 only who declared it", kTesmor, kSVXMessagingEntitlement, 245, 0, false, false, std::nullopt},
        {"a declared command", kTesmor, kSVXMessagingEntitlement, 100, 0, false, false, Indexes{1}},
        {"every required bit", kTesmor, kSVXMessagingEntitlement, {}, 0x6, false, false, Indexes{2}},
        {"no service: a list does not count",
         nullptr,
         kSVXMessagingEntitlement,
         {},
         0,
         false,
         false,
         Indexes{0, 1, 2, 3, 5}},
        {"ignoring the service",
         kTesmor,
         kSVXMessagingEntitlement,
         {},
         0,
         true,
         false,
         Indexes{0, 1, 2, 3, 4, 5}},
        {"notification services", kTesmor, kSVXMessagingEntitlement, {}, 0, false, true, Indexes{4}},
        {"another entitlement", kTesmor, kSVXSessionEntitlement, {}, 0, false, false, Indexes{6}},
        {"an entitlement nobody holds",
         kTesmor,
         kSVXRegistrationEntitlement,
         {},
         0,
         false,
         false,
         std::nullopt},
    };
    std::lock_guard lock(daemon->listenerLock());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto chosen = daemon->lockedRemoteObjectsWithService(c.service ? service(c.service) : nullptr,
                                                             c.entitlement, c.command, c.capabilities,
                                                             c.ignoreService, c.useNotificationServices);
        ASSERT_EQ(chosen.has_value(), c.expected.has_value());
        const Indexes expected = c.expected.value_or(Indexes{});
        if (chosen) {
            EXPECT_EQ(indexesOf(*chosen), expected);
        }
        for (std::size_t i = 0; i < clients.size(); ++i) {
            const bool listed = std::find(expected.begin(), expected.end(), i) != expected.end();
            EXPECT_EQ(daemon->lockedRemoteObjectAtIndex(i, c.service ? service(c.service) : nullptr,
                                                        c.entitlement, c.command, c.capabilities,
                                                        c.ignoreService, c.useNotificationServices),
                      listed)
                << "index " << i;
        }
    }
}

TEST_F(SVXDaemonBroadcastersTest, TopicNamingNoServiceChoosesByEntitlementAndCommandAlone) {
    const Value yes(true);
    addClient({{kTesmor}, {{kSVXMessagingEntitlement, yes}}});
    addClient({{kQev}, {{kSVXMessagingEntitlement, yes}}, {300}});
    addClient({{kQev}, {{kSVXSessionEntitlement, yes}}, {300}});
    addClient({{}, {{kSVXMessagingEntitlement, list({kTesmor})}}, {300}});
    const qlm::MessageContext context(clients[0].localObject, {});

    auto proxy = daemon->broadcasterForTopic("com.example.unknown", kSVXMessagingEntitlement, 300, context);

    EXPECT_THAT(indexesOf(proxy.targets()), ElementsAre(1));
    ASSERT_TRUE(proxy.messageContext());
    EXPECT_EQ(*proxy.messageContext(), context);
    EXPECT_TRUE(log.contains("Service found to find broadcaster (null)   topic: com.example.unknown"));
    ASSERT_TRUE(proxy.call("daemonConnected", {}));
    EXPECT_EQ(received(), (Received{{}, {"daemonConnected"}, {}, {}}));

    // Naming a service narrows it to that service's listeners.
    auto forTesmor = daemon->broadcasterForTopic("COM.ORVALE.TESMOR", kSVXMessagingEntitlement, std::nullopt);
    EXPECT_THAT(indexesOf(forTesmor.targets()), ElementsAre(0));
}

TEST_F(SVXDaemonBroadcastersTest, RegistrationBroadcasterOnlyForRegistrationTopicsAndListedServices) {
    addClient({{kQev}, {{kSVXRegistrationEntitlement, list({kQev})}}});
    addClient({{kQev}, {{kSVXRegistrationEntitlement, Value(true)}}});
    addClient({{kQev}, {{kSVXRegistrationEntitlement, list({kTesmor})}}});
    addClient({{kQev}, {{kSVXMessagingEntitlement, Value(true)}}});

    EXPECT_TRUE(
        daemon->registrationBroadcasterForTopic("com.orvale.private.zelkin.sms", std::nullopt).isNil());
    EXPECT_TRUE(daemon->registrationBroadcasterForTopic(std::nullopt, std::nullopt).isNil());

    auto proxy = daemon->registrationBroadcasterForTopic("COM.ORVALE.QEV", std::nullopt);
    ASSERT_FALSE(proxy.isNil());
    ASSERT_TRUE(proxy.call("daemonConnected", {}));
    EXPECT_EQ(received(), (Received{{"daemonConnected"}, {}, {}, {}}));
}

TEST_F(SVXDaemonBroadcastersTest, TopicBroadcasterHasEachEntitledClientOnceAndNoContext) {
    const Value yes(true);
    addClient({{kTesmor}, {{kSVXMessagingEntitlement, yes}, {kSVXSessionEntitlement, yes}}});  // 0
    addClient({{kTesmor}, {{kSVXUrgentPriorityMessagingEntitlement, yes}}});                   // 1
    addClient({{kTesmor}, {{kSVXLocalPairingEntitlement, yes}}});                              // 2
    addClient({{kQev}, {{kSVXMessagingEntitlement, yes}}});                                    // 3
    const qlm::MessageContext context(clients[0].localObject, {});

    auto proxy = daemon->broadcasterForTopic(kTesmor, context);
    EXPECT_THAT(indexesOf(proxy.targets()), UnorderedElementsAre(0, 1));
    EXPECT_FALSE(proxy.messageContext());
    ASSERT_TRUE(proxy.call("daemonConnected", {}));
    EXPECT_EQ(received(), (Received{{"daemonConnected"}, {"daemonConnected"}, {}, {}}));
    EXPECT_FALSE(log.contains("All targets for broadcast"));

    auto ignoring = daemon->broadcasterForTopicIgnoreServiceListener(kTesmor, true, context);
    EXPECT_THAT(indexesOf(ignoring.targets()), UnorderedElementsAre(0, 1, 3));

    // The accounts-sync topic names no service here: every entitled client, and the set is logged.
    auto sync = daemon->broadcasterForTopic("COM.ORVALE.PRIVATE.ZELKIN.ACCOUNTSSYNC", context);
    EXPECT_THAT(indexesOf(sync.targets()), UnorderedElementsAre(0, 1, 3));
    EXPECT_EQ(log.count("All targets for broadcast"), 1u);
    EXPECT_TRUE(log.contains(clients[3].remoteObject->description()));

    // A nil topic: every client, with the context.
    auto all = daemon->broadcasterForTopic(std::nullopt, context);
    EXPECT_THAT(indexesOf(all.targets()), ElementsAre(0, 1, 2, 3));
    EXPECT_TRUE(all.messageContext());
}

TEST_F(SVXDaemonBroadcastersTest, TableWideAndSingleClientBroadcasters) {
    addClient({{kTesmor}, {{kSVXAccountSyncEntitlement, Value(true)}}});
    addClient({{kTesmor}, {{kSVXAccountSyncEntitlement, list({kTesmor})}}});
    addClient({{kQev}, {{kSVXAccountSyncEntitlement, Value(false)}}});

    EXPECT_THAT(indexesOf(daemon->broadcasterWithMessageContext(std::nullopt).targets()),
                ElementsAre(0, 1, 2));
    EXPECT_THAT(indexesOf(daemon->broadcasterForTarget(nullptr, std::nullopt).targets()),
                ElementsAre(0, 1, 2));
    EXPECT_THAT(indexesOf(daemon->broadcasterForTarget(clients[2].remoteObject, std::nullopt).targets()),
                ElementsAre(2));
    EXPECT_THAT(
        indexesOf(daemon->broadcasterForEntitlement(kSVXAccountSyncEntitlement, std::nullopt).targets()),
        ElementsAre(0));
    // All three nil: every client.
    EXPECT_EQ(
        daemon->broadcasterForTopic(std::nullopt, std::nullopt, std::nullopt, std::nullopt).targetCount(),
        3u);

    auto single = daemon->broadcasterForLocalObject(clients[1].localObject, std::nullopt);
    ASSERT_TRUE(single.call("daemonConnected", {}));
    EXPECT_EQ(received(), (Received{{}, {"daemonConnected"}, {}}));

    auto pair = qlm::Connection::createPair(*m_clientQueue, *m_daemonQueue);
    ASSERT_TRUE(pair);
    auto stranger = qlm::LocalObject::create(pair->second, SVXDaemonProtocol(), SVXDaemonListenerProtocol(),
                                             std::make_shared<IgnoringTarget>(), *m_daemonQueue);
    EXPECT_TRUE(daemon->broadcasterForLocalObject(stranger, std::nullopt).isNil());
    stranger->portDidBecomeInvalid();
}

// What belongs to one client (a session's device socket) reaches that client alone, and only
// while it holds the entitlement for the service: no other client, however entitled.
TEST_F(SVXDaemonBroadcastersTest, TheListenerIDBroadcasterReachesOnlyThatEntitledClient) {
    const Value::Dict entitled{{kSVXSessionPrivateEntitlement, list({kQev})}};
    addClient({{kQev}, entitled});                                            // client-0
    addClient({{kQev}, entitled});                                            // client-1
    addClient({{kQev}, {{kSVXSessionPrivateEntitlement, list({kTesmor})}}});  // client-2
    struct Case {
        const char* listenerID;
        std::optional<Indexes> expected;
    };
    const Case cases[] = {
        {"client-1", Indexes{1}},   {"CLIENT-0", Indexes{0}}, {"client-2", std::nullopt},
        {"client-9", std::nullopt}, {"", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.listenerID);
        auto proxy = daemon->broadcasterForListenerID(c.listenerID, kSVXSessionPrivateEntitlement,
                                                      std::string(kQev), std::nullopt);
        if (!c.expected) {
            EXPECT_TRUE(proxy.isNil());
            continue;
        }
        EXPECT_THAT(indexesOf(proxy.targets()), ::testing::ContainerEq(*c.expected));
    }
    setHardReset();
    EXPECT_TRUE(daemon
                    ->broadcasterForListenerID("client-1", kSVXSessionPrivateEntitlement, std::string(kQev),
                                               std::nullopt)
                    .isNil());
}

TEST_F(SVXDaemonBroadcastersTest, WithoutClientsProxiesReachNobodyAndSelectionIsNil) {
    const std::vector<qlm::BroadcastProxy> proxies = {
        daemon->broadcasterWithMessageContext(std::nullopt),
        daemon->broadcasterForTarget(nullptr, std::nullopt),
        daemon->broadcasterForEntitlement(kSVXMessagingEntitlement, std::nullopt),
        daemon->broadcasterForTopic(kTesmor, kSVXMessagingEntitlement, 243, std::nullopt),
        daemon->broadcasterForTopic(kTesmor, kSVXMessagingEntitlement, std::nullopt),
        daemon->registrationBroadcasterForTopic(kTesmor, std::nullopt),
        daemon->broadcasterForTopic(kTesmor, std::nullopt),
        daemon->broadcasterForTopicIgnoreServiceListener(kTesmor, true, std::nullopt),
    };
    for (const auto& proxy : proxies) {
        EXPECT_FALSE(proxy.isNil());
        auto sent = proxy.call("daemonConnected", {});
        ASSERT_TRUE(sent);
        EXPECT_EQ(*sent, 0u);
    }
    std::lock_guard lock(daemon->listenerLock());
    EXPECT_FALSE(daemon->lockedRemoteObjectsWithService(nullptr, kSVXMessagingEntitlement, std::nullopt, 0));
    EXPECT_FALSE(daemon->lockedRemoteObjectsWithNotificationService(
        service(kTesmor), kSVXMessagingEntitlement, std::nullopt, 0));
}

TEST_F(SVXDaemonBroadcastersTest, AfterHardResetEveryBroadcasterIsNil) {
    addClient({{SVXWildCardTopic},
               {{kSVXMessagingEntitlement, Value(true)}, {kSVXRegistrationEntitlement, list({kTesmor})}}});
    setHardReset();

    const std::vector<qlm::BroadcastProxy> proxies = {
        daemon->broadcasterWithMessageContext(std::nullopt),
        daemon->broadcasterForLocalObject(clients[0].localObject, std::nullopt),
        daemon->broadcasterForTarget(clients[0].remoteObject, std::nullopt),
        daemon->broadcasterForTarget(nullptr, std::nullopt),
        daemon->broadcasterForEntitlement(kSVXMessagingEntitlement, std::nullopt),
        daemon->broadcasterForTopic(kTesmor, kSVXMessagingEntitlement, 243, std::nullopt),
        daemon->broadcasterForTopic(std::nullopt, std::nullopt, std::nullopt, std::nullopt),
        daemon->broadcasterForTopic(kTesmor, kSVXMessagingEntitlement, std::nullopt),
        daemon->registrationBroadcasterForTopic(kTesmor, std::nullopt),
        daemon->broadcasterForTopic(kTesmor, std::nullopt),
        daemon->broadcasterForTopicIgnoreServiceListener(std::nullopt, true, std::nullopt),
    };
    for (const auto& proxy : proxies) {
        EXPECT_TRUE(proxy.isNil());
        auto sent = proxy.call("daemonConnected", {});
        ASSERT_TRUE(sent);
        EXPECT_EQ(*sent, 0u);
    }
    EXPECT_EQ(log.count(kHardResetLine), proxies.size()) << "one line per request, not per nested call";
    EXPECT_THAT(received(), ElementsAre(IsEmpty()));

    // The selection itself does not look at the flag.
    std::lock_guard lock(daemon->listenerLock());
    EXPECT_TRUE(daemon->lockedRemoteObjectsWithService(service(kTesmor), kSVXMessagingEntitlement, 243, 0));
}

}  // namespace svx
