#include "daemon/sessions/session_controller.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "daemon/core/daemon.h"
#include "daemon/core/daemon_test_support.h"
#include "daemon/core/entitlements.h"
#include "daemon/core/service_controller.h"
#include "daemon/core/service_properties.h"
#include "daemon/delivery/account_destinations.h"
#include "daemon/sessions/session.h"
#include "platform/dictionary_encoding.h"
#include "platform/log.h"
#include "platform/manual_dispatcher.h"
#include "platform/network_availability.h"
#include "platform/network_support.h"
#include "platform/notification_center.h"
#include "platform/preferences.h"
#include "platform/qlm_connection.h"
#include "platform/qlm_invocation.h"
#include "platform/qlm_local_object.h"
#include "platform/scoped_test_root.h"
#include "platform/session_message_keys.h"
#include "platform/text.h"
#include "protocol/daemon_protocol.h"

namespace svx {
namespace {

namespace qlm = platform::qlm;
using platform::Value;

const std::set<std::string> kDestinations{"tel:+15550100"};
constexpr const char* kService = "com.example.chat";
constexpr const char* kTopic = "com.example.chat.topic";
constexpr const char* kTunnelTopic = "com.example.tunnel.topic";
constexpr const char* kAlias = "mailto:me@example.com";
constexpr const char* kAccount = "ACCOUNT-1";
constexpr const char* kLocalAccount = "LOCAL-1";
constexpr const char* kPairedDevice = "PAIRED-UUID";
const Value::Data kToken{0xAB, 0xCD, 0xEF, 0x01};

Value::Dict serviceDefinition(const char* identifier, const char* topic) {
    return {{SVXServicePropertyIdentifier, Value(identifier)},
            {SVXServicePropertyPushTopic, Value(topic)},
            {SVXServicePropertyDisplayName, Value("Chat")}};
}

// A session that notes what the controller asks of it beyond its state.
class NotingSession : public SVXDSession {
  public:
    using SVXDSession::SVXDSession;
    void declineInvitationWithData(const OptionalData& data) override {
        declines.push_back(data);
        SVXDSession::declineInvitationWithData(data);
    }
    std::vector<OptionalData> declines;
};

Value::Data keyMaterial(std::size_t length) {
    Value::Data bytes(length);
    for (std::size_t i = 0; i < length; ++i)
        bytes[i] = static_cast<std::uint8_t>(i + 1);
    return bytes;
}

Value::Dict invitationPayload() {
    return {{platform::SVXDSessionMessageSessionID, Value("SESSION-1")},
            {platform::SVXDSessionMessageTransportType, Value(0)},
            {platform::SVXDSessionMessageVersion, Value(2)},
            {platform::SVXDSessionMessageBlob, Value(Value::Data{1, 2, 3})},
            {platform::SVXDSessionMessageKeyMaterial, Value(keyMaterial(60))},
            {platform::SVXDSessionMessageSelfSSRC, Value(0xA1B2C3D4LL)},
            {platform::SVXDSessionMessageSelfSeqStart, Value(0x1234)},
            {platform::SVXDSessionMessageUseCloudPairedControlChannel, Value(1)},
            {platform::SVXDSessionMessageDeclineOnNetworkError, Value(true)}};
}

// The controller on the manual dispatcher with the production service registry; accounts, the
// paired device and the clients' broadcast are this fixture's tables. Network checks wait for the
// test to answer them.
class SessionControllerTest : public ::testing::Test {
  protected:
    SessionControllerTest() {
        platform::YrxNetworkAvailability::setResponderForTesting(
            [this](std::uint32_t flags, platform::YrxNetworkAvailability::Completion report) {
                checkFlags.push_back(flags);
                pendingChecks.push_back(std::move(report));
            });
    }
    ~SessionControllerTest() override { platform::YrxNetworkAvailability::setResponderForTesting({}); }

