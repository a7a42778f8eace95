#include "daemon/links/quarnet_link.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "daemon/links/loopback_quick_relay.h"
#include "daemon/links/recording_link_delegate.h"
#include "platform/log.h"
#include "platform/manual_dispatcher.h"
#include "platform/scoped_test_root.h"

namespace svx {
namespace {

using Bytes = std::vector<std::uint8_t>;

using Owner = SVXRecordingLinkDelegate;

using Relay = LoopbackQuickRelay;

class QuarnetLinkTest : public ::testing::Test {
  protected:
    QuarnetLinkTest() {
        thread = platform::TransportThread::init("test.quarnet");
        link = SVXQuarnetLink::create("device-1", "peer", thread);
        link->setDelegate(owner);
        link->setRelayServerAddress(relay.address().record());
        link->setRelaySessionToken(platform::Value::Data(1250, 7));
    }
    ~QuarnetLinkTest() override {
        link->invalidate();
        link.reset();
        dispatcher.runUntilIdle();
        thread->cancel();
    }
    std::uint16_t port() const { return link->udpLink().localAddress()->port(); }
    // Connects and answers the first bind request with the session ID 0x1234.
    void bind() {
        link->connectWithSessionInfo(
            {}, [this](std::optional<platform::Error> error) { outcomes.push_back(error); });
        const SVXStunMessage request = relay.request();
        ASSERT_EQ(request.type(), 0x2001);
        relay.answer(port(), 0x2101, request,
                     [](SVXStunMessage& m) { m.addUInt16Attribute(0x4202, 0x1234); });
        dispatcher.runUntilIdle();
    }

    platform::ScopedTestRoot root;
    platform::ManualDispatcher dispatcher;
    std::shared_ptr<platform::TransportThread> thread;
    std::shared_ptr<Owner> owner = std::make_shared<Owner>();
    std::shared_ptr<SVXQuarnetLink> link;
    Relay relay;
    std::vector<std::optional<platform::Error>> outcomes;
};

TEST_F(QuarnetLinkTest, BindsCarriesPrefixedDataAndUnbinds) {
    platform::CapturedLog log;
    bind();
    ASSERT_EQ(outcomes.size(), 1u);
    EXPECT_EQ(outcomes[0], std::nullopt);
    EXPECT_EQ(link->state(), kSVXLinkStateConnected);
    EXPECT_TRUE(log.contains("receive internal-relay-session-id 1234"));
    EXPECT_EQ(link->headerOverhead(), 255u);

    // Data after the session prefix reaches the owner; another prefix, or a stranger, does not.
    platform::LoopbackUDPPeer stranger;
    stranger.sendTo(port(), {0x12, 0x34, 0xEE});
    relay.sendTo(port(), {0x43, 0x21, 0xDD});
    relay.sendTo(port(), {0x12, 0x34, 0xAB});
    Bytes large(40, 0x5A);
    large[0] = 0x12;
    large[1] = 0x34;
    relay.sendTo(port(), large);
    dispatcher.runUntilIdle();
    ASSERT_EQ(owner->packets.size(), 2u);
    EXPECT_EQ(owner->packets[0], (Bytes{0xAB}));
    EXPECT_EQ(owner->packets[1], Bytes(38, 0x5A));
    EXPECT_TRUE(log.contains("is not from the relay server"));

    // The next bind attempt finds the link connected and ends the attempts.
    dispatcher.advance(1);
    EXPECT_TRUE(relay.hasNothingWaiting());

    // Unbinding carries the session ID back as it came; the answer ends the session.
    link->disconnectWithCompletionHandler({});
    const SVXStunMessage unbind = relay.request();
    ASSERT_EQ(unbind.type(), 0x2004);
    SVXStunAttribute id;
    ASSERT_TRUE(unbind.getAttribute(0x4202, &id));
    EXPECT_EQ(id.u16, 0x1234);
    EXPECT_EQ(link->state(), kSVXLinkStateDisconnecting);
    relay.answer(port(), 0x2104, unbind);
    dispatcher.runUntilIdle();
    EXPECT_EQ(link->state(), kSVXLinkStateDisconnected);
    dispatcher.advance(2);
    EXPECT_TRUE(relay.hasNothingWaiting());
}

TEST_F(QuarnetLinkTest, RepeatsBindRequestsUntilTenSecondsPass) {
    platform::CapturedLog log;
    link->connectWithSessionInfo({},
                                 [this](std::optional<platform::Error> error) { outcomes.push_back(error); });
    const SVXStunMessage first = relay.request();
    ASSERT_EQ(first.type(), 0x2001);
    SVXStunAttribute token;
    ASSERT_TRUE(first.getAttribute(0x4200, &token));
    EXPECT_EQ(token.binaryData.len, 1250);
    // An error answer is logged and the attempts go on; an unawaited answer changes nothing.
    relay.answer(port(), 0x2111, first, [](SVXStunMessage& m) {
        SVXStunAttribute error;
        error.type = kSVXStunAttributeErrorCode;
        error.errorCode.errorClass = 4;
        error.errorCode.errorNumber = 1;
        error.errorCode.len = 0;
        m.addAttribute(&error);
    });
    relay.answer(port(), 0x2101, SVXStunMessage(0));
    dispatcher.runUntilIdle();
    EXPECT_TRUE(log.contains("error code:(401)"));
    EXPECT_TRUE(log.contains("receive stun response without matching stun request, ignore."));
    EXPECT_EQ(link->state(), kSVXLinkStateConnecting);

    dispatcher.advance(1);
    const SVXStunMessage second = relay.request();
    EXPECT_EQ(second.type(), 0x2001);
    EXPECT_FALSE(second.isMatchingResponse(&first));
    // The attempt at 10 s still sends; the one after it reports the time-out.
    dispatcher.advance(10);
    ASSERT_EQ(outcomes.size(), 1u);
    ASSERT_TRUE(outcomes[0]);
    EXPECT_EQ(outcomes[0]->code(), 8006);
    EXPECT_EQ(outcomes[0]->localizedDescription(), "connect to Tvl server timed out");
    // Nine more requests went out, and none after the time-out.
    for (int i = 0; i < 9; ++i)
        EXPECT_EQ(relay.request().type(), 0x2001) << i;
    dispatcher.advance(3);
    EXPECT_TRUE(relay.hasNothingWaiting());
}

TEST(SVXQuarnetLinkSettings, WithoutARelayOrTokenTheConnectFailsAtOnce) {
    platform::ScopedTestRoot root;
    platform::ManualDispatcher dispatcher;
    auto link = SVXQuarnetLink::create(std::nullopt, "peer", nullptr);
    std::optional<platform::Error> outcome;
    link->connectWithSessionInfo({}, [&](std::optional<platform::Error> error) { outcome = error; });
    dispatcher.runUntilIdle();
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->code(), 8006);
    EXPECT_EQ(link->copyLinkStatsDict().at("packetsSent").asUInt(), 0u);
    auto* packet = platform::SVXLinkPacketBufferCreateWithStart(16);
    EXPECT_EQ(link->sendPacketBuffer(packet, std::nullopt, std::nullopt), kSVXLinkSendResultUnknownError);
    link->invalidate();
}

}  // namespace
}  // namespace svx
