#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "daemon/accounts/account_test_support.h"
#include "daemon/links/loopback_relay_server.h"
#include "daemon/links/udp_relay_link.h"
#include "daemon/sessions/accept_message.h"
#include "daemon/sessions/initiate_message.h"
#include "daemon/sessions/invitation_session.h"
#include "daemon/sessions/invitation_test_support.h"
#include "daemon/sessions/relay_update_message.h"
#include "platform/invitation_keys.h"
#include "platform/log.h"
#include "platform/loopback_udp_peer.h"
#include "platform/plist.h"
#include "platform/preferences.h"
#include "platform/system_monitor.h"
#include "platform/transport_thread.h"

namespace svx {
namespace {

using platform::Value;
using Bytes = Value::Data;
namespace keys = platform;

constexpr const char* kFriend = "mailto:friend@example.com";
// The external address the discovery server answers with, and the blob's bytes 1 to 4 for it.
const Bytes kExternalAddress{203, 0, 113, 7};

// An invitation session of account "S" carried by the production relay link, on loopback, with
// the test's discovery server and relay server.
class InvitationSignallingTest : public ::testing::Test {
  protected:
    InvitationSignallingTest() {
        testing::useLoopbackRelayDiscovery(discovery);
        monitor.setSetupForTesting(true);
        thread = platform::TransportThread::init("test.invitation.relay");
        link = SVXUDPRelayLink::create("device-1", "peer", thread);
        session = calls.makeSession("S");
        if (session)
            session->setSvxLink(link);
    }
    ~InvitationSignallingTest() override {
        session.reset();
        link->invalidate();
        link.reset();
        calls.harness.dispatcher.runUntilIdle();
        thread->cancel();
    }

    SVXDInvitationSession::Collaborators sessionCollaborators() {
        SVXDInvitationSession::Collaborators c;
        c.accountWithUniqueID = [this](std::string_view id) { return id == "S" ? account : nullptr; };
        c.preferences = &calls.harness.preferences;
        c.systemMonitor = &monitor;
        return c;
    }

    // Answers the link's discovery request with kExternalAddress, port 40000.
    void answerDiscovery() {
        testing::answerRelayDiscovery(discovery, *link, Bytes{203, 0, 113, 7, 0x9C, 0x40});
        calls.harness.dispatcher.runUntilIdle();
    }

    template <class Message>
    std::vector<std::shared_ptr<Message>> sent() const {
        return calls.sent<Message>();
    }
    static Value::Dict userInfoOf(const platform::SVXBaseMessage& message) {
        return message.userInfo().value_or(Value::Dict{});
    }
    static Value::Dict propertiesOf(const platform::SVXBaseMessage& message) {
        const Value::Dict info = userInfoOf(message);
        const auto it = info.find("properties");
        return it != info.end() && it->second.asDict() ? *it->second.asDict() : Value::Dict{};
    }
    static Value::Dict decodedMap(const Value& data) {
        EXPECT_TRUE(data.asData());
        if (!data.asData())
            return {};
        auto decoded = platform::plist::decodeBinary(*data.asData());
        EXPECT_TRUE(decoded);
        return decoded && decoded->asDict() ? *decoded->asDict() : Value::Dict{};
    }

