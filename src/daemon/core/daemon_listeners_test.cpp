#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "daemon/core/daemon.h"
#include "daemon/core/daemon_test_support.h"
#include "daemon/core/entitlements.h"
#include "platform/format.h"
#include "platform/notification_center.h"

namespace svx {
namespace {

using daemontest::DaemonHarness;
using platform::Value;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

Value strings(std::vector<std::string> values) {
    Value::Array out;
    for (auto& v : values) {
        out.emplace_back(std::move(v));
    }
    return Value(std::move(out));
}

// Rows are built straight from one end of a connection pair; the other end stays with the test.
class ListenerTableTest : public ::testing::Test {
  protected:
    ListenerTableTest() { harness.start(); }

    struct Client {
        std::shared_ptr<platform::qlm::Connection> daemonEnd;
        std::shared_ptr<platform::qlm::Connection> clientEnd;
        std::shared_ptr<platform::qlm::LocalObject> localObject;
    };

    Client addRow(int pid, const std::string& listenerID, Value::Dict setupInfo = {},
                  Value::Dict entitlements = {}) {
        auto pair =
            platform::qlm::Connection::createPair(platform::Queue::main(), platform::Queue::main()).value();
        Client client{pair.first, pair.second, nullptr};
        const bool added = daemon().setupListenerConnection(
            client.daemonEnd, listenerID, pid, setupInfo, entitlements,
            [&](const Value::Dict&, const std::shared_ptr<platform::qlm::LocalObject>& localObject) {
                client.localObject = localObject;
            });
        EXPECT_TRUE(added);
        clients.push_back(client);
        return client;
    }

    SVXDaemon& daemon() { return *harness.daemon; }

    std::vector<std::string> listenerIDs() {
        std::lock_guard lock(daemon().listenerLock());
        std::vector<std::string> out;
        for (const auto& row : daemon().listenerRecords()) {
            out.push_back(row.listenerID);
        }
        return out;
    }

