// Devices in one process, each with its own session controller, push front, message delivery and
// relay link, whose invitation messages cross through the invitation server's stand-in: what one
// device's session sends reaches the other's session as a push, and back.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "daemon/accounts/account_test_support.h"
#include "daemon/core/daemon_test_support.h"
#include "daemon/links/loopback_relay_server.h"
#include "daemon/links/udp_relay_link.h"
#include "daemon/sessions/invitation_message.h"
#include "daemon/sessions/invitation_session.h"
#include "daemon/sessions/invitation_session_helpers.h"
#include "daemon/sessions/invitation_test_support.h"
#include "daemon/sessions/session_controller.h"
#include "invitation_server_stand_in.h"
#include "platform/message_delivery_push.h"
#include "platform/network_support.h"
#include "platform/preferences.h"
#include "platform/push_handler.h"
#include "platform/system_monitor.h"
#include "platform/transport_thread.h"

namespace svx {
namespace {

using platform::Value;
using Bytes = Value::Data;
using testing::InvitationServerStandIn;

// The push connection of a device, as the stand-in's network: every message goes to the stand-in,
// which answers it, and its pushes go to the push fronts of the devices they are for.
class StandInTransport final : public platform::VroPushTransport {
  public:
    using Route = std::function<platform::PushHandler*(const Bytes& pushToken)>;
    StandInTransport(InvitationServerStandIn& server, Bytes ownToken, Route route)
        : m_server(server), m_ownToken(std::move(ownToken)), m_route(std::move(route)) {}

    void sendPush(const std::string& topic, Value::Dict payload, bool, Completion completion) override {
        InvitationServerStandIn::Outcome outcome = m_server.handleMessage(topic, payload, m_ownToken);
        // The sender hears the server's answer before anyone gets a push of it.
        completion(std::move(outcome.reply), std::nullopt);
        for (InvitationServerStandIn::Push& push : outcome.pushes)
            if (platform::PushHandler* front = m_route(push.target))
                front->deliverIncomingMessage(push.topic, std::nullopt, Value(std::move(push.payload)));
    }

  private:
    InvitationServerStandIn& m_server;
    const Bytes m_ownToken;
    const Route m_route;
};

// One device: a phone-number account, in relay-test mode with its remote party, whose sessions
// all use the device's one relay link.
struct Device {
    Device(const std::string& uniqueID, const std::string& number, Bytes token,
           const std::optional<std::string>& remoteParty, InvitationServerStandIn& server,
           StandInTransport::Route route, const std::shared_ptr<platform::TransportThread>& thread)
        : uniqueID(uniqueID), uri("tel:" + number), pushToken(std::move(token)) {
        EXPECT_TRUE(preferences.setValue(kSVXRelayTestEnabledKey, Value(true), kSVXSessionPreferencesDomain));
        if (remoteParty) {
            EXPECT_TRUE(preferences.setValue(kSVXInvitationRemotePartyKey, Value(*remoteParty),
                                             kSVXSessionPreferencesDomain));
        }
        monitor.setSetupForTesting(true);
        account = SVXDAccount::createWithDictionary(
            Value(accounttest::accountRecord(number, SVXAccountTypePhoneNumber, 5)),
            accounttest::makeService("com.example.call"), uniqueID,
            std::make_shared<accounttest::FakeAccountEnvironment>());
        link = SVXUDPRelayLink::create(uniqueID, "peer", thread);
        server.addDevice({uri, pushToken, number});
        delivery = std::make_shared<platform::VroPushMessageDelivery>(
            platform::Queue::main(), std::make_shared<StandInTransport>(server, pushToken, std::move(route)));

        SVXDSessionController::Collaborators c;
        c.preferences = &preferences;
        c.networkSupport = &network;
        c.pushHandler = &pushHandler;
        c.invitationPushToken = [token = pushToken] { return std::optional<Bytes>(token); };
        c.accountWithServiceNameMyID = [this](std::string_view, std::string_view myID) {
            return myID == uri ? std::optional<std::string>(this->uniqueID) : std::nullopt;
        };
        c.invitationSessionCollaborators = [this] {
            SVXDInvitationSession::Collaborators s;
            s.accountWithUniqueID = [this](std::string_view id) {
                return id == this->uniqueID ? account : nullptr;
            };
            s.makeRelayLink = [this](const std::string&) { return link; };
            s.preferences = &preferences;
            s.networkSupport = &network;
            s.systemMonitor = &monitor;
            return s;
        };
        platform::VroMessageDelivery::setZnqMessageDeliveryClassForTesting([this] { return delivery; });
        controller = std::make_unique<SVXDSessionController>(std::move(c));
        platform::VroMessageDelivery::setZnqMessageDeliveryClassForTesting({});
    }
    ~Device() {
        controller.reset();
        link->invalidate();
    }

