#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "daemon/accounts/account.h"
#include "daemon/accounts/account_test_support.h"
#include "daemon/sessions/accept_message.h"
#include "daemon/sessions/cancel_message.h"
#include "daemon/sessions/initiate_message.h"
#include "daemon/sessions/invitation_session.h"
#include "daemon/sessions/invitation_test_support.h"
#include "daemon/sessions/reject_message.h"
#include "daemon/sessions/send_message.h"
#include "platform/device_support.h"
#include "platform/invitation_keys.h"
#include "platform/log.h"
#include "platform/plist.h"
#include "platform/system_monitor.h"

namespace svx {
namespace {

using platform::Value;
using Bytes = Value::Data;

const Bytes kKeyExchange{0x5C, 0xE5, 0xDA, 0x7A, 0x11};
const Bytes kPeerToken{0x7E, 0xA1, 0x0C, 0xB2};
const Bytes kOtherPeerToken{0x7E, 0xA1, 0x0C, 0xB3};
// A conference ID the server named: the hex text of its session token.
const std::string kConference = "0a0b0c";
const Bytes kConferenceToken{0x0A, 0x0B, 0x0C};

class NetworkDevice : public platform::DeviceSupport {
  public:
    bool isTelephonyDevice() override { return false; }
    std::optional<Value::Dict> telephonyNetworkInformation() override {
        return Value::Dict{{"mcc", Value("001")}};
    }
};

Value plistData(const Value::Dict& map) {
    auto encoded = platform::plist::encodeBinary(Value(map));
    EXPECT_TRUE(encoded);
    return encoded ? Value(std::move(*encoded)) : Value();
}

Value::Dict peer(const char* id, const Bytes& token, const char* displayID) {
    return {{"id", Value(id)}, {"push-token", Value(token)}, {"canonical-id", Value(displayID)}};
}

Value::Dict pair(const char* id, const Bytes& token) {
    return {{"id", Value(id)}, {"push-token", Value(token)}};
}

// An invitation session of account "S", a registered phone-number account on a set-up device
// (every pre-send check passes), in a controller of its own whose delivery records what is sent.
class InvitationCallsTest : public ::testing::Test {
  protected:
    InvitationCallsTest() {
        monitor.setSetupForTesting(true);
        EXPECT_TRUE(
            harness.preferences.setValue("MessageDeliveryTimeout", Value(30), "com.orvale.conference"));
    }
    SVXDInvitationSession::Collaborators collaborators() {
        SVXDInvitationSession::Collaborators c;
        c.accountWithUniqueID = [this](std::string_view id) { return id == "S" ? account : nullptr; };
        c.accounts = [this] { return std::vector<std::shared_ptr<SVXDAccount>>{account}; };
        c.deviceSupport = &device;
        c.networkSupport = &calls.network;
        c.systemMonitor = &monitor;
        c.preferences = &harness.preferences;
        return c;
    }
    template <class T>
    std::vector<std::shared_ptr<T>> sent() const {
        std::vector<std::shared_ptr<T>> out;
        for (const auto& message : delivery->messages())
            if (auto typed = std::dynamic_pointer_cast<T>(message))
                out.push_back(typed);
        return out;
    }
    // Push tokens and key-exchange bytes show in no log line.
    void expectNoSecretsLogged() const {
        for (const Bytes& secret : {kKeyExchange, kPeerToken, kOtherPeerToken, testing::kInvitationOwnToken})
            EXPECT_FALSE(harness.log.contains(platform::format("%@", Value(secret))))
                << platform::format("%@", Value(secret));
    }

