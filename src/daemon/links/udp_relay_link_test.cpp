#include "daemon/links/udp_relay_link.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "daemon/links/loopback_relay_server.h"
#include "daemon/links/sock_addr_functions.h"
#include "platform/log.h"
#include "platform/loopback_udp_peer.h"
#include "platform/manual_dispatcher.h"
#include "platform/preferences.h"
#include "platform/scoped_test_root.h"

namespace svx {
namespace {

using Bytes = std::vector<std::uint8_t>;
using platform::Value;

class Owner : public SVXLinkDelegate {
  public:
    void linkDidConnectForDeviceUniqueID(SVXLinkEventSource&, const SVXOptionalString&,
                                         const std::string&) override {
        ++connects;
    }
    void linkDidDisconnectForDeviceUniqueID(SVXLinkEventSource&, const SVXOptionalString&,
                                            const std::string&) override {
        ++disconnects;
    }
    bool linkDidReceivePacket(SVXLinkEventSource&, platform::SVXLinkPacketBuffer& packet,
                              const SVXOptionalString&, const std::string& hzquuid) override {
        packets.emplace_back(packet.data, packet.data + packet.length);
        EXPECT_EQ(hzquuid, "peer");
        return true;
    }
    int connects = 0;
    int disconnects = 0;
    std::vector<Bytes> packets;
};

std::uint32_t lifetimeOf(const SVXStunMessage& message) {
    SVXStunAttribute lifetime;
    EXPECT_TRUE(message.getAttribute(kSVXStunAttributeLifetime, &lifetime));
    return lifetime.u32;
}

Value::Dict relayParameters(std::uint16_t relayPort, std::uint8_t connection) {
    return {{"LvqRelayParameter_ConnectionID", Value(Bytes(8, connection))},
            {"LvqRelayParameter_SelfRelayIP", Value(Bytes{127, 0, 0, 1})},
            {"LvqRelayParameter_SelfRelayPort", Value(std::uint64_t{relayPort})},
            {"LvqRelayParameter_TransactionID", Value(Bytes(12, 0x31))},
            {"LvqRelayParameter_PeerRelayIP", Value(Bytes{192, 0, 2, 9})},
            {"LvqRelayParameter_PeerRelayPort", Value(std::uint64_t{3478})},
            {"LvqRelayParameter_Token", Value(Bytes(24, 0x77))}};
}

// Loopback stands in for the Wi-Fi interface; the discovery and relay servers are the test's.
class RelayLinkTest : public ::testing::Test {
  protected:
    RelayLinkTest() {
        auto& preferences = platform::Preferences::shared();
        (void)preferences.setValue("WiFiInterface", Value("lo"), "com.orvale.svx");
        (void)preferences.setValue("WiFiBSSID", Value(Value::Data{2, 0, 0, 0, 0, 1}), "com.orvale.svx");
        (void)preferences.setValue(kSVXRelayDiscoveryServerAddressKey, Value("127.0.0.1"), "com.orvale.svx");
        (void)preferences.setValue(kSVXRelayDiscoveryServerPortKey, Value(std::uint64_t{discovery.port()}),
                                   "com.orvale.svx");
        thread = platform::TransportThread::init("test.relay");
        link = SVXUDPRelayLink::create("device-1", "peer", thread);
        link->setDelegate(owner);
    }
    ~RelayLinkTest() override {
        link->invalidate();
        link.reset();
        dispatcher.runUntilIdle();
        thread->cancel();
    }
    std::uint16_t port() const { return link->udpLink().localAddress()->port(); }

