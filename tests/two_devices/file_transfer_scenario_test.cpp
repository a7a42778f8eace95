// A file of several megabytes between the two devices: a client of the watch sends it to the
// paired device as a resource transfer; while its pieces cross, the local link goes down (cable
// and pipe) until both daemons see the phone gone, then comes back. The phone's client receives
// the file once, byte-identical (by SHA-256), its daemon finishes it once, and the watch's client
// hears it delivered.
#include <cstddef>
#include <string>

#include <gtest/gtest.h>

#include "platform/device_properties.h"
#include "process_runner.h"
#include "scenario_clients.h"
#include "two_devices_test_base.h"

namespace svx {
namespace {

using testing::ScenarioClients;
using testing::TwoDevices;

constexpr auto kWatch = TwoDevices::kWatch;
constexpr auto kPhone = TwoDevices::kPhone;
constexpr std::size_t kFileSize = 6 * 1024 * 1024;
// What a daemon writes once it sees the other device gone.
const std::string kDisconnected = std::string("Received connected change to NO for device with uniqueID ") +
                                  platform::kSVXDefaultPairedDeviceID;
constexpr const char* kFileFinished = "SVXSocketPairCommandResourceTransferMessage received and completed";

class FileTransferScenarioTest : public testing::TwoDevicesTestBase {};

TEST_F(FileTransferScenarioTest, AFileCrossesWholeOnceThoughTheLinkBreaksMidway) {
    ASSERT_EQ(devices().startPaired(), "");
    ScenarioClients clients(devices());
    ASSERT_EQ(clients.connect(), "");
    const std::size_t finishedBefore =
        testing::occurrences(devices().daemons().daemon(kPhone).output(), kFileFinished);

    ScenarioClients::Send& send = clients.sendFile(kWatch, "IT-BIG-FILE", kFileSize, 58);
    // Well into the file, short of its end.
    ASSERT_TRUE(clients.waitForPiece(send, 50));
    const std::size_t disconnects[2] = {
        testing::occurrences(devices().daemons().daemon(kWatch).output(), kDisconnected),
        testing::occurrences(devices().daemons().daemon(kPhone).output(), kDisconnected)};
    ASSERT_EQ(devices().linkDown(), "");
    ASSERT_EQ(testing::occurrences(devices().daemons().daemon(kPhone).output(), kFileFinished),
              finishedBefore)
        << "the file was through before the link went down";
    for (auto side : {kWatch, kPhone})
        ASSERT_TRUE(devices().daemons().waitForOutput(side, kDisconnected, TwoDevices::kTimeout,
                                                      disconnects[side] + 1))
            << TwoDevices::kNames[side] << " never saw the other gone";
    ASSERT_EQ(devices().linkUp(), "");

    EXPECT_EQ(clients.settle(send), "");
    EXPECT_EQ(clients.duplicates(), "");
    EXPECT_EQ(testing::occurrences(devices().daemons().daemon(kPhone).output(), kFileFinished),
              finishedBefore + 1);
    EXPECT_EQ(clients.stop(), "");
}

}  // namespace
}  // namespace svx