    SVXDSessionController::Collaborators collaborators() {
        SVXDSessionController::Collaborators c;
        c.makeSession = [this](const SVXDSessionController::SessionParameters& p) {
            auto session =
                std::make_shared<NotingSession>(p.accountID, p.destinations, p.transportType, p.uniqueID,
                                                p.isInitiator, p.peerProtocolVersion, p.serviceIdentifier);
            made.push_back(session);
            return session;
        };
        c.serviceWithPushTopic = [this](std::string_view topic) {
            return services.serviceWithPushTopic(topic);
        };
        c.serviceOfAccount = [this](std::string_view account) -> std::shared_ptr<SVXDService> {
            auto it = accountServices.find(std::string(account));
            return it == accountServices.end() ? nullptr : services.serviceWithIdentifier(it->second);
        };
        c.accountOnServiceWithAliasURI = [this](const std::shared_ptr<SVXDService>&,
                                                std::string_view alias) -> std::optional<std::string> {
            auto it = aliases.find(std::string(alias));
            return it == aliases.end() ? std::nullopt : std::optional(it->second);
        };
        c.accountOnServiceWithType = [](const std::shared_ptr<SVXDService>&,
                                        std::int64_t type) -> std::optional<std::string> {
            return type == 2 ? std::optional<std::string>(kLocalAccount) : std::nullopt;
        };
        c.isDefaultPairedDeviceFromID = [](std::string_view fromID, std::string_view, std::string_view) {
            return platform::equalsIgnoringCase(fromID, SVXDefaultPairedDevice) ||
                   fromID == std::string("device:") + kPairedDevice;
        };
        c.pairedDeviceUniqueID = [] { return std::optional<std::string>(kPairedDevice); };
        c.enqueueBroadcast = [this](SVXIncomingMessageBroadcastBlock block, const std::optional<std::string>&,
                                    const std::optional<std::string>& entitlement,
                                    std::optional<std::int64_t>, std::uint32_t capabilities,
                                    const std::optional<qlm::MessageContext>&) {
            EXPECT_EQ(entitlement, std::optional<std::string>(kSVXSessionEntitlement));
            EXPECT_EQ(capabilities, kSVXListenerCapConsumesLaunchOnDemandSessionMessages);
            broadcasts.push_back(std::move(block));
        };
        c.preferences = &preferences;
        c.networkSupport = &network;
        return c;
    }

    // Answers the network checks asked so far.
    void answerNetworkChecks(bool available) {
        auto checks = std::move(pendingChecks);
        for (auto& report : checks)
            report(available);
        dispatcher.runUntilIdle();
    }