    // Discovery answered with the external address 203.0.113.7:40000.
    Value::Dict discover(std::uint32_t callID) {
        Value::Dict inviteData;
        EXPECT_TRUE(link->createInviteDataWithParticipantID(
            "participant", &callID, [&](Value::Dict data, std::optional<platform::Error> error) {
                EXPECT_FALSE(error);
                inviteData = std::move(data);
            }));
        Bytes request = discovery.receive();
        EXPECT_EQ(request.size(), 16u);
        if (request.size() != 16)
            return inviteData;
        EXPECT_EQ(Bytes(request.begin(), request.begin() + 4), (Bytes{0, 0, 0, 1}));
        EXPECT_EQ(Bytes(request.begin() + 8, request.end()),
                  (Bytes{127, 0, 0, 1, static_cast<std::uint8_t>(port() >> 8),
                         static_cast<std::uint8_t>(port()), 0, 0}));
        Bytes response(16, 0);
        response[3] = 2;
        std::copy(request.begin() + 4, request.begin() + 8, response.begin() + 4);
        const Bytes external{203, 0, 113, 7, 0x9C, 0x40};
        for (int i = 0; i < 6; ++i)
            response[8 + i] = static_cast<std::uint8_t>(~external[i]);
        discovery.sendTo(port(), response);
        dispatcher.runUntilIdle();
        return inviteData;
    }
    // Allocation answered with the NAT address 198.51.100.2:5000 and a token of 0xAB bytes.
    Value::Dict allocate() {
        Value::Dict extended;
        const Value::Dict parameters = relayParameters(relay.port(), 1);
        EXPECT_TRUE(link->processRelayRequestResponseWithDictionary(
            &parameters, [&](Value::Dict map, std::optional<platform::Error> error) {
                EXPECT_FALSE(error);
                extended = std::move(map);
            }));
        std::vector<SVXStunMessage> sent = relay.requests();
        EXPECT_EQ(sent.size(), 1u);
        if (sent.empty())
            return extended;
        EXPECT_EQ(sent[0].type(), 0x0003);
        SVXStunTransactionID given;
        given.fill(0x31);
        EXPECT_EQ(sent[0].transactionID(), given);
        relay.answer(
            port(), 0x0103, sent[0], [](SVXStunMessage& m) { LoopbackRelayServer::addIntegrity(m, 0xAB); },
            LoopbackRelayServer::mappedAddress(0xC6336402, 5000));
        dispatcher.runUntilIdle();
        return extended;
    }
    // Answers every waiting request with success; the types seen, in order.
    std::vector<std::int32_t> answerAll() {
        std::vector<std::int32_t> types;
        for (const SVXStunMessage& request : relay.requests()) {
            types.push_back(request.type());
            relay.answer(port(), static_cast<std::uint16_t>(request.type() | 0x0100), request,
                         [](SVXStunMessage& m) { LoopbackRelayServer::addIntegrity(m, 0xCD); });
        }
        dispatcher.runUntilIdle();
        return types;
    }

