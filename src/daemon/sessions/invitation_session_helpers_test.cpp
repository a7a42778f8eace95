#include "daemon/sessions/invitation_session_helpers.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "daemon/sessions/cancel_message.h"
#include "daemon/sessions/initiate_message.h"
#include "daemon/sessions/invitation_session.h"
#include "daemon/sessions/invitation_test_support.h"
#include "daemon/sessions/session_controller.h"
#include "platform/device_support.h"
#include "platform/invitation_keys.h"
#include "platform/message_conversions.h"
#include "platform/message_delivery_recording.h"
#include "platform/mobile_network_manager.h"
#include "platform/network_support.h"

namespace svx {
namespace {

using platform::Value;
using Bytes = Value::Data;

TEST(InvitationSessionHelpersTest, ClientInfoValuesAreReadFromBytesOrBase64Text) {
    struct Case {
        const char* name;
        Value value;
        std::optional<std::uint32_t> number;
        bool flag;
    };
    const Case cases[] = {
        {"Base64 text", Value(platform::VroBase64StringFromData({1, 0, 0, 0})), 1, true},
        {"bytes", Value(Bytes{1, 0, 0, 0}), 1, true},
        {"two bytes", Value(Bytes{2, 1}), 258, true},
        {"more than four bytes", Value(Bytes{4, 3, 2, 1, 9}), 0x01020304, true},
        {"four zero bytes", Value(Bytes{0, 0, 0, 0}), 0, false},
        {"no bytes", Value(Bytes{}), 0, false},
        {"text that is not Base64", Value("not base64!"), std::nullopt, false},
        {"a number", Value(std::uint64_t{1}), std::nullopt, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(SVXInvitationSessionIDFromClientInfo({{"s", c.value}}), c.number);
        EXPECT_EQ(SVXInvitationAudioOnlyFromClientInfo({{"a", c.value}}), c.number);
        EXPECT_EQ(SVXInvitationIsReinitiate({{"r", c.value}}), c.flag);
        EXPECT_EQ(SVXInvitationHasReinitiateCapability({{"h", c.value}}), c.flag);
        // Each reads its own key only.
        EXPECT_EQ(SVXInvitationSessionIDFromClientInfo({{"a", c.value}}), std::nullopt);
        EXPECT_FALSE(SVXInvitationIsReinitiate({{"h", c.value}}));
    }
    EXPECT_EQ(
        SVXInvitationKeyExchangeDataFromClientInfo({{"k", Value(platform::VroBase64StringFromData({7, 8}))}}),
        (Bytes{7, 8}));
    EXPECT_EQ(SVXInvitationKeyExchangeDataFromClientInfo({{"k", Value(Bytes{7})}}), (Bytes{7}));
    EXPECT_EQ(SVXInvitationKeyExchangeDataFromClientInfo({}), std::nullopt);
}

TEST(InvitationSessionHelpersTest, ClientInfoIsWrittenLittleEndianAndReadsBack) {
    Value::Dict info;
    SVXInvitationSetSessionID(0x01020304u, &info);
    SVXInvitationSetAudioOnly(std::nullopt, &info);
    SVXInvitationSetReinitiate(1u, &info);
    SVXInvitationSetReinitiateCapability(0u, &info);
    SVXInvitationSetKeyExchangeData(Bytes{9, 9}, &info);
    const Value::Dict expected{{"s", Value(Bytes{4, 3, 2, 1})}, {"a", Value(Bytes{0, 0, 0, 0})},
                               {"r", Value(Bytes{1, 0, 0, 0})}, {"h", Value(Bytes{0, 0, 0, 0})},
                               {"k", Value(Bytes{9, 9})},       {"kv", Value(std::uint64_t{1})}};
    EXPECT_EQ(info, expected);
    EXPECT_EQ(SVXInvitationSessionIDFromClientInfo(info), 0x01020304u);
    EXPECT_EQ(SVXInvitationAudioOnlyFromClientInfo(info), 0u);
    EXPECT_TRUE(SVXInvitationIsReinitiate(info));
    EXPECT_FALSE(SVXInvitationHasReinitiateCapability(info));
    EXPECT_EQ(SVXInvitationKeyExchangeDataFromClientInfo(info), (Bytes{9, 9}));
    // Through a push, as Base64 text, the same values come back.
    Value::Dict pushed;
    for (const auto& [key, value] : info)
        pushed[key] = value.asData() ? Value(platform::VroBase64StringFromData(*value.asData())) : value;
    EXPECT_EQ(SVXInvitationSessionIDFromClientInfo(pushed), 0x01020304u);
    EXPECT_TRUE(SVXInvitationIsReinitiate(pushed));
    EXPECT_EQ(SVXInvitationKeyExchangeDataFromClientInfo(pushed), (Bytes{9, 9}));

    // The optional entries need their value; none of them needs a map.
    Value::Dict sparse;
    SVXInvitationSetReinitiate(std::nullopt, &sparse);
    SVXInvitationSetReinitiateCapability(std::nullopt, &sparse);
    SVXInvitationSetKeyExchangeData(std::nullopt, &sparse);
    EXPECT_TRUE(sparse.empty());
    SVXInvitationSetSessionID(1u, nullptr);
    SVXInvitationSetKeyExchangeData(Bytes{1}, nullptr);
}

TEST(InvitationSessionHelpersTest, NamesTopicsFlagsConferenceIDsPersonsAndPeerLists) {
    const std::pair<SVXInvitationCallType, const char*> names[] = {
        {0, "video"}, {1, "audio"}, {2, "invitation"}, {3, "unknown"}, {7, "unknown"}, {-1, "unknown"}};
    for (const auto& [type, name] : names)
        EXPECT_EQ(SVXInvitationCallTypeName(type), name) << type;
    EXPECT_TRUE(SVXInvitationIsAudioTopic("com.orvale.private.xqc"));
    EXPECT_FALSE(SVXInvitationIsAudioTopic("com.orvale.qev"));
    EXPECT_FALSE(SVXInvitationIsAudioTopic("COM.ORVALE.PRIVATE.XQC"));
    const std::pair<std::uint32_t, bool> flags[] = {{0, true}, {1, false}, {2, true}, {3, false}};
    for (const auto& [flag, negated] : flags)
        EXPECT_EQ(SVXInvitationNegateFlag(flag), negated) << flag;

    const Bytes token{0x00, 0xAB, 0x10, 0xFF};
    const std::string conferenceID = SVXInvitationHexStringFromData(token);
    EXPECT_EQ(conferenceID, "00ab10ff");
    EXPECT_EQ(SVXInvitationDataFromHexString(conferenceID), token);
    EXPECT_EQ(SVXInvitationDataFromHexString("00AB10FF"), token);
    EXPECT_EQ(SVXInvitationDataFromHexString("xyz"), std::nullopt);

    EXPECT_EQ(SVXInvitationPersonDictionary("mailto:a@example.com"),
              (Value::Dict{{platform::SVXPersonID, Value("mailto:a@example.com")}}));
    EXPECT_TRUE(SVXInvitationPersonDictionary(std::nullopt).empty());
    EXPECT_EQ(SVXInvitationPeerList("peer", Bytes{1, 2}),
              (Value::Array{Value(Value::Dict{{"id", Value("peer")}, {"push-token", Value(Bytes{1, 2})}})}));
}

// A device with a radio and a SIM, noting which of its facts were asked.
class RadioDevice : public platform::DeviceSupport {
  public:
    bool isTelephonyDevice() override { return telephony; }
    bool telephony = true;
};
class AnyNetwork : public platform::NetworkSupport {
  public:
    bool allowAnyNetwork() override { return allowed; }
    bool allowed = false;
};
class SIM : public platform::MobileNetworkManager {
  public:
    bool inValidSIMState() override {
        asked = true;
        return valid;
    }
    bool isSIMLocked() override {
        asked = true;
        return locked;
    }
    bool isAirplaneModeEnabled() override { return airplane; }
    void showSIMUnlock() override { ++unlockPrompts; }
    bool valid = true, locked = false, airplane = false, asked = false;
    int unlockPrompts = 0;
};

TEST(InvitationSessionHelpersTest, TheSIMMattersOnlyOnATelephonyDeviceWithoutAWaiver) {
    struct Case {
        bool telephony, anyNetwork, airplane, valid, locked;
        bool notNeeded, accept, call;
    };
    const Case cases[] = {
        {false, false, false, false, true, true, true, true},  // no radio: SIM never asked
        {true, true, false, false, true, true, true, true},    // any network allowed
        {true, false, true, false, true, true, true, true},    // airplane mode
        {true, false, false, true, false, false, true, true},  // valid SIM
        {true, false, false, false, false, false, false, false},
        {true, false, false, true, true, false, false, false},  // locked: making a call prompts
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message()
                     << c.telephony << c.anyNetwork << c.airplane << c.valid << c.locked);
        RadioDevice device;
        AnyNetwork network;
        SIM sim;
        device.telephony = c.telephony;
        network.allowed = c.anyNetwork;
        sim.airplane = c.airplane;
        sim.valid = c.valid;
        sim.locked = c.locked;
        const SVXInvitationDeviceState state{&device, &network, &sim};
        EXPECT_EQ(SVXInvitationSIMCheckNotNeeded(state), c.notNeeded);
        EXPECT_EQ(SVXInvitationSIMReadyToAccept(state), c.accept);
        EXPECT_EQ(sim.unlockPrompts, 0);
        EXPECT_EQ(SVXInvitationSIMReadyToCall(state), c.call);
        EXPECT_EQ(sim.unlockPrompts, !c.notNeeded && c.locked ? 1 : 0);
        EXPECT_EQ(sim.asked, !c.notNeeded);
    }
}

// An invitation session of account "ACCOUNT" in a controller of its own.
class InvitationPeersTest : public ::testing::Test {
  protected:
    const Value::Array* peersOf(const std::string& conferenceID) const {
        const Value::Dict maps = controller->conferenceMaps();
        const auto map = maps.find("ACCOUNT");
        if (map == maps.end())
            return nullptr;
        const auto peers = map->second.asDict()->find(conferenceID);
        return peers == map->second.asDict()->end() ? nullptr : peers->second.asArray();
    }
    static Value peer(const char* id, std::int64_t status, Bytes token) {
        return Value(Value::Dict{{"id", Value(id)},
                                 {"canonical-id", Value(std::string("mailto:") + id)},
                                 {"push-token", Value(std::move(token))},
                                 {"status", Value(status)}});
    }

