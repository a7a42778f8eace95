#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "daemon/sessions/session_controller.h"
#include "platform/address_format.h"
#include "platform/log.h"
#include "platform/manual_dispatcher.h"
#include "platform/network_support.h"
#include "platform/preferences.h"
#include "platform/push_handler.h"
#include "platform/scoped_test_root.h"

namespace svx {
namespace {

using platform::Value;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

constexpr const char* kSession = "ACCOUNT-1";
constexpr const char* kConference = "c0ffee";
const Value::Data kOwnToken{0xde, 0xad, 0xbe, 0xef};
const Value::Data kTokenA{0xa1, 0xa2, 0xa3, 0xa4};
const Value::Data kTokenB{0xb1, 0xb2, 0xb3, 0xb4};
const Value::Data kTokenC{0xc1, 0xc2, 0xc3, 0xc4};

// A peer-info map as the identity servers send it; absent parts are left out.
Value peer(std::optional<std::string> id, std::optional<Value::Data> token = std::nullopt,
           std::optional<std::string> canonical = std::nullopt, std::optional<Value> flags = std::nullopt) {
    Value::Dict map{{"status", Value(0)}};
    if (id)
        map["id"] = Value(*id);
    if (token)
        map["push-token"] = Value(*token);
    if (canonical)
        map["canonical-id"] = Value(*canonical);
    if (flags)
        map["protocol-flags"] = *flags;
    return Value(std::move(map));
}

Value pair(const std::string& id, const Value::Data& token) {
    return Value(Value::Dict{{"id", Value(id)}, {"push-token", Value(token)}});
}

// Three devices of two people, and this device under the same account.
Value::Array threePeersAndThisDevice() {
    return {peer("token-a", kTokenA, "mailto:ann@example.com"), peer("token-b", kTokenB, "tel:+15550100"),
            peer("token-c", kTokenC, "mailto:ann@example.com"),
            peer("token-me", kOwnToken, "mailto:me@example.com")};
}

// The controller in relay-test mode, so that its invitation push handler gives this device's token
// from the process's push handler; time is the manual clock.
class ConferencePeerMapsTest : public ::testing::Test {
  protected:
    SVXDSessionController::Collaborators collaborators() {
        EXPECT_TRUE(preferences.setValue(kSVXRelayTestEnabledKey, Value(true), kSVXSessionPreferencesDomain));
        pushHandler.setPushToken(kOwnToken);
        SVXDSessionController::Collaborators c;
        c.preferences = &preferences;
        c.networkSupport = &network;
        c.invitationPushToken = [this] { return pushHandler.pushToken(); };
        return c;
    }

