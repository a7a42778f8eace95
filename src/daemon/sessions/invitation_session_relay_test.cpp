#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "daemon/accounts/account_test_support.h"
#include "daemon/sessions/invitation_session.h"
#include "daemon/sessions/invitation_test_support.h"
#include "daemon/sessions/relay_cancel_message.h"
#include "daemon/sessions/relay_initiate_message.h"
#include "daemon/sessions/relay_update_message.h"
#include "platform/invitation_keys.h"

namespace svx {
namespace {

using platform::Value;
using Bytes = Value::Data;
namespace keys = platform;

constexpr const char* kFriend = "friend@example.com";
constexpr const char* kPeerID = "mailto:friend@example.com";
const Bytes kPeerToken{0x50, 0x51};

// A session of account "S" whose conference "ABCD" has the friend's device as its peer; the
// relay signals it sends are read back from the recording delivery.
class InvitationRelaySignalsTest : public ::testing::Test {
  protected:
    InvitationRelaySignalsTest() {
        session = calls.makeSession("S");
        calls.controller->setPeerInfo("S",
                                      Value::Array{Value(Value::Dict{{"id", Value(kPeerID)},
                                                                     {"push-token", Value(kPeerToken)},
                                                                     {"canonical-id", Value(kPeerID)}})},
                                      std::string(kConference));
    }

    template <class Message>
    std::vector<std::shared_ptr<Message>> sent() const {
        return calls.sent<Message>();
    }

