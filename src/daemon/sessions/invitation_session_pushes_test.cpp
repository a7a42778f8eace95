#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "daemon/accounts/account_test_support.h"
#include "daemon/sessions/initiate_message.h"
#include "daemon/sessions/invitation_session.h"
#include "daemon/sessions/invitation_test_support.h"
#include "daemon/sessions/session_controller.h"
#include "platform/invitation_keys.h"
#include "platform/log.h"
#include "platform/message_conversions.h"
#include "platform/plist.h"
#include "platform/system_monitor.h"

namespace svx {
namespace {

using platform::Value;
using Bytes = Value::Data;
using Data = std::optional<Bytes>;
using Text = std::optional<std::string>;
using Dict = std::optional<Value::Dict>;

constexpr const char* kTopic = "com.orvale.qev";
constexpr const char* kProfileID = "D:42";
constexpr const char* kRemoteParty = "mailto:peer@example.com";
const Bytes kToken{0x0a, 0x1b, 0x2c};
const std::string kConference = "0a1b2c";
const Bytes kPhoneToken{0xA1, 0xA2, 0xA3, 0xA4, 0xA5};
const Bytes kTabletToken{0xB1, 0xB2, 0xB3, 0xB4, 0xB5};
const Bytes kKeyExchange{0xC1, 0xC2, 0xC3};
const Bytes& kOwnToken = testing::kInvitationOwnToken;

Value peer(const std::string& id, const Bytes& token, const std::string& canonical = kRemoteParty) {
    return Value(Value::Dict{{kSVXInvitationPeerIDKey, Value(id)},
                             {kSVXInvitationPeerPushTokenKey, Value(token)},
                             {kSVXInvitationPeerCanonicalIDKey, Value(canonical)}});
}

Value::Dict clientInfo(std::optional<std::uint32_t> sessionID, bool reinitiate) {
    Value::Dict info;
    if (sessionID)
        SVXInvitationSetSessionID(sessionID, &info);
    if (reinitiate)
        SVXInvitationSetReinitiate(1, &info);
    SVXInvitationSetKeyExchangeData(kKeyExchange, &info);
    return info;
}

// A relay-test controller of one registered account "S" (an ID account with a validated alias),
// whose remote party is kRemoteParty. Pushes go in through the controller's callbacks, as the push
// handler delivers them.
class InvitationPushesTest : public ::testing::Test {
  public:
    InvitationPushesTest() {
        EXPECT_TRUE(harness.preferences.setValue(kSVXInvitationRemotePartyKey, Value(kRemoteParty),
                                                 kSVXSessionPreferencesDomain));
        account = SVXDAccount::createWithDictionary(
            Value(accounttest::accountRecord(
                "me@example.com", SVXAccountTypeOrvaleID, 5,
                {{kSVXServiceDefaultsAuthorizationIDKey, Value(kProfileID)},
                 {kSVXServiceDefaultsAliasesKey,
                  Value(Value::Array{accounttest::aliasEntry("me@example.com")})}})),
            accounttest::makeService("com.example.call"), "S",
            std::make_shared<accounttest::FakeAccountEnvironment>());
    }

    SVXDInvitationSession::Collaborators sessionCollaborators() {
        SVXDInvitationSession::Collaborators c;
        c.accountWithUniqueID = [this](std::string_view id) { return id == "S" ? account : nullptr; };
        c.accounts = [this] { return std::vector<std::shared_ptr<SVXDAccount>>{account}; };
        c.networkSupport = &calls.network;
        c.systemMonitor = &monitor;
        c.preferences = &harness.preferences;
        return c;
    }
    static SVXDSessionController::Collaborators controllerHooks() {
        SVXDSessionController::Collaborators c;
        c.accountWithServiceNameMyID = [](std::string_view topic,
                                          std::string_view myID) -> std::optional<std::string> {
            // Every identity of the service is the account's; the session tells its own.
            if (topic == kTopic && myID.starts_with("D:"))
                return "S";
            return std::nullopt;
        };
        return c;
    }

