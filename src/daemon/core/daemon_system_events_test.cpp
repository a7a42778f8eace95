#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "daemon/core/daemon.h"
#include "daemon/core/daemon_test_support.h"
#include "daemon/core/entitlements.h"
#include "daemon/core/service_controller.h"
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
namespace qlm = platform::qlm;

constexpr const char* kTesmor = "com.orvale.tesmor";
constexpr const char* kQev = "com.orvale.qev";
constexpr const char* kUnexpectedWakeLine =
    "SVXDaemon got a wake when it was not asleep! Current sleep state: ";

// Notes the calls of the unlock hooks and answers the account questions from a table.
class SystemEventNeighbours final : public daemontest::QuietNeighbours {
  public:
    std::set<std::string> enabledAccountUniqueIDs() override {
        calls.push_back("enabledAccountUniqueIDs");
        return enabledIDs;
    }
    std::optional<std::vector<AccountDevices>> accountAndAdHocAccountsWithUniqueID(
        const std::string& uniqueID) override {
        auto it = accounts.find(uniqueID);
        if (it == accounts.end())
            return std::nullopt;
        return it->second;
    }
    void processStoredIncomingMessages() override { calls.push_back("processStoredIncomingMessages"); }
    void migrateMessageStoreClassA() override { calls.push_back("migrateMessageStoreClassA"); }
    void migrateMessageStoreClassC() override { calls.push_back("migrateMessageStoreClassC"); }
    void processStoredMessagesIncludingClassD(bool includingClassD) override {
        calls.push_back(std::string("processStoredMessagesIncludingClassD ") +
                        (includingClassD ? "YES" : "NO"));
    }

    std::set<std::string> enabledIDs;
    std::map<std::string, std::vector<AccountDevices>> accounts;
};

class IgnoringTarget final : public qlm::InvocationTarget {
  public:
    void performInvocation(const qlm::Invocation&) override {}
};

Value::Dict definition(const char* identifier) {
    return {{SVXServicePropertyIdentifier, Value(identifier)},
            {SVXServicePropertyPushTopic, Value(identifier)},
            {SVXServicePropertyServiceName, Value(identifier)}};
}

Value::Array devices(std::initializer_list<const char*> names) {
    Value::Array out;
    for (const char* name : names)
        out.emplace_back(Value::Dict{{"device", Value(name)}});
    return out;
}

}  // namespace

// A daemon without its start-up steps, on the manual clock, with one client per service: each
// client is entitled to messaging on its own service only and listens on nothing, so it hears
// exactly the broadcasts meant for every client of that service.
class SVXDaemonSystemEventsTest : public ::testing::Test {
  protected:
    struct Client {
        std::shared_ptr<qlm::Connection> clientEnd;
        std::shared_ptr<qlm::LocalObject> localObject;
        // "selector uniqueID devices-count" of each callback, in order of arrival.
        std::shared_ptr<std::vector<std::string>> received = std::make_shared<std::vector<std::string>>();
    };

    SVXDaemonSystemEventsTest() {
        daemon = makeDaemon();
        addClient(kTesmor);
        addClient(kQev);
    }

    ~SVXDaemonSystemEventsTest() override {
        for (auto& client : m_clients) {
            client.localObject->portDidBecomeInvalid();
            client.clientEnd->cancel();
        }
    }

    std::shared_ptr<SVXDaemon> makeDaemon() {
        SVXDaemonEnvironment environment;
        environment.serviceController = [this]() -> SVXDServiceController& { return m_services; };
        return std::make_shared<SVXDaemon>(SVXDaemon::Tag{}, neighbours, std::move(environment));
    }