    // The message commands the stand-in got from this device, in order.
    std::vector<std::int64_t> commandsSent(const InvitationServerStandIn& server) const {
        std::vector<std::int64_t> commands;
        for (const Value::Dict& message : server.messages()) {
            const auto token = message.find("P");
            const auto uriEntry = message.find(kSVXInvitationMessageSelfURIKey);
            const bool mine = (token != message.end() && token->second == Value(pushToken)) ||
                              (uriEntry != message.end() && uriEntry->second == Value(uri));
            if (mine)
                commands.push_back(message.at("c").asIntegral().value_or(0));
        }
        return commands;
    }

    const std::string uniqueID;
    const std::string uri;
    const Bytes pushToken;
    platform::InMemoryPreferences preferences;
    platform::NetworkSupport network;
    platform::SystemMonitor monitor;
    platform::PushHandler pushHandler;
    std::shared_ptr<SVXDAccount> account;
    std::shared_ptr<SVXUDPRelayLink> link;
    std::shared_ptr<platform::VroPushMessageDelivery> delivery;
    std::unique_ptr<SVXDSessionController> controller;
};

class InvitationRoadTest : public ::testing::Test {
  protected:
    InvitationRoadTest() {
        testing::useLoopbackRelayDiscovery(discovery);
        server.setRelayServer(Bytes{127, 0, 0, 1}, relay.port());
        thread = platform::TransportThread::init("test.invitation.road");
        const auto route = [this](const Bytes& token) -> platform::PushHandler* {
            for (Device* device : {caller.get(), callee.get(), stranger.get()})
                if (device && device->pushToken == token)
                    return &device->pushHandler;
            return nullptr;
        };
        caller =
            std::make_unique<Device>("A", "+15550100", Bytes{0xEE, 0x0A, 0x70, 0x75, 0x73, 0x68, 0x54, 0x4B},
                                     std::nullopt, server, route, thread);
        // Only the caller may ring the callee. The callee answers its remote party by display ID,
        // the form its conference keeps the caller under.
        callee =
            std::make_unique<Device>("B", "+15550101", Bytes{0xEE, 0x0B, 0x70, 0x75, 0x73, 0x68, 0x54, 0x4B},
                                     "+15550100", server, route, thread);
        stranger =
            std::make_unique<Device>("C", "+15550102", Bytes{0xEE, 0x0C, 0x70, 0x75, 0x73, 0x68, 0x54, 0x4B},
                                     std::nullopt, server, route, thread);
    }
    ~InvitationRoadTest() override {
        stranger.reset();
        callee.reset();
        caller.reset();
        harness.dispatcher.runUntilIdle();
        thread->cancel();
    }

    // The discovery server answers the device's link with an external address of its own.
    void answerDiscovery(Device& device, std::uint8_t lastByte) {
        testing::answerRelayDiscovery(discovery, *device.link, Bytes{203, 0, 113, lastByte, 0x9C, 0x40});
        harness.dispatcher.runUntilIdle();
    }