    static constexpr const char* kConference = "ABCD";
    // The session's account is registered, on a set-up device, of a type that needs no caller
    // certificate: the checks before each signal pass.
    testing::InvitationControllerHarness calls{[this] {
        SVXDInvitationSession::Collaborators c;
        c.accountWithUniqueID = [this](std::string_view id) { return id == "S" || id == "T" ? account : nullptr; };
        c.preferences = &calls.harness.preferences;
        c.systemMonitor = &monitor;
        return c;
    }};
    platform::SystemMonitor monitor;
    std::shared_ptr<SVXDAccount> account = SVXDAccount::createWithDictionary(
        Value(accounttest::accountRecord("+15550100", SVXAccountTypePhoneNumber, 5)),
        accounttest::makeService("com.example.call"), "S", std::make_shared<accounttest::FakeAccountEnvironment>());
    std::shared_ptr<SVXDInvitationSession> session;
};

TEST_F(InvitationRelaySignalsTest, ARelayUpdateCarriesTheRelayMapsFieldsAndThePeersNATAddressFirst) {
    struct Case {
        const char* name;
        Value::Dict relay;
        std::optional<Bytes> peerRelayIP;
        std::optional<Value::Dict> clientInfo;
    };
    const Value::Dict allocation{{keys::JqzRelayType, Value(2)},
                                 {keys::JqzRelayParameter_ConnectionID, Value(Bytes{1})},
                                 {keys::JqzRelayParameter_TransactionID, Value(Bytes{2})},
                                 {keys::JqzRelayParameter_Token, Value(Bytes{3})},
                                 {keys::JqzRelayParameter_SelfRelayIP, Value(Bytes{10, 0, 0, 1})},
                                 {keys::JqzRelayParameter_SelfRelayPort, Value(4000)},
                                 {keys::JqzRelayParameter_SelfRelayNatIP, Value(Bytes{10, 0, 0, 2})},
                                 {keys::JqzRelayParameter_SelfRelayNatPort, Value(4001)},
                                 {keys::JqzRelayParameter_PeerRelayIP, Value(Bytes{10, 0, 0, 3})},
                                 {keys::JqzRelayParameter_PeerRelayPort, Value(4002)},
                                 {keys::JqzRelayParameter_PeerRelayNatPort, Value(4003)},
                                 {keys::JqzRelayParameter_RelayBlob, Value(Bytes{9, 9})}};
    Value::Dict withNAT = allocation;
    withNAT[keys::JqzRelayParameter_PeerRelayNatIP] = Value(Bytes{10, 0, 0, 4});
    withNAT[keys::JqzRelayParameter_RemotePrimaryId] = Value(Bytes{0x01, 0x02, 0x03});
    const Case cases[] = {
        {"plain", allocation, Bytes{10, 0, 0, 3}, std::nullopt},
        {"nat", withNAT, Bytes{10, 0, 0, 4}, Value::Dict{{"remotePrimaryIdentifier", Value("AQID")}}},
    };
    for (const Case& c : cases) {
        session->relay(kConference, c.relay, kFriend);
        const auto updates = sent<SVXRelayUpdateMessage>();
        ASSERT_FALSE(updates.empty()) << c.name;
        const SVXRelayUpdateMessage& update = *updates.back();
        EXPECT_EQ(update.peerRelayIP(), c.peerRelayIP) << c.name;
        EXPECT_EQ(update.peerRelayPort(), 4002) << c.name;
        EXPECT_EQ(update.clientInfo(), c.clientInfo) << c.name;
        EXPECT_EQ(update.relayType(), 2) << c.name;
        EXPECT_EQ(update.relayConnectionId(), Bytes{1}) << c.name;
        EXPECT_EQ(update.relayTransactionIdAlloc(), Bytes{2}) << c.name;
        EXPECT_EQ(update.relayTokenAllocRes(), Bytes{3}) << c.name;
        EXPECT_EQ(update.selfRelayIP(), (Bytes{10, 0, 0, 1})) << c.name;
        EXPECT_EQ(update.selfRelayPort(), 4000) << c.name;
        EXPECT_EQ(update.selfRelayNATIP(), (Bytes{10, 0, 0, 2})) << c.name;
        EXPECT_EQ(update.selfRelayNATPort(), 4001) << c.name;
        EXPECT_EQ(update.selfRelayBlob(), (Bytes{9, 9})) << c.name;
        EXPECT_EQ(update.selfPushToken(), testing::kInvitationOwnToken) << c.name;
        EXPECT_EQ(update.peerID(), kPeerID) << c.name;
        EXPECT_EQ(update.peerPushToken(), kPeerToken) << c.name;
        EXPECT_EQ(update.sessionToken(), (Bytes{0xAB, 0xCD})) << c.name;
        const Value::Dict info = update.userInfo().value_or(Value::Dict{});
        EXPECT_EQ(info.at("ID"), Value(kFriend)) << c.name;
        EXPECT_EQ(info.at("conference"), Value(kConference)) << c.name;
        EXPECT_TRUE(info.at("sendDate").asDate()) << c.name;
        EXPECT_TRUE(update.completionBlock()) << c.name;
    }
}

TEST_F(InvitationRelaySignalsTest, ARelayInitiateUsesTheMappedTokenElseTheConferenceIDReadAsHex) {
    const Value::Dict relay{{keys::JqzRelayParameter_SelfNatType, Value(3)},
                            {keys::JqzRelayParameter_SelfNatIP, Value(Bytes{203, 0, 113, 1})},
                            {keys::JqzRelayParameter_PeerNatType, Value(4)},
                            {keys::JqzRelayParameter_PeerNatIP, Value(Bytes{203, 0, 113, 2})}};
    session->relaySendInitateRequest(kConference, relay, kFriend);
    session->setConferenceIDMap(std::string(kConference), Bytes{0x77});
    session->relaySendInitateRequest(kConference, relay, kFriend);

    const auto initiates = sent<SVXRelayInitiateMessage>();
    ASSERT_EQ(initiates.size(), 2u);
    EXPECT_EQ(initiates[0]->sessionToken(), (Bytes{0xAB, 0xCD}));
    EXPECT_EQ(initiates[1]->sessionToken(), Bytes{0x77});
    const SVXRelayInitiateMessage& initiate = *initiates[0];
    EXPECT_EQ(initiate.selfNatType(), 3);
    EXPECT_EQ(initiate.selfNATIP(), (Bytes{203, 0, 113, 1}));
    EXPECT_EQ(initiate.peerNatType(), 4);
    EXPECT_EQ(initiate.peerNATIP(), (Bytes{203, 0, 113, 2}));
    EXPECT_EQ(initiate.selfPushToken(), testing::kInvitationOwnToken);
    EXPECT_EQ(initiate.peerID(), kPeerID);
    EXPECT_EQ(initiate.peerPushToken(), kPeerToken);
    EXPECT_FALSE(initiate.clientInfo());
    EXPECT_TRUE(session->hasOutgoingRelayInitiateInFlight());
}

TEST_F(InvitationRelaySignalsTest, ARelayCancelWaitsWhileAnyRelayInitiateIsInTheDelivery) {
    // Another session's relay initiate holds the cancel back.
    auto other = calls.makeSession("T");
    calls.controller->setPeerInfo("T",
                                  Value::Array{Value(Value::Dict{{"id", Value(kPeerID)},
                                                                 {"push-token", Value(kPeerToken)},
                                                                 {"canonical-id", Value(kPeerID)}})},
                                  std::string("EF01"));
    other->relaySendInitateRequest("EF01", {}, kFriend);
    ASSERT_TRUE(session->hasOutgoingRelayInitiateInFlight());

    const Value::Dict relay{{keys::JqzRelayType, Value(1)},
                            {keys::JqzRelayParameter_ConnectionID, Value(Bytes{5})},
                            {keys::JqzRelayParameter_PeerRelayIP, Value(Bytes{10, 0, 0, 3})},
                            {keys::JqzRelayParameter_PeerRelayNatIP, Value(Bytes{10, 0, 0, 4})},
                            {keys::JqzRelayParameter_RemotePrimaryId, Value(Bytes{1})}};
    session->relaySendCancel(kConference, relay, kFriend);
    calls.harness.dispatcher.runUntilIdle();
    calls.harness.dispatcher.advance(0.19);
    EXPECT_TRUE(sent<SVXRelayCancelMessage>().empty());
    calls.harness.dispatcher.advance(0.01);
    calls.harness.dispatcher.advance(0.2);
    EXPECT_TRUE(sent<SVXRelayCancelMessage>().empty());

    ASSERT_TRUE(calls.delivery->complete(0, Value::Dict{{"status", Value(0)}}));
    EXPECT_FALSE(session->hasOutgoingRelayInitiateInFlight());
    EXPECT_TRUE(sent<SVXRelayCancelMessage>().empty());
    calls.harness.dispatcher.advance(0.2);
    const auto cancels = sent<SVXRelayCancelMessage>();
    ASSERT_EQ(cancels.size(), 1u);
    const SVXRelayCancelMessage& cancel = *cancels[0];
    EXPECT_EQ(cancel.reason(), 0);
    EXPECT_EQ(cancel.relayType(), 1);
    EXPECT_EQ(cancel.relayConnectionId(), Bytes{5});
    EXPECT_EQ(cancel.peerRelayIP(), (Bytes{10, 0, 0, 4}));
    EXPECT_EQ(cancel.peerID(), kPeerID);
    EXPECT_EQ(cancel.peerPushToken(), kPeerToken);
    // A cancel carries neither this device's token nor client info.
    EXPECT_FALSE(cancel.selfPushToken());
    EXPECT_FALSE(cancel.clientInfo());
}

}  // namespace
}  // namespace svx