    platform::ScopedTestRoot root;
    platform::ManualDispatcher dispatcher;
    platform::LoopbackUDPPeer discovery;
    LoopbackRelayServer relay;
    std::shared_ptr<platform::TransportThread> thread;
    std::shared_ptr<Owner> owner = std::make_shared<Owner>();
    std::shared_ptr<SVXUDPRelayLink> link;
};

TEST_F(RelayLinkTest, DiscoversAllocatesBindsCarriesRefreshesAndReleases) {
    platform::CapturedLog log;
    ASSERT_FALSE(link->interfaceIPv4AddressArray().empty());

    // Discovery: the request names the interface and the socket's port; the answer's inverted
    // address becomes the blob's external address, least significant byte first.
    const Value::Dict inviteData = discover(0x12345);
    ASSERT_EQ(inviteData.size(), 2u);
    const Value::Data* blob = inviteData.at("InviteDataConnectionBlob").asData();
    ASSERT_TRUE(blob);
    ASSERT_EQ(blob->size(), 21u);
    EXPECT_EQ(Bytes(blob->begin(), blob->begin() + 10),
              (Bytes{0x10, 7, 113, 0, 203, 3, 0x45, 0x23, 0x01, 0}));
    EXPECT_EQ(Bytes(blob->begin() + 14, blob->end()), (Bytes{70, 0, 0, 0, 0, 0x40, 0x9C}));
    EXPECT_EQ(inviteData.at("SendrikBlockServiceCallID").asUInt(), 0x12345u);
    EXPECT_EQ(link->relayState(), kSVXRelayStateDiscovered);
    EXPECT_EQ(link->state(), kSVXLinkStateNotReady);
    // Discovery is done: no more requests, and a second start is refused.
    dispatcher.advance(1);
    EXPECT_TRUE(discovery.hasNothingWaiting());
    EXPECT_FALSE(link->createInviteDataWithParticipantID("participant", nullptr, {}));

    // Allocation: the handler gets the NAT address and the server's token; the refresh timer's
    // first tick sends a Refresh at once.
    const Value::Dict extended = allocate();
    ASSERT_FALSE(extended.empty());
    EXPECT_EQ(*extended.at("LvqRelayParameter_SelfRelayNatIP").asData(), (Bytes{198, 51, 100, 2}));
    EXPECT_EQ(extended.at("LvqRelayParameter_SelfRelayNatPort").asUInt(), 5000u);
    EXPECT_EQ(*extended.at("LvqRelayParameter_Token").asData(), Bytes(20, 0xAB));
    EXPECT_EQ(link->relayState(), kSVXRelayStateAllocated);
    EXPECT_EQ(link->state(), kSVXLinkStateConnecting);
    EXPECT_EQ(answerAll(), (std::vector<std::int32_t>{0x0004}));
    EXPECT_EQ(link->sendData({1}, std::nullopt), kSVXLinkSendResultUnknownError);

    // Binding: the channel number comes from the call ID; the answer connects the link.
    const Value::Dict update{{"LvqRelayParameter_TransactionID", Value(Bytes(12, 0x41))},
                             {"LvqRelayParameter_PeerRelayNatIP", Value(Bytes{192, 0, 2, 10})},
                             {"LvqRelayParameter_PeerRelayNatPort", Value(std::uint64_t{4000})},
                             {"LvqRelayParameter_Token", Value(Bytes(20, 0x55))}};
    ASSERT_TRUE(link->processRelayUpdateWithDictionary(&update));
    EXPECT_EQ(link->channelNumber(), 0x6344);
    EXPECT_EQ(link->relayState(), kSVXRelayStateBinding);
    EXPECT_EQ(answerAll(), (std::vector<std::int32_t>{0x0009}));
    EXPECT_EQ(owner->connects, 1);
    EXPECT_EQ(link->state(), kSVXLinkStateConnected);
    EXPECT_EQ(link->headerOverhead(), 4u);
    // Answered requests stop repeating.
    dispatcher.advance(2);
    EXPECT_TRUE(relay.hasNothingWaiting());

    // ChannelData both ways; a 16-byte one is data, and a stranger's datagram is dropped.
    EXPECT_EQ(link->sendData({1, 2, 3}, std::nullopt), kSVXLinkSendResultSuccess);
    EXPECT_EQ(relay.receive(), (Bytes{0x63, 0x44, 0, 3, 1, 2, 3}));
    EXPECT_EQ(link->sendData({}, std::nullopt), kSVXLinkSendResultUnknownError);
    Bytes incoming{0x63, 0x44, 0, 12};
    incoming.resize(16, 0xEE);
    platform::LoopbackUDPPeer stranger;
    stranger.sendTo(port(), incoming);
    relay.sendTo(port(), incoming);
    dispatcher.runUntilIdle();
    ASSERT_EQ(owner->packets.size(), 1u);
    EXPECT_EQ(owner->packets[0], Bytes(12, 0xEE));
    EXPECT_TRUE(log.contains("is not from a relay server, drop"));

    // Every 30 s the allocation and the channel are refreshed.
    // (The timer ticked first with the allocation, 2 s ago.)
    const double untilNextTick[] = {28, 30};
    for (int round = 0; round < 2; ++round) {
        dispatcher.advance(untilNextTick[round]);
        EXPECT_EQ(answerAll(), (std::vector<std::int32_t>{0x0004, 0x0009})) << round;
    }
    dispatcher.advance(2);
    EXPECT_TRUE(relay.hasNothingWaiting());
    const Value::Dict stats = link->copyLinkStatsDict();
    EXPECT_EQ(stats.at("packetsReceived").asUInt(), 9u);
    EXPECT_GT(stats.at("bytesSent").asUInt(), 0u);

    // Stopping asks for lifetime 0; with no answer the link is released 5 s later, told once.
    link->stopLink();
    EXPECT_EQ(link->state(), kSVXLinkStateDisconnecting);
    std::vector<SVXStunMessage> release = relay.requests();
    ASSERT_EQ(release.size(), 1u);
    EXPECT_EQ(release[0].type(), 0x0004);
    EXPECT_EQ(lifetimeOf(release[0]), 0u);
    dispatcher.advance(4.9);
    EXPECT_EQ(link->state(), kSVXLinkStateDisconnecting);
    dispatcher.advance(1);
    EXPECT_EQ(link->state(), kSVXLinkStateDisconnected);
    EXPECT_EQ(owner->disconnects, 1);
    dispatcher.advance(60);
    EXPECT_EQ(owner->disconnects, 1);
    EXPECT_EQ(relay.requests().size(), 10u);
}

TEST_F(RelayLinkTest, AnsweredReleaseEndsAtOnceAndAnEarlyUpdateBindsBeforeTheAllocation) {
    platform::CapturedLog log;
    discover(1);
    const Value::Dict parameters = relayParameters(relay.port(), 1);
    ASSERT_TRUE(link->processRelayRequestResponseWithDictionary(&parameters, {}));
    // The same connection again is ignored; the update before the Allocate answer binds at once.
    ASSERT_TRUE(link->processRelayRequestResponseWithDictionary(&parameters, {}));
    EXPECT_TRUE(log.contains("Duplicate requestResponse dictionary"));
    const Value::Dict update{{"LvqRelayParameter_TransactionID", Value(Bytes(12, 0x41))},
                             {"LvqRelayParameter_PeerRelayNatIP", Value(Bytes{192, 0, 2, 10})},
                             {"LvqRelayParameter_PeerRelayNatPort", Value(std::uint64_t{4000})},
                             {"LvqRelayParameter_Token", Value(Bytes(20, 0x55))}};
    ASSERT_TRUE(link->processRelayUpdateWithDictionary(&update));
    EXPECT_EQ(link->channelNumber(), 0x4000);
    std::vector<SVXStunMessage> sent = relay.requests();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].type(), 0x0003);
    EXPECT_EQ(sent[1].type(), 0x0009);
    relay.answer(port(), 0x0109, sent[1], [](SVXStunMessage& m) { LoopbackRelayServer::addIntegrity(m, 1); });
    dispatcher.runUntilIdle();
    EXPECT_EQ(link->state(), kSVXLinkStateConnected);
    relay.answer(
        port(), 0x0103, sent[0], [](SVXStunMessage& m) { LoopbackRelayServer::addIntegrity(m, 2); },
        LoopbackRelayServer::mappedAddress(0x0A000001, 1));
    dispatcher.runUntilIdle();
    EXPECT_TRUE(log.contains("relayUpdatePush arrived before AllocateResponse."));