    void addClient(const char* service) {
        auto pair = qlm::Connection::createPair(*m_clientQueue, *m_daemonQueue);
        ASSERT_TRUE(pair);
        Client client;
        client.clientEnd = pair->first;
        client.clientEnd->setEventHandler([received = client.received](const qlm::Event& event) {
            const auto* message = std::get_if<qlm::Message>(&event);
            if (!message)
                return;
            auto invocation = qlm::decodeInvocation(*message, SVXDaemonListenerProtocol());
            if (!invocation) {
                received->push_back("undecodable");
                return;
            }
            const auto& arguments = invocation->arguments();
            const auto* uniqueID = arguments.size() > 0 ? arguments[0].asString() : nullptr;
            const auto* list = arguments.size() > 1 ? arguments[1].asArray() : nullptr;
            received->push_back(invocation->selector() + " " + (uniqueID ? *uniqueID : "?") + " " +
                                (list ? std::to_string(list->size()) : "?"));
        });
        client.clientEnd->resume();
        client.localObject =
            qlm::LocalObject::create(pair->second, SVXDaemonProtocol(), SVXDaemonListenerProtocol(),
                                     std::make_shared<IgnoringTarget>(), *m_daemonQueue);
        pair->second->setEventHandler([](const qlm::Event&) {});
        pair->second->resume();

        SVXListenerRecord row;
        row.remoteObject = client.localObject->remoteObject();
        row.localObject = client.localObject;
        row.listenerID = std::string("client-") + service;
        row.entitlements = {{kSVXMessagingEntitlement, Value(Value::Array{Value(service)})}};
        {
            std::lock_guard lock(daemon->listenerLock());
            daemon->listenerRecordsForTesting().push_back(std::move(row));
        }
        m_clients.push_back(std::move(client));
    }

    // What the tesmor and the qev client have received so far.
    std::vector<std::string> receivedByTesmor() { return received(0); }
    std::vector<std::string> receivedByQev() { return received(1); }

    platform::ScopedTestRoot m_root;
    platform::CapturedLog log;
    platform::ManualDispatcher dispatcher;
    SystemEventNeighbours neighbours;
    std::shared_ptr<SVXDaemon> daemon;

  private:
    std::vector<std::string> received(std::size_t index) {
        dispatcher.runUntilIdle();
        return *m_clients[index].received;
    }

    std::shared_ptr<platform::Queue> m_clientQueue = platform::Queue::createSerial("clients");
    std::shared_ptr<platform::Queue> m_daemonQueue = platform::Queue::createSerial("daemon");
    platform::InMemoryPreferences m_preferences;
    platform::NotificationCenter m_notifications;
    SVXDServiceController m_services{
        {definition(kTesmor), definition(kQev)}, m_preferences, m_notifications, {}};
    std::vector<Client> m_clients;
};