    SVXDSessionController& controller() { return *calls.controller; }
    SVXInvitationPushHandler& handler() { return *controller().invPushHandler(); }
    std::shared_ptr<SVXDInvitationSession> session() {
        return controller().invitationSessionWithConferenceID(kConference);
    }
    // The conference's session, as this device's own initiate made it.
    void makeSession() {
        ASSERT_TRUE(controller().setupNewInvitationSessionWithAccount(kConference, {kRemoteParty}, "S"));
    }
    void setPeers(Value::Array peers) { controller().setPeerInfo("S", std::move(peers), kConference); }
    std::optional<Value::Array> peers() {
        const auto map = controller().conferenceMap("S");
        if (!map || !map->count(kConference))
            return std::nullopt;
        return *map->at(kConference).asArray();
    }

    void initiate(const Text& peerDisplayID, const Dict& info, const Text& myID = Text(kProfileID),
                  const Data& token = Data(kToken), const Text& peerID = Text("P1")) {
        controller().handlerSessionInitated(handler(), token, kTopic, myID, peerID, peerDisplayID,
                                            Text("cn-1"), Data(kPhoneToken), 2, Data(Bytes{1, 2, 3, 4, 5, 6}),
                                            Data(Bytes{9, 9}), info, std::nullopt);
    }
    void accept(const Text& peerID, const Data& peerToken, const Dict& info, std::int32_t relayType = 0) {
        controller().handlerSessionAccepted(handler(), Data(kToken), kTopic, peerID, Text("cn-1"), peerToken,
                                            2, std::nullopt, std::nullopt, relayType, Data(Bytes{7}),
                                            Data(Bytes{8}), Data(Bytes{9}), std::nullopt, 0, std::nullopt, 0,
                                            info, std::nullopt);
    }
    void reject(const Text& peerID, const Data& peerToken, std::int32_t reason) {
        controller().handlerSessionRejected(handler(), Data(kToken), kTopic, peerID, peerToken, reason,
                                            clientInfo(7, false), std::nullopt);
    }
    void relayUpdate(const Text& peerID, const Data& peerToken) {
        controller().handlerRelayUpdated(handler(), Data(kToken), kTopic, peerID, peerToken, 1,
                                         Data(Bytes{7}), Data(Bytes{8}), Data(Bytes{9}), std::nullopt,
                                         std::nullopt, 0, Value::Dict{{"remotePrimaryIdentifier", Value("")}},
                                         std::nullopt);
    }
    void relayInitiate(const Text& peerID, const Data& peerToken) {
        controller().handlerRelayInitiated(handler(), Data(kToken), kTopic, peerID, peerToken, 1,
                                           Data(Bytes{7}), Data(Bytes{8}), Data(Bytes{9}), std::nullopt, 0,
                                           std::nullopt, 0, std::nullopt, std::nullopt);
    }
    void cancel(const Text& peerID) {
        controller().handlerSessionCancelled(handler(), Data(kToken), kTopic, peerID, 3, std::nullopt,
                                             std::nullopt);
    }
    void message(const Text& peerID) {
        controller().handlerIncomingMessage(handler(), Data(kToken), kTopic, peerID, 6,
                                            Value::Dict{{"info", Value("hello")}}, std::nullopt);
    }
    void relayCancel(const Text& peerID) {
        controller().handlerRelayCancelled(handler(), Data(kToken), kTopic, peerID, 1, std::nullopt,
                                           std::nullopt, std::nullopt, std::nullopt, 0, std::nullopt, 0,
                                           Value(2), std::nullopt, std::nullopt);
    }

