// A push broker killed with SIGKILL while the phone is switched off: the broker saves what waits
// for an offline device only now and then, so what the watch was told was sent may be gone with
// it. The watch keeps each push until the phone confirms it and sends it again, so with the local
// link down every message the watch's client sent reaches the phone's client once the phone is
// back, once, the watch's client hears it delivered, and the watch's outbox is empty as a restart
// reads it. On one broker, and on two bridged ones: the phone's broker killed with the pushes
// waiting there, and the watch's broker killed with them waiting for the bridge while the phone's
// broker is away. As root (skipped otherwise).
#include <signal.h>

#include <chrono>
#include <filesystem>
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
constexpr int kMessages = 3;
constexpr const char* kFellBack = "performing cloud fallback for message";
// The fallback's delay, the first resends (10 s, then 20 s and 40 s), a bridge's reconnect (up to
// 30 s) and the phone's start.
constexpr double kSettleTimeout = SVXUTunConnection::kFallbackDelayConnected + 120;

// The pushes `side` sent that wait for their receiver's confirmation, as its next start reads them.
std::size_t outboxEntries(TwoDevices& devices, TwoDevices::Side side) {
    const std::filesystem::path outbox = devices.root(side) / "var/mobile/Library/Sorvex/PushOutbox";
    std::error_code ec;
    std::size_t count = 0;
    for (auto it = std::filesystem::recursive_directory_iterator(outbox, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
        count += it->path().extension() == ".push";
    return count;
}

template <typename Predicate>
bool within(double seconds, Predicate predicate) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!predicate()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return true;
}

enum class Killed { kTheOneBroker, kThePhonesBroker, kTheWatchsBrokerWithTheBridgeDown };

class BrokerKillScenarioTest : public testing::TwoDevicesTestBase {
  protected:
    void messagesOutliveTheKill(Killed killed);
};

class BridgedBrokerKillScenarioTest : public BrokerKillScenarioTest {
    std::unique_ptr<TwoDevices> makeDevices() override {
        return std::make_unique<TwoDevices>(TwoDevices::BridgedBrokers{});
    }
};

TEST_F(BrokerKillScenarioTest, TheBrokerKilledWhileThePhoneIsOffLosesNoMessageAndDoublesNone) {
    messagesOutliveTheKill(Killed::kTheOneBroker);
}

TEST_F(BridgedBrokerKillScenarioTest, ThePhonesBrokerKilledWhileThePhoneIsOffLosesNoMessageAndDoublesNone) {
    messagesOutliveTheKill(Killed::kThePhonesBroker);
}

TEST_F(BridgedBrokerKillScenarioTest, TheWatchsBrokerKilledBeforeTheBridgeTookItsPushesLosesNoMessage) {
    messagesOutliveTheKill(Killed::kTheWatchsBrokerWithTheBridgeDown);
}

void BrokerKillScenarioTest::messagesOutliveTheKill(Killed killed) {
    ASSERT_EQ(devices().startPaired(), "");
    ASSERT_EQ(devices().setUpAccounts(), "");
    ASSERT_EQ(devices().waitForWiFi(), "");
    // The phone's account is in its files before the phone goes off (a few seconds after the set-up).
    ASSERT_TRUE(within(TwoDevices::kTimeout, [&] { return !devices().accountID(kPhone).empty(); }));
    AccountClients clients(devices());
    for (auto side : {kWatch, kPhone})
        ASSERT_EQ(clients.connect(side), "");
    ASSERT_EQ(devices().linkDown(), "");
    ASSERT_EQ(devices().kill9(kPhone), "");
    if (killed == Killed::kTheWatchsBrokerWithTheBridgeDown) {
        // Stopped as a machine is shut down: it keeps the phone's session, and the watch's broker
        // keeps what is for the phone in the bridge's session until the bridge is back.
        devices().broker(kPhone).stop(SIGTERM);
        // A machine that is off refuses connections: the bridges' path goes with it (a path that
        // accepts and then drops each try leaves the other broker's bridge spinning).
        devices().bridge()->cutBridges();
    }

    const std::size_t fallbacksBefore = testing::occurrences(devices().daemons().daemon(kWatch).output(), kFellBack);
    const std::size_t keptBefore = outboxEntries(devices(), kWatch);
    std::vector<std::string> bodies;
    std::vector<std::string> identifiers;
    for (int i = 0; i < kMessages; ++i) {
        bodies.push_back("broker-kill-" + std::to_string(i));
        identifiers.push_back(clients.send(kWatch, bodies.back()));
    }
    // Each message went to the broker, which acknowledged it, and waits for the phone.
    ASSERT_TRUE(devices().daemons().waitForOutput(kWatch, kFellBack, kSettleTimeout, fallbacksBefore + kMessages));
    ASSERT_TRUE(within(TwoDevices::kTimeout, [&] { return outboxEntries(devices(), kWatch) >= keptBefore + kMessages; }))
        << outboxEntries(devices(), kWatch) << " pushes kept";
    if (killed == Killed::kThePhonesBroker) {
        // On loopback the bridge carries a push on at once; this lets it reach the phone's broker.
        std::this_thread::sleep_for(std::chrono::seconds(2));
    }

    platform::TestPushBroker& victim =
        devices().broker(killed == Killed::kTheWatchsBrokerWithTheBridgeDown ? kWatch : kPhone);
    victim.stop(SIGKILL);
    ASSERT_TRUE(victim.start());
    if (killed == Killed::kTheWatchsBrokerWithTheBridgeDown) {
        ASSERT_TRUE(devices().broker(kPhone).start());
        devices().bridge()->restoreBridges();
    }
    ASSERT_EQ(devices().kill9AndRestart(kPhone), "");
    ASSERT_EQ(clients.connect(kPhone), "");

    for (int i = 0; i < kMessages; ++i) {
        SCOPED_TRACE(bodies[i]);
        if (clients.arrivals(kPhone, bodies[i]).empty()) {
            EXPECT_TRUE(clients.waitHeard(kPhone, bodies[i], kSettleTimeout)) << clients.callbacksOf(kPhone);
        }
    }
    clients.acknowledge(kPhone);
    for (int i = 0; i < kMessages; ++i) {
        SCOPED_TRACE(bodies[i]);
        EXPECT_TRUE(clients.waitForResponse(kWatch, identifiers[i], 0, true, kSettleTimeout))
            << clients.callbacksOf(kWatch);
    }
    // Every copy the watch sent again has been confirmed by now, and none was handed on twice.
    EXPECT_TRUE(within(kSettleTimeout, [&] { return outboxEntries(devices(), kWatch) == 0; }))
        << outboxEntries(devices(), kWatch) << " pushes still kept";
    for (int i = 0; i < kMessages; ++i)
        EXPECT_EQ(clients.arrivals(kPhone, bodies[i]).size(), 1u) << bodies[i] << "\n" << clients.callbacksOf(kPhone);
    EXPECT_EQ(devices().stop(), "");
}

}  // namespace
}  // namespace svx
