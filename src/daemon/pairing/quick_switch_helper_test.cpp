/*
 * Runs whole switches against a real pairing manager and real local-link controllers, while the
 * hooks for accounts, message stores, OTR and client deactivation only append to a list of calls.
 * A manual dispatcher runs the queues and moves the time, so a test can stop between the start of
 * a switch and its teardown, or just short of the guard time. The results are then read from the
 * recorded calls and outcomes, the controllers' own state, the client's messages and the log.
 */
#include "daemon/pairing/quick_switch_helper.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "daemon/core/daemon_test_support.h"
#include "daemon/core/priority_queue_controller.h"
#include "daemon/locallink/controller/utun_controller.h"
#include "daemon/locallink/peers/utun_delivery_controller.h"
#include "daemon/pairing/pairing_manager.h"
#include "daemon/pairing/pairing_manager_test_support.h"
#include "platform/log.h"
#include "platform/manual_dispatcher.h"

namespace svx {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr const char* kLeftID = "LEFT-DEVICE-ID";
// The leading letters matter: they give the letter-case test something to change.
constexpr const char* kLeftUUID = "AAAA0000-1111-2222-3333-444455556666";
constexpr const char* kNewID = "NEW-DEVICE-ID";
constexpr const char* kNewUUID = "BBBB0000-1111-2222-3333-444455556666";

// The production pairing manager and local-link controllers; the accounts, stores, OTR and
// clients are recorded.
class QuickSwitchTest : public ::testing::Test {
  protected:
    explicit QuickSwitchTest(bool withLinkManager = true) : uTun(platform::Queue::createSerial("transport")) {
        // The fixture's own delivery controller: the process's would outlive this test's queues.
        if (withLinkManager)
            uTun.startLinkManager({.deliveryController = &delivery});
        // Both devices paired and complete; the left one, added last, is active.
        for (const auto& [uuid, id] : {std::pair{kNewUUID, kNewID}, std::pair{kLeftUUID, kLeftID}}) {
            // The added device becomes the active one, so the information set next lands in its
            // record, unique ID included. The loop's order therefore decides which device the
            // tests start from.
            EXPECT_TRUE(pairing.addLocalPairedDevice(uuid));
            EXPECT_TRUE(pairing.setPairedDeviceInfo(platform::Value(platform::Value::Dict{
                {SVXDevicePropertyEncryptionClassAKey, platform::Value(platform::Value::Data{0xA})},
                {SVXDevicePropertyEncryptionClassCKey, platform::Value(platform::Value::Data{0xC})},
                {SVXDevicePropertyEncryptionKey, platform::Value(platform::Value::Data{0xD})},
                {SVXDevicePropertyIdentifier, platform::Value(id)},
            })));
        }
        // Work queued by the setup runs here, so it cannot mix with the first switch of a test.
        dispatcher.runUntilIdle();
    }

    // Puts the fixture in one of two starting states, the left device active or none, whatever the
    // switch before left behind.
    void setDevices(bool leftIsActive) {
        if (leftIsActive)
            pairing.activatePairedDeviceWithHzqUUID(kLeftUUID);
        else
            pairing.deactivatePairedDevices();
        dispatcher.runUntilIdle();
    }

    SVXQuickSwitchHelper::Collaborators collaborators() {
        return {
            .accountsOfAdHocType =
                [this](std::uint32_t type) {
                    // The type is recorded rather than checked here; the expected list then shows
                    // that the helper asked for type 2.
                    calls.push_back("accountsOfAdHocType " + std::to_string(type));
                    // One account for each side of the helper's filter: only "fails-pending" may
                    // reach the pending-delete hook.
                    return std::vector<std::string>{"keeps-pending", "fails-pending"};
                },
            .allowPendingMessagesForInactiveDevice =
                [](const std::string& id) { return id == "keeps-pending"; },
            .markAllMessageAsPendingDeleteForAccounts =
                [this](const std::vector<std::string>& accounts, const std::string& device) {
                    // One entry per account, so a call with an empty list would leave no trace.
                    for (const auto& account : accounts)
                        calls.push_back("pending delete " + account + " to " + device);
                },
            .broadcastDeactivatePairedDevices = [this] { calls.push_back("deactivatePairedDevices"); },
            .removeSessionKeyForAllTokenFromMainQueue = [this] { calls.push_back("remove OTR keys"); },
            .removeAllCachedSessionsFromMainQueue = [this] { calls.push_back("remove OTR sessions"); },
            .resetAllSessions = [this] { calls.push_back("reset OTR sessions"); },
            .addUTunPeer = [this](
                               const std::string& id,
                               const std::string& uuid) { delivery.addUTunPeerWithDeviceUniqueID(id, uuid); },
            .prepareForQuickSwitch = [this] { delivery.prepareForQuickSwitch(); },
            .removeUTunPeer =
                [this](const std::string& id, const std::optional<std::string>& uuid, std::int64_t reason) {
                    // Both recorded and passed on: the list shows the reason and the order, and
                    // the real controller really loses the peer. The remaining local-link hooks
                    // are only passed on, so they do not appear in `calls`.
                    calls.push_back("remove peer " + std::to_string(reason));
                    delivery.removeUTunPeerWithDeviceUniqueID(id, uuid, reason);
                },
            .addPairedDevice = [this](const std::string& uuid) { uTun.addPairedDevice(uuid); },
            .tearDownEncryption =
                [this](const std::string& id, const std::optional<std::string>& uuid) {
                    uTun.tearDownEncryptionForDeviceUniqueID(id, uuid);
                },
            .obliterateConnectionInfo =
                [this](std::function<void()> completion, platform::Queue& queue) {
                    // Whether and when the completion comes is up to the real controller; without
                    // a link manager it does not come, and the helper's timer has to end the
                    // reset.
                    uTun.obliterateConnectionInfoWithCompletionBlock(std::move(completion), queue);
                },
        };
    }