    // The daemon's test objects: root, log, dispatcher, preferences and the service registry.
    daemontest::DaemonHarness harness{{serviceDefinition(kService, kTopic),
                                       serviceDefinition(kSVXDSessionTunnelServiceIdentifier, kTunnelTopic)}};
    platform::CapturedLog& log = harness.log;
    platform::ManualDispatcher& dispatcher = harness.dispatcher;
    platform::InMemoryPreferences& preferences = harness.preferences;
    SVXDServiceController& services = harness.serviceController;
    platform::NetworkSupport network;
    std::map<std::string, std::string> aliases{{kAlias, kAccount},
                                               {"mailto:tunnel@example.com", "TUNNEL-ACCOUNT"}};
    std::map<std::string, std::string> accountServices{
        {kAccount, kService},
        {kLocalAccount, kService},
        {"TUNNEL-ACCOUNT", kSVXDSessionTunnelServiceIdentifier}};
    std::vector<std::shared_ptr<NotingSession>> made;
    std::vector<std::uint32_t> checkFlags;
    std::vector<platform::YrxNetworkAvailability::Completion> pendingChecks;
    std::vector<SVXIncomingMessageBroadcastBlock> broadcasts;
};

TEST_F(SessionControllerTest, OutgoingSessionsAreRefusedWithoutTheirPartsOrUnderAnIDInUse) {
    SVXDSessionController controller(collaborators());
    struct Case {
        std::string accountID;
        std::set<std::string> destinations;
        std::optional<std::int64_t> transportType;
        std::string uniqueID;
        const char* warning;
    };
    const Case cases[] = {
        {"", kDestinations, 0, "S", "Missing accountID for outgoing session, bailing..."},
        {"A", {}, 0, "S", "Missing destinations for outgoing session, bailing..."},
        {"A", kDestinations, std::nullopt, "S", "Missing transport type for outgoing session, bailing..."},
        {"A", kDestinations, 0, "", "Missing uniqueID for outgoing session, bailing..."},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(controller.setupNewOutgoingSessionWithAccount(c.accountID, c.destinations, c.transportType,
                                                                c.uniqueID),
                  nullptr);
        EXPECT_TRUE(log.contains(c.warning)) << c.warning;
    }
    auto session = controller.setupNewOutgoingSessionWithAccount("A", kDestinations, 1, "S");
    ASSERT_NE(session, nullptr);
    EXPECT_EQ(session->state(), kSVXDSessionStateCreatedAsInitiator);
    EXPECT_EQ(controller.setupNewOutgoingSessionWithAccount("A", kDestinations, 1, "S"), nullptr);
    EXPECT_TRUE(log.contains("Already have an existing session with uniqueID S, bailing..."));
    EXPECT_EQ(controller.sessionWithUniqueID("S"), session);
    EXPECT_EQ(controller.sessionCount(), 1u);
}

TEST_F(SessionControllerTest, ADepartingClientsSessionsAreEndedAndForgottenOthersAndInvitationSessionsStay) {
    SVXDSessionController controller(collaborators());
    auto mine = controller.setupNewOutgoingSessionWithAccount("A", kDestinations, 0, "S-1");
    auto theirs = controller.setupNewOutgoingSessionWithAccount("A", kDestinations, 0, "S-2");
    ASSERT_NE(controller.setupNewInvitationSessionWithAccount("CONF", kDestinations, "A"), nullptr);
    mine->setClientID("Client-1");
    theirs->setClientID("client-2");

    controller.cleanupSessionsForClient("CLIENT-1");

    EXPECT_EQ(controller.sessionWithUniqueID("S-1"), nullptr);
    EXPECT_EQ(mine->reason(), kSVXDSessionEndReasonEndedByInitiator);
    EXPECT_EQ(mine->state(), kSVXDSessionStateEnded);
    EXPECT_EQ(controller.sessionWithUniqueID("S-2"), theirs);
    EXPECT_EQ(theirs->state(), kSVXDSessionStateCreatedAsInitiator);
    EXPECT_NE(controller.invitationSessionWithConferenceID("CONF"), nullptr);

    controller.cleanupSession("S-2");
    EXPECT_EQ(controller.sessionCount(), 1u);
    EXPECT_EQ(theirs->state(), kSVXDSessionStateEnded);
    EXPECT_EQ(theirs->reason(), kSVXDSessionEndReasonNone);
}

TEST_F(SessionControllerTest, CriticalReliabilityIsOnOnlyWhileASessionIsLive) {
    SVXDSessionController controller(collaborators());
    controller.setupNewInvitationSessionWithAccount("CONF", kDestinations, "A");
    controller.updateCriticalReliabilityState();
    EXPECT_FALSE(network.enableCriticalReliability());

    auto session = controller.setupNewOutgoingSessionWithAccount("A", kDestinations, 0, "S");
    EXPECT_TRUE(network.enableCriticalReliability());
    EXPECT_TRUE(log.contains("Updating critical reliability, any sessions need critical state: YES"));

    // An ended session still in the map needs nothing.
    session->endSession();
    controller.updateCriticalReliabilityState();
    EXPECT_FALSE(network.enableCriticalReliability());
    EXPECT_EQ(controller.sessionCount(), 2u);
}

TEST_F(SessionControllerTest, InvitationSessionsAreKeyedByConferenceIDAndCanMoveToANewOne) {
    SVXDSessionController controller(collaborators());
    EXPECT_EQ(controller.setupNewInvitationSessionWithAccount("C", {}, "A"), nullptr);
    EXPECT_TRUE(log.contains("SessionController - Missing destinations for session, bailing..."));
    EXPECT_EQ(controller.setupNewInvitationSessionWithAccount("C", kDestinations, ""), nullptr);
    EXPECT_TRUE(log.contains("SessionController - Missing uniqueID for session, bailing..."));

    auto session = controller.setupNewInvitationSessionWithAccount("C", kDestinations, "A");
    ASSERT_NE(session, nullptr);
    EXPECT_EQ(session->uniqueID(), "A");
    EXPECT_EQ(controller.setupNewInvitationSessionWithAccount("C", kDestinations, "A"), nullptr);
    EXPECT_TRUE(
        log.contains("SessionController - Already have an existing session with uniqueID C, bailing..."));
    // Without a conference ID the key is a new GUID.
    auto unnamed = controller.setupNewInvitationSessionWithAccount("", kDestinations, "A");
    ASSERT_NE(unnamed, nullptr);
    EXPECT_EQ(controller.invitationSessionWithConferenceID(unnamed->conferenceID()), unnamed);

    controller.updateInvitationSession("C", "");
    EXPECT_TRUE(log.contains("Invalid newConferenceID"));
    controller.updateInvitationSession("UNKNOWN", "D");
    EXPECT_EQ(controller.invitationSessionWithConferenceID("D"), nullptr);
    controller.updateInvitationSession("C", "D");
    EXPECT_EQ(controller.invitationSessionWithConferenceID("C"), nullptr);
    EXPECT_EQ(controller.invitationSessionWithConferenceID("D"), session);
    EXPECT_TRUE(log.contains("C updated to new key D"));

    controller.removeInvitationSessionWithConferenceID("D");
    EXPECT_EQ(controller.invitationSessionWithConferenceID("D"), nullptr);
    EXPECT_EQ(controller.sessionCount(), 1u);
}

TEST_F(SessionControllerTest, TheInvitationPushHandlerExistsOnlyInRelayTestMode) {
    {
        SVXDSessionController controller(collaborators());
        EXPECT_EQ(controller.invPushHandler(), nullptr);
        ASSERT_NE(controller.messageDelivery(), nullptr);
        EXPECT_EQ(controller.messageDelivery()->userAgent(), "com.orvale.invitation-service");
    }
    ASSERT_TRUE(preferences.setValue(kSVXRelayTestEnabledKey, Value(true), kSVXSessionPreferencesDomain));
    SVXDSessionController controller(collaborators());
    ASSERT_NE(controller.invPushHandler(), nullptr);
    EXPECT_TRUE(controller.invPushHandler()->registered());
    EXPECT_EQ(controller.invPushHandler()->listenerCount(), 1u);
    EXPECT_THAT(controller.invPushHandler()->topics(),
                ::testing::ElementsAre("com.orvale.qev", "com.orvale.private.xqc",
                                       "com.orvale.private.zelkin.invitation.screensharing"));
}

TEST_F(SessionControllerTest, IncomingInvitations) {
    auto without = [](const char* key) {
        auto payload = invitationPayload();
        payload.erase(key);
        return payload;
    };
    auto with = [](const char* key, Value value) {
        auto payload = invitationPayload();
        payload[key] = std::move(value);
        return payload;
    };
    enum class Outcome { Broadcast, Removed, NoSession };
    struct Case {
        const char* name;
        Value::Dict payload;
        std::string fromID = "mailto:peer@example.com";
        std::optional<Value::Data> token = kToken;
        std::optional<std::string> toID = kAlias;
        bool fromLocalLink = false;
        const char* topic = kTopic;
        std::optional<bool> network = true;  // the check's answer; none: no check is made
        bool fixedInterface = false;
        Outcome outcome = Outcome::Broadcast;
        std::uint32_t reason = kSVXDSessionEndReasonNone;
        bool declined = false;
        const char* line = nullptr;
    };
    const Case cases[] = {
        {.name = "a network answer that comes later", .payload = invitationPayload()},
        {.name = "the paired device without a receiver takes the local account and needs no check",
         .payload = invitationPayload(),
         .fromID = SVXDefaultPairedDevice,
         .token = std::nullopt,
         .toID = std::nullopt,
         .fromLocalLink = true,
         .network = std::nullopt},
        {.name = "the paired device by its device ID",
         .payload = invitationPayload(),
         .fromID = std::string("device:") + kPairedDevice,
         .token = std::nullopt,
         .toID = "",
         .fromLocalLink = true,
         .network = std::nullopt},
        // By push anyone can write the paired device's names: they get no local account and no
        // skipped network check.
        {.name = "the paired device's name by push without a token",
         .payload = invitationPayload(),
         .fromID = SVXDefaultPairedDevice,
         .token = std::nullopt,
         .toID = std::nullopt,
         .network = std::nullopt,
         .outcome = Outcome::NoSession,
         .line = "Missing originator for session invitation, bailing..."},
        {.name = "the paired device's name by push with a token",
         .payload = invitationPayload(),
         .fromID = SVXDefaultPairedDevice,
         .toID = std::nullopt,
         .outcome = Outcome::NoSession,
         .line = "Couldn't create session for invite, bailing..."},
        {.name = "a fixed interface counts as a network",
         .payload = invitationPayload(),
         .network = false,
         .fixedInterface = true},
        {.name = "no network, decline flag on",
         .payload = invitationPayload(),
         .network = false,
         .outcome = Outcome::Removed,
         .reason = kSVXDSessionEndReasonDeclined,
         .declined = true,
         .line = "Not connected to wifi, declinining invitation!"},
        {.name = "no network, decline flag off",
         .payload = with(platform::SVXDSessionMessageDeclineOnNetworkError, Value(false)),
         .network = false,
         .outcome = Outcome::Removed,
         .line = "Not connected to wifi, declinining invitation!"},
        {.name = "a failed connectivity check declines",
         .payload = invitationPayload(),
         .toID = "mailto:tunnel@example.com",
         .topic = kTunnelTopic,
         .outcome = Outcome::Removed,
         .reason = kSVXDSessionEndReasonDeclined,
         .declined = true,
         .line = "Wifi connectivity check failed, declining invitation!"},
        {.name = "legacy without key material",
         .payload = without(platform::SVXDSessionMessageKeyMaterial),
         .outcome = Outcome::Removed,
         .reason = kSVXDSessionEndReasonMissingEncryptionSetup,
         .line = "Missing encryption setup info, bailing..."},
        {.name = "legacy without SSRC",
         .payload = without(platform::SVXDSessionMessageSelfSSRC),
         .outcome = Outcome::Removed,
         .reason = kSVXDSessionEndReasonMissingEncryptionSetup,
         .line = "Missing encryption setup info, bailing..."},
        {.name = "legacy without start sequence",
         .payload = without(platform::SVXDSessionMessageSelfSeqStart),
         .outcome = Outcome::Removed,
         .reason = kSVXDSessionEndReasonMissingEncryptionSetup,
         .line = "Missing encryption setup info, bailing..."},
        {.name = "key material of 59 bytes",
         .payload = with(platform::SVXDSessionMessageKeyMaterial, Value(keyMaterial(59))),
         .outcome = Outcome::Removed,
         .reason = kSVXDSessionEndReasonMissingEncryptionSetup},
        {.name = "key material as text",
         .payload = with(platform::SVXDSessionMessageKeyMaterial, Value(std::string(60, 'k'))),
         .outcome = Outcome::Removed,
         .reason = kSVXDSessionEndReasonMissingEncryptionSetup},
        {.name = "an SSRC that is no number",
         .payload = with(platform::SVXDSessionMessageSelfSSRC, Value("1")),
         .outcome = Outcome::Removed,
         .reason = kSVXDSessionEndReasonMissingEncryptionSetup},
        {.name = "no session ID",
         .payload = without(platform::SVXDSessionMessageSessionID),
         .network = std::nullopt,
         .outcome = Outcome::NoSession,
         .line = "No sessionID provided in invitation, bailing..."},
        {.name = "no originator",
         .payload = invitationPayload(),
         .token = std::nullopt,
         .network = std::nullopt,
         .outcome = Outcome::NoSession,
         .line = "Missing originator for session invitation, bailing..."},
        {.name = "no account for the receiver",
         .payload = invitationPayload(),
         .toID = "mailto:someone-else@example.com",
         .outcome = Outcome::NoSession,
         .line = "Couldn't create session for invite, bailing..."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        log.clear();
        ASSERT_TRUE(preferences.setValue(kSVXFixedInterfaceKey, c.fixedInterface ? Value("eth1") : Value(),
                                         kSVXSessionPreferencesDomain));
        ASSERT_TRUE(preferences.setValue(kSVXFixedInterfaceDestinationKey,
                                         c.fixedInterface ? Value("192.0.2.7") : Value(),
                                         kSVXSessionPreferencesDomain));
        made.clear();
        broadcasts.clear();
        checkFlags.clear();
        SVXDSessionController controller(collaborators());

        controller.processIncomingInvitationWithPayload(c.payload, c.topic, c.token, c.fromID, c.toID,
                                                        c.fromLocalLink, std::nullopt);
        dispatcher.runUntilIdle();
        // Nothing is made before the network answers.
        EXPECT_TRUE(made.empty() || !c.network);
        if (c.network) {
            ASSERT_EQ(checkFlags, std::vector<std::uint32_t>{3u});
            answerNetworkChecks(*c.network);
        } else {
            EXPECT_TRUE(checkFlags.empty());
        }

        if (c.outcome == Outcome::NoSession) {
            EXPECT_EQ(controller.sessionCount(), 0u);
            EXPECT_TRUE(broadcasts.empty());
        } else {
            ASSERT_EQ(made.size(), 1u);
            const auto& session = made.front();
            EXPECT_EQ(session->reason(), c.reason);
            EXPECT_EQ(session->declines.size(), c.declined ? 1u : 0u);
            if (c.declined) {
                EXPECT_EQ(session->declines.front(),
                          platform::ZqwEncodeDictionary({{"declinereason", Value(std::uint64_t{13})}}));
            }
            EXPECT_EQ(controller.sessionWithUniqueID("SESSION-1"),
                      c.outcome == Outcome::Broadcast ? session : nullptr);
            EXPECT_EQ(broadcasts.size(), c.outcome == Outcome::Broadcast ? 1u : 0u);
        }
        if (c.line) {
            EXPECT_TRUE(log.contains(c.line)) << c.line;
        }
        for (const auto& record : log.records()) {
            if (record.message.find("Incoming invitation on topic") != std::string::npos) {
                EXPECT_EQ(record.message.find("abcdef01"), std::string::npos) << record.message;
            }
        }
    }
}

TEST_F(SessionControllerTest, AnIncomingSessionHoldsWhatTheInvitationCarried) {
    SVXDSessionController controller(collaborators());
    auto payload = invitationPayload();
    payload[platform::SVXDSessionMessageWifiOnly] = Value(true);
    controller.processIncomingInvitationWithPayload(payload, kTopic, kToken, "mailto:peer@example.com",
                                                    kAlias, false, std::nullopt);
    dispatcher.runUntilIdle();
    EXPECT_EQ(checkFlags, std::vector<std::uint32_t>{1u});
    answerNetworkChecks(true);
    ASSERT_EQ(made.size(), 1u);
    const auto& session = made.front();
    EXPECT_EQ(session->accountID(), kAccount);
    EXPECT_THAT(session->destinations(), ::testing::ElementsAre("token:abcdef01/mailto:peer@example.com"));
    EXPECT_FALSE(session->isInitiator());
    EXPECT_EQ(session->peerProtocolVersion(), 2);
    EXPECT_EQ(session->remoteBlob(), (Value::Data{1, 2, 3}));
    const auto key = session->keyMaterial();
    EXPECT_EQ(Value::Data(key.begin(), key.end()), keyMaterial(60));
    EXPECT_EQ(session->SSRCRecv(), 0xA1B2C3D4u);
    EXPECT_EQ(session->seqRecvStart(), 0x1234);
    EXPECT_EQ(session->remoteUseCloudPairedControlChannel(), std::optional(Value(1)));

    // The same session ID again (an invitation this device sent to itself) is ignored.
    controller.processIncomingInvitationWithPayload(payload, kTopic, kToken, "mailto:peer@example.com",
                                                    kAlias, false, std::nullopt);
    dispatcher.runUntilIdle();
    answerNetworkChecks(true);
    EXPECT_EQ(made.size(), 1u);
    EXPECT_TRUE(session->declines.empty());
    EXPECT_TRUE(log.contains(
        "We already have an existing session with unique ID SESSION-1, ignoring self invite..."));

    // A broadcast that finds no clients forgets the session.
    ASSERT_EQ(broadcasts.size(), 1u);
    broadcasts.front()(qlm::BroadcastProxy());
    EXPECT_EQ(controller.sessionCount(), 0u);
    EXPECT_TRUE(
        log.contains(std::string("Did not find a client that could handle the invitation for service ") +
                     kTopic + ", ignoring invitation..."));
}

// Through the daemon's own broadcast queue to two clients on socket pairs: only the one holding
// the session entitlement hears the invitation.
TEST_F(SessionControllerTest, TheInvitationReachesEntitledClientsOnly) {
    harness.start();
    ASSERT_NE(harness.daemon, nullptr);
    SVXDaemon* daemon = harness.daemon.get();
    auto clientQueue = platform::Queue::createSerial("clients");
    auto daemonQueue = platform::Queue::createSerial("daemon");

    struct Client {
        std::shared_ptr<qlm::Connection> clientEnd;
        std::shared_ptr<qlm::LocalObject> localObject;
        std::shared_ptr<std::vector<qlm::Invocation>> received =
            std::make_shared<std::vector<qlm::Invocation>>();
    };
    struct NoTarget : qlm::InvocationTarget {
        void performInvocation(const qlm::Invocation&) override {}
    };
    std::vector<Client> clients;
    for (bool entitled : {true, false}) {
        auto pair = qlm::Connection::createPair(*clientQueue, *daemonQueue);
        ASSERT_TRUE(pair);
        Client client;
        client.clientEnd = pair->first;
        client.clientEnd->setEventHandler([received = client.received](const qlm::Event& event) {
            if (const auto* message = std::get_if<qlm::Message>(&event)) {
                if (auto invocation = qlm::decodeInvocation(*message, SVXDaemonListenerProtocol()))
                    received->push_back(*invocation);
            }
        });
        client.clientEnd->resume();
        client.localObject =
            qlm::LocalObject::create(pair->second, SVXDaemonProtocol(), SVXDaemonListenerProtocol(),
                                     std::make_shared<NoTarget>(), *daemonQueue);
        pair->second->setEventHandler([](const qlm::Event&) {});
        pair->second->resume();
        SVXListenerRecord row;
        row.remoteObject = client.localObject->remoteObject();
        row.localObject = client.localObject;
        row.listenerID = entitled ? "entitled" : "unentitled";
        row.services = {kService};
        row.notificationServices = {kService};
        row.capabilities = kSVXListenerCapConsumesLaunchOnDemandSessionMessages;
        if (entitled)
            row.entitlements = {{kSVXSessionEntitlement, Value(true)}};
        {
            std::lock_guard lock(daemon->listenerLock());
            daemon->listenerRecordsForTesting().push_back(std::move(row));
        }
        clients.push_back(std::move(client));
    }

    auto c = collaborators();
    c.enqueueBroadcast =
        [daemon](SVXIncomingMessageBroadcastBlock block, const std::optional<std::string>& topic,
                 const std::optional<std::string>& entitlement, std::optional<std::int64_t> command,
                 std::uint32_t capabilities, const std::optional<qlm::MessageContext>& context) {
            daemon->enqueueBroadcast(std::move(block), topic, entitlement, command, capabilities, context);
        };
    SVXDSessionController controller(c);
    controller.processIncomingInvitationWithPayload(invitationPayload(), kTopic, kToken,
                                                    "mailto:peer@example.com", kAlias, false, std::nullopt);
    dispatcher.runUntilIdle();
    answerNetworkChecks(true);
    dispatcher.runUntilIdle();

    ASSERT_EQ(clients[0].received->size(), 1u);
    const auto& call = clients[0].received->front();
    EXPECT_EQ(call.selector(),
              "sessionInvitationReceivedWithPayload:forTopic:sessionID:toIdentifier:fromID:transportType:");
    ASSERT_EQ(call.arguments().size(), 6u);
    EXPECT_EQ(call.arguments()[1], Value(kTopic));
    EXPECT_EQ(call.arguments()[2], Value("SESSION-1"));
    EXPECT_EQ(call.arguments()[3], Value(kAlias));
    EXPECT_EQ(call.arguments()[4], Value("token:abcdef01/mailto:peer@example.com"));
    EXPECT_TRUE(clients[1].received->empty());
    EXPECT_NE(controller.sessionWithUniqueID("SESSION-1"), nullptr);

    for (auto& client : clients) {
        client.localObject->portDidBecomeInvalid();
        client.clientEnd->cancel();
    }
    dispatcher.runUntilIdle();
}

}  // namespace
}  // namespace svx
