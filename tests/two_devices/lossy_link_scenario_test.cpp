// The local link through a bad network: the two devices' Wi-Fi joins a network whose path to the
// watch is late and whose watch interface loses a share of the packets both ways. Once the pipe is
// cut and the link runs over that network alone, a message crosses each way, reaches the other's
// client once and is reported delivered; a file of some MB, whose Wi-Fi goes mid-way and comes
// back, arrives whole, once.
#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "daemon/core/entitlements.h"
#include "platform/crypto.h"
#include "platform/message_constants.h"
#include "platform/value.h"
#include "two_devices_test_base.h"

namespace svx {
namespace {

namespace fs = std::filesystem;
using platform::Value;
using testing::NamespacedDaemons;
using testing::NetworkFaults;
using testing::ServiceClient;
using testing::TwoDevices;

constexpr auto kWatch = TwoDevices::kWatch;
constexpr auto kPhone = TwoDevices::kPhone;
constexpr double kTimeout = TwoDevices::kTimeout;
// The watch's way to the network and back, each.
constexpr NetworkFaults::Delay kDelay{20, 5};
constexpr const char* kWiFiLink = "current link: InfraWiFi";
constexpr const char* kLost = "_connectivityChangedForDefaultDevice: YES -> NO";
constexpr const char* kRegained = "_connectivityChangedForDefaultDevice: NO -> YES";
// What the receiving daemon writes for each piece of a file that is not the last one.
constexpr const char* kPieceArrived =
    "SVXSocketPairCommandResourceTransferMessage received - waiting for more";
constexpr const char* kFileArrived = "SVXSocketPairCommandResourceTransferMessage received and completed";
constexpr const char* kMessageSelector =
    "messageReceived:withGUID:withPayload:forTopic:toIdentifier:fromID:context:";
// Data messages, files as messages of their own, and the news of the client's own sends.
const std::vector<std::int64_t> kCommands{242, 227};
constexpr std::uint32_t kCapabilities = kSVXListenerCapConsumesLaunchOnDemandIncomingData |
                                        kSVXListenerCapConsumesLaunchOnDemandIncomingMessages |
                                        kSVXListenerCapConsumesLaunchOnDemandOutgoingMessageUpdates;

std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

Value::Data digest(const std::string& bytes) {
    return platform::sha256(Value::Data(bytes.begin(), bytes.end()));
}

bool isFileMessage(const std::vector<Value>& arguments) {
    return arguments.size() == 7 && arguments[2][platform::SVXMessageResourceTransferURLKey].asString();
}

class LossyLinkScenarioTest : public testing::TwoDevicesTestBase, public ::testing::WithParamInterface<int> {
  protected:
    void SetUp() override {
        for (auto kind : {NetworkFaults::Kind::Loss, NetworkFaults::Kind::Delay})
            if (const std::string why = NetworkFaults::skipReason(kind); !why.empty())
                GTEST_SKIP() << why;
        TwoDevicesTestBase::SetUp();
    }
    std::unique_ptr<TwoDevices> makeDevices() override { return std::make_unique<TwoDevices>(kDelay); }

    // Takes both Wi-Fi interfaces down without their addresses until neither side reaches the
    // other (the pipe stays cut).
    void wifiDown() {
        NamespacedDaemons& daemons = devices().daemons();
        for (auto side : {kWatch, kPhone}) {
            m_regained[side] = testing::occurrences(daemons.daemon(side).output(), kRegained);
            const std::size_t lost = testing::occurrences(daemons.daemon(side).output(), kLost);
            ASSERT_EQ(devices().cable().setAddress(side, ""), "");
            ASSERT_EQ(devices().cable().setUp(side, false), "");
            ASSERT_TRUE(daemons.waitForOutput(side, kLost, kTimeout, lost + 1)) << devices().logTail(200);
        }
    }
    // Brings them back until both sides reach each other again.
    void wifiUp() {
        for (auto side : {kWatch, kPhone})
            ASSERT_EQ(devices().cable().setUp(side, true), "");
        ASSERT_EQ(devices().renewWiFiAddress(), "");
        for (auto side : {kWatch, kPhone})
            ASSERT_TRUE(
                devices().daemons().waitForOutput(side, kRegained, 3 * kTimeout, m_regained[side] + 1))
                << devices().logTail(200);
    }

