// Two built daemons, a watch and a phone, with a stream of data messages from the watch's client
// to the phone's, on a service whose receivers take no copy twice. In the middle of the stream one
// daemon is stopped (SIGSTOP) for a few seconds and let go on (SIGCONT), once or several times, as
// a debugger that reads its heap or a loaded machine stops it: the sends made meanwhile wait in
// the client's socket or on the link, and every message still reaches the other client exactly
// once and is reported delivered, over the pipe and over the cable alone. As root (skipped
// otherwise).
#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "scenario_clients.h"
#include "two_devices_test_base.h"

namespace svx {
namespace {

using testing::ScenarioClients;
using testing::TwoDevices;

constexpr int kMessagesPerStretch = 8;

class StoppedDaemonScenarioTest : public testing::TwoDevicesTestBase {};

TEST_F(StoppedDaemonScenarioTest, AStoppedSenderOrReceiverDeliversEveryMessageOnce) {
    struct Case {
        const char* name;
        TwoDevices::Side stopped;
        std::vector<double> pauses;  // seconds of each stop, a stretch of sends between two
    } const cases[] = {
        {"the receiver stopped once", TwoDevices::kPhone, {3}},
        {"the sender stopped twice", TwoDevices::kWatch, {1, 2}},
        {"the receiver stopped three times", TwoDevices::kPhone, {1, 1, 1}},
    };
    ASSERT_EQ(devices().startPaired(), "");
    ASSERT_EQ(devices().waitForWiFi(), "");
    ScenarioClients clients(devices(), testing::kNoDuplicatesLocalService);
    ASSERT_EQ(clients.connect(), "");
    std::vector<ScenarioClients::Send*> sends;
    int sent = 0;
    const auto stretch = [&] {
        for (int i = 0; i < kMessagesPerStretch; ++i)
            sends.push_back(&clients.sendMessage(TwoDevices::kWatch, "S-" + std::to_string(++sent)));
    };
    // Over the pipe, then over the cable alone (as the soak runs), where the link's own timers see
    // the silence of a stopped peer.
    for (const bool cable : {false, true}) {
        if (cable) {
            ASSERT_TRUE(devices().daemons().relay().cut(TwoDevices::kTimeout));
            for (auto side : {TwoDevices::kWatch, TwoDevices::kPhone})
                ASSERT_TRUE(devices().daemons().waitForOutput(side, "current link: InfraWiFi"));
        }
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (cable ? ", over the cable" : ", over the pipe"));
            std::printf("stopped daemon: %s%s\n", c.name, cable ? ", over the cable" : ", over the pipe");
            const pid_t pid = devices().daemons().daemon(c.stopped).pid();
            ASSERT_GT(pid, 0);
            stretch();
            for (const double pause : c.pauses) {
                ASSERT_EQ(::kill(pid, SIGSTOP), 0);
                // Sends go on while it is stopped: the client's calls wait in its socket, the
                // sender's messages on the link.
                stretch();
                std::this_thread::sleep_for(std::chrono::duration<double>(pause));
                ASSERT_EQ(::kill(pid, SIGCONT), 0);
                stretch();
            }
            for (ScenarioClients::Send* send : sends)
                EXPECT_EQ(clients.settle(*send), "");
            sends.clear();
            EXPECT_EQ(clients.duplicates(), "");
        }
    }
    EXPECT_EQ(clients.stop(), "");
}

}  // namespace
}  // namespace svx
