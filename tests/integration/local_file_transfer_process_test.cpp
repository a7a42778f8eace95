// Two built daemons, a watch and a phone, each in a network namespace of its own, over the relayed
// pipe: a file a client of the watch sends to the paired device reaches the phone's client of that
// service byte-identical, as a file the phone named itself in its incoming files. A SIGKILL of the
// phone while the file is on its way ends, after the phone's restart, in one complete delivery.
// As root (skipped otherwise).
#include <algorithm>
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
#include "platform/message_constants.h"
#include "platform/value.h"

namespace svx {
namespace {

using platform::Value;
using testing::NamespacedDaemons;
using testing::ServiceClient;
using testing::waitFor;

constexpr const char* kMessageSelector =
    "messageReceived:withGUID:withPayload:forTopic:toIdentifier:fromID:context:";
constexpr const char* kUpdateSelector =
    "messageIdentifier:alternateCallbackID:forAccount:updatedWithResponseCode:error:lastCall:context:";
constexpr double kTimeout = NamespacedDaemons::kTimeout;
// What the receiving daemon writes for each piece of a file that is not the last one.
constexpr const char* kPieceArrived =
    "SVXSocketPairCommandResourceTransferMessage received - waiting for more";
// A finished file reaches a client as a message of its own, with the news of the client's own sends.
const std::vector<std::int64_t> kFileCommands{227};
constexpr std::uint32_t kFileCapabilities = kSVXListenerCapConsumesLaunchOnDemandIncomingMessages |
                                            kSVXListenerCapConsumesLaunchOnDemandOutgoingMessageUpdates;
constexpr const char* kFileArrived = "SVXSocketPairCommandResourceTransferMessage received and completed";

bool isFileMessage(const std::vector<Value>& arguments) {
    return arguments.size() == 7 && arguments[2][platform::SVXMessageResourceTransferURLKey].asString();
}

std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(LocalFileTransferProcessTest,
     AFileCrossesWholeUnderAGeneratedNameAndOnceAfterTheReceiverIsKilledMidway) {
    if (const std::string why = testing::namespacedDaemonsSkipReason(); !why.empty())
        GTEST_SKIP() << why;
    NamespacedDaemons daemons;
    ASSERT_EQ(testing::startWithLocalService(daemons), "") << daemons.output();

    ServiceClient receiver;
    ASSERT_TRUE(receiver.connect(daemons.root(NamespacedDaemons::kPhone), kFileCommands, kFileCapabilities))
        << daemons.output();
    ServiceClient sender;
    ASSERT_TRUE(sender.connect(daemons.root(NamespacedDaemons::kWatch), kFileCommands, kFileCapabilities))
        << daemons.output();

    // Some hundred pieces of random bytes, outside the watch's own state: the daemon takes it over.
    std::string content(400'000, '\0');
    std::mt19937 random(55);
    std::generate(content.begin(), content.end(), [&] { return static_cast<char>(random()); });
    const auto outgoing = daemons.root(NamespacedDaemons::kWatch) / "outgoing";
    std::filesystem::create_directories(outgoing);
    const auto file = outgoing / "IT-FILE-1.bin";
    std::ofstream(file, std::ios::binary) << content;

    sender.call(
        "sendMessageWithSendParameters:",
        {Value(Value::Dict{
            {"accountUUID", Value(sender.accountID)},
            {"destinations", Value(Value::Array{Value("SVXDefaultPairedDevice")})},
            {"priority", Value(200)},
            {"identifier", Value("IT-FILE-1")},
            {"message", Value(Value::Dict{{platform::SVXMessageResourceTransferURLKey, Value(file.string())},
                                          {platform::SVXMessageResourceTransferMetadataKey,
                                           Value(Value::Dict{{"name", Value("../IT-FILE-1.bin")}})}})}})});

    // The phone dies with part of the file written; it starts again on an empty incoming files
    // directory and the file comes again from its first byte.
    ASSERT_TRUE(daemons.waitForOutput(NamespacedDaemons::kPhone, kPieceArrived)) << daemons.output();
    receiver.disconnect();
    ASSERT_EQ(daemons.restart(NamespacedDaemons::kPhone), "") << daemons.output();
    ServiceClient again;
    ASSERT_TRUE(again.connect(daemons.root(NamespacedDaemons::kPhone), kFileCommands, kFileCapabilities))
        << daemons.output();

    const auto arrived = waitFor(again.granted, kMessageSelector, isFileMessage, kTimeout);
    ASSERT_TRUE(arrived) << daemons.output();
    const std::filesystem::path path = *(*arrived)[2][platform::SVXMessageResourceTransferURLKey].asString();
    const auto incoming = daemons.root(NamespacedDaemons::kPhone) / "var/mobile/Library/Sorvex/IncomingFiles";
    EXPECT_EQ(std::filesystem::weakly_canonical(path).parent_path(),
              std::filesystem::weakly_canonical(incoming));
    EXPECT_EQ(path.filename().string().find("IT-FILE"), std::string::npos) << path;
    EXPECT_TRUE(readFile(path) == content) << path;

    // Acknowledged by the phone's client, the send completes on the watch with 0.
    const Value& context = (*arrived)[6];
    again.call(
        "acknowledgeMessageWithStorageGUID:realGUID:forAccountWithUniqueID:broadcastTime:messageSize:"
        "priority:broadcastID:",
        {context["SVXMessageContextStorageGuid"], context["SVXMessageContextOutgoingResponseIdentifier"],
         Value(again.accountID), context["SVXMessageContextBroadcastTime"], Value(0), Value(200),
         context["SVXMessageContextBroadcastID"]});
    const auto update = waitFor(
        sender.granted, kUpdateSelector,
        [](const std::vector<Value>& arguments) {
            return arguments.size() == 7 && arguments[0] == Value("IT-FILE-1") && arguments[5] == Value(true);
        },
        kTimeout);
    ASSERT_TRUE(update) << daemons.output();
    EXPECT_EQ((*update)[3], Value(0)) << daemons.output();

    // One delivery in all: the first run of the phone finished no file, the second one.
    const auto files = again.callbacks(kMessageSelector);
    EXPECT_EQ(std::count_if(files.begin(), files.end(), isFileMessage), 1) << daemons.output();
    const std::string output = daemons.output();
    std::size_t completions = 0;
    for (auto at = output.find(kFileArrived); at != std::string::npos; at = output.find(kFileArrived, at + 1))
        ++completions;
    EXPECT_EQ(completions, 1u) << output;

    EXPECT_EQ(testing::stopWithClients(daemons, {&again, &sender}), "") << daemons.output();
}

}  // namespace
}  // namespace svx