    daemontest::DaemonHarness harness;
    platform::LoopbackUDPPeer discovery;
    LoopbackRelayServer relay;
    InvitationServerStandIn server;
    std::shared_ptr<platform::TransportThread> thread;
    std::unique_ptr<Device> caller;
    std::unique_ptr<Device> callee;
    std::unique_ptr<Device> stranger;
};

TEST_F(InvitationRoadTest, TheRemotePartysInvitationIsAcceptedAndEachRelayLinkBindsWithTheOthersAllocation) {
    auto session = caller->controller->setupNewInvitationSessionWithAccount("", {callee->uri}, "A");
    ASSERT_TRUE(session);
    session->sendInvitation({{kSVXInvitationRemotePartyKey, Value(callee->uri)}});
    answerDiscovery(*caller, 7);
    ASSERT_EQ(caller->commandsSent(server), (std::vector<std::int64_t>{kSVXInvitationInitiateCommand}));

    // The server's token names the call on both devices; the callee answers on its own.
    const Value::Dict initiate = server.messages().at(0);
    answerDiscovery(*callee, 8);
    ASSERT_EQ(callee->commandsSent(server), (std::vector<std::int64_t>{kSVXInvitationAcceptCommand}));
    const std::string conferenceID = session->conferenceID();
    EXPECT_EQ(conferenceID,
              SVXInvitationHexStringFromData(*server.outcomes().at(0).reply.at("sessionToken").asData()));
    EXPECT_EQ(caller->controller->invitationSessionWithConferenceID(conferenceID), session);
    const auto answering = callee->controller->invitationSessionWithConferenceID(conferenceID);
    ASSERT_TRUE(answering);
    EXPECT_EQ(answering->remoteBlob(),
              initiate.at("B").asData() ? std::optional(*initiate.at("B").asData()) : std::nullopt);

    // Both ends got the inline relay (the callee with the server's answer, the caller with the
    // accept's push) and ask the relay server for their allocation, each with its own transaction.
    EXPECT_EQ(caller->link->relayState(), kSVXRelayStateAllocating);
    EXPECT_EQ(callee->link->relayState(), kSVXRelayStateAllocating);
    const InvitationServerStandIn::Outcome accepted = server.outcomes().at(1);
    ASSERT_EQ(accepted.pushes.size(), 1u);
    ASSERT_EQ(accepted.pushes[0].target, caller->pushToken);
    const Bytes callerTransaction = *accepted.pushes[0].payload.at("q").asData();
    const Bytes calleeTransaction = *accepted.reply.at("relayTransactionIdAlloc").asData();
    std::map<Bytes, SVXStunMessage> allocations;
    for (const SVXStunMessage& request : relay.requests()) {
        EXPECT_EQ(request.type(), 0x0003);
        allocations.emplace(Bytes(request.transactionID().begin(), request.transactionID().end()), request);
    }
    ASSERT_EQ(allocations.size(), 2u);
    ASSERT_TRUE(allocations.contains(callerTransaction));
    ASSERT_TRUE(allocations.contains(calleeTransaction));

    // The relay server allocates for each end in turn; each end's answer goes to the other end as
    // a relay update, whose relay NAT address binds the other end's channel.
    const struct {
        Device& from;
        Device& to;
        const Bytes& transaction;
        Bytes natAddress;
        std::uint16_t natPort;
    } turns[] = {{*caller, *callee, callerTransaction, {198, 51, 100, 2}, 5000},
                 {*callee, *caller, calleeTransaction, {198, 51, 100, 3}, 5001}};
    for (const auto& turn : turns) {
        SCOPED_TRACE(turn.from.uniqueID);
        const std::size_t before = server.messages().size();
        relay.answer(
            turn.from.link->udpLink().localAddress()->port(), 0x0103, allocations.at(turn.transaction),
            [](SVXStunMessage& m) { LoopbackRelayServer::addIntegrity(m, 0xAB); },
            LoopbackRelayServer::mappedAddress(
                (std::uint32_t{turn.natAddress[0]} << 24) | (std::uint32_t{turn.natAddress[1]} << 16) |
                    (std::uint32_t{turn.natAddress[2]} << 8) | turn.natAddress[3],
                turn.natPort));
        ASSERT_TRUE(harness.runUntil([&] {
            return turn.to.link->relayState() == kSVXRelayStateBinding && server.messages().size() > before;
        }));
        const InvitationServerStandIn::Outcome update = server.outcomes().at(before);
        ASSERT_EQ(update.pushes.size(), 1u);
        EXPECT_EQ(update.pushes[0].target, turn.to.pushToken);
        const Value::Dict& push = update.pushes[0].payload;
        EXPECT_EQ(push.at("c"), Value(kSVXInvitationRelayUpdateCommand));
        EXPECT_EQ(push.at("I"), Value(turn.from.uri));
        EXPECT_EQ(push.at("P"), Value(turn.from.pushToken));
        EXPECT_EQ(push.at("U"), Value(turn.natAddress));
        EXPECT_EQ(push.at("V"), Value(std::int64_t{turn.natPort}));
    }
    EXPECT_EQ(caller->commandsSent(server),
              (std::vector<std::int64_t>{kSVXInvitationInitiateCommand, kSVXInvitationRelayUpdateCommand}));
    EXPECT_EQ(callee->commandsSent(server),
              (std::vector<std::int64_t>{kSVXInvitationAcceptCommand, kSVXInvitationRelayUpdateCommand}));
    // Both links asked the relay server to bind their channel.
    const std::vector<SVXStunMessage> binds = relay.requests();
    EXPECT_GE(
        std::count_if(binds.begin(), binds.end(), [](const SVXStunMessage& m) { return m.type() == 0x0009; }),
        2);
    // The devices' push tokens went from log line to log line only as present or absent.
    for (const auto& record : harness.log.records())
        for (const char* token : {"ee0a70757368544b", "ee0b70757368544b"})
            EXPECT_EQ(record.message.find(token), std::string::npos) << record.message;
}

TEST_F(InvitationRoadTest, AnInvitationFromADeviceThatIsNotTheRemotePartyIsNotAnswered) {
    auto session = stranger->controller->setupNewInvitationSessionWithAccount("", {callee->uri}, "C");
    ASSERT_TRUE(session);
    session->sendInvitation({{kSVXInvitationRemotePartyKey, Value(callee->uri)}});
    answerDiscovery(*stranger, 9);

    // The server rang the callee, whose controller made a session for the push, which drops it.
    ASSERT_EQ(server.outcomes().size(), 1u);
    ASSERT_EQ(server.outcomes()[0].pushes.size(), 1u);
    EXPECT_EQ(server.outcomes()[0].pushes[0].target, callee->pushToken);
    EXPECT_TRUE(
        harness.log.contains("Ignoring this invite, +15550102 is not the remote party of this session"));
    EXPECT_EQ(stranger->commandsSent(server), (std::vector<std::int64_t>{kSVXInvitationInitiateCommand}));
    EXPECT_TRUE(callee->commandsSent(server).empty());
    // Its relay link was not asked for connection data.
    EXPECT_TRUE(discovery.hasNothingWaiting());
}

}  // namespace
}  // namespace svx