    DaemonHarness harness;
    std::vector<Client> clients;
};

TEST_F(ListenerTableTest, ARowHoldsTheSetupInformationAndIsFoundByItsObjectsAndName) {
    auto client = addRow(101, "first",
                         {{"services", strings({"svc.a", "svc.b"})},
                          {"commands", Value(Value::Array{Value(7), Value(9)})},
                          {"capabilities", Value(5u)},
                          {"bundleID", Value("com.example.first")},
                          {"processName", Value("first-process")},
                          {"notificationServices", strings({"svc.a"})}},
                         {{kSVXMessagingEntitlement, Value(true)}});
    ASSERT_TRUE(client.localObject);
    {
        std::lock_guard lock(daemon().listenerLock());
        ASSERT_EQ(daemon().listenerRecords().size(), 1u);
        const auto& row = daemon().listenerRecords()[0];
        EXPECT_EQ(row.localObject, client.localObject);
        EXPECT_EQ(row.remoteObject, client.localObject->remoteObject());
        EXPECT_EQ(row.remoteObject->protocol().name(), kSVXDaemonListenerProtocolName);
        EXPECT_EQ(row.localObject->incomingProtocol().name(), kSVXDaemonProtocolName);
        EXPECT_THAT(row.services, ElementsAre("svc.a", "svc.b"));
        EXPECT_THAT(row.commands, ElementsAre(7, 9));
        EXPECT_EQ(row.capabilities, 5u);
        EXPECT_EQ(row.bundleID, "com.example.first");
        EXPECT_EQ(row.processName, "first-process");
        EXPECT_THAT(row.notificationServices, ElementsAre("svc.a"));
        EXPECT_EQ(row.pid, 101);
    }
    EXPECT_EQ(daemon().listenerWithName("first"), client.localObject->remoteObject());
    EXPECT_EQ(daemon().listenerWithName("second"), nullptr);
    EXPECT_EQ(daemon().listenerForLocalObject(client.localObject), client.localObject->remoteObject());
    EXPECT_THAT(daemon().listenerCachedServices(), ElementsAre("svc.a", "svc.b"));
    EXPECT_THAT(daemon().listenerCachedCommands(), ElementsAre(7, 9));
    EXPECT_THAT(daemon().stateMonitor().interestedBundleIDs(), ElementsAre("com.example.first"));
}

TEST_F(ListenerTableTest, ARefusedSetupAddsNothing) {
    auto pair =
        platform::qlm::Connection::createPair(platform::Queue::main(), platform::Queue::main()).value();
    bool completed = false;
    auto complete = [&](const Value::Dict&, const std::shared_ptr<platform::qlm::LocalObject>&) {
        completed = true;
    };
    EXPECT_FALSE(daemon().setupListenerConnection(nullptr, "id", 5, {}, {}, complete));
    EXPECT_FALSE(daemon().setupListenerConnection(pair.first, "", 5, {}, {}, complete));
    EXPECT_FALSE(completed);
    EXPECT_THAT(listenerIDs(), IsEmpty());
    EXPECT_TRUE(harness.log.contains("Tried to set up listener (ID: id) with empty listener port"));
}

TEST_F(ListenerTableTest, ANewConnectionFromTheSameProcessReplacesItsRow) {
    auto first = addRow(101, "first", {{"services", strings({"svc.a"})}});
    addRow(202, "other", {{"services", strings({"svc.b"})}});
    auto again = addRow(101, "again", {{"services", strings({"svc.c"})}});

    EXPECT_THAT(listenerIDs(), ElementsAre("other", "again"));
    EXPECT_FALSE(first.localObject->isValid());
    EXPECT_TRUE(again.localObject->isValid());
    EXPECT_THAT(harness.neighbours.calls,
                ElementsAre("cleanupSessionsForClient first", "cleanupSocketsForClient first"));
    EXPECT_THAT(daemon().listenerCachedServices(), ElementsAre("svc.b", "svc.c"));
    EXPECT_TRUE(harness.log.contains("Found existing listener"));
    EXPECT_TRUE(harness.log.contains(
        "We had 2 services before removing listener, now we have 1. This listener had 1."));
}

// Sessions and sockets find their client by its listener ID: another process may not take one a
// connected client holds (letter case ignored), and its connection going cleans up nobody's.
// The holder's own process may connect again under it.
TEST_F(ListenerTableTest, AListenerIDAConnectedClientHoldsIsRefusedToAnotherProcess) {
    auto victim = addRow(101, "victim", {{"services", strings({"svc.a"})}});
    for (const char* taken : {"victim", "VICTIM"}) {
        auto pair =
            platform::qlm::Connection::createPair(platform::Queue::main(), platform::Queue::main()).value();
        bool completed = false;
        EXPECT_FALSE(daemon().setupListenerConnection(
            pair.first, taken, 202, {}, {},
            [&](const Value::Dict&, const std::shared_ptr<platform::qlm::LocalObject>&) {
                completed = true;
            }));
        EXPECT_FALSE(completed);
        pair.second->cancel();
        harness.dispatcher.runUntilIdle();
    }
    EXPECT_THAT(listenerIDs(), ElementsAre("victim"));
    EXPECT_TRUE(victim.localObject->isValid());
    EXPECT_THAT(harness.neighbours.calls, IsEmpty());
    EXPECT_TRUE(harness.log.contains(
        "Refusing listener ID VICTIM for pid 202: a connected client (pid 101) holds it"));

    auto again = addRow(101, "victim");
    EXPECT_THAT(listenerIDs(), ElementsAre("victim"));
    EXPECT_TRUE(again.localObject->isValid());
}

// Listener IDs are known in advance, so a client the registry grants nothing may hold one a real
// client will ask for: it keeps the ID only from clients granted nothing too. A granted client takes
// it over, the holder's connection is dropped with its sessions and sockets, and a granted holder
// keeps its ID from everyone.
TEST_F(ListenerTableTest, AClientGrantedNothingKeepsNoListenerIDFromAGrantedClient) {
    const Value::Dict nothing;
    const Value::Dict deniedOnly{{kSVXMessagingEntitlement, Value(false)},
                                 {kSVXSessionEntitlement, Value(Value::Array{})}};
    const Value::Dict granted{{kSVXMessagingEntitlement, Value(true)}};
    const Value::Dict grantedList{{kSVXSessionEntitlement, strings({"svc.a"})}};
    struct Case {
        const char* name;
        const Value::Dict& holder;
        const Value::Dict& newcomer;
        bool takenOver;
    };
    const Case cases[] = {
        {"nothing then nothing", nothing, nothing, false},
        {"nothing then denied only", nothing, deniedOnly, false},
        {"nothing then granted", nothing, granted, true},
        {"denied only then a granted list", deniedOnly, grantedList, true},
        {"granted then nothing", granted, nothing, false},
        {"granted then granted", granted, grantedList, false},
    };
    int pid = 1000;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        harness.neighbours.calls.clear();
        const int holderPid = ++pid;
        const int newcomerPid = ++pid;
        auto holder = addRow(holderPid, "com.example.real-client", {}, c.holder);
        auto pair =
            platform::qlm::Connection::createPair(platform::Queue::main(), platform::Queue::main()).value();
        std::shared_ptr<platform::qlm::LocalObject> newcomer;
        const bool added = daemon().setupListenerConnection(
            pair.first, "COM.example.real-client", newcomerPid, {}, c.newcomer,
            [&](const Value::Dict&, const std::shared_ptr<platform::qlm::LocalObject>& localObject) {
                newcomer = localObject;
            });
        EXPECT_EQ(added, c.takenOver);
        EXPECT_EQ(newcomer != nullptr, c.takenOver);
        EXPECT_EQ(holder.localObject->isValid(), !c.takenOver);
        ASSERT_EQ(daemon().pidHoldingListenerID("com.example.real-client")->pid,
                  c.takenOver ? newcomerPid : holderPid);
        EXPECT_THAT(listenerIDs(), ::testing::SizeIs(1));
        if (c.takenOver) {
            EXPECT_THAT(harness.neighbours.calls,
                        ElementsAre("cleanupSessionsForClient com.example.real-client",
                                    "cleanupSocketsForClient com.example.real-client"));
            EXPECT_TRUE(harness.log.contains(platform::format(
                "Listener ID COM.example.real-client goes to pid %d: the client holding it (pid %d) is "
                "granted nothing",
                newcomerPid, holderPid)));
        } else {
            EXPECT_THAT(harness.neighbours.calls, IsEmpty());
        }
        daemon().cleanupListenerWithPid(c.takenOver ? newcomerPid : holderPid);
        pair.second->cancel();
        harness.dispatcher.runUntilIdle();
        ASSERT_THAT(listenerIDs(), IsEmpty());
    }
}

// The clean-up acts for the connection that goes: while another connection holds its ID (however
// the table came to hold it twice), the sessions and sockets under that ID are the other's and
// stay; the last holder's going cleans them up.
TEST_F(ListenerTableTest, AConnectionGoingCleansUpOnlyWhatNoOtherConnectionHolds) {
    auto first = addRow(101, "shared");
    auto second = addRow(202, "other");
    daemon().listenerRecordsForTesting()[1].listenerID = "SHARED";
    std::lock_guard lock(daemon().listenerLock());
    daemon().removeLocalListenerObject(second.localObject);
    EXPECT_THAT(listenerIDs(), ElementsAre("shared"));
    EXPECT_THAT(harness.neighbours.calls, IsEmpty());
    EXPECT_TRUE(harness.log.contains(
        "Not cleaning up sessions and sockets of listener ID SHARED: another connection holds it"));

    daemon().removeLocalListenerObject(first.localObject);
    EXPECT_THAT(listenerIDs(), IsEmpty());
    EXPECT_THAT(harness.neighbours.calls,
                ElementsAre("cleanupSessionsForClient shared", "cleanupSocketsForClient shared"));
}

TEST_F(ListenerTableTest, ASuspendedProcessLosesItsRowAndTheDerivedSetsFollow) {
    addRow(101, "keeps",
           {{"services", strings({"svc.a"})},
            {"commands", Value(Value::Array{Value(1)})},
            {"bundleID", Value("com.example.keeps")}});
    auto suspended = addRow(202, "goes",
                            {{"services", strings({"svc.a", "svc.b"})},
                             {"commands", Value(Value::Array{Value(2)})},
                             {"bundleID", Value("com.example.goes")}},
                            {{kSVXLurvaneEntitlement, Value(false)}});
    addRow(303, "no-bundle");
    EXPECT_THAT(daemon().stateMonitor().interestedBundleIDs(),
                ElementsAre("com.example.keeps", "com.example.goes"));

    daemon().stateMonitor().reportStateChange(
        Value(Value::Dict{{platform::kApplicationStateProcessIDKey, 202},
                          {platform::kApplicationStateKey, platform::kApplicationStateSuspended}}));
    harness.dispatcher.runUntilIdle();

    EXPECT_THAT(listenerIDs(), ElementsAre("keeps", "no-bundle"));
    EXPECT_FALSE(suspended.localObject->isValid());
    EXPECT_THAT(daemon().listenerCachedServices(), ElementsAre("svc.a"));
    EXPECT_THAT(daemon().listenerCachedCommands(), ElementsAre(1));
    EXPECT_THAT(daemon().stateMonitor().interestedBundleIDs(), ElementsAre("com.example.keeps"));
    EXPECT_THAT(harness.neighbours.calls,
                ElementsAre("proximityClientInstancesRemoved", "cleanupSessionsForClient goes",
                            "cleanupSocketsForClient goes"));
    EXPECT_EQ(harness.log.count("PID: 202 was suspended"), 2u);
    EXPECT_TRUE(harness.log.contains(
        "We had 2 commands before removing listener, now we have 1. This listener had 1."));
}

TEST_F(ListenerTableTest, EitherDisconnectNotificationRemovesTheRowOnce) {
    auto& center = platform::NotificationCenter::defaultCenter();
    auto byLocal = addRow(101, "by-local");
    auto byRemote = addRow(202, "by-remote");
    addRow(303, "stays");

    center.post(kSVXLocalObjectDidDisconnectNotification, byLocal.localObject.get());
    center.post(kSVXRemoteObjectDidDisconnectNotification, byRemote.localObject->remoteObject().get());
    EXPECT_THAT(listenerIDs(), ElementsAre("stays"));

    // Objects no longer in the table change nothing.
    center.post(kSVXLocalObjectDidDisconnectNotification, byLocal.localObject.get());
    center.post(kSVXRemoteObjectDidDisconnectNotification, byLocal.localObject->remoteObject().get());
    EXPECT_THAT(listenerIDs(), ElementsAre("stays"));
    EXPECT_EQ(harness.log.count("Removing listener ID:"), 2u);
}

TEST_F(ListenerTableTest, AClientThatClosesItsConnectionLosesItsRow) {
    auto client = daemontest::TestClient::connect(platform::Queue::main());
    ASSERT_TRUE(client);
    client->requestGrant("client-1", {{"services", strings({"svc.a"})}});
    ASSERT_TRUE(harness.runUntil([&] { return !client->replies().empty(); }));
    ASSERT_THAT(listenerIDs(), ElementsAre("client-1"));

    client.reset();
    ASSERT_TRUE(harness.runUntil([&] { return listenerIDs().empty(); }));
    EXPECT_THAT(daemon().listenerCachedServices(), IsEmpty());
    EXPECT_TRUE(harness.log.contains("received QLM_ERROR_CONNECTION_INVALID"));
    EXPECT_TRUE(harness.log.contains("localObjectDiedNotification: "));
}

TEST_F(ListenerTableTest, RemovingAClientWithoutServicesLeavesTheTopicsAlone) {
    addRow(101, "with", {{"services", strings({"svc.a"})}});
    auto without = addRow(202, "without");
    std::lock_guard lock(daemon().listenerLock());
    daemon().removeLocalListenerObject(without.localObject);
    EXPECT_THAT(listenerIDs(), ElementsAre("with"));
    EXPECT_THAT(daemon().listenerCachedServices(), ElementsAre("svc.a"));
    EXPECT_FALSE(harness.log.contains("We had"));
}

TEST_F(ListenerTableTest, AnExceptionDuringRemovalIsReportedAndLeavesTheTableWhole) {
    auto client = addRow(101, "client", {{"services", strings({"svc.a"})}});
    harness.neighbours.throwOnSessionCleanup = true;
    auto& center = platform::NotificationCenter::defaultCenter();
    center.post(kSVXLocalObjectDidDisconnectNotification, client.localObject.get());

    EXPECT_TRUE(harness.log.contains("Exception removing listener: session clean-up failed"));
    EXPECT_THAT(listenerIDs(), ElementsAre("client"));
    EXPECT_THAT(daemon().listenerCachedServices(), ElementsAre("svc.a"));

    harness.neighbours.throwOnSessionCleanup = false;
    center.post(kSVXLocalObjectDidDisconnectNotification, client.localObject.get());
    EXPECT_THAT(listenerIDs(), IsEmpty());
    EXPECT_THAT(daemon().listenerCachedServices(), IsEmpty());
}

TEST_F(ListenerTableTest, ALocalPairingClientLeavingClearsTheSyncFlags) {
    auto client = addRow(404, "pairing", {}, {{kSVXLocalPairingEntitlement, Value(true)}});
    SVXVennicInterface& admission = harness.vennic;
    admission.setInitialSyncInProgress(true);
    admission.setDembriskSyncInProgress(true);

    daemon().cleanupListenerWithPid(404);
    EXPECT_FALSE(admission.initialSyncInProgress());
    EXPECT_FALSE(admission.dembriskSyncInProgress());
}

TEST_F(ListenerTableTest, TheStateDumpWritesOneBlockPerListener) {
    addRow(505, "dumped", {{"processName", Value("dumper")}, {"commands", Value(Value::Array{Value(3)})}});
    harness.log.clear();
    daemon().logState();
    EXPECT_TRUE(harness.log.contains("     Listener ID: dumped (505:dumper)"));
    EXPECT_EQ(harness.log.count("        Commands: "), 1u);
    EXPECT_EQ(harness.log.count(std::string(70, '=')), 3u);
    EXPECT_TRUE(harness.log.contains(std::string(35, '=')));
}

}  // namespace
}  // namespace svx
