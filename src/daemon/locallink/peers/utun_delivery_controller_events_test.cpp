/*
 * Drives SVXUTunDeliveryController with link, account, pairing and nearby events on a hand-run
 * clock, and compares what comes out as plain strings, counters and log lines. The fixture
 * replaces the socket layer: open requests pile up until a test answers them, so a test decides
 * exactly when a peer's connections come up. Work is posted to the main queue and the dispatcher
 * is run until idle, which makes the effects of one step visible before the next begins. Tables of
 * cases rebuild the controller or reset the recorders between rows, because the fixture's
 * listener, log and counters outlive a single row.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "daemon/core/daemon_housekeeping.h"
#include "daemon/core/priority_queue_controller.h"
#include "daemon/locallink/peers/local_delivery_message.h"
#include "daemon/locallink/peers/utun_delivery_controller.h"
#include "daemon/locallink/peers/utun_peer.h"
#include "daemon/pairing/pairing_manager.h"
#include "daemon/pairing/pairing_manager_test_support.h"
#include "platform/device_properties.h"
#include "platform/log.h"
#include "platform/manual_dispatcher.h"
#include "platform/preferences.h"
#include "platform/queue.h"
#include "platform/system_monitor.h"
#include "platform/transport_thread.h"

namespace svx {
namespace {

using Value = platform::Value;

// Writes both kinds of report into one list, so a comparison checks their order and number as well
// as their content. An unexpected extra report therefore fails a test just as a missing one does.
struct Listener : SVXUTunDeliveryControllerConnectivityDelegate {
    std::vector<std::string> events;
    void deliveryControllerUniqueIDIsConnected(SVXUTunDeliveryController&, const std::string& uniqueID,
                                               bool on) override {
        events.push_back("connected " + uniqueID + (on ? " YES" : " NO"));
    }
    void deliveryControllerUniqueIDIsNearby(SVXUTunDeliveryController&, const std::string& uniqueID,
                                            bool on) override {
        events.push_back("nearby " + uniqueID + (on ? " YES" : " NO"));
    }
};

// The controller with its peers' connections opening real socket pairs on demand, its session
// clean-ups and metrics recorded, and the clock starting at 100 s.
class SVXUTunDeliveryControllerEventsTest : public ::testing::Test {
  protected:
    using Open = std::pair<std::shared_ptr<platform::Queue>, SVXUTunConnection::OpenSocketCompletion>;

    // The shared collaborators are set before the first controller is made, so that a connection
    // opened by one of its peers finds them. The member initialisers have already run at this
    // point, so m_transport is valid here although it is declared near the end of the class.
    SVXUTunDeliveryControllerEventsTest() {
        SVXUTunConnection::Collaborators collaborators;
        collaborators.transportThread = [transport = m_transport] { return transport; };
        collaborators.openSocketWithOptions = [this](const Value::Dict&,
                                                     std::shared_ptr<platform::Queue> queue,
                                                     SVXUTunConnection::OpenSocketCompletion completion) {
            // The request is only stored. The connection stays unopened until answerOpens() runs,
            // which lets a test look at the state in between. The separate counter is needed
            // because answering empties the list.
            m_opens.emplace_back(std::move(queue), std::move(completion));
            ++opened;
        };
        collaborators.closeSocketWithOptions = [](const Value::Dict&) {};
        collaborators.suspendSocketWithOptions = [](const Value::Dict&) {};
        collaborators.resumeSocketWithOptions = [](const Value::Dict&) {};
        SVXUTunConnection::setSharedCollaborators(collaborators);
        makeController();
    }

    // The order matters. The controller goes first and the work it left queued is run while the
    // recorders still exist; only then are the shared collaborators dropped, since the open
    // callback captures this fixture and must not outlast it. The far ends are closed last.
    ~SVXUTunDeliveryControllerEventsTest() override {
        controller.reset();
        dispatcher.runUntilIdle();
        SVXUTunConnection::setSharedCollaborators({});
        m_transport->cancel();
        for (int fd : m_farEnds)
            close(fd);
    }

    // Replaces the controller and forgets open requests that nobody answered, so they cannot be
    // answered on behalf of the next one. It leaves the recorded events, sessions, metrics and the
    // opened counter alone; a caller that compares them has to clear them itself.
    void makeController() {
        // Assigning the new controller directly would build it while the old one still lived.
        // Resetting first and draining the dispatcher keeps the two from overlapping.
        controller.reset();
        dispatcher.runUntilIdle();
        m_opens.clear();
        controller = std::make_unique<SVXUTunDeliveryController>(&queues);
        controller->setEventCollaborators(
            {.resetAllOTRSessions = [this] { sessions.push_back("reset"); },
             .removeAllCachedOTRSessions = [this] { sessions.push_back("cached"); },
             .removeOTRSessionKeysForAllTokens = [this] { sessions.push_back("keys"); },
             .submitAggregateMetric = [this](const std::string& name,
                                             std::int64_t value) { metrics.emplace_back(name, value); }});
        controller->registerWithSystemMonitor(monitor);
        controller->addConnectivityDelegate(listener);
    }

    // Returns only after the work, and whatever it queued that is already due, has run. That is
    // why the callers can capture locals by reference. Timers set for later stay pending until the
    // clock is advanced.
    template <class Work>
    void onMain(Work work) {
        platform::Queue::main().async(work);
        dispatcher.runUntilIdle();
    }

    // The local-link controller answers every open asked for so far with a connected socket.
    void answerOpens() {
        const std::array<std::uint8_t, 16> instance{1};
        // The list is swapped out before the loop, so an open requested by a completion goes into
        // the fresh list and waits for the next call instead of changing the vector being walked.
        for (auto& [queue, completion] : std::exchange(m_opens, {})) {
            int fds[2];
            ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
            // The far end is kept open until teardown; closing it earlier would look to the
            // connection like the peer hanging up.
            m_farEnds.push_back(fds[1]);
            // The completion runs on the queue that came with the request, and the near end of the
            // pair is handed over to it.
            queue->sync([&] { completion(std::string("1"), 0, instance.data(), 0, fds[0], std::nullopt); });
            dispatcher.runUntilIdle();
        }
    }

    std::shared_ptr<SVXUTunPeer> defaultPeer() {
        return controller->copyPeerWithID(kSVXDefaultPairedDeviceID);
    }

    // No default peer counts as no OTR, so this can be asked after a removal too. The flag is read
    // from the peer's connection for priority 200.
    bool defaultPeerHasOTR() {
        const auto peer = defaultPeer();
        return peer && peer->copyConnectionForPriority(200)->enableOTR();
    }

    // Declared first and so destroyed last, after the controller and the queues whose work it
    // runs.
    platform::ManualDispatcher dispatcher{platform::Date{100.0}};
    platform::CapturedLog log;
    SVXDaemonPriorityQueueController queues;
    platform::SystemMonitor monitor;
    std::shared_ptr<Listener> listener = std::make_shared<Listener>();
    std::vector<std::string> sessions;
    std::vector<std::pair<std::string, std::int64_t>> metrics;
    std::size_t opened = 0;
    std::unique_ptr<SVXUTunDeliveryController> controller;

  private:
    const std::shared_ptr<platform::TransportThread> m_transport =
        platform::TransportThread::init("test.transport");
    std::vector<Open> m_opens;
    std::vector<int> m_farEnds;
};

// A std::string, so that literals can be joined to it with + in the expected events.
const std::string kDefault = kSVXDefaultPairedDeviceID;

// The link report of the default paired device waits for the local accounts; once they are set up
// a link that is up enables the connection, and each change of the link runs the default peer's
// broadcast, which says connected only while both the link and the peer's connections are up.
TEST_F(SVXUTunDeliveryControllerEventsTest, TheDefaultLinkWaitsForTheLocalAccounts) {
    const struct {
        const char* name;
        // U / D: the link manager reports the link up / down; A: the local accounts are set up;
        // E: the connection is enabled directly; S: the local-link controller answers the opens.
        const char* steps;
        // Open requests made over the whole case, whether or not they were answered. Enabling the
        // connection asks for three; a case that never enables it stays at 0. In "AUSU" the second
        // U leaves the count at 3.
        std::size_t opens;
        // In "AUS" the U broadcasts NO, because the link is up but no socket has been answered
        // yet, and the S then brings YES: three sockets, one report. In "AES" the sockets come up
        // while the link is down, so the answer is NO.
        std::vector<std::string> broadcasts;
    } cases[] = {
        {"up before the accounts only waits", "US", 0, {}},
        {"the accounts run the waiting report",
         "USAS",
         3,
         {"connected " + kDefault + " NO", "connected " + kDefault + " YES"}},
        {"down cancels the waiting report", "UDAS", 0, {}},
        {"ready: up enables and broadcasts",
         "AUS",
         3,
         {"connected " + kDefault + " NO", "connected " + kDefault + " YES"}},
        {"down while the peer is up",
         "AUSD",
         3,
         {"connected " + kDefault + " NO", "connected " + kDefault + " YES",
          "connected " + kDefault + " NO"}},
        {"a repeated up only enables again",
         "AUSU",
         3,
         {"connected " + kDefault + " NO", "connected " + kDefault + " YES"}},
        {"the peer up while the link is down", "AES", 3, {"connected " + kDefault + " NO"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        makeController();
        opened = 0;
        // Each letter runs to idle before the next is read, so the order of the letters is the
        // order the controller sees. An S with nothing to answer, such as the first one in "USAS",
        // does nothing.
        for (const char* step = c.steps; *step; ++step) {
            switch (*step) {
                case 'U':
                    onMain([&] { controller->defaultPeerConnectivityChanged(true); });
                    break;
                case 'D':
                    onMain([&] { controller->defaultPeerConnectivityChanged(false); });
                    break;
                case 'A':
                    onMain([&] { controller->localAccountSetupCompleted(); });
                    break;
                case 'E':
                    onMain([&] { controller->enableConnectionForDefaultPairedDevice(true); });
                    break;
                case 'S':
                    answerOpens();
                    break;
            }
        }
        EXPECT_EQ(opened, c.opens);
        EXPECT_EQ(listener->events, c.broadcasts);
        // The listener is shared by the cases, and makeController() does not empty it.
        listener->events.clear();
    }
    EXPECT_TRUE(log.contains("local account setup has not finished yet - defer default peer connected"));
    EXPECT_TRUE(log.contains("calling deferred default peer connected"));
}

// The default paired device stays connected from 100 s to 130.7 s: one metric of 30 s; a
// disconnect without a connect before it measures nothing.
TEST_F(SVXUTunDeliveryControllerEventsTest, TheConnectedTimeIsSubmittedInWholeSeconds) {
    controller->localAccountSetupCompleted();
    onMain([&] { controller->defaultPeerConnectivityChanged(true); });
    // The clock has not moved since the link came up, so the connected time starts at 100 s.
    answerOpens();
    ASSERT_EQ(listener->events.back(), "connected " + kDefault + " YES");
    dispatcher.advance(30.7);
    onMain([&] { controller->defaultPeerConnectivityChanged(false); });
    // 30.7 s gives 30, not 31: the fraction is dropped rather than rounded, while the log line
    // keeps it.
    EXPECT_EQ(metrics, (decltype(metrics){{"com.orvale.SVX.LocalConnectedTime", 30}}));
    EXPECT_TRUE(log.contains("Submitting pellowd metric for connected time 30.7"));

    onMain([&] { controller->setDeviceUniqueIDToHzqUUID({{"W1", "U1"}}); });
    const auto w1 = controller->copyPeerWithID("W1");
    // W1 never had a connection, so reporting a change through its delegate broadcasts NO. The
    // metric count staying at 1 shows that this submitted nothing.
    onMain([&] { w1->delegate()->peerConnectivityChanged(*w1); });
    EXPECT_EQ(listener->events.back(), "connected W1 NO");
    EXPECT_EQ(metrics.size(), 1u);
}

// Nearby changes of a peer reach the listeners while the screen is lit or when forced; the default
// peer's own nearby reports are always forced, and one that changes nothing goes nowhere.
TEST_F(SVXUTunDeliveryControllerEventsTest, NearbyIsBroadcastWhileTheScreenIsLitOrWhenForced) {
    onMain([&] { controller->setDeviceUniqueIDToHzqUUID({{"W1", "U1"}}); });
    const auto w1 = controller->copyPeerWithID("W1");
    w1->setIsNearby(true);
    const struct {
        const char* name;
        bool lit;
        bool force;
        bool broadcast;
    } cases[] = {{"lit", true, false, true},
                 {"dark", false, false, false},
                 {"dark, forced", false, true, true},
                 {"lit, forced", true, true, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.lit)
            monitor.simulateScreenPowerUpForTesting();
        else
            monitor.simulateScreenPowerDownForTesting();
        // Lets the screen change reach the controller before the nearby report is made.
        dispatcher.runUntilIdle();
        w1->setIsNearby(true);
        // Setting the nearby flag may itself set off a report, so the list is emptied after it.
        // What is compared then comes only from the explicit call below.
        listener->events.clear();
        onMain([&] { w1->delegate()->peerNearbyStateChanged(*w1, c.force); });
        EXPECT_EQ(listener->events,
                  c.broadcast ? std::vector<std::string>{"nearby W1 YES"} : std::vector<std::string>{});
    }
    listener->events.clear();
    onMain([&] {
        // The first call changes the state and is broadcast; the second repeats it and adds
        // nothing, hence a single event.
        controller->defaultPeerNearbyChanged(true);
        controller->defaultPeerNearbyChanged(true);
    });
    EXPECT_EQ(listener->events, std::vector<std::string>{"nearby " + kDefault + " YES"});
    EXPECT_TRUE(controller->defaultPeerIsNearby());
}

// Disabling the default paired device's connection ends what it holds with 14; without a default
// peer there is nothing to enable or disable.
TEST_F(SVXUTunDeliveryControllerEventsTest, DisablingTheDefaultConnectionEndsItsMessagesWith14) {
    std::vector<std::int64_t> codes;
    SVXUTunSendDataRequest request;
    request.topic = "com.example.t";
    request.data = Value::Data{1, 2, 3};
    request.uriToDeviceID = {{"SVXDefaultPairedDevice", Value(Value::Dict{{"device-id", Value(kDefault)}})}};
    // Captures codes by reference, so the message has to be finished before the test body ends;
    // disabling the connection sees to that.
    request.completionBlock = [&](std::int64_t code, const std::optional<std::string>&) {
        codes.push_back(code);
    };
    controller->sendData(request);
    dispatcher.runUntilIdle();
    // The connection has not been enabled, so the message is held and its completion has not been
    // called.
    EXPECT_TRUE(codes.empty());
    onMain([&] { controller->enableConnectionForDefaultPairedDevice(false); });
    EXPECT_EQ(codes, std::vector<std::int64_t>{14});

    // Takes the default peer out of the map, so the enable that follows finds nothing, logs it and
    // asks for no socket.
    controller->removeUTunPeerWithDeviceUniqueID(kDefault, std::nullopt, 24);
    onMain([&] { controller->enableConnectionForDefaultPairedDevice(true); });
    EXPECT_TRUE(log.contains("No connection found for default paired device " + kDefault + "."));
    EXPECT_EQ(opened, 0u);
}

// A new pairing drops the OTR sessions and switches OTR on 60 s later, unless "DisableOTR" says
// YES; a removal before then cancels the switch and OTR stays off. An update gives OTR again only
// to a default peer that had it.
TEST_F(SVXUTunDeliveryControllerEventsTest, OTRFollowsThePairedDeviceAfterSixtySeconds) {
    const struct {
        const char* name;
        bool disableOTR;
        std::optional<double> removeAfter;
        bool otr;
        // The clean-ups in call order. Adding a device gives "keys", "cached"; the timer firing
        // adds "reset". Removal at 30 s repeats the first pair, and "reset" never comes because
        // the timer is gone.
        std::vector<std::string> sessions;
    } cases[] = {
        {"added", false, std::nullopt, true, {"keys", "cached", "reset"}},
        {"removed before the timer", false, 30.0, false, {"keys", "cached", "keys", "cached"}},
        {"added with OTR disabled", true, std::nullopt, false, {"keys", "cached"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto preferences = std::make_shared<platform::InMemoryPreferences>();
        // The preference is in place before the controller is made, so it holds from the
        // controller's first read of it.
        ASSERT_TRUE(preferences->setValue("DisableOTR", Value(c.disableOTR), "com.orvale.svx"));
        platform::Preferences::setSharedForTesting(preferences);
        makeController();
        // Cleared after makeController(), so anything the previous controller recorded while being
        // torn down does not count towards this case.
        sessions.clear();
        // Told the way the pairing manager tells it.
        pairingtest::InMemoryPlatform facilities;
        SVXPairingManager pairing({}, facilities.forManager());
        controller->registerWithPairingManager(pairing);
        ASSERT_TRUE(pairing.addLocalPairedDevice("6A1B2C3D-0000-4000-8000-00000000AAAA"));
        ASSERT_TRUE(pairing.setPairedDeviceInfo(
            Value(Value::Dict{{platform::SVXDevicePropertyEncryptionClassAKey, Value(Value::Data{0xA})},
                              {platform::SVXDevicePropertyEncryptionClassCKey, Value(Value::Data{0xC})},
                              {platform::SVXDevicePropertyEncryptionKey, Value(Value::Data{0xD})},
                              {platform::SVXDevicePropertyIdentifier, Value("PHONE-A")}})));
        dispatcher.runUntilIdle();
        // The timer is armed by the pairing itself, but OTR must still be off at this moment.
        EXPECT_EQ(controller->hasOTREnableTimer(), !c.disableOTR);
        EXPECT_FALSE(defaultPeerHasOTR());
        if (c.removeAfter) {
            dispatcher.advance(*c.removeAfter);
            onMain([&] { controller->didRemovePairedDevice(Value()); });
        }
        // Brings the clock to 59.9 s after the pairing in each case: with a removal at 30 s only
        // 29.9 s are left to advance. The next step of 0.2 s goes to 60.1 s, so the two checks
        // enclose the 60 s mark.
        dispatcher.advance(59.9 - c.removeAfter.value_or(0));
        EXPECT_FALSE(defaultPeerHasOTR());
        dispatcher.advance(0.2);
        EXPECT_EQ(defaultPeerHasOTR(), c.otr);
        EXPECT_EQ(controller->isOTRInitialized(), c.otr);
        // True for three different reasons: the timer has fired, was cancelled by the removal, or
        // was never armed.
        EXPECT_FALSE(controller->hasOTREnableTimer());
        EXPECT_EQ(sessions, c.sessions);

        // The update switches OTR on again where it had been switched on.
        onMain([&] { defaultPeer()->setEnableOTR(false); });
        // OTR has just been switched off by hand, so if it is on afterwards the update must have
        // done it. In the cases where it never came on, the update leaves it off.
        onMain([&] { controller->didUpdatePairedDevice(Value()); });
        EXPECT_EQ(defaultPeerHasOTR(), c.otr);
    }
    // The shared preferences outlive this fixture; without this, later tests in the same process
    // would read the last case's "DisableOTR".
    platform::Preferences::setSharedForTesting(nullptr);
}

// What a peer receives reaches the delegate with the device the peer is stored under; a peer that
// is no longer in the map names no device.
TEST_F(SVXUTunDeliveryControllerEventsTest, TheUpCallsNameTheDeviceOfThePeerMap) {
    struct Delegate : SVXUTunDeliveryControllerDelegate {
        std::vector<std::string> events;
        // Puts the whole message on one line, for example "protobuf t [W1] B1 100 R". The brackets
        // make an empty device ID visible as [], and a missing response identifier shows as "-".
        void record(const char* kind, const IncomingMessage& m) {
            events.push_back(std::string(kind) + " " + m.topic + " [" + m.deviceID + "] " + m.btUUID + " " +
                             std::to_string(m.priority) + " " + m.peerResponseIdentifier.value_or("-"));
        }
        void deliveryControllerProtobufReceived(SVXUTunDeliveryController&, const platform::SVXProtobuf&,
                                                const IncomingMessage& m) override {
            record("protobuf", m);
        }
        void deliveryControllerDataReceived(SVXUTunDeliveryController&, const Value::Data&,
                                            const IncomingMessage& m) override {
            record("data", m);
        }
        void deliveryControllerMessageReceived(SVXUTunDeliveryController&, const Value::Data&,
                                               const IncomingMessage& m) override {
            record("message", m);
        }
        void deliveryControllerReceivedAppLevelAck(SVXUTunDeliveryController&,
                                                   const IncomingMessage& m) override {
            record("ack", m);
        }
    };
    auto delegate = std::make_shared<Delegate>();
    controller->setDelegate(delegate);
    onMain([&] { controller->setDeviceUniqueIDToHzqUUID({{"W1", "U1"}}); });
    const auto w1 = controller->copyPeerWithID("W1");
    // This delegate is also used below for the default peer. The device name has to come from
    // looking up the peer passed in, not from the peer the delegate was taken from.
    const auto events = w1->delegate();
    SVXUTunPeerDelegate::Received received;
    received.topic = "t";
    received.fromID = "B1";
    received.peerResponseIdentifier = "R";
    // The up-calls are made on the queue of the same priority that they pass along. The dispatcher
    // is run before the captured locals go away.
    queues.performBlockWithPriority(
        [&] {
            events->peerProtobufReceived(*w1, platform::SVXProtobuf(), received, 100);
            events->peerMessageReceived(*w1, {1}, received, 100);
            events->peerReceivedAppLevelAck(*w1, received, 100);
        },
        100);
    dispatcher.runUntilIdle();
    // Taken before the removal: the shared pointer keeps the peer object alive, so it can still
    // report although the map no longer holds it.
    const auto gone = defaultPeer();
    controller->removeUTunPeerWithDeviceUniqueID(kDefault, std::nullopt, 24);
    queues.performBlockWithPriority([&] { events->peerDataReceived(*gone, {1}, received, 300); }, 300);
    dispatcher.runUntilIdle();
    // The fromID of the received message comes out as btUUID. The last entry has empty brackets
    // because its peer is not in the map, yet the data is still delivered.
    EXPECT_EQ(delegate->events,
              (std::vector<std::string>{"protobuf t [W1] B1 100 R", "message t [W1] B1 100 R",
                                        "ack t [W1] B1 100 R", "data t [] B1 300 R"}));
}

}  // namespace
}  // namespace svx
