// Two built daemons, a watch and a phone, in rounds: in each a client of one sends a message or a
// file to the paired device and one daemon, picked at random, is killed with SIGKILL at a random
// point of that send (one of them while the local link is down) and started again on the same
// files. After every round each message has reached the other device's clients once: no client
// gets it twice, and a client of a daemon started again does not get what an earlier client of
// that daemon took. A file arrives byte-identical, and the stores each daemon reopened pass
// SQLite's integrity check. Seeded: the seed is printed and SVX_TWO_DEVICES_SEED replays it. As root
// (skipped otherwise).
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kill_rounds.h"
#include "scenario_clients.h"
#include "two_devices_test_base.h"

namespace svx {
namespace {

// Under the encrypted session's 30 s negotiation time-out: a round that settles only after it shows
// a negotiation that stalled after the restart.
constexpr double kSettleAfterAKill = 25;

using testing::damagedStores;
using testing::ScenarioClients;
using testing::seedOfRun;
using testing::TwoDevices;

// Rounds per test; the batches of the suite together make the scenario's rounds, each batch on
// daemons of its own so that each fits the per-test time-out.
constexpr int kRoundsPerBatch = 6;
constexpr int kBatches = 4;

// Where in a send the daemon is killed.
enum class KillPoint {
    kRightAfterSend,
    kOnArrival,
    kAfterAcknowledgement,
    kAfterCompletion,
    kWhileTheLinkIsDown
};
constexpr KillPoint kKillPoints[] = {KillPoint::kRightAfterSend, KillPoint::kOnArrival,
                                     KillPoint::kAfterAcknowledgement, KillPoint::kAfterCompletion,
                                     KillPoint::kWhileTheLinkIsDown};
const char* name(KillPoint point) {
    switch (point) {
        case KillPoint::kRightAfterSend:
            return "right after the send";
        case KillPoint::kOnArrival:
            return "on arrival, before the acknowledgement";
        case KillPoint::kAfterAcknowledgement:
            return "after the acknowledgement";
        case KillPoint::kAfterCompletion:
            return "after the completion";
        case KillPoint::kWhileTheLinkIsDown:
            return "while the local link is down (a file midway)";
    }
    return "";
}

class KillRoundsScenarioTest : public testing::TwoDevicesTestBase,
                               public ::testing::WithParamInterface<int> {};

TEST_P(KillRoundsScenarioTest, NoMessageIsLostOrDeliveredTwiceAndNoStoreIsDamaged) {
    const std::uint32_t runSeed = seedOfRun();
    std::printf("kill rounds: seed %u, batch %d (SVX_TWO_DEVICES_SEED=%u replays it)\n", runSeed, GetParam(),
                runSeed);
    const std::uint32_t seed = runSeed + static_cast<std::uint32_t>(GetParam());
    std::mt19937 random(seed);

    ASSERT_EQ(devices().startPaired(), "");
    // A service whose receivers drop what they took already: a copy sent again shows as a fault.
    ScenarioClients clients(devices(), testing::kNoDuplicatesLocalService);
    ASSERT_EQ(clients.connect(), "");

    for (int round = 0; round < kRoundsPerBatch; ++round) {
        const auto from = random() % 2 ? TwoDevices::kWatch : TwoDevices::kPhone;
        const auto killed = random() % 2 ? TwoDevices::kWatch : TwoDevices::kPhone;
        const bool file = random() % 3 == 0;
        const KillPoint point = kKillPoints[random() % std::size(kKillPoints)];
        const std::string identifier = "R" + std::to_string(seed) + "-" + std::to_string(round);
        const std::string description = identifier + (file ? " file" : " message") + " from the " +
                                        (from == TwoDevices::kWatch ? "watch" : "phone") + ", the " +
                                        (killed == TwoDevices::kWatch ? "watch" : "phone") + " killed " +
                                        name(point);
        SCOPED_TRACE(description);
        std::printf("round %d: %s\n", round, description.c_str());

        const std::size_t size = 1'000'000 + random() % 1'000'000;
        const std::uint32_t contentSeed = random();
        ScenarioClients::Send& send = file ? clients.sendFile(from, identifier, size, contentSeed)
                                           : clients.sendMessage(from, identifier);
        switch (point) {
            case KillPoint::kRightAfterSend:
                break;
            case KillPoint::kOnArrival:
                ASSERT_TRUE(file ? clients.waitForPiece(send) : clients.waitForArrival(send, false));
                break;
            case KillPoint::kAfterAcknowledgement:
                ASSERT_TRUE(clients.waitForArrival(send, true));
                break;
            case KillPoint::kAfterCompletion:
                ASSERT_TRUE(clients.waitForArrival(send, true));
                ASSERT_TRUE(clients.waitForCompletion(send));
                break;
            case KillPoint::kWhileTheLinkIsDown:
                if (file) {
                    ASSERT_TRUE(clients.waitForPiece(send));
                }
                ASSERT_EQ(devices().linkDown(), "");
                break;
        }
        ASSERT_EQ(clients.restart(killed), "");
        if (!devices().linkIsUp()) {
            ASSERT_EQ(devices().linkUp(), "");
        }

        // Whatever the kill cut short finishes: the other side's clients have it and acknowledge
        // it, and the sender's client hears it delivered.
        ASSERT_EQ(clients.settle(send, kSettleAfterAKill), "");
        EXPECT_EQ(clients.duplicates(), "");
        for (auto side : {TwoDevices::kWatch, TwoDevices::kPhone})
            EXPECT_EQ(damagedStores(devices().root(side)), "");
        EXPECT_EQ(devices().faults(), "");
        if (HasFailure())
            break;
    }
    EXPECT_EQ(clients.stop(), "");
}

INSTANTIATE_TEST_SUITE_P(Batches, KillRoundsScenarioTest, ::testing::Range(0, kBatches));

}  // namespace
}  // namespace svx