TEST_F(SVXDaemonSystemEventsTest, SleepAndWakeMoveTheSleepStateOnTheManualClock) {
    // Steps: 'S' sleep, 'W' wake, a number: seconds to advance.
    struct Step {
        char event;
        double seconds = 0;
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
        std::uint8_t expected;
        std::optional<int> unexpectedWakeFrom;  // the state the warning names, when it is logged
    };
    const Case cases[] = {
        {"wake settles after 5 s", {{'S'}, {'W'}, {'+', 5.0}}, kSVXDeviceSleepStateUnknown, std::nullopt},
        {"just before 5 s it is still just woken",
         {{'S'}, {'W'}, {'+', 4.9}},
         kSVXDeviceSleepStateAwake,
         std::nullopt},
        {"sleep, wake and sleep within 5 s end asleep",
         {{'S'}, {'W'}, {'+', 2.0}, {'S'}, {'+', 5.0}},
         kSVXDeviceSleepStateAsleep,
         std::nullopt},
        {"a wake without a sleep is logged with the start state",
         {{'W'}, {'+', 5.0}},
         kSVXDeviceSleepStateUnknown,
         3},
        {"a second wake is logged with the just-woken state",
         {{'S'}, {'W'}, {'+', 1.0}, {'W'}},
         kSVXDeviceSleepStateAwake,
         2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto fresh = makeDaemon();
        log.clear();
        ASSERT_EQ(fresh->deviceIsAsleep(), kSVXDeviceSleepStateUnknown);
        for (const Step& step : c.steps) {
            if (step.event == 'S')
                fresh->systemWillSleep();
            else if (step.event == 'W')
                fresh->systemDidWake();
            else
                dispatcher.advance(step.seconds);
        }
        EXPECT_EQ(fresh->deviceIsAsleep(), c.expected);
        if (c.unexpectedWakeFrom) {
            // The daemon's log and the transport log.
            EXPECT_EQ(log.count(kUnexpectedWakeLine + std::to_string(*c.unexpectedWakeFrom)), 2u);
        } else {
            EXPECT_FALSE(log.contains(kUnexpectedWakeLine));
        }
        // What the last wake scheduled must not outlive this case's daemon into the next.
        dispatcher.advance(5.0);
    }
}

TEST_F(SVXDaemonSystemEventsTest, FirstUnlockWithoutCloudPairingOnlyReplaysStoredIncomingMessages) {
    neighbours.enabledIDs = {"A1"};
    neighbours.accounts["A1"] = {{"A1", kTesmor, devices({"watch"})}};

    daemon->systemDidLeaveFirstDataProtectionLock();
    dispatcher.advance(60.0);

    EXPECT_THAT(neighbours.calls, ElementsAre("processStoredIncomingMessages"));
    EXPECT_THAT(receivedByTesmor(), IsEmpty());
    EXPECT_THAT(receivedByQev(), IsEmpty());
}

TEST_F(SVXDaemonSystemEventsTest, CloudPairingBeforeFirstUnlockBroadcastsEachAccountsDevices10SecondsLater) {
    // A1 (tesmor, one other device) carries the ad-hoc account H1 (qev, none), which is enabled on
    // its own as well; A2 (qev) has no ad-hoc account; "gone" has no account any more.
    neighbours.enabledIDs = {"A1", "A2", "H1", "gone"};
    neighbours.accounts["A1"] = {{"A1", kTesmor, devices({"watch"})}, {"H1", kQev, {}}};
    neighbours.accounts["A2"] = {{"A2", kQev, devices({"pad", "laptop"})}};
    neighbours.accounts["H1"] = {{"H1", kQev, {}}};
    daemon->setCloudPairingBeforeFirstUnlock(true);

    daemon->systemDidLeaveFirstDataProtectionLock();
    EXPECT_FALSE(daemon->cloudPairingBeforeFirstUnlock());
    EXPECT_THAT(neighbours.calls, ElementsAre("processStoredIncomingMessages"));

    dispatcher.advance(9.9);
    EXPECT_THAT(receivedByTesmor(), IsEmpty());
    EXPECT_THAT(receivedByQev(), IsEmpty());

    dispatcher.advance(0.1);
    EXPECT_TRUE(log.contains("   => posting deferred device update"));
    EXPECT_THAT(receivedByTesmor(), ElementsAre("account:dependentDevicesUpdated: A1 1"));
    EXPECT_THAT(receivedByQev(),
                ElementsAre("account:dependentDevicesUpdated: H1 0", "account:dependentDevicesUpdated: A2 2",
                            "account:dependentDevicesUpdated: H1 0"));
    // Only where the enabled account has devices and its ad-hoc account has none.
    EXPECT_EQ(log.count("Broadcasting no devices for account H1 even though we have some"), 1u);

    // The update is a one-off: a later first-unlock call finds the flag cleared.
    daemon->systemDidLeaveFirstDataProtectionLock();
    dispatcher.advance(20.0);
    EXPECT_THAT(receivedByTesmor(), ElementsAre("account:dependentDevicesUpdated: A1 1"));
}

TEST_F(SVXDaemonSystemEventsTest, UnlockMigratesAndReplaysOnceThenDoesNothing) {
    daemon->systemDidLeaveDataProtectionLock();
    EXPECT_TRUE(daemon->hasProcessedMessagesAfterFirstUnlock());
    const std::vector<std::string> firstUnlock = {"migrateMessageStoreClassA", "migrateMessageStoreClassC",
                                                  "processStoredMessagesIncludingClassD NO"};
    EXPECT_EQ(neighbours.calls, firstUnlock);

    log.clear();
    daemon->systemDidLeaveDataProtectionLock();
    dispatcher.runUntilIdle();
    EXPECT_EQ(neighbours.calls, firstUnlock);
    EXPECT_FALSE(log.contains("System has left data protection lock"));
}

}  // namespace svx