    platform::SystemMonitor monitor;
    NetworkDevice device;
    std::shared_ptr<SVXDService> service = accounttest::makeService("com.example.call");
    std::shared_ptr<accounttest::FakeAccountEnvironment> environment =
        std::make_shared<accounttest::FakeAccountEnvironment>();
    std::shared_ptr<SVXDAccount> account = SVXDAccount::createWithDictionary(
        Value(accounttest::accountRecord("+15550100", SVXAccountTypePhoneNumber, 5)), service, "S",
        environment);
    testing::InvitationControllerHarness calls{[this] { return collaborators(); }};
    daemontest::DaemonHarness& harness = calls.harness;
    std::shared_ptr<platform::RecordingMessageDelivery>& delivery = calls.delivery;
    SVXDSessionController& controller = *calls.controller;
    std::shared_ptr<SVXDInvitationSession> session = calls.makeSession("S");
};

TEST_F(InvitationCallsTest, AnInitiateNamesEachInviteeOnceAndCarriesItsClientInfo) {
    ASSERT_TRUE(session && account);
    struct Case {
        const char* name;
        Value::Dict conferenceData;
        Value::Dict properties;  // besides the conference data
        std::optional<Value::Array> peers;
        Value::Dict clientInfo;
        const char* topic;
    };
    const auto word = [](std::uint32_t n) {
        Value::Dict info;
        SVXInvitationSetSessionID(n, &info);
        return info.at("s");
    };
    const Case cases[] = {
        {"invitees named twice, a false re-initiate, key exchange",
         {{platform::SVXVCPropertySessionID, Value(77)},
          {platform::SVXVCPropertySKEData, Value(kKeyExchange)},
          {platform::SVXVCPropertyICEData, Value(Bytes{1, 2})},
          {platform::SVXVCPropertyNATType, Value(132)},
          {platform::SVXVCPropertyInviteesList,
           Value(Value::Array{Value("you@example.com"), Value("+15550123"), Value("you@example.com")})}},
         {{platform::SVXVCPropertyCallIsReinitiate, Value(false)}},
         Value::Array{Value(Value::Dict{{"raw-id", Value("mailto:you@example.com")}}),
                      Value(Value::Dict{{"raw-id", Value("tel:+15550123")}})},
         {{"s", word(77)},
          {"a", word(0)},
          {"r", word(1)},
          {"h", word(1)},
          {"k", Value(kKeyExchange)},
          {"kv", Value(1)}},
         "com.orvale.qev"},
        {"audio, no invitees, no session ID",
         {},
         {{platform::SVXVCPropertyAudioOnly, Value(true)}},
         std::nullopt,
         {{"s", word(0)}, {"a", word(1)}, {"h", word(1)}},
         "com.orvale.private.xqc"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Value::Dict properties = c.properties;
        properties[platform::SVXVCPropertyConferenceData] = plistData(c.conferenceData);
        const std::size_t before = delivery->messageCount();
        session->requestVCWithPerson("you@example.com", properties, "CONF");
        ASSERT_EQ(delivery->messageCount(), before + 1);
        const auto message = std::dynamic_pointer_cast<SVXInitiateMessage>(delivery->messages().back());
        ASSERT_TRUE(message);
        EXPECT_EQ(message->peers(), c.peers);
        EXPECT_EQ(message->clientInfo(), c.clientInfo);
        EXPECT_EQ(message->topic(), c.topic);
        EXPECT_EQ(message->selfPushToken(), testing::kInvitationOwnToken);
        EXPECT_EQ(message->timeout(), 30.0);
        EXPECT_EQ(message->sessionToken(), std::nullopt);
        EXPECT_EQ(message->regionInformation(),
                  (Value::Dict{{"mcc", Value("001")}, {"base-phone-number", Value("+15550100")}}));
        const Value::Dict userInfo = message->userInfo().value_or(Value::Dict{});
        EXPECT_EQ(userInfo.at("ID"), Value("you@example.com"));
        EXPECT_EQ(userInfo.at("conference"), Value("CONF"));
        EXPECT_TRUE(userInfo.contains("sendDate"));
        EXPECT_TRUE(message->completionBlock());
    }
    const auto first = sent<SVXInitiateMessage>().front();
    EXPECT_EQ(first->selfBlob(), (Bytes{1, 2}));
    EXPECT_EQ(first->selfNATType(), 132);
    // An ongoing conference is named by its token; an unregistered account sends nothing.
    session->requestVCWithPerson("you@example.com",
                                 {{platform::SVXVCPropertyOngoingConferenceID, Value(kConference)}}, "CONF");
    EXPECT_EQ(sent<SVXInitiateMessage>().back()->sessionToken(), kConferenceToken);
    account = SVXDAccount::createWithDictionary(
        Value(accounttest::accountRecord("+15550100", SVXAccountTypePhoneNumber, 1)), service, "S",
        environment);
    const std::size_t before = delivery->messageCount();
    session->requestVCWithPerson("you@example.com", {}, "CONF");
    EXPECT_EQ(delivery->messageCount(), before);
    expectNoSecretsLogged();
}

TEST_F(InvitationCallsTest, AResponseOfZeroAcceptsAndAnyOtherRejectsWithItAsTheReason) {
    ASSERT_TRUE(session && account);
    controller.setPeerInfo("S", Value::Array{Value(peer("peer-1", kPeerToken, "mailto:you@example.com"))},
                           kConference);
    const Value responseData = plistData({{platform::SVXVCPropertySessionID, Value(9)},
                                          {platform::SVXVCPropertySKEData, Value(kKeyExchange)},
                                          {platform::SVXVCPropertyICEData, Value(Bytes{1})},
                                          {platform::SVXVCPropertyPeerICEData, Value(Bytes{2})},
                                          {platform::SVXVCPropertyPeerNATType, Value(257)}});
    struct Case {
        int response;
        const char* logged;  // besides the line of the reject or accept
    };
    const Case cases[] = {{0, "Sending accept to: you@example.com"},
                          {1, "Sending decline to: you@example.com"},
                          {2, "Sending busy to: you@example.com"},
                          {7, "Sending busy to: you@example.com"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.response);
        platform::CapturedLog log;
        const std::size_t before = delivery->messageCount();
        session->respondToVCInvitationWithPerson(
            "you@example.com",
            {{platform::SVXVCPropertyResponse, Value(c.response)},
             {platform::SVXVCPropertyResponseData, responseData},
             {platform::SVXVCPropertyHasReinitiateCapability, Value(true)}},
            kConference);
        ASSERT_EQ(delivery->messageCount(), before + 1);
        EXPECT_TRUE(log.contains(c.logged));
        const auto message = std::dynamic_pointer_cast<SVXInvitationMessage>(delivery->messages().back());
        EXPECT_EQ(message->sessionToken(), kConferenceToken);
        EXPECT_EQ(message->selfPushToken(), testing::kInvitationOwnToken);
        const Value::Dict info = message->clientInfo().value_or(Value::Dict{});
        EXPECT_EQ(SVXInvitationSessionIDFromClientInfo(info), 9u);
        EXPECT_TRUE(SVXInvitationHasReinitiateCapability(info));
        EXPECT_EQ(SVXInvitationKeyExchangeDataFromClientInfo(info), kKeyExchange);
        if (c.response == 0) {
            const auto accept = std::dynamic_pointer_cast<SVXAcceptMessage>(message);
            ASSERT_TRUE(accept);
            EXPECT_EQ(accept->peerID(), "peer-1");
            EXPECT_EQ(accept->peerPushToken(), kPeerToken);
            EXPECT_EQ(accept->selfBlob(), (Bytes{1}));
            EXPECT_EQ(accept->peerBlob(), (Bytes{2}));
            EXPECT_EQ(accept->peerNATType(), 257);
            EXPECT_EQ(accept->userInfo()->at("response"), Value(0));
        } else {
            const auto reject = std::dynamic_pointer_cast<SVXRejectMessage>(message);
            ASSERT_TRUE(reject);
            EXPECT_EQ(reject->reason(), c.response);
            EXPECT_EQ(reject->peerID(), "peer-1");
            EXPECT_EQ(reject->peerPushToken(), kPeerToken);
            EXPECT_TRUE(log.contains("peerToken: present"));
        }
    }
    // A person the conference does not know has no peer ID: nothing goes.
    const std::size_t before = delivery->messageCount();
    session->respondToVCInvitationWithPerson("stranger@example.com",
                                             {{platform::SVXVCPropertyResponse, Value(0)}}, kConference);
    EXPECT_EQ(delivery->messageCount(), before);
    EXPECT_TRUE(harness.log.contains("Bad peer ID supplied for person ID: stranger@example.com"));
    expectNoSecretsLogged();
}

TEST_F(InvitationCallsTest, ACancelGoesToTheOtherDevicesAndKeepsItsReasonOnlyWhenPairsAreSkipped) {
    ASSERT_TRUE(session && account);
    controller.setPeerInfo(
        "S",
        Value::Array{Value(peer("peer-1", kPeerToken, "mailto:you@example.com")),
                     Value(peer("peer-2", kOtherPeerToken, "mailto:you@example.com")),
                     Value(peer("self", testing::kInvitationOwnToken, "mailto:me@example.com"))},
        kConference);
    const Value::Array both{Value(pair("peer-1", kPeerToken)), Value(pair("peer-2", kOtherPeerToken))};
    struct Case {
        const char* name;
        std::optional<Value::Array> skip;  // none: the public cancel
        std::int64_t reason;
        Value::Array peers;
    };
    const Case cases[] = {
        {"pairs skipped", Value::Array{Value(pair("peer-2", kOtherPeerToken))}, 8,
         Value::Array{Value(pair("peer-1", kPeerToken))}},
        {"an empty pairs array", Value::Array{}, 0, both},
        {"the public cancel", std::nullopt, 0, both},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Value::Dict properties{{platform::SVXVCPropertySessionID, Value(5)}};
        if (c.skip)
            session->cancelVCRequestWithPerson("you@example.com", properties, kConference, c.skip, Value(8));
        else
            session->cancelVCRequestWithPerson("you@example.com", properties, kConference);
        const auto cancel = std::dynamic_pointer_cast<SVXCancelMessage>(delivery->messages().back());
        ASSERT_TRUE(cancel);
        EXPECT_EQ(cancel->reason(), c.reason);
        EXPECT_EQ(cancel->peers(), c.peers);
        EXPECT_EQ(cancel->sessionToken(), kConferenceToken);
        EXPECT_EQ(cancel->selfPushToken(), std::nullopt);
        EXPECT_EQ(SVXInvitationSessionIDFromClientInfo(cancel->clientInfo().value_or(Value::Dict{})), 5u);
    }
    // Another device of the person answered: the invitation is withdrawn from the rest.
    const std::size_t before = delivery->messageCount();
    session->cancelOtherInvitesForPeerID("peer-1", Value::Array{Value(pair("peer-1", kPeerToken))}, {},
                                         kConference, Value(4));
    ASSERT_EQ(delivery->messageCount(), before + 1);
    const auto withdrawn = sent<SVXCancelMessage>().back();
    EXPECT_EQ(withdrawn->peers(), (Value::Array{Value(pair("peer-2", kOtherPeerToken))}));
    EXPECT_EQ(withdrawn->reason(), 4);
    EXPECT_EQ(withdrawn->userInfo()->at("ID"), Value("you@example.com"));
    expectNoSecretsLogged();
}

TEST_F(InvitationCallsTest, ACancelWithoutPeersIsTriedEveryFifthOfASecondWhileAnInitiateIsQueued) {
    ASSERT_TRUE(session && account);
    ASSERT_TRUE(delivery->sendMessage(std::make_shared<SVXInitiateMessage>()));
    session->cancelVCRequestWithPerson("you@example.com", {}, kConference);
    EXPECT_EQ(harness.log.count("Delaying cancel for cid 0a0b0c"), 1u);
    harness.dispatcher.advance(0.19);
    EXPECT_EQ(harness.log.count("Delaying cancel for cid 0a0b0c"), 1u);
    harness.dispatcher.advance(0.01);
    EXPECT_EQ(harness.log.count("Delaying cancel for cid 0a0b0c"), 2u);
    EXPECT_TRUE(sent<SVXCancelMessage>().empty());
    // The server's answer named the peers: the next try sends.
    controller.setPeerInfo("S", Value::Array{Value(peer("peer-1", kPeerToken, "mailto:you@example.com"))},
                           kConference);
    harness.dispatcher.advance(0.2);
    ASSERT_EQ(sent<SVXCancelMessage>().size(), 1u);
    EXPECT_EQ(sent<SVXCancelMessage>()[0]->peers(), (Value::Array{Value(pair("peer-1", kPeerToken))}));
    // With no initiate left, a cancel without peers is dropped at once.
    ASSERT_TRUE(delivery->complete(0, Value::Dict{}));
    session->cancelVCRequestWithPerson("you@example.com", {}, "0d0e");
    harness.dispatcher.advance(1);
    EXPECT_EQ(harness.log.count("Delaying cancel for cid 0d0e"), 0u);
    EXPECT_EQ(harness.log.count("No peers to send cancel invitation to, ignoring"), 3u);
    EXPECT_EQ(sent<SVXCancelMessage>().size(), 1u);
}

TEST_F(InvitationCallsTest, AGenericMessageGoesOnlyForItsThreeTypes) {
    ASSERT_TRUE(session && account);
    controller.setPeerInfo("S", Value::Array{Value(peer("peer-1", kPeerToken, "mailto:you@example.com"))},
                           kConference);
    const Value::Dict info{{"x", Value(1)}};
    for (std::uint32_t type : {1000u, 1001u, 1002u, 1499u, 1500u}) {
        SCOPED_TRACE(type);
        const std::size_t before = delivery->messageCount();
        session->sendAVMessageToPerson("you@example.com", 3, type, info, kConference);
        const bool supported = type == 1000 || type == 1001 || type == 1500;
        ASSERT_EQ(delivery->messageCount(), before + (supported ? 1 : 0));
        if (!supported)
            continue;
        const auto message = std::dynamic_pointer_cast<SVXSendMessage>(delivery->messages().back());
        ASSERT_TRUE(message);
        EXPECT_EQ(message->reason(), type);
        EXPECT_EQ(message->clientInfo()->at("info"), Value(info));
        EXPECT_EQ(message->peers(), (Value::Array{Value(pair("peer-1", kPeerToken))}));
        EXPECT_EQ(message->userInfo(),
                  (Value::Dict{{"ID", Value("you@example.com")}, {"conference", Value(kConference)}}));
    }
}

}  // namespace
}  // namespace svx
