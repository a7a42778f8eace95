// Two built daemons, a watch and a phone, each in a network namespace of its own, whose Wi-Fi
// interfaces join one network of the test; the watch's path to it is late and one of its
// interfaces loses a share of the packets both ways. Once the Bluetooth stand-in is cut and the
// local link runs over that network, a message crosses each way, reaches the other's client once
// and is reported delivered; a file of some MB arrives whole, once. As root (skipped otherwise).
#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "daemon/core/entitlements.h"
#include "local_service_client.h"
#include "namespaced_daemons.h"
#include "network_faults.h"
#include "platform/crypto.h"
#include "platform/message_constants.h"
#include "platform/value.h"

namespace svx {
namespace {

namespace fs = std::filesystem;
using platform::Value;
using testing::lastCallOf;
using testing::NamespacedDaemons;
using testing::NetworkFaults;
using testing::ServiceClient;
using testing::waitFor;

constexpr auto kWatch = NamespacedDaemons::kWatch;
constexpr auto kPhone = NamespacedDaemons::kPhone;
constexpr double kTimeout = NamespacedDaemons::kTimeout;
constexpr const char* kAddresses[2] = {"198.51.100.1", "198.51.100.2"};
constexpr const char* kInterface = "wifi0";
// The watch's way to the network and back, each.
constexpr NetworkFaults::Delay kDelay{20, 5};
constexpr const char* kNowConnected = "_connectivityChangedForDefaultDevice: NO -> YES";
constexpr const char* kDataSelector = "dataReceived:withGUID:forTopic:toIdentifier:fromID:context:";
constexpr const char* kMessageSelector =
    "messageReceived:withGUID:withPayload:forTopic:toIdentifier:fromID:context:";
// Data messages, files as messages of their own, and the news of the client's own sends.
const std::vector<std::int64_t> kCommands{242, 227};
constexpr std::uint32_t kCapabilities = kSVXListenerCapConsumesLaunchOnDemandIncomingData |
                                        kSVXListenerCapConsumesLaunchOnDemandIncomingMessages |
                                        kSVXListenerCapConsumesLaunchOnDemandOutgoingMessageUpdates;

std::string netns(NamespacedDaemons& daemons, NamespacedDaemons::Side side) {
    return "/proc/" + std::to_string(daemons.daemon(side).pid()) + "/ns/net";
}

void send(ServiceClient& sender, const std::string& identifier, const char* key, Value content) {
    sender.call("sendMessageWithSendParameters:",
                {Value(Value::Dict{{"accountUUID", Value(sender.accountID)},
                                   {"destinations", Value(Value::Array{Value("SVXDefaultPairedDevice")})},
                                   {"priority", Value(200)},
                                   {"identifier", Value(identifier)},
                                   {key, std::move(content)}})});
}

// Acknowledges what arrived with `context`, as the receiving client's app does.
void acknowledge(ServiceClient& receiver, const Value& context, std::size_t size) {
    receiver.call(
        "acknowledgeMessageWithStorageGUID:realGUID:forAccountWithUniqueID:broadcastTime:messageSize:"
        "priority:broadcastID:",
        {context["SVXMessageContextStorageGuid"], context["SVXMessageContextOutgoingResponseIdentifier"],
         Value(receiver.accountID), context["SVXMessageContextBroadcastTime"], Value(size), Value(200),
         context["SVXMessageContextBroadcastID"]});
}

std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

Value::Data digest(const std::string& bytes) {
    return platform::sha256(Value::Data(bytes.begin(), bytes.end()));
}

class LossyLinkTest : public ::testing::TestWithParam<int> {};

TEST_P(LossyLinkTest, MessagesEachWayAndAFileCrossTheWiFiLinkOnceThroughLossAndDelay) {
    for (const std::string& why :
         {testing::namespacedDaemonsSkipReason(), NetworkFaults::skipReason(NetworkFaults::Kind::Loss),
          NetworkFaults::skipReason(NetworkFaults::Kind::Delay)})
        if (!why.empty())
            GTEST_SKIP() << why;
    const int percent = GetParam();
    // Each side's Wi-Fi is associated with one network (an interface without one offers no address).
    const Value network(Value::Data{0x02, 0x00, 0x5e, 0x10, 0x00, 0x01});
    const NamespacedDaemons::DeviceSetup wifi{{{"WiFiInterface", Value(kInterface)}, {"WiFiBSSID", network}},
                                              false};
    NamespacedDaemons daemons(std::array<NamespacedDaemons::DeviceSetup, 2>{wifi, wifi});
    NetworkFaults faults;
    ASSERT_EQ(testing::startWithLocalService(daemons), "") << daemons.output();

    // The interfaces join the network once the daemons run: the address events make each tell the
    // other its Wi-Fi address over the pipe.
    for (auto side : {kWatch, kPhone})
        ASSERT_EQ(faults.attach(netns(daemons, side), kInterface, std::string(kAddresses[side]) + "/24",
                                side == kWatch ? kDelay : NetworkFaults::Delay{}),
                  "");
    for (auto side : {kWatch, kPhone}) {
        const std::string destination =
            "setDestinationAddress new destination set to " + std::string(kAddresses[1 - side]) + ":";
        ASSERT_TRUE(daemons.waitForOutput(side, destination)) << daemons.output();
    }
    ASSERT_EQ(faults.setLoss(netns(daemons, kWatch), kInterface, percent), "");

    // Without the pipe, each moves to its UDP link over the lossy network.
    std::size_t connections[2];
    for (auto side : {kWatch, kPhone})
        connections[side] = testing::occurrences(daemons.daemon(side).output(), kNowConnected);
    ASSERT_TRUE(daemons.relay().cut(kTimeout));
    const std::size_t relayed = daemons.relay().size();
    for (auto side : {kWatch, kPhone}) {
        ASSERT_TRUE(daemons.waitForOutput(side, "current link: InfraWiFi")) << daemons.output();
        ASSERT_TRUE(daemons.waitForOutput(side, kNowConnected, kTimeout, connections[side] + 1))
            << daemons.output();
    }

    ServiceClient clients[2];
    for (auto side : {kWatch, kPhone})
        ASSERT_TRUE(clients[side].connect(daemons.root(side), kCommands, kCapabilities)) << daemons.output();

    // A message each way: received once, acknowledged, reported delivered to its sender.
    for (auto from : {kWatch, kPhone}) {
        ServiceClient& sender = clients[from];
        ServiceClient& receiver = clients[1 - from];
        const std::string identifier = "IT-LOSSY-" + std::to_string(from);
        const std::string text = "over a lossy network from side " + std::to_string(from);
        const Value::Data payload(text.begin(), text.end());
        send(sender, identifier, "data", Value(payload));
        const auto isPayload = [&](const std::vector<Value>& arguments) {
            return arguments.size() == 6 && arguments[0] == Value(payload);
        };
        const auto arrived = waitFor(receiver.granted, kDataSelector, isPayload, 3 * kTimeout);
        ASSERT_TRUE(arrived) << daemons.output();
        acknowledge(receiver, (*arrived)[5], payload.size());
        const auto update = lastCallOf(sender, identifier, 3 * kTimeout);
        ASSERT_TRUE(update) << daemons.output();
        EXPECT_EQ((*update)[3], Value(0)) << daemons.output();
        const auto all = receiver.callbacks(kDataSelector);
        EXPECT_EQ(std::count_if(all.begin(), all.end(), isPayload), 1) << daemons.output();
    }

    // A file of some MB from the watch, through the same network.
    std::string content(3'000'000, '\0');
    std::mt19937 random(static_cast<std::uint32_t>(percent));
    std::generate(content.begin(), content.end(), [&] { return static_cast<char>(random()); });
    const fs::path outgoing = daemons.root(kWatch) / "outgoing";
    fs::create_directories(outgoing);
    const fs::path file = outgoing / "IT-LOSSY-FILE.bin";
    std::ofstream(file, std::ios::binary) << content;
    send(clients[kWatch], "IT-LOSSY-FILE", "message",
         Value(Value::Dict{{platform::SVXMessageResourceTransferURLKey, Value(file.string())},
                           {platform::SVXMessageResourceTransferMetadataKey,
                            Value(Value::Dict{{"name", Value("IT-LOSSY-FILE.bin")}})}}));
    const auto isFile = [](const std::vector<Value>& arguments) {
        return arguments.size() == 7 && arguments[2][platform::SVXMessageResourceTransferURLKey].asString();
    };
    const auto arrived = waitFor(clients[kPhone].granted, kMessageSelector, isFile, 200);
    ASSERT_TRUE(arrived) << daemons.output();
    const fs::path path = *(*arrived)[2][platform::SVXMessageResourceTransferURLKey].asString();
    EXPECT_TRUE(digest(readFile(path)) == digest(content)) << path;
    acknowledge(clients[kPhone], (*arrived)[6], 0);
    const auto update = lastCallOf(clients[kWatch], "IT-LOSSY-FILE", kTimeout);
    ASSERT_TRUE(update) << daemons.output();
    EXPECT_EQ((*update)[3], Value(0)) << daemons.output();
    const auto files = clients[kPhone].callbacks(kMessageSelector);
    EXPECT_EQ(std::count_if(files.begin(), files.end(), isFile), 1) << daemons.output();

    // All of it went over the lossy network, none over the pipe.
    EXPECT_EQ(daemons.relay().size(), relayed);
    const auto dropped = faults.droppedPackets(netns(daemons, kWatch), kInterface);
    ASSERT_TRUE(dropped);
    RecordProperty("dropped", std::to_string(*dropped));
    EXPECT_GT(*dropped, 0u);
    EXPECT_EQ(testing::stopWithClients(daemons, {&clients[kWatch], &clients[kPhone]}), "")
        << daemons.output();
}

INSTANTIATE_TEST_SUITE_P(LossShares, LossyLinkTest, ::testing::Values(5, 20),
                         [](const ::testing::TestParamInfo<int>& info) {
                             return std::to_string(info.param) + "Percent";
                         });

}  // namespace
}  // namespace svx