    // An error answer is logged and changes nothing.
    link->stopLink();
    sent = relay.requests();
    const SVXStunMessage& releaseRequest = sent.back();
    relay.answer(port(), 0x0114, releaseRequest, [](SVXStunMessage& m) {
        SVXStunAttribute error;
        error.type = kSVXStunAttributeErrorCode;
        error.errorCode.errorClass = 4;
        error.errorCode.errorNumber = 37;
        error.errorCode.len = 0;
        m.addAttribute(&error);
    });
    dispatcher.runUntilIdle();
    EXPECT_TRUE(log.contains("error code:(437)"));
    EXPECT_EQ(link->state(), kSVXLinkStateDisconnecting);
    relay.answer(port(), 0x0104, releaseRequest,
                 [](SVXStunMessage& m) { m.addUInt32Attribute(kSVXStunAttributeLifetime, 0); });
    dispatcher.runUntilIdle();
    EXPECT_EQ(link->state(), kSVXLinkStateDisconnected);
    EXPECT_EQ(owner->disconnects, 1);
    // The release stops repeating (only the unanswered refresh ChannelBind runs to its time-out),
    // and no time-out tells anything more.
    (void)relay.requests();
    dispatcher.advance(10);
    for (const SVXStunMessage& late : relay.requests())
        EXPECT_EQ(late.type(), 0x0009);
    EXPECT_EQ(owner->disconnects, 1);
}

TEST_F(RelayLinkTest, DatagramsAreClassifiedByLengthAndLeadBits) {
    platform::CapturedLog log;
    const Value::Dict parameters = relayParameters(relay.port(), 1);
    ASSERT_TRUE(link->processRelayRequestResponseWithDictionary(&parameters, {}));
    // Without a local address from discovery no request can go out.
    EXPECT_TRUE(log.contains("startRelayRequestWithType - invalid relay state, bailing ..."));
    EXPECT_TRUE(relay.hasNothingWaiting());

    struct Case {
        Bytes datagram;
        std::optional<Bytes> delivered;
        const char* logged;
    };
    Bytes stun24(24, 0);
    stun24[0] = 0x80;
    Bytes notBrisholm(17, 0);
    Bytes wrongType(16, 0);
    wrongType[3] = 3;
    const Case cases[] = {
        {{0x40, 0x00, 0, 6, 1, 2, 3, 4, 5, 6}, Bytes{1, 2, 3, 4, 5, 6}, "ChannelData"},
        {{0x7F, 0xFE, 0, 0}, Bytes{}, "ChannelData"},
        {{0x40, 0x00, 9}, Bytes{0x40, 0x00, 9}, "data packet"},
        {notBrisholm, notBrisholm, "data packet"},
        {stun24, std::nullopt, "processStunPacket failed."},
        {wrongType, std::nullopt, "incorrect Brisholm message type(3)"},
    };
    for (const Case& c : cases) {
        owner->packets.clear();
        platform::CapturedLog caseLog;
        relay.sendTo(port(), c.datagram);
        dispatcher.runUntilIdle();
        EXPECT_TRUE(caseLog.contains(c.logged)) << c.logged;
        if (c.delivered) {
            ASSERT_EQ(owner->packets.size(), 1u) << c.logged;
            EXPECT_EQ(owner->packets[0], *c.delivered);
        } else {
            EXPECT_TRUE(owner->packets.empty()) << c.logged;
        }
    }
    EXPECT_EQ(link->relayState(), kSVXRelayStateAllocating);
    EXPECT_EQ(link->copyLinkStatsDict().at("packetsReceived").asUInt(), std::size(cases));

    // Link-manager packets are not carried; stopping with no server exchange sends nothing.
    auto* packet = platform::SVXLinkPacketBufferCreateWithStart(16);
    EXPECT_EQ(link->sendPacketBuffer(packet, std::nullopt, std::nullopt), kSVXLinkSendResultNotSupported);
    link->stopLink();
    EXPECT_EQ(link->relayState(), kSVXRelayStateReleasing);
    dispatcher.advance(10);
    EXPECT_EQ(link->relayState(), kSVXRelayStateReleasing);
    EXPECT_EQ(owner->disconnects, 0);
}

