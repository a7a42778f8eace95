// The session commands and the application acknowledgement, over a session controller with
// recording sessions and a client on a real connection.
#include "daemon/messaging/non_messaging_payloads.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "daemon/core/entitlements.h"
#include "daemon/delivery/account_destinations.h"
#include "daemon/messaging/incoming_remote_test_support.h"

namespace svx {
namespace {

using namespace testing_support;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

using NonMessagingTest = IncomingRoadFixture;

TEST_F(NonMessagingTest, SessionCommandsReachTheirSessionAndAcknowledgementsTheSender) {
    pairedDevice = "PAIRED-1";
    auto session = std::static_pointer_cast<RecordingSession>(
        sessions.setupNewOutgoingSessionWithAccount("ACCOUNT-1", {"mailto:x@example.com"}, 1, "S-1"));
    ASSERT_TRUE(session);
    const std::string tokenURI = platform::SVXTokenURIForToken(kPeerToken, kPeerURI);
    using Received = std::vector<std::pair<std::string, std::optional<std::string>>>;
    struct Case {
        const char* name;
        std::int64_t command;
        const char* sessionID;
        std::optional<Data> token;
        std::string fromID;
        bool fromLocalLink;
        bool handled;
        Received received;
    };
    const Case cases[] = {
        {"invitation", 232, "S-9", kPeerToken, kPeerURI, false, true, {}},
        // The session controller is told which road it came by: only the local link's may be the
        // paired device.
        {"invitation naming the default device",
         232,
         "S-9",
         std::nullopt,
         SVXDefaultPairedDevice,
         true,
         true,
         {}},
        {"accept without a session ID", 233, "", kPeerToken, kPeerURI, false, true, {}},
        {"decline with a token", 234, "S-1", kPeerToken, kPeerURI, false, true, {{"decline", tokenURI}}},
        {"cancel of an unknown session", 235, "S-2", kPeerToken, kPeerURI, false, true, {}},
        {"message from the paired device over the local link",
         236,
         "S-1",
         std::nullopt,
         "device:paired-1",
         true,
         true,
         {{"message", "device:paired-1"}}},
        {"the default device's name by push counts as no sender",
         236,
         "S-1",
         std::nullopt,
         SVXDefaultPairedDevice,
         false,
         true,
         {{"message", std::nullopt}}},
        {"end", 237, "S-1", kPeerToken, kPeerURI, false, true, {{"end", tokenURI}}},
        {"238 is a message", 238, "S-1", kPeerToken, kPeerURI, false, false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        session->received.clear();
        invitations.clear();
        const bool handled = road().nonMessagingPayloads().processNonMessagingPayloadWithCommand(
            c.command, Value::Dict{{"sid", Value(c.sessionID)}}, c.token, kRoadTopic, kMeURI, c.fromID,
            std::nullopt, c.fromLocalLink);
        EXPECT_EQ(handled, c.handled);
        EXPECT_EQ(session->received, c.received);
        if (c.command == 232) {
            EXPECT_THAT(invitations,
                        ElementsAre(c.fromID + (c.fromLocalLink ? " over the local link" : " by push")));
        } else {
            EXPECT_THAT(invitations, IsEmpty());
        }
    }

    // 244 tells the sending client its message was delivered, also with nobody to tell.
    const bool acknowledged = road().nonMessagingPayloads().processNonMessagingPayloadWithCommand(
        244, std::nullopt, kPeerToken, kRoadTopic, kMeURI, kPeerURI, std::string("ANSWERED-ID"), false);
    dispatcher.runUntilIdle();
    EXPECT_TRUE(acknowledged);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].selector, "messageIdentifier:forTopic:toIdentifier:hasBeenDeliveredWithContext:");
    EXPECT_EQ(calls[0].arguments[0], Value("ANSWERED-ID"));
    EXPECT_EQ(enqueued.at(0).capabilities, kSVXListenerCapConsumesLaunchOnDemandOutgoingMessageUpdates);
    clientsConnected = false;
    EXPECT_TRUE(road().nonMessagingPayloads().processNonMessagingPayloadWithCommand(
        244, std::nullopt, kPeerToken, kRoadTopic, kMeURI, kPeerURI, std::string("ANSWERED-ID"), false));
}

TEST_F(NonMessagingTest, ASessionCommandByPushIsNotBroadcastAndItsStoredCopyGoes) {
    receive(pushMessage(237, {{platform::SVXEncryptionTypeKey, Value("none")},
                              {platform::SVXPayloadKey, Value(encoded({{"sid", Value("S-1")}}))}}));
    EXPECT_THAT(calls, IsEmpty());
    EXPECT_THAT(storedGUIDs(), IsEmpty());
}

}  // namespace
}  // namespace svx
