// The watch and the phone homed on two bridged brokers, the local link down, so that their messages
// go through the brokers: the network path between the brokers is cut for 30 s and restored. A
// message each side sends during the cut is taken by its own broker, crosses nothing while the cut
// lasts, and reaches the other side once after it, which the sender then hears; the daemons see
// the cut only as that delay: their push connections stay up throughout. As root (skipped
// otherwise).
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "account_clients.h"
#include "daemon/locallink/peers/utun_connection.h"
#include "process_runner.h"
#include "two_devices_test_base.h"

namespace svx {
namespace {

using testing::AccountClients;
using testing::TwoDevices;

constexpr auto kWatch = TwoDevices::kWatch;
constexpr auto kPhone = TwoDevices::kPhone;
constexpr double kTimeout = TwoDevices::kTimeout;
constexpr auto kCut = std::chrono::seconds(30);
// A bridge whose tries failed for the length of the cut waits up to its longest back-off (30 s) to
// try again.
constexpr double kAfterTheCut = 30 + 2 * kTimeout;
constexpr const char* kFellBack = "performing cloud fallback for message";
// What a daemon's push connection says when it changes state or its broker refuses it.
constexpr const char* kConnectionLines[] = {"Push connection disconnected", "Push connection connecting",
                                            "refused the connection"};

class BridgeCutScenarioTest : public testing::TwoDevicesTestBase {
    std::unique_ptr<TwoDevices> makeDevices() override {
        return std::make_unique<TwoDevices>(TwoDevices::BridgedBrokers{});
    }
};

TEST_F(BridgeCutScenarioTest, WhatIsSentWhileTheBridgeIsCutArrivesOnceAfterItAndTheDaemonsSeeOnlyDelay) {
    ASSERT_EQ(devices().startPaired(), "");
    ASSERT_EQ(devices().setUpAccounts(), "");
    ASSERT_EQ(devices().waitForWiFi(), "");
    AccountClients clients(devices());
    for (auto side : {kWatch, kPhone})
        ASSERT_EQ(clients.connect(side), "");
    ASSERT_EQ(devices().linkDown(), "");

    // A first message each way waits for the link's delay before it falls back; from then on each
    // side falls back at once, so that what follows reaches its broker while the bridge is cut.
    const std::string warm[2] = {"before-the-cut-from-the-watch", "before-the-cut-from-the-phone"};
    std::string warmIDs[2];
    for (auto side : {kWatch, kPhone})
        warmIDs[side] = clients.send(side, warm[side]);
    for (auto side : {kWatch, kPhone}) {
        const auto to = TwoDevices::other(side);
        ASSERT_TRUE(clients.waitHeard(to, warm[side], SVXUTunConnection::kFallbackDelayConnected + 2 * kTimeout))
            << clients.callbacksOf(to);
        clients.acknowledge(to);
    }
    for (auto side : {kWatch, kPhone})
        ASSERT_TRUE(clients.waitForResponse(side, warmIDs[side], 0, true, kTimeout)) << clients.callbacksOf(side);

    std::size_t marks[2], fallbacks[2];
    for (auto side : {kWatch, kPhone}) {
        const std::string output = devices().daemons().daemon(side).output();
        marks[side] = output.size();
        fallbacks[side] = testing::occurrences(output, kFellBack);
    }
    devices().bridge()->cutBridges();
    const auto cutAt = std::chrono::steady_clock::now();
    const std::string during[2] = {"during-the-cut-from-the-watch", "during-the-cut-from-the-phone"};
    std::string duringIDs[2];
    for (auto side : {kWatch, kPhone})
        duringIDs[side] = clients.send(side, during[side]);
    for (auto side : {kWatch, kPhone})
        ASSERT_TRUE(devices().daemons().waitForOutput(side, kFellBack, kTimeout, fallbacks[side] + 1))
            << TwoDevices::kNames[side] << " did not hand its message to its broker";
    // The cut lasts its length whatever the test does meanwhile; nothing crosses it.
    std::this_thread::sleep_until(cutAt + kCut);
    for (auto side : {kWatch, kPhone})
        EXPECT_TRUE(clients.arrivals(TwoDevices::other(side), during[side]).empty())
            << during[side] << " crossed the cut bridge";
    devices().bridge()->restoreBridges();

    for (auto side : {kWatch, kPhone}) {
        const auto to = TwoDevices::other(side);
        EXPECT_TRUE(clients.waitHeard(to, during[side], kAfterTheCut)) << clients.callbacksOf(to);
        clients.acknowledge(to);
    }
    for (auto side : {kWatch, kPhone}) {
        const auto to = TwoDevices::other(side);
        EXPECT_TRUE(clients.waitForResponse(side, duringIDs[side], 0, true, kAfterTheCut))
            << clients.callbacksOf(side);
        for (const auto& response : clients.responses(side, duringIDs[side]))
            EXPECT_FALSE(response.lastCall && response.code != 0) << "ended with " << response.code;
        for (const std::string& body : {warm[side], during[side]}) {
            const auto from = clients.heardFrom(to, body);
            EXPECT_EQ(from.size(), 1u) << body << "\n" << clients.callbacksOf(to);
            for (const auto& sender : from)
                EXPECT_EQ(sender.rfind("token:", 0), 0u) << body << " came over " << sender;
        }
        // Its push connection never went down, nor was it refused.
        const std::string since = devices().daemons().daemon(side).output().substr(marks[side]);
        for (const char* line : kConnectionLines)
            EXPECT_EQ(testing::occurrences(since, line), 0u) << TwoDevices::kNames[side] << ": " << line;
    }
    EXPECT_EQ(devices().stop(), "");
}

}  // namespace
}  // namespace svx