TEST_F(RelayLinkTest, AnUnmatchedDiscoveryReplyEndsDiscoveryWithoutInviteData) {
    platform::CapturedLog log;
    const std::uint32_t callID = 5;
    int delivered = 0;
    ASSERT_TRUE(link->createInviteDataWithParticipantID(
        "participant", &callID, [&](Value::Dict, std::optional<platform::Error>) { ++delivered; }));
    ASSERT_EQ(discovery.receive().size(), 16u);
    // A reply from the relay's discovery server to a request it was never sent.
    Bytes reply(16, 0xFF);
    reply[0] = reply[1] = reply[2] = 0;
    reply[3] = 2;
    discovery.sendTo(port(), reply);
    dispatcher.runUntilIdle();
    EXPECT_EQ(link->relayState(), kSVXRelayStateDiscovered);
    EXPECT_TRUE(log.contains("createInviteData - failed to find external IP/port for invite data"));
    EXPECT_EQ(delivered, 0);
    dispatcher.advance(1);
    EXPECT_TRUE(discovery.hasNothingWaiting());
}

TEST_F(RelayLinkTest, UnansweredDiscoveryRepeatsEveryHalfSecondForFiveSeconds) {
    const std::uint32_t callID = 5;
    int delivered = 0;
    ASSERT_TRUE(link->createInviteDataWithParticipantID(
        "participant", &callID, [&](Value::Dict, std::optional<platform::Error>) { ++delivered; }));
    const Bytes first = discovery.receive();
    dispatcher.advance(5);
    // Sent at 0.5 to 5.0 s, the same request each time; nothing after the time-out.
    for (int i = 0; i < 10; ++i)
        EXPECT_EQ(discovery.receive(), first) << i;
    dispatcher.advance(5);
    EXPECT_TRUE(discovery.hasNothingWaiting());
    EXPECT_EQ(delivered, 0);
    EXPECT_EQ(link->relayState(), kSVXRelayStateDiscovering);
}

TEST_F(RelayLinkTest, ReportRecordsFirstAndThenPrintsTrafficAndState) {
    EXPECT_EQ(link->generateLinkReport(0, true), std::nullopt);
    discover(7);
    const std::optional<std::string> report = link->generateLinkReport(5, false);
    ASSERT_TRUE(report);
    EXPECT_EQ(report->rfind("  UDPRelay  (Not Ready) Tx      1 pkts ", 0), 0u) << *report;
    EXPECT_NE(report->find("\n                        Rx      1 pkts "), std::string::npos) << *report;
}

TEST(SVXUDPRelayLinkWire, ChannelNumbersAndDiscoveryReplies) {
    EXPECT_EQ(SVXUDPRelayLink::channelNumberForCallID(0x12345), 0x6344);
    EXPECT_EQ(SVXUDPRelayLink::channelNumberForCallID(1), 0x4000);
    EXPECT_EQ(SVXUDPRelayLink::channelNumberForCallID(0xFFFFFFFF), 0x7FFE);

    Bytes reply{0, 0, 0, 2, 0, 0, 0, 9, 0xF5, 0xFF, 0xFF, 0xFE, 0x63, 0xBF, 0, 0};
    const auto read = SVXUDPRelayLink::readBrisholmResponse(reply.data(), reply.size());
    ASSERT_TRUE(read);
    EXPECT_EQ(read->type, 2u);
    EXPECT_EQ(read->requestID, 9u);
    char text[128];
    EXPECT_STREQ(SVXSockAddrToString(text, read->external), "10.0.0.1:40000");
    reply.push_back(0);
    EXPECT_FALSE(SVXUDPRelayLink::readBrisholmResponse(reply.data(), reply.size()));
    EXPECT_FALSE(SVXUDPRelayLink::readBrisholmResponse(reply.data(), 15));
}

}  // namespace
}  // namespace svx