    std::size_t m_regained[2] = {0, 0};
};

TEST_P(LossyLinkScenarioTest, MessagesEachWayAndABrokenOffFileCrossOnceOverTheLossyLateNetworkAlone) {
    const int percent = GetParam();
    NetworkFaults& faults = *devices().networkFaults();
    const std::string watchNetwork = devices().namespacePath(kWatch);
    const std::string watchWiFi = devices().cable().name(kWatch);
    ASSERT_EQ(devices().startPaired(), "");
    ASSERT_EQ(devices().waitForWiFi(), "");
    ASSERT_EQ(faults.setLoss(watchNetwork, watchWiFi, percent), "");

    // Without the pipe, each moves to its UDP link over the network.
    ASSERT_TRUE(devices().daemons().relay().cut(kTimeout));
    const std::size_t relayed = devices().daemons().relay().size();
    for (auto side : {kWatch, kPhone})
        ASSERT_TRUE(devices().daemons().waitForOutput(side, kWiFiLink)) << devices().logTail(400);

    ServiceClient clients[2];
    for (auto side : {kWatch, kPhone})
        ASSERT_TRUE(clients[side].connect(devices().root(side), kCommands, kCapabilities))
            << TwoDevices::kNames[side];

    // A message each way: received once, taken, reported delivered to its sender.
    for (auto from : {kWatch, kPhone}) {
        SCOPED_TRACE(std::string("from the ") + TwoDevices::kNames[from]);
        ServiceClient& sender = clients[from];
        ServiceClient& receiver = clients[1 - from];
        const std::string text = std::string("lossy-") + TwoDevices::kNames[from];
        const Value::Data payload(text.begin(), text.end());
        testing::sendToPairedDevice(sender, text, payload);
        const auto arrived = testing::receivedData(receiver, payload, 3 * kTimeout);
        ASSERT_TRUE(arrived);
        testing::acknowledgeData(receiver, *arrived);
        const auto done = testing::sendCompletion(sender, text, 3 * kTimeout);
        ASSERT_TRUE(done);
        EXPECT_EQ((*done)[3], Value(0)) << (*done)[4].description();
        EXPECT_EQ(testing::timesReceived(receiver, payload), 1u);
    }

    // A file of some MB from the watch, through the same network.
    std::string content(3'000'000, '\0');
    std::mt19937 random(static_cast<std::uint32_t>(percent));
    std::generate(content.begin(), content.end(), [&] { return static_cast<char>(random()); });
    const fs::path outgoing = devices().root(kWatch) / "outgoing";
    fs::create_directories(outgoing);
    const fs::path file = outgoing / "lossy-file.bin";
    std::ofstream(file, std::ios::binary) << content;
    clients[kWatch].call(
        "sendMessageWithSendParameters:",
        {Value(Value::Dict{
            {"accountUUID", Value(clients[kWatch].accountID)},
            {"destinations", Value(Value::Array{Value("SVXDefaultPairedDevice")})},
            {"priority", Value(200)},
            {"identifier", Value("lossy-file")},
            {"message", Value(Value::Dict{{platform::SVXMessageResourceTransferURLKey, Value(file.string())},
                                          {platform::SVXMessageResourceTransferMetadataKey,
                                           Value(Value::Dict{{"name", Value("lossy-file.bin")}})}})}})});
    // The Wi-Fi goes mid-way, as radios out of range do, and comes back.
    ASSERT_TRUE(devices().daemons().waitForOutput(kPhone, kPieceArrived, 3 * kTimeout));
    ASSERT_NO_FATAL_FAILURE(wifiDown());
    EXPECT_EQ(testing::occurrences(devices().daemons().daemon(kPhone).output(), kFileArrived), 0u);
    ASSERT_NO_FATAL_FAILURE(wifiUp());
    const auto arrived = testing::waitFor(clients[kPhone].granted, kMessageSelector, isFileMessage, 150);
    ASSERT_TRUE(arrived);
    const fs::path path = *(*arrived)[2][platform::SVXMessageResourceTransferURLKey].asString();
    EXPECT_TRUE(digest(readFile(path)) == digest(content)) << path;
    testing::acknowledgeData(clients[kPhone], *arrived);
    const auto done = testing::sendCompletion(clients[kWatch], "lossy-file", kTimeout);
    ASSERT_TRUE(done);
    EXPECT_EQ((*done)[3], Value(0)) << (*done)[4].description();
    const auto files = clients[kPhone].callbacks(kMessageSelector);
    EXPECT_EQ(std::count_if(files.begin(), files.end(), isFileMessage), 1);

    // All of it crossed the lossy network, none the pipe.
    EXPECT_EQ(devices().daemons().relay().size(), relayed);
    const auto dropped = faults.droppedPackets(watchNetwork, watchWiFi);
    ASSERT_TRUE(dropped);
    EXPECT_GT(*dropped, 0u);
    RecordProperty("dropped", std::to_string(*dropped));
    for (auto& client : clients)
        client.disconnect();
    EXPECT_EQ(devices().stop(), "");
}

INSTANTIATE_TEST_SUITE_P(LossShares, LossyLinkScenarioTest, ::testing::Values(5, 20),
                         [](const ::testing::TestParamInfo<int>& info) {
                             return std::to_string(info.param) + "Percent";
                         });

}  // namespace
}  // namespace svx