    platform::SystemMonitor monitor;
    std::shared_ptr<SVXDAccount> account;
    testing::InvitationControllerHarness calls{[this] { return sessionCollaborators(); }, controllerHooks()};
    daemontest::DaemonHarness& harness = calls.harness;
};

// A push for a conference whose peers are the person's phone (P1) and tablet (P2): which checks
// stop it, and what a passing one withdraws or narrows.
TEST_F(InvitationPushesTest, EachPushRunsItsOwnChecksThenWithdrawsOrRetargets) {
    struct Case {
        const char* name;
        std::function<void(InvitationPushesTest&)> push;
        std::vector<const char*> logged;
        std::vector<const char*> notLogged;
        // The conference's peer IDs afterwards.
        std::vector<std::string> peersAfter;
        // The devices the invitation is withdrawn from, when it is.
        std::vector<std::string> cancelled = {"P2"};
    };
    const Dict plain = clientInfo(7, false);
    const std::vector<Case> cases = {
        {"accept from this device's own token",
         [&](auto& t) { t.accept(Text("P1"), Data(kOwnToken), plain); },
         {"Received push to myself, from myself - ignoring"},
         {"Received accept push"},
         {"P1", "P2"}},
        {"relay update from this device's own token",
         [&](auto& t) { t.relayUpdate(Text("P1"), Data(kOwnToken)); },
         {"Received push to myself, from myself - ignoring"},
         {"Received relay update push"},
         {"P1", "P2"}},
        {"relay initiate from this device's own token",
         [&](auto& t) { t.relayInitiate(Text("P1"), Data(kOwnToken)); },
         {"Received push to myself, from myself - ignoring"},
         {"Received relay initate push"},
         {"P1", "P2"}},
        {"a reject with the own token is still processed",
         [&](auto& t) { t.reject(Text("P1"), Data(kOwnToken), 4); },
         {"Received reject push from: peer@example.com  (P1)",
          "Response from token (present) not in this conference set"},
         {"Received push to myself"},
         {"P1", "P2"}},
        {"accept from a device that is no peer",
         [&](auto& t) { t.accept(Text("P9"), Data(kPhoneToken), plain); },
         {"Ignoring this accept, no peers with peerID P9 in conferenceID 0a1b2c"},
         {"Received accept push"},
         {"P1", "P2"}},
        {"accept with another device's token",
         [&](auto& t) { t.accept(Text("P1"), Data(kTabletToken), plain); },
         {"Received accept push from: peer@example.com (P1)   video",
          "Response from token (present) not in this conference set"},
         {"Cancelling other invites"},
         {"P1", "P2"}},
        {"accept withdraws the tablet and narrows to the phone",
         [&](auto& t) { t.accept(Text("P1"), Data(kPhoneToken), plain); },
         {"Received accept push from: peer@example.com (P1)   video",
          "Cancelling other invites for peer ID: P1"},
         {"not in this conference set", "inline relay"},
         {"P1"}},
        {"accept of a re-initiated call from a new peer ID with a known token",
         [&](auto& t) { t.accept(Text("P7"), Data(kTabletToken), clientInfo(7, true)); },
         {"Received accept push from: P7 (P7)", "Cancelling other invites for peer ID: P7"},
         {"Ignoring this accept", "not in this conference set"},
         {"P7"},
         {"P1", "P2"}},
        {"accept of a re-initiated call with a token the conference lacks",
         [&](auto& t) { t.accept(Text("P7"), Data(Bytes{0x77}), clientInfo(7, true)); },
         {"Response from token (present) not in this conference set"},
         {"Ignoring this accept", "Cancelling other invites"},
         {"P1", "P2"}},
        {"accept with an inline relay request",
         [&](auto& t) { t.accept(Text("P1"), Data(kPhoneToken), plain, 1); },
         {"Accept also had inline relay request for relay type: 1",
          "Cancelling other invites for peer ID: P1"},
         {},
         {"P1"}},
        {"reject reason 4 keeps the other devices invited",
         [&](auto& t) { t.reject(Text("P1"), Data(kPhoneToken), 4); },
         {"Reject response: 4   from peer: peer@example.com   token: present"},
         {"Cancelling other invites"},
         {"P1", "P2"}},
        {"reject reason 5 keeps the other devices invited",
         [&](auto& t) { t.reject(Text("P1"), Data(kPhoneToken), 5); },
         {"Reject response: 5"},
         {"Cancelling other invites"},
         {"P1", "P2"}},
        {"reject reason 11 keeps the other devices invited",
         [&](auto& t) { t.reject(Text("P1"), Data(kPhoneToken), 11); },
         {"Reject response: 11"},
         {"Cancelling other invites"},
         {"P1", "P2"}},
        {"reject reason 2 withdraws the other devices",
         [&](auto& t) { t.reject(Text("P1"), Data(kPhoneToken), 2); },
         {"Reject response: 2", "Cancelling other invites for peer ID: P1"},
         {},
         {"P1", "P2"}},
        {"reject from a device that is no peer",
         [&](auto& t) { t.reject(Text("P9"), Data(kPhoneToken), 2); },
         {"Ignoring this reject, no peers with peerID P9 conferenceID 0a1b2c"},
         {"Reject response"},
         {"P1", "P2"}},
        {"relay update from the phone narrows to it",
         [&](auto& t) { t.relayUpdate(Text("P1"), Data(kPhoneToken)); },
         {"Received relay update push from: peer@example.com (P1)"},
         {"not in this conference set"},
         {"P1"}},
        {"relay update from a device that is no peer",
         [&](auto& t) { t.relayUpdate(Text("P9"), Data(kPhoneToken)); },
         {"Ignoring this relay update, no peers with peerID P9 in conferenceID 0a1b2c"},
         {},
         {"P1", "P2"}},
        {"relay initiate from the tablet narrows to it",
         [&](auto& t) { t.relayInitiate(Text("P2"), Data(kTabletToken)); },
         {"Received relay initate push from: peer@example.com (P2)"},
         {},
         {"P2"}},
        {"cancel is logged only",
         [&](auto& t) { t.cancel(Text("P2")); },
         {"Received cancel push from: peer@example.com (P2)"},
         {},
         {"P1", "P2"}},
        {"cancel from a device that is no peer",
         [&](auto& t) { t.cancel(Text("P9")); },
         {"Ignoring this cancel, no peers with peerID P9 conferenceID 0a1b2c"},
         {},
         {"P1", "P2"}},
        {"generic message is logged only",
         [&](auto& t) { t.message(Text("P1")); },
         {"Received generic message push from: peer@example.com (P1)",
          "Incoming message type: 6   info: hello"},
         {},
         {"P1", "P2"}},
        {"generic message from a device that is no peer",
         [&](auto& t) { t.message(Text("P9")); },
         {"Ignoring this message, no peers with peerID P9 conferenceID 0a1b2c"},
         {"Incoming message type"},
         {"P1", "P2"}},
        {"relay cancel is logged only",
         [&](auto& t) { t.relayCancel(Text("P1")); },
         {"Received relay cancel push from: peer@example.com (P1)"},
         {},
         {"P1", "P2"}},
        {"relay cancel from a device that is no peer",
         [&](auto& t) { t.relayCancel(Text("P9")); },
         {"Ignoring this relay cancel, no peers with peerID P9 in conferenceID 0a1b2c"},
         {},
         {"P1", "P2"}},
    };
    makeSession();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        setPeers(Value::Array{peer("P1", kPhoneToken), peer("P2", kTabletToken)});
        platform::CapturedLog log;
        c.push(*this);
        for (const char* line : c.logged)
            EXPECT_TRUE(log.contains(line)) << line;
        for (const char* line : c.notLogged)
            EXPECT_FALSE(log.contains(line)) << line;
        // Only the other devices are withdrawn.
        if (log.contains("Cancelling other invites")) {
            std::string cancelled;
            for (const auto& record : log.records())
                if (record.message.find("pairs to cancel") != std::string::npos)
                    cancelled = record.message;
            for (const std::string& id : {std::string("P1"), std::string("P2")}) {
                const bool expected =
                    std::find(c.cancelled.begin(), c.cancelled.end(), id) != c.cancelled.end();
                EXPECT_EQ(cancelled.find("id = " + id + ";") != std::string::npos, expected) << cancelled;
            }
        }
        std::vector<std::string> after;
        for (const Value& each : peers().value_or(Value::Array{}))
            after.push_back(*each[kSVXInvitationPeerIDKey].asString());
        EXPECT_EQ(after, c.peersAfter);
        // Tokens and key-exchange bytes leave no trace in any line.
        for (const auto& record : log.records())
            for (const char* secret : {"a1a2a3a4a5", "b1b2b3b4b5", "c1c2c3", "ee01"})
                EXPECT_EQ(record.message.find(secret), std::string::npos) << record.message;
    }
}

// What an initiate does with the conference: accepted from the remote party, rejected or ignored
// when this device sent it to itself, dropped when it is not for this account or not from the
// configured party.
TEST_F(InvitationPushesTest, AnInitiateIsAcceptedOnlyFromTheRemotePartyAndNeverFromThisDeviceItself) {
    struct Case {
        const char* name;
        Value::Array peersBefore;
        Text displayID;
        Dict info;
        Text myID;
        const char* logged;
        bool accepted;
        bool rejected;
        bool fastUserSwitched = false;
        // An initiate from anyone but the remote party makes no session.
        bool sessionMade = true;
    };
    const std::vector<Case> cases = {
        {"from the remote party",
         {},
         Text("mailto:peer@example.com"),
         clientInfo(7, false),
         Text(kProfileID),
         "Received invite push from: peer@example.com (P1)  type: video",
         true,
         false},
        {"an empty display ID falls back to the peer ID",
         {},
         Text(""),
         clientInfo(7, false),
         Text(kProfileID),
         "Ignoring this invite, P1 is not the remote party of this session",
         false,
         false,
         false,
         false},
        {"from a party that is not the configured one",
         {},
         Text("mailto:stranger@example.com"),
         clientInfo(7, false),
         Text(kProfileID),
         "stranger@example.com is not the remote party of this session",
         false,
         false,
         false,
         false},
        {"to another identity of the service",
         {},
         Text(kRemoteParty),
         clientInfo(7, false),
         Text("D:43"),
         nullptr,
         false,
         false},
        {"sent by this device to itself, one peer", Value::Array{peer("P1", kPhoneToken)}, Text(kRemoteParty),
         clientInfo(7, false), Text(kProfileID),
         "We're inviting ourselves and we are the only peer, let's reject this (matching conference IDs: "
         "0a1b2c)",
         false, true},
        {"sent by this device to itself, two peers",
         Value::Array{peer("P1", kPhoneToken), peer("P2", kTabletToken)}, Text(kRemoteParty),
         clientInfo(7, false), Text(kProfileID),
         "we have other peers that can receive this invite, ignoring it", false, false},
        {"a re-initiate for a conference with one peer", Value::Array{peer("P1", kPhoneToken)},
         Text(kRemoteParty), clientInfo(7, true), Text(kProfileID), "Is reinitiate: YES", true, false},
        {"while another user is switched in",
         {},
         Text(kRemoteParty),
         clientInfo(7, false),
         Text(kProfileID),
         "Ignoring this invite, we're fast user switched out",
         false,
         false,
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        controller().removeInvitationSessionWithConferenceID(kConference);
        controller().purgeMap("S");
        if (!c.peersBefore.empty())
            setPeers(c.peersBefore);
        monitor.setFastUserSwitchedForTesting(c.fastUserSwitched);
        platform::CapturedLog log;
        initiate(c.displayID, c.info, c.myID);
        if (c.logged) {
            EXPECT_TRUE(log.contains(c.logged)) << c.logged;
        }
        EXPECT_EQ(log.contains("=== acceptInvitation ==="), c.accepted);
        EXPECT_EQ(log.contains("peerID: P1  peerToken: present  sessionToken:"), c.rejected);
        if (std::string_view(c.name) == "to another identity of the service") {
            EXPECT_TRUE(
                log.contains("Ignoring this invite, it is not to me, but instead to: D:43  (mine is: "
                             "me@example.com)"));
        }
        for (const auto& record : log.records())
            for (const char* secret : {"a1a2a3a4a5", "c1c2c3"})
                EXPECT_EQ(record.message.find(secret), std::string::npos) << record.message;
        const auto made = session();
        if (!c.sessionMade) {
            EXPECT_FALSE(made);
            continue;
        }
        ASSERT_TRUE(made);
        // An initiate for this account records its conference's call type, taken or not.
        EXPECT_EQ(made->callTypeMap().count(kConference), c.myID == kProfileID ? 1u : 0u);
        if (c.accepted) {
            // The session answers with what the push brought; the conference now is the sender.
            EXPECT_EQ(made->conferenceID(), kConference);
            EXPECT_EQ(made->sessionID(), 7u);
            EXPECT_EQ(made->remoteBlob(), (Bytes{1, 2, 3, 4, 5, 6}));
            const Value::Dict& properties = made->callerProperties();
            EXPECT_EQ(properties.at(platform::SVXVCProtocolVersion).asInt(), 4);
            EXPECT_EQ(properties.at(platform::SVXVCPropertyTargetAddress), Value(kProfileID));
            EXPECT_EQ(properties.at(platform::SVXVCPropertySKEData), Value(kKeyExchange));
            EXPECT_EQ(properties.at(platform::SVXVCPropertyPeerMayRequireCTBreak), Value(false));
            const auto conference =
                platform::plist::decode(*properties.at(platform::SVXVCPropertyConferenceData).asData());
            ASSERT_TRUE(conference);
            EXPECT_EQ((*conference)[platform::SVXVCPropertyCN], Value("cn-1"));
            const auto after = peers();
            ASSERT_TRUE(after && after->size() == 1u);
            EXPECT_EQ((*after)[0][kSVXInvitationPeerIDKey], Value("P1"));
            EXPECT_EQ((*after)[0][kSVXInvitationPeerPushTokenKey], Value(kPhoneToken));
        } else {
            EXPECT_TRUE(made->callerProperties().empty());
        }
    }
}

TEST_F(InvitationPushesTest, AnInitiateWithoutSessionIDOrSessionTokenChangesNoConference) {
    initiate(Text(kRemoteParty), Value::Dict{});
    const auto accepted = session();
    ASSERT_TRUE(accepted);
    EXPECT_EQ(accepted->sessionID(), 0u);
    EXPECT_FALSE(accepted->callerProperties().count(platform::SVXVCPropertySessionID));
    EXPECT_TRUE(accepted->callerProperties().count(platform::SVXVCPropertyTargetAddress));

    // Without a token the session the controller made for it keeps its own conference ID, and no
    // map gains a conference.
    const auto before = controller().conferenceMaps();
    platform::CapturedLog log;
    initiate(Text(kRemoteParty), clientInfo(7, false), Text(kProfileID), std::nullopt);
    EXPECT_TRUE(log.contains("Ignoring this invite, it has no session token"));
    EXPECT_FALSE(log.contains("=== acceptInvitation ==="));
    EXPECT_EQ(controller().conferenceMaps(), before);
    EXPECT_EQ(accepted->conferenceID(), kConference);
}

// While this device's own initiate is still queued and no map holds the conference, an accept
// waits 0.2 s and is routed again, each time, until the initiate's answer brings the peers.
TEST_F(InvitationPushesTest, AnAcceptWaitsForTheOwnInitiateEveryFifthOfASecond) {
    makeSession();
    calls.delivery->sendMessage(std::make_shared<SVXInitiateMessage>());
    platform::CapturedLog log;
    accept(Text("P1"), Data(kPhoneToken), clientInfo(7, false));
    EXPECT_EQ(log.count("Delaying accept for conference ID: 0a1b2c"), 1u);
    harness.dispatcher.advance(0.19);
    EXPECT_EQ(log.count("Delaying accept for conference ID: 0a1b2c"), 1u);
    harness.dispatcher.advance(0.01);
    EXPECT_EQ(log.count("Delaying accept for conference ID: 0a1b2c"), 2u);
    harness.dispatcher.advance(0.2);
    EXPECT_EQ(log.count("Delaying accept for conference ID: 0a1b2c"), 3u);
    EXPECT_FALSE(log.contains("Received accept push"));
    // The answer arrives: the next turn finds the peers and takes the accept.
    setPeers(Value::Array{peer("P1", kPhoneToken), peer("P2", kTabletToken)});
    harness.dispatcher.advance(0.2);
    EXPECT_EQ(log.count("Delaying accept"), 3u);
    EXPECT_TRUE(log.contains("Received accept push from: peer@example.com (P1)"));
    EXPECT_EQ(peers()->size(), 1u);
    harness.dispatcher.advance(0.2);
    EXPECT_EQ(log.count("Received accept push"), 1u);

    // An initiate waits the same way and records its call type first.
    controller().removeInvitationSessionWithConferenceID(kConference);
    controller().purgeMap("S");
    log.clear();
    initiate(Text(kRemoteParty), clientInfo(7, false));
    EXPECT_TRUE(log.contains("Delaying initiate for conference ID: 0a1b2c"));
    EXPECT_FALSE(log.contains("=== acceptInvitation ==="));
    ASSERT_TRUE(session());
    EXPECT_EQ(session()->callTypeMap().count(kConference), 1u);
    ASSERT_TRUE(calls.delivery->complete(0, Value::Dict{}));
    harness.dispatcher.advance(0.2);
    EXPECT_TRUE(log.contains("=== acceptInvitation ==="));
}

}  // namespace
}  // namespace svx
