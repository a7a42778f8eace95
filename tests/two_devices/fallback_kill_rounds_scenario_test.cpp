// Two built daemons, a watch and a phone, in rounds while the local link is down: in each a client
// of one sends a message on the user's account to the other device's address, which goes over
// the push broker once the local link gives it up, and one daemon, picked at random, is killed
// with SIGKILL at a random point of that road and started again on the same files, with a new
// client. The last round of some batches brings the link back before the message settles, so
// that it may take the link instead. After every round the message has reached the other
// device's clients, none of them twice (a receiver killed before its client's acknowledgement
// reached its file hands it to its next client once more), the sender's client heard it
// delivered, and every store of both devices passes SQLite's integrity check. The batches run on one
// broker, and some of them with the watch and the phone homed on two bridged brokers, where each
// message crosses the bridge. Seeded: the seed is printed and SVX_TWO_DEVICES_SEED replays it. As
// root (skipped otherwise).
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <iterator>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "account_clients.h"
#include "daemon/locallink/peers/utun_connection.h"
#include "kill_rounds.h"
#include "process_runner.h"
#include "two_devices_test_base.h"

namespace svx {
namespace {

using testing::AccountClients;
using testing::damagedStores;
using testing::seedOfRun;
using testing::TwoDevices;

// Rounds per test; each batch on daemons of its own so that it fits the per-test time-out. The
// first fallback of each side waits for the connected delay (a sender that fell back already is
// sticky and falls back at once, and one started again while the link is down waits for the
// shorter delay of a connection that is down), so a round can take two minutes under load: one
// round a batch keeps each well inside the time-out.
constexpr int kRoundsPerBatch = 1;
constexpr int kBatches = 12;
// The bridged ones, numbered after those (their seeds differ from theirs): fewer, as the bridge
// changes the road between the brokers only.
constexpr int kBridgedBatches = 4;

struct Batch {
    testing::Brokers brokers;
    int number;
};
std::vector<Batch> batches() {
    std::vector<Batch> all;
    for (int number = 0; number < kBatches + kBridgedBatches; ++number)
        all.push_back({number < kBatches ? testing::Brokers::kOne : testing::Brokers::kBridged, number});
    return all;
}
std::string batchName(const ::testing::TestParamInfo<Batch>& info) {
    return testing::brokersName(info.param.brokers) + "_" + std::to_string(info.param.number);
}
constexpr const char* kFellBack = "performing cloud fallback for message";
// Long enough for the connected delay and what follows it (the broker's round and the news back).
constexpr double kSettleTimeout = SVXUTunConnection::kFallbackDelayConnected + 2 * TwoDevices::kTimeout;

// Where on the fallback road the daemon is killed.
enum class KillPoint { kBeforeFallback, kAfterFallback, kOnArrival, kAfterDelivery };
constexpr KillPoint kKillPoints[] = {KillPoint::kBeforeFallback, KillPoint::kAfterFallback,
                                     KillPoint::kOnArrival, KillPoint::kAfterDelivery};
const char* name(KillPoint point) {
    switch (point) {
        case KillPoint::kBeforeFallback:
            return "right after the send, before the fallback";
        case KillPoint::kAfterFallback:
            return "right after the sender fell back";
        case KillPoint::kOnArrival:
            return "once the receiver's client got it";
        case KillPoint::kAfterDelivery:
            return "once the sender's client heard it delivered";
    }
    return "";
}

// Empty when no client heard a message twice; else which one did.
std::string onceToEachClient(const std::vector<AccountClients::Arrival>& arrivals) {
    std::set<std::size_t> seen;
    for (const auto& arrival : arrivals)
        if (!seen.insert(arrival.client).second)
            return "client " + std::to_string(arrival.client) + " heard it twice";
    return {};
}

class FallbackKillRoundsScenarioTest : public testing::TwoDevicesOnBrokersTest<Batch> {
  protected:
    // Whether a client of `from` heard its daemon take the send `identifier` (stored, or done).
    bool taken(AccountClients& clients, TwoDevices::Side from, const std::string& identifier) {
        for (const auto& response : clients.responses(from, identifier))
            if (response.code == AccountClients::kResponsePersisted || response.lastCall)
                return true;
        return false;
    }
    // Whether a client of `from` heard the send `identifier` delivered.
    bool delivered(AccountClients& clients, TwoDevices::Side from, const std::string& identifier) {
        for (const auto& response : clients.responses(from, identifier))
            if (response.code == 0 && response.lastCall)
                return true;
        return false;
    }
};

TEST_P(FallbackKillRoundsScenarioTest, NoMessageIsLostOrDeliveredTwiceAndNoStoreIsDamaged) {
    const std::uint32_t runSeed = seedOfRun();
    std::printf("fallback kill rounds: seed %u, batch %d on %s (SVX_TWO_DEVICES_SEED=%u replays it)\n", runSeed,
                GetParam().number, testing::brokersName(GetParam().brokers).c_str(), runSeed);
    const std::uint32_t seed = runSeed + static_cast<std::uint32_t>(GetParam().number);
    std::mt19937 random(seed);

    ASSERT_EQ(devices().startPaired(), "");
    ASSERT_EQ(devices().setUpAccounts(), "");
    ASSERT_EQ(devices().waitForWiFi(), "");
    for (auto side : {TwoDevices::kWatch, TwoDevices::kPhone})
        ASSERT_EQ(devices().waitForStoredAccount(side), "");
    AccountClients clients(devices());
    for (auto side : {TwoDevices::kWatch, TwoDevices::kPhone})
        ASSERT_EQ(clients.connect(side), "");
    ASSERT_EQ(devices().linkDown(), "");

    struct Sent {
        TwoDevices::Side to;
        std::string body;
        // A receiver killed after its client took the message, before that client acknowledged
        // it, hands it to its next client once more, from the stored copy; one killed right after
        // its client acknowledged it may do so too, when the acknowledgement had not reached its
        // file yet.
        std::size_t arrivals = 1;
        std::size_t atMost = 1;
    };
    std::vector<Sent> sent;
    // The sides whose daemon may still hold a local copy the link gave up on: those that sent one
    // and were not killed since.
    std::set<TwoDevices::Side> holdingCopies;
    for (int round = 0; round < kRoundsPerBatch; ++round) {
        const auto from = random() % 2 ? TwoDevices::kWatch : TwoDevices::kPhone;
        const auto to = TwoDevices::other(from);
        const auto killed = random() % 2 ? TwoDevices::kWatch : TwoDevices::kPhone;
        const KillPoint point = kKillPoints[random() % std::size(kKillPoints)];
        const bool linkBack = round == kRoundsPerBatch - 1 && random() % 2;
        const std::string body = "F" + std::to_string(seed) + "-" + std::to_string(round);
        const std::string description = body + " from the " + TwoDevices::kNames[from] + ", the " +
                                        TwoDevices::kNames[killed] + " killed " + name(point) +
                                        (linkBack ? ", then the link back" : "");
        SCOPED_TRACE(description);
        std::printf("round %d: %s\n", round, description.c_str());

        const std::size_t fallbacksBefore =
            testing::occurrences(devices().daemons().daemon(from).output(), kFellBack);
        const std::string identifier = clients.send(from, body);
        const std::size_t arrivals = killed == to && point == KillPoint::kOnArrival ? 2 : 1;
        const std::size_t atMost =
            killed == to && point != KillPoint::kBeforeFallback && point != KillPoint::kAfterFallback ? 2 : 1;
        sent.push_back({to, body, arrivals, atMost});
        holdingCopies.insert(from);
        switch (point) {
            case KillPoint::kBeforeFallback:
                break;
            case KillPoint::kAfterFallback:
                ASSERT_TRUE(
                    devices().daemons().waitForOutput(from, kFellBack, kSettleTimeout, fallbacksBefore + 1));
                break;
            case KillPoint::kOnArrival:
                ASSERT_TRUE(clients.waitHeard(to, body, kSettleTimeout));
                break;
            case KillPoint::kAfterDelivery:
                ASSERT_TRUE(clients.waitHeard(to, body, kSettleTimeout));
                clients.acknowledge(to);
                ASSERT_TRUE(clients.waitForResponse(from, identifier, 0, true, kSettleTimeout));
                break;
        }

        // A client whose daemon died before it took the send sends it again, as a program does.
        const bool sendAgain = killed == from && !taken(clients, from, identifier);
        ASSERT_EQ(devices().kill9AndRestart(killed), "");
        holdingCopies.erase(killed);
        ASSERT_EQ(clients.connect(killed), "");
        if (sendAgain)
            clients.send(from, body, identifier);
        // The message may take the link then; a side started again while it was down may miss
        // the other's first Wi-Fi address (sent before the pipe joined them), and the other sends
        // it again, so this waits for the message, not for the addresses.
        if (linkBack) {
            ASSERT_EQ(devices().linkUp(), "");
        }

        // Whatever the kill cut short finishes: the other side's client has it and takes it, and
        // the sender's client hears it delivered.
        if (clients.arrivals(to, body).empty()) {
            EXPECT_TRUE(clients.waitHeard(to, body, kSettleTimeout)) << clients.callbacksOf(to);
        }
        clients.acknowledge(to);
        if (!delivered(clients, from, identifier)) {
            EXPECT_TRUE(clients.waitForResponse(from, identifier, 0, true, kSettleTimeout))
                << clients.callbacksOf(from);
        }
        clients.acknowledge(to);
        if (arrivals > 1 && clients.arrivals(to, body).size() < arrivals) {
            EXPECT_TRUE(clients.waitHeard(to, body, kSettleTimeout)) << clients.callbacksOf(to);
            clients.acknowledge(to);
        }
        EXPECT_GE(clients.arrivals(to, body).size(), arrivals) << clients.callbacksOf(to);
        EXPECT_LE(clients.arrivals(to, body).size(), atMost) << clients.callbacksOf(to);
        EXPECT_EQ(onceToEachClient(clients.arrivals(to, body)), "") << clients.callbacksOf(to);
        for (auto side : {TwoDevices::kWatch, TwoDevices::kPhone})
            EXPECT_EQ(damagedStores(devices().root(side)), "");
        EXPECT_EQ(devices().faults(), "");
        if (HasFailure())
            break;
    }
    // Local copies the link gave up on stay queued and go once it is back: a closing message from
    // a side that may hold one comes after them, so that by its arrival every copy has arrived,
    // and the other side took each message of the batch once.
    if (devices().linkIsUp() && !HasFailure()) {
        for (auto side : holdingCopies) {
            const std::string closing = std::string("closing-") + TwoDevices::kNames[side];
            clients.send(side, closing);
            sent.push_back({TwoDevices::other(side), closing});
            EXPECT_TRUE(clients.waitHeard(TwoDevices::other(side), closing, kSettleTimeout));
            clients.acknowledge(TwoDevices::other(side));
        }
    }
    for (const auto& [to, body, arrivals, atMost] : sent) {
        EXPECT_GE(clients.arrivals(to, body).size(), arrivals) << body << "\n" << clients.callbacksOf(to);
        EXPECT_LE(clients.arrivals(to, body).size(), atMost) << body << "\n" << clients.callbacksOf(to);
        EXPECT_EQ(onceToEachClient(clients.arrivals(to, body)), "") << body;
    }
    EXPECT_EQ(devices().stop(), "");
}

INSTANTIATE_TEST_SUITE_P(Batches, FallbackKillRoundsScenarioTest, ::testing::ValuesIn(batches()), batchName);

}  // namespace
}  // namespace svx
