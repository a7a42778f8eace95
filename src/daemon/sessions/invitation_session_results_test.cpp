#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>

#include "daemon/accounts/account_test_support.h"
#include "daemon/links/udp_relay_link.h"
#include "daemon/sessions/accept_message.h"
#include "daemon/sessions/cancel_message.h"
#include "daemon/sessions/initiate_message.h"
#include "daemon/sessions/invitation_session.h"
#include "daemon/sessions/invitation_test_support.h"
#include "daemon/sessions/relay_cancel_message.h"
#include "daemon/sessions/relay_initiate_message.h"
#include "daemon/sessions/relay_update_message.h"
#include "platform/log.h"
#include "platform/transport_thread.h"

namespace svx {
namespace {

using platform::Value;
using Bytes = Value::Data;

// The generic in-call message goes by its class name alone here: the results treat it apart.
class InCallMessage : public SVXInvitationMessage {
  public:
    InCallMessage() : SVXInvitationMessage(kSVXInvitationSendMessageCommand) {}
    std::shared_ptr<platform::SVXBaseMessage> copy() const override { return copyAs<InCallMessage>(); }
    std::string className() const override { return "SVXSendMessage"; }
};

// A session of account "S" whose messages the test answers as the server.
class InvitationResultsTest : public ::testing::Test {
  protected:
    InvitationResultsTest() { session = calls.makeSession("S"); }

    SVXDInvitationSession::Collaborators sessionCollaborators() {
        SVXDInvitationSession::Collaborators c;
        c.accountWithUniqueID = [this](std::string_view id) { return id == "S" ? account : nullptr; };
        c.preferences = &calls.harness.preferences;
        return c;
    }

    // Sends the message as the session's, for `conference`; its index in the delivery.
    std::size_t send(std::shared_ptr<SVXInvitationMessage> message, const std::string& conference) {
        message->setUserInfo(
            Value::Dict{{"conference", Value(conference)}, {"ID", Value("friend@example.com")}});
        message->setTopic("com.orvale.qev");
        message->setCompletionBlock(session->completionBlock());
        EXPECT_TRUE(calls.delivery->sendMessage(message));
        return calls.delivery->messageCount() - 1;
    }