    platform::ScopedTestRoot root;
    platform::CapturedLog log;
    platform::ManualDispatcher dispatcher;
    platform::InMemoryPreferences preferences;
    platform::NetworkSupport network;
    platform::PushHandler pushHandler;
    SVXDSessionController controller{collaborators()};
};

TEST_F(ConferencePeerMapsTest, RetargetingLeavesOnlyTheAcceptingPeer) {
    struct Case {
        std::optional<std::string> displayID;
        std::optional<Value::Data> token;
        std::optional<Value::Array> pairs;
        const char* canonical;
    };
    const Case cases[] = {
        // The display ID comes from the peer's own map when none is given.
        {std::nullopt, kTokenB, Value::Array{pair("token-b", kTokenB)}, "tel:+15550100"},
        {"bob@example.com", kTokenB, Value::Array{pair("token-b", kTokenB)}, "mailto:bob@example.com"},
        {"bob@example.com", std::nullopt, std::nullopt, "mailto:bob@example.com"},
    };
    for (const auto& c : cases) {
        controller.setPeerInfo(kSession, threePeersAndThisDevice(), kConference);
        controller.retargetPeerID(kSession, "token-b", c.displayID, c.token, kConference);
        EXPECT_EQ(controller.peerIDPushTokenPairsForConferenceID(kSession, kConference), c.pairs);
        EXPECT_EQ(controller.displayIDForPeerID(kSession, "token-b", kConference),
                  platform::YrxURIWithoutPrefix(c.canonical));
        EXPECT_EQ(controller.conferenceMap(kSession)->at(kConference).size(), 1u);
    }
}

TEST_F(ConferencePeerMapsTest, PeersAreFoundByPeerIDDisplayIDAndAlternateDisplayID) {
    Value::Array peers = threePeersAndThisDevice();
    peers.push_back(peer("no-canonical", kTokenC));
    peers.push_back(peer("token-a", kTokenC));  // a second token under one peer ID
    controller.setPeerInfo(kSession, peers, kConference);

    struct Case {
        const char* peerID;
        std::optional<std::string> displayID;
    };
    const Case displayCases[] = {
        {"token-b", "+15550100"},
        {"no-canonical", "no-canonical"},
        {"mailto:nobody@example.com", "nobody@example.com"},
    };
    for (const auto& c : displayCases)
        EXPECT_EQ(controller.displayIDForPeerID(kSession, c.peerID, kConference), c.displayID) << c.peerID;
    EXPECT_EQ(controller.displayIDForPeerID(kSession, "token-b", "other"), std::nullopt);

    EXPECT_TRUE(controller.hasPeersForPeerID(kSession, "token-c", kConference));
    EXPECT_FALSE(controller.hasPeersForPeerID(kSession, "token-x", kConference));
    EXPECT_FALSE(controller.hasPeersForPeerID("ACCOUNT-2", "token-c", kConference));
    EXPECT_EQ(controller.pushTokensForPeerID(kSession, "token-a", kConference),
              (std::vector<Value::Data>{kTokenA, kTokenC}));
    EXPECT_EQ(controller.pushTokenForPeerID(kSession, "token-a", kConference), kTokenC);
    EXPECT_EQ(controller.pushTokenForPeerID(kSession, "token-x", kConference), std::nullopt);

    // Two devices of one person, each once.
    EXPECT_THAT(*controller.peerIDsForDiplayID(kSession, "ann@example.com", kConference),
                UnorderedElementsAre("token-a", "token-c"));
    EXPECT_EQ(controller.peerIDsForDiplayID(kSession, "+15550199", kConference), std::nullopt);

    // The address the invitation went to is another name of the device that answered it.
    controller.setAlternateDisplayID(kSession, "+15550199", "token-b", kConference);
    EXPECT_EQ(controller.peerIDForDiplayID(kSession, "+15550199", kConference), "token-b");
    const auto& list = *controller.conferenceMap(kSession)->at(kConference).asArray();
    EXPECT_EQ(list.size(), peers.size());
    EXPECT_EQ(list.back()["id"], Value("token-b"));
    EXPECT_EQ(list.back()["alternate-display-id"], Value("+15550199"));
    EXPECT_EQ(controller.peerIDForDiplayID(kSession, "+15550100", kConference), "token-b");
}

TEST_F(ConferencePeerMapsTest, BreakBeforeMakeIsBit0x10OfAPeersFlags) {
    struct Case {
        std::optional<Value> flags;
        bool required;
    };
    const Case cases[] = {{Value(16), true},
                          {Value(15), false},
                          {Value(0x31u), true},
                          {std::nullopt, false},
                          {Value("16"), false}};
    for (const auto& c : cases) {
        controller.setPeerInfo(kSession,
                               Value::Array{peer("token-a"), peer("token-b", kTokenB, std::nullopt, c.flags)},
                               kConference);
        EXPECT_EQ(controller.anyPeersForConferenceIDMayRequireBreakBeforeMake(kSession, kConference),
                  c.required)
            << (c.flags ? c.flags->description() : "none");
    }
    EXPECT_FALSE(controller.anyPeersForConferenceIDMayRequireBreakBeforeMake(kSession, "other"));
}

TEST_F(ConferencePeerMapsTest, PairsLeaveOutThisDevicesTokenAndTheSkippedPairsAndNoLogLineShowsAToken) {
    Value::Array peers = threePeersAndThisDevice();
    peers.push_back(peer("no-token"));
    controller.setPeerInfo(kSession, peers, kConference);
    EXPECT_EQ(controller.peerIDPushTokenPairsForConferenceID(kSession, kConference),
              (Value::Array{pair("token-a", kTokenA), pair("token-b", kTokenB), pair("token-c", kTokenC),
                            pair("token-me", kOwnToken)}));

    const Value::Array skipping{pair("token-b", kTokenB), pair("token-c", kTokenA)};
    EXPECT_EQ(controller.peerInfoForDisplayID(kSession, "ann@example.com", kConference, skipping),
              (Value::Array{pair("token-a", kTokenA), pair("token-c", kTokenC)}));
    EXPECT_EQ(controller.peerIDPushTokensPairsForPeerID(kSession, "anyone", kConference, std::nullopt),
              (Value::Array{pair("token-a", kTokenA), pair("token-b", kTokenB), pair("token-c", kTokenC)}));
    controller.retargetPeerID(kSession, "token-me", "me@example.com", kOwnToken, kConference);
    EXPECT_EQ(controller.peerInfoForDisplayID(kSession, "me@example.com", kConference, std::nullopt),
              std::nullopt);
    controller.purgeMap(kSession);

    ASSERT_TRUE(log.contains("Found token: present for peer ID: token-a"));
    ASSERT_TRUE(log.contains("Retargeting peer ID: token-me   display ID: me@example.com   token: present"));
    for (const auto& record : log.records())
        for (const char* hex : {"deadbeef", "a1a2a3a4", "b1b2b3b4", "c1c2c3c4"})
            EXPECT_EQ(record.message.find(hex), std::string::npos) << record.message;

    // Without a token of its own (the handler is not registered) this device skips nothing.
    controller.setPeerInfo(kSession, threePeersAndThisDevice(), kConference);
    controller.invPushHandler()->setRegistered(false);
    EXPECT_EQ(controller.peerInfoForDisplayID(kSession, "me@example.com", kConference, std::nullopt)->size(),
              4u);
}

TEST_F(ConferencePeerMapsTest, TheTwentySecondConferenceOfASessionEmptiesItsMapFirst) {
    for (bool byRetarget : {false, true}) {
        controller.purgeMap(kSession);
        controller.setPeerInfo("ACCOUNT-2", Value::Array{peer("x", kTokenA)}, "theirs");
        for (int i = 0; i < 21; ++i)
            controller.setPeerInfo(kSession, Value::Array{peer("token-a", kTokenA)},
                                   "conf-" + std::to_string(i));
        EXPECT_EQ(controller.conferenceMap(kSession)->size(), 21u);
        if (byRetarget)
            controller.retargetPeerID(kSession, "token-b", "bob@example.com", kTokenB, "conf-new");
        else
            controller.setPeerInfo(kSession, Value::Array{peer("token-b", kTokenB)}, "conf-new");
        EXPECT_THAT(*controller.conferenceMap(kSession), ::testing::SizeIs(1));
        EXPECT_EQ(controller.pushTokenForPeerID(kSession, "token-b", "conf-new"), kTokenB);
        EXPECT_EQ(controller.conferenceMap("ACCOUNT-2")->size(), 1u);
    }
}

TEST_F(ConferencePeerMapsTest, ThePurgeTimerRestartsWithEachChangeAndRemovesNothing) {
    const char* timedPurge = "for (null)";
    controller.setPeerInfo(kSession, threePeersAndThisDevice(), kConference);
    dispatcher.advance(1000);
    controller.setAlternateDisplayID(kSession, "+15550199", "token-b", kConference);
    dispatcher.advance(1799);
    EXPECT_EQ(log.count(timedPurge), 0u);
    dispatcher.advance(1);
    EXPECT_EQ(log.count(timedPurge), 1u);
    // A call longer than half an hour keeps its peers.
    EXPECT_EQ(controller.peerIDPushTokenPairsForConferenceID(kSession, kConference)->size(), 4u);

    // The session's own purge cancels the pending one and takes only its map.
    controller.setPeerInfo("ACCOUNT-2", Value::Array{peer("x", kTokenA)}, "theirs");
    controller.purgeMap(kSession);
    controller.purgeMap(kSession);
    EXPECT_EQ(controller.conferenceMap(kSession), std::nullopt);
    EXPECT_NE(controller.conferenceMap("ACCOUNT-2"), std::nullopt);
    EXPECT_TRUE(log.contains("Puring conference maps"));
    dispatcher.advance(2 * kSVXConferenceMapPurgeInterval);
    EXPECT_EQ(log.count(timedPurge), 1u);
}

}  // namespace
}  // namespace svx