    const Bytes& kOwnToken = testing::kInvitationOwnToken;
    testing::InvitationControllerHarness calls;
    std::shared_ptr<platform::RecordingMessageDelivery>& delivery = calls.delivery;
    std::unique_ptr<SVXDSessionController>& controller = calls.controller;
    std::shared_ptr<SVXDInvitationSession> session = calls.makeSession("ACCOUNT");
};

TEST_F(InvitationPeersTest, PeersOfAnInitiateResponseAreStoredAndTheReachedOnesKnownByTheTarget) {
    ASSERT_TRUE(session);
    // Nothing to process: nothing stored.
    EXPECT_FALSE(SVXInvitationProcessPeers(*session, {}, "C1", "target@example.com"));
    EXPECT_FALSE(SVXInvitationProcessPeers(*session, {peer("a@example.com", 0, {1})}, "", "t"));
    EXPECT_TRUE(controller->conferenceMaps().empty());

    // Not reached: stored as they are, none known by the target.
    const Value::Array unreached{peer("a@example.com", 1, {1}), peer("b@example.com", 1, {2})};
    EXPECT_FALSE(SVXInvitationProcessPeers(*session, unreached, "C1", "target@example.com"));
    ASSERT_TRUE(peersOf("C1"));
    EXPECT_EQ(*peersOf("C1"), unreached);

    // A reached peer (a missing status counts as reached) is known by the target as well.
    Value::Dict noStatus = *peer("c@example.com", 0, {3}).asDict();
    noStatus.erase("status");
    const Value::Array mixed{peer("a@example.com", 0, {1}), peer("b@example.com", 2, {2}), Value(noStatus)};
    EXPECT_TRUE(SVXInvitationProcessPeers(*session, mixed, "C2", "target@example.com"));
    const Value::Array* stored = peersOf("C2");
    ASSERT_TRUE(stored);
    ASSERT_EQ(stored->size(), 3u);
    EXPECT_EQ((*stored)[0], mixed[1]);
    for (std::size_t i : {1u, 2u}) {
        const Value::Dict& marked = *(*stored)[i].asDict();
        EXPECT_EQ(marked.at("alternate-display-id"), Value("target@example.com")) << i;
    }
    EXPECT_EQ((*stored)[1].asDict()->at("id"), Value("a@example.com"));
    EXPECT_EQ(*peersOf("C1"), unreached);
}

TEST_F(InvitationPeersTest, QueuedCancelsWithoutPeersOfTheConferenceGetItsPairsButThisDevices) {
    ASSERT_TRUE(session);
    const Bytes token{0xC0, 0x01};
    const std::string conferenceID = SVXInvitationHexStringFromData(token);
    controller->setPeerInfo("ACCOUNT",
                            Value::Array{peer("a@example.com", 0, {1}), peer("me@example.com", 0, kOwnToken)},
                            conferenceID);
    const auto cancel = [&](Bytes sessionToken, std::optional<Value::Array> peers) {
        auto message = std::make_shared<SVXCancelMessage>();
        message->setSessionToken(std::move(sessionToken));
        message->setPeers(std::move(peers));
        message->setUserInfo(Value::Dict{{"ID", Value("a@example.com")}});
        delivery->sendMessage(message);
        return message;
    };
    const Value::Array given{Value(Value::Dict{{"id", Value("x")}})};
    const auto repaired = cancel(token, std::nullopt);
    const auto emptyPeers = cancel(token, Value::Array{});
    const auto addressed = cancel(token, given);
    const auto otherConference = cancel({0xC0, 0x02}, std::nullopt);
    const auto answered = cancel(token, std::nullopt);
    ASSERT_TRUE(delivery->complete(4, Value::Dict{}));
    auto initiate = std::make_shared<SVXInitiateMessage>();
    initiate->setSessionToken(token);
    delivery->sendMessage(initiate);

    SVXInvitationFixQueuedCancelPeers(*session, delivery.get(), conferenceID);
    const Value::Array pairs{
        Value(Value::Dict{{"id", Value("a@example.com")}, {"push-token", Value(Bytes{1})}})};
    EXPECT_EQ(repaired->peers(), pairs);
    EXPECT_EQ(emptyPeers->peers(), pairs);
    EXPECT_EQ(addressed->peers(), given);
    EXPECT_EQ(otherConference->peers(), std::nullopt);
    EXPECT_EQ(answered->peers(), std::nullopt);
    EXPECT_EQ(initiate->peers(), std::nullopt);
    SVXInvitationFixQueuedCancelPeers(*session, nullptr, conferenceID);
}

}  // namespace
}  // namespace svx