    testing::InvitationControllerHarness calls{[this] { return sessionCollaborators(); }};
    std::shared_ptr<SVXDService> service = accounttest::makeService("com.example.call");
    std::shared_ptr<SVXDAccount> account = SVXDAccount::createWithDictionary(
        Value(accounttest::accountRecord("me@example.com", SVXAccountTypeOrvaleID, 5)), service, "S",
        std::make_shared<accounttest::FakeAccountEnvironment>());
    std::shared_ptr<SVXDInvitationSession> session;
};

TEST_F(InvitationResultsTest, EachResultCodeIsForgivenReregistersOrBecomesTheErrorRecordOfItsClass) {
    using Make = std::shared_ptr<SVXInvitationMessage> (*)();
    const Make inCall = [] {
        return std::shared_ptr<SVXInvitationMessage>(std::make_shared<InCallMessage>());
    };
    const Make accept = [] {
        return std::shared_ptr<SVXInvitationMessage>(std::make_shared<SVXAcceptMessage>());
    };
    const Make cancel = [] {
        return std::shared_ptr<SVXInvitationMessage>(std::make_shared<SVXCancelMessage>());
    };
    const Make update = [] {
        return std::shared_ptr<SVXInvitationMessage>(std::make_shared<SVXRelayUpdateMessage>());
    };
    const Make relayCancel = [] {
        return std::shared_ptr<SVXInvitationMessage>(std::make_shared<SVXRelayCancelMessage>());
    };
    struct Case {
        Make make;
        std::int64_t status;
        std::optional<platform::Error> error;
        const char* text;  // a line the code logs, or none
        bool failed;
        bool reregisters;
        const char* record;  // the start of the logged record, or none
    };
    const platform::Error timedOut("NetDomain", 7);
    const Case cases[] = {
        {inCall, 5058, std::nullopt, "  Peer claimed it was too old to receive a signal, that's ok!", false,
         false, nullptr},
        {accept, 5058, std::nullopt, "Peer version is too old", true, false,
         "Posting error: Error Domain=JqzAVErrorDomain Code=4"},
        {cancel, 5020, timedOut, nullptr, false, false, nullptr},
        {accept, 5000, std::nullopt, "Not authenticated - needs re-register", true, true, nullptr},
        {accept, 5002, std::nullopt, "  Version Mismatch", true, true, nullptr},
        {update, 5006, std::nullopt, "Bad push token - will re-register", true, true, nullptr},
        {cancel, 5029, std::nullopt, "  Not authorized", true, true, nullptr},
        {accept, 5032, std::nullopt, "  Bad signature", true, true, nullptr},
        {accept, 5033, std::nullopt, "  Requires new signature", true, true, nullptr},
        {accept, 5034, std::nullopt, "  Requires new registration", true, true, nullptr},
        {accept, 5004, std::nullopt, "Server Busy", true, false, nullptr},
        {cancel, 5057, std::nullopt, "Self version is too old", true, false,
         "Not reporting error: Error Domain=JqzAVErrorDomain Code=3"},
        {update, 5063, std::nullopt, "Invitation region context needs update", true, false,
         "Posting error: Error Domain=JqzAVErrorDomain Code=8"},
        {relayCancel, 5064, std::nullopt, "Incomplete phone number", true, false,
         "Not reporting error: Error Domain=JqzAVErrorDomain Code=9"},
        {inCall, 5064, std::nullopt, "Unexpected message class being delivered: SVXSendMessage", true, false,
         "Posting error: Error Domain=JqzAVErrorDomain Code=0"},
        {update, 5999, timedOut, nullptr, true, false, "Posting error: Error Domain=JqzAVErrorDomain Code=8"},
    };
    for (const Case& c : cases) {
        platform::CapturedLog log;
        const std::size_t index = send(c.make(), session->conferenceID());
        ASSERT_TRUE(calls.delivery->complete(index, Value::Dict{{"status", Value(c.status)}}, c.error));
        const std::string label = std::to_string(c.status);
        EXPECT_TRUE(log.contains("Message class: ")) << label;
        if (c.text) {
            EXPECT_TRUE(log.contains(c.text)) << label;
        }
        EXPECT_EQ(log.contains("Failed delivering message with code: "), c.failed) << label;
        EXPECT_EQ(log.count("  ** Re-registering **"), c.reregisters ? 1u : 0u) << label;
        if (c.record) {
            EXPECT_TRUE(log.contains(c.record)) << label;
            EXPECT_TRUE(log.contains("  Message delivery failed with error: ")) << label;
        } else {
            EXPECT_FALSE(log.contains("Posting error: ")) << label;
            EXPECT_FALSE(log.contains("Not reporting error: ")) << label;
        }
    }
    // The delivery's own error lands in the record beside the conference and whom it was for.
    platform::CapturedLog log;
    ASSERT_TRUE(calls.delivery->complete(send(update(), "AB01"), std::nullopt, timedOut));
    EXPECT_TRUE(log.contains("internalErrorDomain = NetDomain")) << log.records().back().message;
}

TEST_F(InvitationResultsTest, AnInitiateThatReachedNoDeviceIsRecordedAsFailedWithItsReceivers) {
    platform::CapturedLog log;
    auto initiate = std::make_shared<SVXInitiateMessage>();
    initiate->setPeers(Value::Array{Value(Value::Dict{{"id", Value("mailto:friend@example.com")}})});
    const std::size_t index = send(initiate, session->conferenceID());
    const Value::Array peers{Value(Value::Dict{{"id", Value("mailto:friend@example.com")},
                                               {"push-token", Value(Bytes{1, 2})},
                                               {"status", Value(5)}})};
    ASSERT_TRUE(calls.delivery->complete(
        index, Value::Dict{{"status", Value(5020)}, {"canonicalizedPeers", Value(peers)}}));
    EXPECT_TRUE(log.contains("No peer response in initiate"));
    EXPECT_TRUE(log.contains("Failed delivering message with code: 5030"));
    EXPECT_TRUE(log.contains("Conference may require break before make: NO"));
    EXPECT_TRUE(log.contains("Posting error: Error Domain=JqzAVErrorDomain Code=1"));
    EXPECT_TRUE(log.contains("receivers"));
}

TEST_F(InvitationResultsTest, AnErrorRecordShowsTheMessagesBodyWithoutItsPushTokensOrKeyExchangeData) {
    platform::CapturedLog log;
    auto accept = std::make_shared<SVXAcceptMessage>();
    accept->setSelfPushToken(Bytes{0xEE, 0x0A});
    accept->setPeerPushToken(Bytes{0xEE, 0x0B});
    accept->setPeerID(std::string("mailto:friend@example.com"));
    accept->setClientInfo(Value::Dict{{"k", Value(Bytes{0x5E, 0x5E, 0x5E})}, {"kv", Value(1)}});
    ASSERT_TRUE(calls.delivery->complete(send(accept, session->conferenceID()),
                                         Value::Dict{{"status", Value(5058)}}));
    const auto records = log.records();
    const auto record = std::find_if(records.begin(), records.end(), [](const auto& r) {
        return r.message.find("Posting error: ") != std::string::npos;
    });
    ASSERT_NE(record, records.end());
    EXPECT_NE(record->message.find("mailto:friend@example.com"), std::string::npos) << record->message;
    EXPECT_NE(record->message.find("<3 bytes>"), std::string::npos) << record->message;
    for (const auto& r : records)
        for (const char* secret : {"ee0a", "ee0b", "5e5e5e"})
            EXPECT_EQ(r.message.find(secret), std::string::npos) << secret << " in " << r.message;
}

TEST_F(InvitationResultsTest, ANewConferenceIDMovesTheSessionRenamesTheLinkAndRetokensQueuedMessages) {
    const std::string oldID = session->conferenceID();
    auto thread = platform::TransportThread::init("test.invitation.results");
    auto link = SVXUDPRelayLink::create("device-1", "peer", thread);
    link->setConferenceID(oldID);
    session->setSvxLink(link);

    const std::size_t initiate = send(std::make_shared<SVXInitiateMessage>(), oldID);
    auto ownCancel = std::make_shared<SVXCancelMessage>();
    send(ownCancel, oldID);
    auto otherCancel = std::make_shared<SVXCancelMessage>();
    otherCancel->setSessionToken(Bytes{0xAB});
    send(otherCancel, "AB");

    const Bytes token{0xC0, 0xFF, 0xEE};
    const std::string newID = SVXInvitationHexStringFromData(token);
    const Value::Array peers{Value(Value::Dict{{"id", Value("mailto:friend@example.com")},
                                               {"push-token", Value(Bytes{1, 2})},
                                               {"status", Value(0)}})};
    ASSERT_TRUE(calls.delivery->complete(initiate, Value::Dict{{"status", Value(0)},
                                                               {"sessionToken", Value(token)},
                                                               {"canonicalizedPeers", Value(peers)}}));

    EXPECT_EQ(session->conferenceID(), newID);
    EXPECT_EQ(link->conferenceID(), newID);
    EXPECT_EQ(calls.controller->invitationSessionWithConferenceID(newID), session);
    EXPECT_FALSE(calls.controller->invitationSessionWithConferenceID(oldID));
    EXPECT_EQ(session->mappedSessionTokenForConferenceID(oldID), token);
    EXPECT_EQ(session->initiatedConferences(), std::vector<std::string>{newID});
    // The cancel of the old conference goes out with the server's token, to the devices reached.
    EXPECT_EQ(ownCancel->sessionToken(), token);
    ASSERT_TRUE(ownCancel->peers());
    EXPECT_EQ(ownCancel->peers()->size(), 1u);
    EXPECT_EQ(otherCancel->sessionToken(), Bytes{0xAB});

    // An answer naming the conference it was sent for changes nothing more.
    const std::size_t again = send(std::make_shared<SVXInitiateMessage>(), newID);
    ASSERT_TRUE(calls.delivery->complete(again, Value::Dict{{"status", Value(0)},
                                                            {"sessionToken", Value(token)},
                                                            {"canonicalizedPeers", Value(peers)}}));
    EXPECT_EQ(session->conferenceID(), newID);
    EXPECT_EQ(calls.controller->invitationSessionWithConferenceID(newID), session);
    EXPECT_FALSE(session->mappedSessionTokenForConferenceID(newID));

    session.reset();
    link->invalidate();
    link.reset();
    calls.harness.dispatcher.runUntilIdle();
    thread->cancel();
}

TEST_F(InvitationResultsTest, AnAcceptAnsweredWithARelayTypeStartsInlineRelayForItsPeersDisplayID) {
    const Bytes token{0x0A, 0x0B};
    calls.controller->setPeerInfo(
        "S",
        Value::Array{Value(Value::Dict{{"id", Value("token:0A0B/mailto:friend@example.com")},
                                       {"canonical-id", Value("mailto:friend@example.com")}})},
        SVXInvitationHexStringFromData(token));
    // The peer is the one the answer names, or else the one the accept went to.
    const struct {
        const char* name;
        bool withRelay;
        bool peerInAnswer;
    } cases[] = {
        {"with relay type", true, true}, {"without", false, true}, {"peer only on the accept", true, false}};
    for (const auto& [name, withRelay, peerInAnswer] : cases) {
        platform::CapturedLog log;
        auto accept = std::make_shared<SVXAcceptMessage>();
        accept->setSessionToken(token);
        Value::Dict answer{{"status", Value(0)}, {"relayConnectionId", Value(Bytes{4})}};
        if (peerInAnswer)
            answer["peerID"] = Value("token:0A0B/mailto:friend@example.com");
        else
            accept->setPeerID("token:0A0B/mailto:friend@example.com");
        if (withRelay)
            answer["relayType"] = Value(1);
        ASSERT_TRUE(calls.delivery->complete(send(accept, "0A0B"), answer));
        EXPECT_EQ(log.contains("  Inline request to relay "), withRelay) << name;
        EXPECT_EQ(log.contains("Received Inline RelayInitiate"), withRelay) << name;
        if (withRelay) {
            const auto records = log.records();
            const auto inlineRelay = std::find_if(records.begin(), records.end(), [](const auto& r) {
                return r.message.find("Received Inline RelayInitiate") != std::string::npos;
            });
            ASSERT_NE(inlineRelay, records.end());
            EXPECT_NE(inlineRelay->message.find("friend@example.com"), std::string::npos)
                << inlineRelay->message;
            EXPECT_EQ(inlineRelay->message.find("mailto:"), std::string::npos) << inlineRelay->message;
        }
    }
}

TEST_F(InvitationResultsTest, AResultAfterTheSessionWasReleasedIsOnlyLogged) {
    const std::string conferenceID = session->conferenceID();
    const std::size_t index = send(std::make_shared<SVXInitiateMessage>(), conferenceID);
    calls.controller->removeInvitationSessionWithConferenceID(conferenceID);
    session.reset();
    platform::CapturedLog log;
    ASSERT_TRUE(calls.delivery->complete(
        index, Value::Dict{{"status", Value(5006)}, {"sessionToken", Value(Bytes{0x01})}}));
    EXPECT_TRUE(log.contains("Message class: SVXInitiateMessage  delivered with error: (null)  code: 5006"));
    EXPECT_FALSE(log.contains("CID changed"));
    EXPECT_FALSE(log.contains("Failed delivering"));
    EXPECT_EQ(log.count("  ** Re-registering **"), 0u);
}

}  // namespace
}  // namespace svx