    platform::LoopbackUDPPeer discovery;
    testing::InvitationControllerHarness calls{[this] { return sessionCollaborators(); }};
    std::shared_ptr<SVXDService> service = accounttest::makeService("com.example.call");
    // Registered, on a set-up device, of a type that needs no caller certificate: every check
    // before sending passes.
    platform::SystemMonitor monitor;
    std::shared_ptr<SVXDAccount> account = SVXDAccount::createWithDictionary(
        Value(accounttest::accountRecord("+15550100", SVXAccountTypePhoneNumber, 5)), service, "S",
        std::make_shared<accounttest::FakeAccountEnvironment>());
    std::shared_ptr<platform::TransportThread> thread;
    std::shared_ptr<SVXUDPRelayLink> link;
    std::shared_ptr<SVXDInvitationSession> session;
};

TEST(InvitationRelayTest, TheExternalAddressIsTheBlobsAddressBytesReversed) {
    const std::pair<std::optional<Bytes>, std::optional<Bytes>> cases[] = {
        {Bytes{0x10, 0x11, 0x12, 0x13, 0x14}, Bytes{0x14, 0x13, 0x12, 0x11}},
        {Bytes{0x10, 7, 113, 0, 203, 3, 0x45}, Bytes{203, 0, 113, 7}},
        {Bytes{0x10, 0x11, 0x12, 0x13}, std::nullopt},
        {Bytes{0x10}, std::nullopt},
        {Bytes{}, std::nullopt},
        {std::nullopt, std::nullopt},
    };
    for (const auto& [blob, address] : cases)
        EXPECT_EQ(SVXDInvitationSession::externalAddressForSelfConnectionBlob(blob), address)
            << (blob ? blob->size() : 0);
}

TEST(InvitationRelayTest, RelayParametersTranslateRowByRowBothWaysAndDropOtherKeys) {
    const Value::Dict legacy{{keys::JqzRelayParameter_PeerNatIP, Value(Bytes{1, 2, 3, 4})},
                             {"Unknown", Value(1)}};
    const Value::Dict lvq = SVXInvitationRelayParametersToLvq(legacy);
    EXPECT_EQ(lvq, (Value::Dict{{"LvqRelayParameter_PeerExternalAddr", Value(Bytes{1, 2, 3, 4})}}));
    EXPECT_EQ(SVXInvitationRelayParametersFromLvq(lvq),
              (Value::Dict{{keys::JqzRelayParameter_PeerNatIP, Value(Bytes{1, 2, 3, 4})}}));
    EXPECT_TRUE(SVXInvitationRelayParametersFromLvq(legacy).size() == 0);

    // Every row goes there and back unchanged, and lands on a key of its own.
    const char* const all[] = {keys::JqzRelayParameter_RelayBlob,
                               keys::JqzRelayParameter_SelfNatType,
                               keys::JqzRelayParameter_SelfBlob,
                               keys::JqzRelayParameter_SelfNatIP,
                               keys::JqzRelayParameter_PeerID,
                               keys::JqzRelayParameter_PeerNatType,
                               keys::JqzRelayParameter_PeerBlob,
                               keys::JqzRelayParameter_PeerNatIP,
                               keys::JqzRelayType,
                               keys::JqzRelayParameter_ConnectionID,
                               keys::JqzRelayParameter_TransactionID,
                               keys::JqzRelayParameter_Token,
                               keys::JqzRelayParameter_PeerRelayIP,
                               keys::JqzRelayParameter_PeerRelayPort,
                               keys::JqzRelayParameter_SelfRelayIP,
                               keys::JqzRelayParameter_SelfRelayPort,
                               keys::JqzRelayParameter_SelfRelayNatIP,
                               keys::JqzRelayParameter_SelfRelayNatPort,
                               keys::JqzRelayParameter_PeerRelayNatIP,
                               keys::JqzRelayParameter_PeerRelayNatPort,
                               keys::JqzRelayParameter_RemotePrimaryId};
    Value::Dict full;
    std::uint64_t n = 0;
    for (const char* key : all)
        full[key] = Value(n++);
    const Value::Dict there = SVXInvitationRelayParametersToLvq(full);
    EXPECT_EQ(there.size(), std::size(all));
    for (const auto& [key, value] : there)
        EXPECT_TRUE(key.starts_with("LvqRelay")) << key;
    EXPECT_EQ(SVXInvitationRelayParametersFromLvq(there), full);
}

TEST_F(InvitationSignallingTest, AnInvitationCarriesTheLinksConnectionDataThatPlistlibReadsBack) {
    ASSERT_TRUE(session);
    session->sendInvitation({{kSVXInvitationRemotePartyKey, Value(kFriend)}});
    // The link was asked with the session's new media session ID as its call ID.
    EXPECT_EQ(link->participantID(), kFriend);
    EXPECT_EQ(link->callID(), session->sessionID());
    EXPECT_TRUE(calls.delivery->messages().empty());
    answerDiscovery();

    const auto initiates = sent<SVXInitiateMessage>();
    ASSERT_EQ(initiates.size(), 1u);
    const Value::Dict info = userInfoOf(*initiates[0]);
    EXPECT_EQ(info.at("ID"), Value(kFriend));
    EXPECT_EQ(info.at("conference"), Value("S"));
    EXPECT_EQ(initiates[0]->topic(), "com.orvale.qev");
    const Value::Dict properties = propertiesOf(*initiates[0]);
    EXPECT_EQ(properties.at(keys::SVXVCPropertyAudioOnly), Value(false));
    EXPECT_EQ(properties.at(keys::SVXVCPropertySessionID), Value(std::uint64_t{session->sessionID()}));
    const Value::Dict invitees = decodedMap(properties.at(keys::SVXVCPropertyConferenceData));
    ASSERT_TRUE(invitees.contains(keys::SVXVCPropertyICEData));
    const Bytes blob = *invitees.at(keys::SVXVCPropertyICEData).asData();
    ASSERT_GE(blob.size(), 5u);
    const Value::Dict expected{{keys::SVXVCPropertyICEData, Value(blob)},
                               {keys::SVXVCPropertyNATIP, Value(kExternalAddress)},
                               {keys::SVXVCPropertyNATType, Value(std::uint64_t{132})},
                               {keys::SVXVCPropertySessionID, Value(std::uint64_t{session->sessionID()})},
                               {keys::SVXVCPropertyInviteesList, Value(Value::Array{Value(kFriend)})}};
    EXPECT_EQ(invitees, expected);

    // Another program's property-list reader takes the same map from those bytes.
    if (std::system("python3 -c 'import plistlib' >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "no python3 with plistlib";
    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("invitees." + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const Bytes& ours = *properties.at(keys::SVXVCPropertyConferenceData).asData();
    std::ofstream(dir / "ours.plist", std::ios::binary)
        .write(reinterpret_cast<const char*>(ours.data()), static_cast<std::streamsize>(ours.size()));
    const std::string command =
        "python3 -c 'import plistlib,sys; d=plistlib.load(open(sys.argv[1],\"rb\")); "
        "assert isinstance(d[\"" +
        std::string(keys::SVXVCPropertyNATType) +
        "\"], int); plistlib.dump(d, open(sys.argv[2],\"wb\"), fmt=plistlib.FMT_BINARY)' '" +
        (dir / "ours.plist").string() + "' '" + (dir / "theirs.plist").string() + "'";
    const int status = std::system(command.c_str());
    std::ifstream in(dir / "theirs.plist", std::ios::binary);
    const Bytes theirs((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::filesystem::remove_all(dir);
    ASSERT_EQ(status, 0);
    EXPECT_EQ(decodedMap(Value(theirs)), expected);
}

TEST_F(InvitationSignallingTest, AnAcceptanceAnswersWithTheCallersValuesAndLeavesOutWhatTheyLack) {
    ASSERT_TRUE(session);
    ASSERT_TRUE(
        calls.harness.preferences.setValue(kSVXInvitationRemotePartyKey, Value(kFriend), "com.orvale.svx"));
    const Value::Dict caller{{keys::SVXVCPropertyICEData, Value(Bytes{9, 9})},
                             {keys::SVXVCPropertyNATType, Value(std::uint64_t{5})},
                             {"caller-extra", Value("kept")}};
    session->setCallerProperties(caller);
    session->setSessionID(77);
    // The caller's device, as its initiate named it.
    calls.controller->setPeerInfo(
        "S", Value::Array{Value(Value::Dict{{"id", Value("peer-f")}, {"canonical-id", Value(kFriend)}})},
        session->conferenceID());
    calls.controller->setAlternateDisplayID("S", kFriend, "peer-f", session->conferenceID());
    session->acceptInvitation();
    EXPECT_EQ(link->participantID(), kFriend);
    answerDiscovery();

    const auto accepts = sent<SVXAcceptMessage>();
    ASSERT_EQ(accepts.size(), 1u);
    const Value::Dict info = userInfoOf(*accepts[0]);
    EXPECT_EQ(info.at("ID"), Value(kFriend));
    EXPECT_EQ(info.at("conference"), Value(session->conferenceID()));
    Value::Dict properties = propertiesOf(*accepts[0]);
    const Value::Dict invitees = decodedMap(properties.at(keys::SVXVCPropertyResponseData));
    properties.erase(keys::SVXVCPropertyResponseData);
    Value::Dict expectedProperties = caller;
    expectedProperties[keys::SVXVCPropertyAudioOnly] = Value(false);
    expectedProperties[keys::SVXVCPropertySessionID] = Value(std::uint64_t{77});
    expectedProperties[keys::SVXVCPropertyResponse] = Value(std::uint64_t{0});
    EXPECT_EQ(properties, expectedProperties);
    EXPECT_EQ(invitees.at(keys::SVXVCPropertyNATType), Value(std::uint64_t{257}));
    EXPECT_EQ(invitees.at(keys::SVXVCPropertyNATIP), Value(kExternalAddress));
    EXPECT_EQ(invitees.at(keys::SVXVCPropertySessionID), Value(std::uint64_t{77}));
    EXPECT_EQ(invitees.at(keys::SVXVCPropertyPeerICEData), Value(Bytes{9, 9}));
    EXPECT_EQ(invitees.at(keys::SVXVCPropertyPeerNATType), Value(std::uint64_t{5}));
    EXPECT_FALSE(invitees.contains(keys::SVXVCPropertyPeerNATIP));
}

TEST_F(InvitationSignallingTest, WithoutTheRemotePartySettingAnAcceptanceHasNoPeerAndIsNotSent) {
    ASSERT_TRUE(session);
    session->acceptInvitation();
    EXPECT_TRUE(calls.harness.log.contains("invalid remoteParty"));
    answerDiscovery();
    // The link still made its connection data; with no one to answer, the peer check stops it.
    EXPECT_TRUE(calls.harness.log.contains("Got connection data"));
    EXPECT_TRUE(calls.harness.log.contains("Bad peer ID supplied for person ID: (null)"));
    EXPECT_TRUE(sent<SVXAcceptMessage>().empty());
}

TEST_F(InvitationSignallingTest, RelayParametersOfThePeerReachTheLinkAndItsAnswerGoesBackAsARelayUpdate) {
    ASSERT_TRUE(session);
    LoopbackRelayServer relay;
    session->sendInvitation({{kSVXInvitationRemotePartyKey, Value(kFriend)}});
    answerDiscovery();
    const Value::Dict initiate{{keys::JqzRelayParameter_ConnectionID, Value(Bytes(8, 1))},
                               {keys::JqzRelayParameter_SelfRelayIP, Value(Bytes{127, 0, 0, 1})},
                               {keys::JqzRelayParameter_SelfRelayPort, Value(std::uint64_t{relay.port()})},
                               {keys::JqzRelayParameter_TransactionID, Value(Bytes(12, 0x31))},
                               {keys::JqzRelayParameter_PeerRelayIP, Value(Bytes{192, 0, 2, 9})},
                               {keys::JqzRelayParameter_PeerRelayPort, Value(std::uint64_t{3478})},
                               {keys::JqzRelayParameter_Token, Value(Bytes(24, 0x77))}};
    // The friend's device is in the conference, so the update has someone to go to.
    calls.controller->setPeerInfo(
        "S", Value::Array{Value(Value::Dict{{"id", Value("peer-f")}, {"canonical-id", Value(kFriend)}})},
        session->conferenceID());
    calls.controller->setAlternateDisplayID("S", kFriend, "peer-f", session->conferenceID());
    session->processInlineRelayInitiate(initiate, SVXInvitationPersonDictionary(kFriend));
    EXPECT_EQ(link->relayState(), kSVXRelayStateAllocating);
    const std::vector<SVXStunMessage> allocate = relay.requests();
    ASSERT_EQ(allocate.size(), 1u);
    relay.answer(
        link->udpLink().localAddress()->port(), 0x0103, allocate[0],
        [](SVXStunMessage& m) { LoopbackRelayServer::addIntegrity(m, 0xAB); },
        LoopbackRelayServer::mappedAddress(0xC6336402, 5000));
    calls.harness.dispatcher.runUntilIdle();

    // The link's answer, in the legacy keys, to the person.
    const auto updates = sent<SVXRelayUpdateMessage>();
    ASSERT_EQ(updates.size(), 1u);
    const Value::Dict info = userInfoOf(*updates[0]);
    EXPECT_EQ(info.at("ID"), Value(kFriend));
    EXPECT_EQ(info.at("conference"), Value(session->conferenceID()));
    // The update's fields come from the answer's legacy keys: none is left empty by a key
    // that stayed in the link's vocabulary.
    EXPECT_EQ(updates[0]->selfRelayNATIP(), (Bytes{198, 51, 100, 2}));
    EXPECT_EQ(updates[0]->selfRelayNATPort(), 5000);
    EXPECT_EQ(updates[0]->relayTokenAllocRes(), Bytes(20, 0xAB));
    EXPECT_EQ(updates[0]->relayConnectionId(), Bytes(8, 1));
    (void)relay.requests();

    // The peer's update binds the channel, on the main queue.
    const Value::Dict update{{keys::JqzRelayParameter_TransactionID, Value(Bytes(12, 0x41))},
                             {keys::JqzRelayParameter_PeerRelayNatIP, Value(Bytes{192, 0, 2, 10})},
                             {keys::JqzRelayParameter_PeerRelayNatPort, Value(std::uint64_t{4000})},
                             {keys::JqzRelayParameter_Token, Value(Bytes(20, 0x55))}};
    session->processRelayUpdate(update, SVXInvitationPersonDictionary(kFriend));
    EXPECT_NE(link->relayState(), kSVXRelayStateBinding);
    calls.harness.dispatcher.runUntilIdle();
    EXPECT_EQ(link->relayState(), kSVXRelayStateBinding);
    std::vector<SVXStunMessage> bind = relay.requests();
    ASSERT_FALSE(bind.empty());
    EXPECT_EQ(bind.back().type(), 0x0009);
}

TEST_F(InvitationSignallingTest, EndingPurgesTheMapsAndStopsTheLinkEachTimeCancelAndDeclineChangeNothing) {
    ASSERT_TRUE(session);
    calls.controller->setPeerInfo("S", Value::Array{Value(Value::Dict{{"id", Value("p")}})}, "C1");
    ASSERT_TRUE(session->completionBlock());
    session->cancelInvitation();
    session->declineInviation();
    EXPECT_TRUE(calls.harness.log.contains("=== declineInviation ==="));
    EXPECT_TRUE(calls.delivery->messages().empty());
    EXPECT_TRUE(calls.controller->conferenceMaps().contains("S"));
    EXPECT_EQ(link->relayState(), kSVXRelayStateIdle);

    for (int round = 0; round < 2; ++round) {
        platform::CapturedLog log;
        session->endSession();
        EXPECT_TRUE(log.contains("=== stopLink ===")) << round;
        EXPECT_EQ(link->relayState(), kSVXRelayStateReleasing);
        EXPECT_FALSE(calls.controller->conferenceMaps().contains("S"));
        EXPECT_FALSE(session->completionBlock());
    }
    EXPECT_TRUE(calls.delivery->messages().empty());
}

}  // namespace
}  // namespace svx
