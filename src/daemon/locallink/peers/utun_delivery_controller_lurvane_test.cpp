#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "daemon/core/daemon_housekeeping.h"
#include "daemon/core/priority_queue_controller.h"
#include "daemon/locallink/peers/utun_delivery_controller.h"
#include "daemon/locallink/peers/utun_peer.h"
#include "platform/log.h"
#include "platform/manual_dispatcher.h"
#include "platform/queue.h"

namespace svx {
namespace {

constexpr const char* kUUID = "B1";

// One case: peers with their connect counts ("X" has no peer), then steps on the one Bluetooth
// UUID: "add A" (a second "add A#2" offers A again with other callbacks), "next", "lock A",
// "unlock", "unlockAll".
struct Case {
    const char* name;
    std::map<std::string, std::int32_t> counts;
    std::vector<std::string> steps;
    // The callbacks in the order they ran, each "connect <label>" or "fail <label>".
    std::vector<std::string> callbacks;
    std::optional<std::string> pending;
    std::optional<std::string> locked;
    std::map<std::string, std::int32_t> countsAfter;
    const char* logLine = nullptr;
};

TEST(SVXUTunDeliveryControllerLurvaneTest, CandidatesAreTriedLeastTriedFirstAndTheFirstLockWins) {
    const Case cases[] = {
        {"the first candidate is tried, a later one waits",
         {},
         {"add A", "add B"},
         {"connect A"},
         "A",
         {},
         {}},
        {"a less tried candidate replaces the pending one",
         {{"A", 1}, {"B", 0}},
         {"add A", "add B", "next"},
         {"connect A", "fail A", "connect B"},
         "B",
         {},
         {}},
        {"equal counts stick with the pending one",
         {{"A", 1}, {"B", 1}},
         {"add A", "add B", "next"},
         {"connect A"},
         "A",
         {},
         {},
         "Found no other peer, stick with peer A"},
        {"the first of the equal lowest is chosen",
         {{"A", 3}, {"B", 1}, {"C", 1}},
         {"add A", "add B", "add C", "next"},
         {"connect A", "fail A", "connect B"},
         "B",
         {},
         {}},
        {"a candidate without a peer counts no connects",
         {{"A", 1}},
         {"add A", "add X", "next"},
         {"connect A", "fail A", "connect X"},
         "X",
         {},
         {}},
        {"the first lock wins and clears the candidates' counts",
         {{"A", 2}, {"B", 2}, {"C", 4}},
         {"add A", "add B", "lock B", "lock C"},
         {"connect A"},
         {},
         "B",
         {{"A", 0}, {"B", 0}, {"C", 4}},
         "Peer B is already locked for btUUID B1, ignore peer C"},
        {"a locked UUID is not tried further",
         {{"A", 1}},
         {"lock A", "add B", "next"},
         {"connect B"},
         "B",
         "A",
         {},
         "Peer A is already locked for btUUID B1, skip other peers."},
        {"a candidate offered twice keeps its first callbacks",
         {{"A", 1}, {"B", 0}},
         {"add A", "add A#2", "add B", "next"},
         {"connect A", "fail A", "connect B"},
         "B",
         {},
         {}},
        {"after an unlock the next candidate is tried at once",
         {},
         {"add A", "lock A", "unlock", "add B"},
         {"connect A", "connect B"},
         "B",
         {},
         {}},
        {"unlocking everything keeps the counts",
         {{"A", 2}},
         {"add A", "unlockAll"},
         {"connect A"},
         {},
         {},
         {{"A", 2}}},
        {"no pending candidate: nothing to move on from",
         {},
         {"next"},
         {},
         {},
         {},
         {},
         "No pending peer, bail out."},
        {"the default paired device never takes part",
         {},
         {std::string("add ") + kSVXDefaultPairedDeviceID},
         {},
         {},
         {},
         {},
         "addLurvanePeer is called for default paired device, please file a bug."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        platform::ManualDispatcher dispatcher;
        SVXDaemonPriorityQueueController queues;
        SVXUTunDeliveryController controller{&queues};
        platform::CapturedLog log;
        platform::Queue::main().async([&] {
            for (const auto& [peerID, count] : c.counts)
                controller.deviceWithUniqueIDUpdatedUUID(peerID, kUUID);
        });
        dispatcher.runUntilIdle();
        for (const auto& [peerID, count] : c.counts)
            controller.copyPeerWithID(peerID)->setLurvaneConnectCount(count);

        std::vector<std::string> ran;
        // A callback runs on the main queue, outside the lock (it may ask the controller).
        const auto callback = [&](std::string label) {
            return [&ran, &controller, label] {
                EXPECT_TRUE(platform::Queue::main().isCurrent());
                (void)controller.pendingLurvanePeerID(kUUID);
                ran.push_back(label);
            };
        };
        for (const std::string& step : c.steps) {
            std::istringstream words(step);
            std::string verb, argument;
            words >> verb >> argument;
            if (verb == "add") {
                const std::string peerID = argument.substr(0, argument.find('#'));
                controller.addLurvanePeer(peerID, kUUID, callback("connect " + argument),
                                          callback("fail " + argument));
            } else if (verb == "next") {
                controller.tryNextLurvanePeer(kUUID);
            } else if (verb == "lock") {
                controller.lockLurvanePeer(argument, kUUID);
            } else if (verb == "unlock") {
                controller.unlockLurvanePeer(kUUID);
            } else if (verb == "unlockAll") {
                controller.unlockAllLurvanePeers();
            }
        }
        // Nothing runs inside the calls themselves.
        EXPECT_TRUE(ran.empty());
        dispatcher.runUntilIdle();
        EXPECT_EQ(ran, c.callbacks);
        EXPECT_EQ(controller.pendingLurvanePeerID(kUUID), c.pending);
        EXPECT_EQ(controller.lockedLurvanePeerID(kUUID), c.locked);
        for (const auto& [peerID, count] : c.countsAfter)
            EXPECT_EQ(controller.copyPeerWithID(peerID)->lurvaneConnectCount(), count) << peerID;
        if (c.logLine) {
            EXPECT_TRUE(log.contains(c.logLine)) << c.logLine;
        }
    }
}

}  // namespace
}  // namespace svx