    // Starts a switch; its completions land in `outcomes` (the error code, 0 for none).
    void switchTo(const std::string& uuid) {
        helper.initiateQuickSwitchToDeviceWithHzqUUID(uuid, client.broadcaster(),
                                                      [this](const std::optional<platform::Error>& error) {
                                                          outcomes.push_back(error ? error->code() : 0);
                                                          // Sampled inside the completion, since the flag is
                                                          // already down again by the time a test can look.
                                                          flagSeenByCompletion = helper.isQuickSwitching();
                                                      });
    }

    // Members are built in this order and destroyed in reverse: the log and the dispatcher come
    // first, so they are in place before the managers and controllers and outlast them.
    platform::CapturedLog log;
    platform::ManualDispatcher dispatcher;
    daemontest::RecordingClient client;
    pairingtest::InMemoryPlatform facilities;
    SVXPairingManager pairing{SVXPairingManager::Collaborators{}, facilities.forManager()};
    SVXUTunController uTun;
    // The delivery controller's peers post to these queues, run by this test's dispatcher.
    SVXDaemonPriorityQueueController queues;
    SVXUTunDeliveryController delivery{&queues};
    std::vector<std::string> calls;
    // collaborators() only captures `this`, and what the hooks use (client, pairing's controllers,
    // the list of calls) is declared above, so it outlives the helper.
    SVXQuickSwitchHelper helper{pairing, collaborators()};
    std::vector<std::int64_t> outcomes;
    bool flagSeenByCompletion = false;
};

// The first two entries need a device to leave, so a switch from no active device is compared from
// the third on. "keeps-pending" is missing because the filter drops it, and 24 is
// kSVXQuickSwitchPeerRemovalReason.
const std::vector<std::string> kTeardownOfLeftDevice = {
    "accountsOfAdHocType 2",   "pending delete fails-pending to LEFT-DEVICE-ID",
    "deactivatePairedDevices", "remove OTR keys",
    "remove OTR sessions",     "reset OTR sessions",
    "remove peer 24"};

TEST_F(QuickSwitchTest, ASwitchTearsTheOldDeviceDownActivatesTheNewOneAndClearsTheFlagAfterItsCompletion) {
    switchTo(kNewUUID);
    // The teardown waits for the main queue; meanwhile every thread sees the switch.
    std::atomic<bool> seenElsewhere{false};
    std::thread([&] { seenElsewhere = helper.isQuickSwitching(); }).join();
    EXPECT_TRUE(seenElsewhere);
    // Runs what is ready without reaching the guard time, so here it is the controller's report
    // that ends the reset.
    dispatcher.runUntilIdle();

    EXPECT_THAT(outcomes, ElementsAre(0));
    EXPECT_TRUE(flagSeenByCompletion);
    EXPECT_FALSE(helper.isQuickSwitching());
    EXPECT_EQ(calls, kTeardownOfLeftDevice);
    EXPECT_EQ(pairing.pairedDeviceUniqueID(), kNewID);
    // The default peer was removed during the teardown and added again for the new device; the old
    // UUID here would mean that the two steps ran in the wrong order.
    EXPECT_EQ(delivery.defaultPeerHzqUUID(), kNewUUID);
    EXPECT_TRUE(log.contains("obliterateConnectionInfo called"));
    EXPECT_THAT(*client.received, ElementsAre(std::string("didSwitchActivePairedDevice: ") + kNewID));
    EXPECT_TRUE(log.contains("Couldn't find deviceConnection info"));
}

TEST_F(QuickSwitchTest, OutcomesByRequestedDevice) {
    // `tornDown` separates the two ways to outcome 0: a real switch, which the clients hear of,
    // and a request for the active device, which does nothing. `activeAfter` is empty where the
    // old device was given up and the new one refused.
    struct Case {
        const char* name;
        bool leftIsActive;
        std::string uuid;
        std::vector<std::int64_t> outcomes;
        bool tornDown;
        std::optional<std::string> activeAfter;
    };
    std::string leftInOtherCase = kLeftUUID;
    // Gives "aaaa0000-…" from "AAAA0000-…". The cast to unsigned char is needed because tolower is
    // undefined for negative values other than EOF.
    for (auto& c : leftInOtherCase)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const std::vector<Case> cases = {
        {"the active device in another letter case", true, leftInOtherCase, {0}, false, kLeftID},
        {"a device that is not paired",
         true,
         "CCCC0000-1111-2222-3333-444455556666",
         {4},
         true,
         std::nullopt},
        {"no active device", false, kNewUUID, {0}, true, kNewID},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        setDevices(c.leftIsActive);
        // Cleared only after setDevices, so that nothing the preparation causes is counted as part
        // of the switch.
        calls.clear();
        outcomes.clear();
        client.received->clear();
        switchTo(c.uuid);
        dispatcher.runUntilIdle();
        // Only a switch that activated a device tells the clients.
        EXPECT_EQ(client.received->size(),
                  c.tornDown && c.outcomes == std::vector<std::int64_t>{0} ? 1u : 0u);
        EXPECT_EQ(outcomes, c.outcomes);
        EXPECT_FALSE(helper.isQuickSwitching());
        EXPECT_EQ(pairing.pairedDeviceUniqueID(), c.activeAfter);
        if (!c.tornDown) {
            // Not even the first step of the teardown may have run for the device that is already
            // active.
            EXPECT_THAT(calls, IsEmpty());
        } else if (c.leftIsActive) {
            EXPECT_EQ(calls, kTeardownOfLeftDevice);
        } else {
            // Nothing to mark pending: the accounts are not even asked.
            EXPECT_EQ(calls, std::vector<std::string>(kTeardownOfLeftDevice.begin() + 2,
                                                      kTeardownOfLeftDevice.end()));
        }
    }
}

// The same fixture with startLinkManager left out, which makes the controller give up clearing
// without calling the completion.
class QuickSwitchWithoutLinkManagerTest : public QuickSwitchTest {
  protected:
    QuickSwitchWithoutLinkManagerTest() : QuickSwitchTest(/*withLinkManager=*/false) {}
};

// The controller never reports that it cleared its connection state; the switch goes on 10 s later,
// once, instead of holding local sends back for good.
TEST_F(QuickSwitchWithoutLinkManagerTest, TheSwitchFinishesOnceAfterTheGuardTime) {
    switchTo(kNewUUID);
    dispatcher.runUntilIdle();
    EXPECT_TRUE(log.contains("obliterateConnectionInfo failed due to invalid linkManager"));
    // 9.5 s is still inside the 10 s limit, so the switch is pending and the flag up. The next
    // step of 1 s reaches 10.5 s and lets the timer fire.
    dispatcher.advance(kSVXQuickSwitchConnectionResetTimeout - 0.5);
    EXPECT_THAT(outcomes, IsEmpty());
    EXPECT_TRUE(helper.isQuickSwitching());
    dispatcher.advance(1);
    EXPECT_THAT(outcomes, ElementsAre(0));
    EXPECT_FALSE(helper.isQuickSwitching());
    EXPECT_EQ(pairing.pairedDeviceUniqueID(), kNewID);
    // Far past the limit, to show that the timer does not repeat and the completion is not run
    // again.
    dispatcher.advance(60);
    EXPECT_THAT(outcomes, ElementsAre(0));

    // The reset step alone completes the same way.
    int resets = 0;
    // Counts 1 for a completion without error and 100 for one with, so a total of exactly 1 means
    // a single, successful call; two calls would give 2 or more.
    helper.resetCommunicationStateBeforeQuickSwitchWithCompletionBlock(
        [&](const std::optional<platform::Error>& error) { resets += error ? 100 : 1; });
    dispatcher.advance(kSVXQuickSwitchConnectionResetTimeout + 1);
    EXPECT_EQ(resets, 1);
}

}  // namespace
}  // namespace svx
