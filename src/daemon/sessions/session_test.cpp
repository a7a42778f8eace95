#include "daemon/sessions/session.h"
#include "daemon/sessions/session_test_support.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <new>
#include <set>
#include <string>
#include <vector>

#include "daemon/accounts/account.h"
#include "daemon/accounts/account_test_support.h"
#include "daemon/accounts/device_property_keys.h"
#include "daemon/core/entitlements.h"
#include "daemon/delivery/account_destinations.h"
#include "daemon/delivery/account_send_test_support.h"
#include "platform/device_properties.h"
#include "platform/dictionary_encoding.h"
#include "platform/log.h"
#include "platform/manual_dispatcher.h"
#include "platform/message_conversions.h"
#include "platform/network_availability.h"
#include "platform/peer_uri.h"
#include "platform/push_identity.h"
#include "platform/session_message_keys.h"

namespace svx {
namespace {

using platform::Value;
using Data = Value::Data;
namespace keys = platform;

constexpr const char* kLegacyService = "com.example.calls";
const Data kWatchToken{0xAA, 0x01, 0x02, 0x03};
const Data kPhoneToken{0xBB, 0x04, 0x05, 0x06};
const Data kTabletToken{0xCC, 0x07, 0x08, 0x09};
constexpr const char* kWatchURI = "mailto:watch@example.com";
constexpr const char* kPeerURI = "mailto:peer@example.com";
constexpr const char* kPairedDeviceID = "device:PAIRED-1";
const Data kInvitationContext{0x1C, 0x0E, 0x7A, 0x91};
const Data kAcceptContext{0xAC, 0xCE, 0x97, 0x3D};

std::string tokenURI(const Data& token, const char* uri = kPeerURI) {
    return platform::SVXTokenURIForToken(token, uri);
}

struct Notice {
    std::string entitlement;
    std::string selector;
    std::vector<Value> arguments;
};

// One device: its account, its push token and what its sessions did outside themselves.
struct Device {
    Device(std::string id, Data token, std::shared_ptr<SVXDService> service)
        : accountID(std::move(id)), pushToken(std::move(token)) {
        SVXOrvaleRegistration::Fields fields;
        fields.vqdHandle = kWatchURI;
        fields.uris = {kWatchURI};
        fields.pushToken = pushToken;
        fields.dependantRegistrations = {
            Value(Value::Dict{{SVXDevicePropertyService, Value(service->identifier())},
                              {SVXDevicePropertyPrivateDeviceData,
                               Value(Value::Dict{{SVXPrivateDeviceDataUniqueID, Value("INACTIVE-1")}})}})};
        // A local device of the pairing that is not the active one.
        env->pairing.isPaired = true;
        env->pairing.allUniqueIDs = {"INACTIVE-1"};
        account = testing_support::makeSendAccount(env, accountID, accountType, std::move(service),
                                                   std::move(fields));
    }

    SVXDSession::Collaborators collaborators() {
        SVXDSession::Collaborators c;
        c.accountWithUniqueID = [this](std::string_view id) {
            return id == accountID ? account : std::shared_ptr<SVXDAccount>();
        };
        c.isDefaultPairedDeviceFromID = [](std::string_view fromID, std::string_view, std::string_view) {
            return platform::equalsIgnoringCase(fromID, SVXDefaultPairedDevice) ||
                   platform::equalsIgnoringCase(fromID, kPairedDeviceID);
        };
        c.deviceIDForPushToken = [this](const Data& token) -> std::optional<std::string> {
            auto it = knownDevices.find(token);
            return it == knownDevices.end() ? std::nullopt : std::optional(it->second);
        };
        c.pushToken = [this] { return std::optional(pushToken); };
        c.sendMessage = [this](const std::shared_ptr<SVXDAccount>&, SVXSendParameters parameters,
                               SVXDAccountSend::SendWillSendBlock willSend,
                               SVXDAccountSend::SendCompletionBlock completion) {
            willSend(parameters.destinations, {}, {});
            sent.push_back(std::move(parameters));
            completion(0, std::nullopt, true);
        };
        c.startUDPGlobalLinkForDevice = [this](const std::string& device) { udpStarts.push_back(device); };
        c.stopUDPGlobalLinkForDevice = [this](const std::string& device) { udpStops.push_back(device); };
        c.createConnectionDataForDevice = [](const std::string&, const std::string&,
                                             SVXDSession::ConnectionDataHandler handler) {
            handler(Data{0x7E, 0x7F}, std::nullopt);
        };
        c.makeConnection = [this](std::shared_ptr<platform::Queue> queue) {
            return SVXSessionConnection::create(std::move(queue), &identity);
        };
        c.notifyClients = [this](const std::string&, const std::string& entitlement,
                                 const std::string& selector, std::vector<Value> arguments) {
            // The ends apart: what a received command tells the clients is what these tests follow.
            if (selector == "sessionEnded:withReason:error:") {
                endedReasons.push_back(arguments.at(1).asIntegral().value_or(-1));
                return;
            }
            notices.push_back({entitlement, selector, std::move(arguments)});
        };
        // The local-link controller takes the open; its answer is not needed here.
        c.openSocketWithOptions = [this](const Value::Dict& options, auto) { opened.push_back(options); };
        return c;
    }

    std::shared_ptr<SVXDSession> outgoing(std::set<std::string> destinations, std::string uniqueID = "S-1") {
        return std::make_shared<SVXDSession>(accountID, std::move(destinations), 0, std::move(uniqueID), true,
                                             kSVXDSessionProtocolVersion, "", collaborators());
    }

    std::shared_ptr<SVXDSession> incoming(const Value::Dict& invitation, const std::string& sender) {
        return testing_support::incomingSession(accountID, invitation, sender, collaborators());
    }

    // The device's sender ID as the other end's message handling names it.
    std::string senderID() const { return tokenURI(pushToken, kWatchURI); }

    std::string accountID;
    Data pushToken;
    long long accountType = SVXAccountTypeOrvaleID;
    std::shared_ptr<accounttest::FakeAccountEnvironment> env = testing_support::enabledAccountEnvironment();
    std::shared_ptr<SVXDAccount> account;
    std::map<Data, std::string> knownDevices;
    testing_support::NoIdentity identity;
    std::vector<SVXSendParameters> sent;
    std::vector<Notice> notices;
    std::vector<std::int64_t> endedReasons;
    std::vector<Value::Dict> opened;
    std::vector<std::string> udpStarts;
    std::vector<std::string> udpStops;
};

// Hands a sent command to the session it names on the other device, as that device's message
// handling does.
void deliver(const SVXSendParameters& parameters, SVXDSession& to, const std::string& sender) {
    const Value::Dict& payload = *parameters.message;
    switch (*parameters.command) {
        case kSVXDSessionCommandAccept:
            to.receivedAcceptMessage(payload, sender);
            break;
        case kSVXDSessionCommandDecline:
            to.receivedDeclineMessage(payload, sender);
            break;
        case kSVXDSessionCommandCancel:
            to.receivedCancelMessage(payload, sender);
            break;
        case kSVXDSessionCommandMessage:
            to.receivedSessionMessage(payload, sender);
            break;
        case kSVXDSessionCommandEnd:
            to.receivedEndMessage(payload, sender);
            break;
        default:
            ADD_FAILURE() << "command " << *parameters.command;
    }
}

const SVXSendParameters* lastWithCommand(const Device& device, std::int64_t command) {
    for (auto it = device.sent.rbegin(); it != device.sent.rend(); ++it)
        if (it->command == command)
            return &*it;
    return nullptr;
}

bool allZero(const std::uint8_t* bytes) {
    return std::all_of(bytes, bytes + kSVXDSessionKeyMaterialLength, [](std::uint8_t b) { return b == 0; });
}

// What one side protects, the other opens; each direction on its own keys.
void expectEachDirectionOpens(const SVXDSession& inviter, const SVXDSession& acceptor) {
    SRTPEncryptionState watchState = inviter.encryptionState();
    SRTPEncryptionState phoneState = acceptor.encryptionState();
    const Data plain{1, 2, 3, 4, 5, 6, 7, 8};
    for (auto [from, to] : {std::pair{&watchState.SRTPSend, &phoneState.SRTPRecv},
                            std::pair{&phoneState.SRTPSend, &watchState.SRTPRecv}}) {
        Data packet = plain;
        ASSERT_EQ(SRTPTransformPacket(*from, 7, packet.data(), static_cast<std::int32_t>(packet.size())), 0);
        EXPECT_NE(packet, plain);
        ASSERT_EQ(SRTPTransformPacket(*to, 7, packet.data(), static_cast<std::int32_t>(packet.size())), 0);
        EXPECT_EQ(packet, plain);
    }
}

class SessionTest : public ::testing::Test {
  protected:
    SessionTest() {
        platform::Sendrik::setEngineClassForTesting(
            [] { return std::make_shared<testing_support::AnsweringEngine>(); });
        platform::YrxNetworkAvailability::setResponderForTesting(
            [this](std::uint32_t flags, platform::YrxNetworkAvailability::Completion report) {
                checkFlags.push_back(flags);
                report(networkAvailable);
            });
    }
    ~SessionTest() override {
        platform::YrxNetworkAvailability::setResponderForTesting({});
        platform::Sendrik::setEngineClassForTesting(std::nullopt);
    }

    // A legacy invitation from the watch to the phone, accepted there; both sessions returned.
    std::pair<std::shared_ptr<SVXDSession>, std::shared_ptr<SVXDSession>> joinedLegacySessions() {
        auto inviter = watch.outgoing({tokenURI(kPhoneToken)});
        inviter->sendInvitationWithData(kInvitationContext, false);
        dispatcher.runUntilIdle();
        const SVXSendParameters* invitation = lastWithCommand(watch, kSVXDSessionCommandInvitation);
        EXPECT_TRUE(invitation);
        if (!invitation)
            return {};
        auto acceptor = phone.incoming(*invitation->message, watch.senderID());
        acceptor->acceptInvitationWithData(kAcceptContext);
        dispatcher.runUntilIdle();
        return {inviter, acceptor};
    }

    platform::ManualDispatcher dispatcher;
    platform::CapturedLog log;
    std::shared_ptr<SVXDService> legacyService =
        accounttest::makeServiceWithTopic(kLegacyService, kLegacyService);
    std::shared_ptr<SVXDService> tunnelService =
        accounttest::makeServiceWithTopic(kSVXDSessionTunnelServiceIdentifier, "com.example.tunnel");
    Device watch{"WATCH-ACCOUNT", kWatchToken, legacyService};
    Device phone{"PHONE-ACCOUNT", kPhoneToken, legacyService};
    bool networkAvailable = true;
    std::vector<std::uint32_t> checkFlags;
};

// --- creation, kinds, lookups, destruction ---

TEST_F(SessionTest, EachKindHasItsTimeOutsLogFlagsAndFirstState) {
    Device tunnelDevice{"TUNNEL-ACCOUNT", kWatchToken, tunnelService};
    struct Case {
        const char* name;
        Device& device;
        bool isInitiator;
        bool legacy;
        double connectionTimeout;
        double endTimeout;
        std::uint32_t flags;
        std::uint32_t state;
    };
    const Case cases[] = {
        {"legacy initiator", watch, true, true, 30.0, 5.0, 0x21FF, kSVXDSessionStateCreatedAsInitiator},
        {"legacy receiver", watch, false, true, 30.0, 5.0, 0x21FF, kSVXDSessionStateCreatedAsReceiver},
        {"tunnel initiator", tunnelDevice, true, false, 5.0, 2.0, 0x1FF, kSVXDSessionStateCreatedAsInitiator},
        {"tunnel receiver", tunnelDevice, false, false, 5.0, 2.0, 0x1FF, kSVXDSessionStateCreatedAsReceiver},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SVXDSession session(c.device.accountID, {kPairedDeviceID}, 1, "", c.isInitiator, 2, "",
                            c.device.collaborators());
        EXPECT_EQ(session.isLegacy(), c.legacy);
        EXPECT_EQ(session.inviteTimeout(), 30.0);
        EXPECT_EQ(session.connectionTimeout(), c.connectionTimeout);
        EXPECT_EQ(session.endSessionTimeout(), c.endTimeout);
        EXPECT_EQ(session.loggingFlags(), c.flags);
        EXPECT_EQ(session.state(), c.state);
        EXPECT_EQ(session.reason(), kSVXDSessionEndReasonNone);
        // An empty unique ID gets a GUID; the participant ID is always a new one.
        EXPECT_TRUE(platform::VroUUIDDataFromString(session.uniqueID()));
        EXPECT_TRUE(platform::VroUUIDDataFromString(session.participantID()));
        EXPECT_NE(session.uniqueID(), session.participantID());
        EXPECT_THAT(session.description(), ::testing::HasSubstr("transportType: Unreliable"));
    }
    // An account that is not known leaves the session legacy, with no service name.
    SVXDSession unknown("NO-SUCH-ACCOUNT", {kPeerURI}, 0, "U", true, 2, "", watch.collaborators());
    EXPECT_TRUE(unknown.isLegacy());
    EXPECT_EQ(unknown.serviceName(), "");
    EXPECT_TRUE(log.contains("Created session (outgoing) U with destinations"));
}

TEST_F(SessionTest, ATunnelSessionStartsTheGlobalLinkOnceWhenADestinationIsNotThePairedDevice) {
    Device tunnelDevice{"TUNNEL-ACCOUNT", kWatchToken, tunnelService};
    struct Case {
        const char* name;
        std::set<std::string> destinations;
        std::vector<std::string> starts;
    };
    const Case cases[] = {
        {"paired device only", {kPairedDeviceID, SVXDefaultPairedDevice}, {}},
        {"one other", {kPairedDeviceID, tokenURI(kPhoneToken)}, {"T"}},
        {"two others", {tokenURI(kPhoneToken), tokenURI(kTabletToken)}, {"T"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        tunnelDevice.udpStarts.clear();
        SVXDSession session(tunnelDevice.accountID, c.destinations, 0, "T", true, 2, "",
                            tunnelDevice.collaborators());
        EXPECT_EQ(tunnelDevice.udpStarts, c.starts);
    }
}

TEST_F(SessionTest, DestructionZeroesTheKeyMaterial) {
    alignas(SVXDSession) unsigned char storage[sizeof(SVXDSession)];
    auto* session =
        new (storage) SVXDSession(watch.accountID, {kPeerURI}, 0, "Z", false, 2, "", watch.collaborators());
    SVXDSession::KeyMaterial key;
    key.fill(0x5A);
    session->setKeyMaterial(key);
    const std::uint8_t* bytes = session->keyMaterialBytes();
    ASSERT_FALSE(allZero(bytes));
    session->~SVXDSession();
    EXPECT_TRUE(allZero(bytes));
    EXPECT_TRUE(log.contains("Destroyed session Z"));
}

TEST_F(SessionTest, ValidDestinations) {
    SVXDSession session(watch.accountID,
                        {"device:ABC-1", tokenURI(kPhoneToken), "mailto:notoken@example.com"}, 0, "V", true,
                        2, "", watch.collaborators());
    struct Case {
        std::string sender;
        bool valid;
    };
    const Case cases[] = {
        {SVXDefaultPairedDevice, true},
        {"svxdefaultpaireddevice", true},
        {"device:ABC-1", true},
        {"device:abc-1", true},
        {"device:OTHER", false},
        {"mailto:notoken@example.com", false},
        {kPeerURI, false},
        {tokenURI(kPhoneToken), true},
        {tokenURI(kPhoneToken, "tel:+15550199"), true},
        {tokenURI(kTabletToken), false},
        {"", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(session.isValidDestination(c.sender), c.valid) << c.sender;
}

TEST_F(SessionTest, TheAcceptedDeviceIsTheFirstDestinationWithAKnownToken) {
    watch.knownDevices = {{kTabletToken, "TABLET-1"}};
    struct Case {
        const char* name;
        std::set<std::string> destinations;
        std::optional<std::string> deviceID;
        std::optional<Data> token;
    };
    const Case cases[] = {
        {"no tokens", {"device:X", kPeerURI}, std::nullopt, std::nullopt},
        {"unknown token first",
         {tokenURI(kPhoneToken, "a:1"), tokenURI(kTabletToken, "b:2")},
         "TABLET-1",
         kPhoneToken},
        {"unknown token only", {tokenURI(kPhoneToken)}, std::nullopt, kPhoneToken},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SVXDSession session(watch.accountID, c.destinations, 0, "D", true, 2, "", watch.collaborators());
        EXPECT_EQ(session.acceptedDeviceUniqueID(), c.deviceID);
        EXPECT_EQ(session.acceptedDeviceToken(), c.token);
    }
    EXPECT_TRUE(log.contains("  => No unique ID found"));
    EXPECT_FALSE(log.contains(platform::VroHexStringFromData(kPhoneToken)));
}

// --- signalling between two devices ---

TEST_F(SessionTest, AnInvitationGoesToThePairedDeviceAtOnceAndToOthersWithConnectionData) {
    const std::string self = tokenURI(kWatchToken, "mailto:self@example.com");
    auto session = watch.outgoing({kPairedDeviceID, tokenURI(kPhoneToken), self, "device:INACTIVE-1"});
    session->sendInvitationWithOptions(Value::Dict{{"k", Value("v")}}, true);
    dispatcher.runUntilIdle();

    ASSERT_EQ(watch.sent.size(), 2u);
    EXPECT_EQ(checkFlags, (std::vector<std::uint32_t>{1}));
    const SVXSendParameters& toPaired = watch.sent[0];
    const SVXSendParameters& toOthers = watch.sent[1];
    EXPECT_EQ(toPaired.destinations, (std::vector<std::string>{kPairedDeviceID}));
    EXPECT_TRUE(toPaired.localDelivery);
    EXPECT_EQ(toPaired.message->at(keys::SVXDSessionMessageBlob), Value(Data{}));
    // This device's own token and the inactive device are not invited.
    EXPECT_EQ(toOthers.destinations, (std::vector<std::string>{tokenURI(kPhoneToken)}));
    EXPECT_FALSE(toOthers.localDelivery);
    EXPECT_FALSE(toOthers.message->at(keys::SVXDSessionMessageBlob).asData()->empty());
    for (const SVXSendParameters& p : watch.sent) {
        EXPECT_EQ(p.command, kSVXDSessionCommandInvitation);
        EXPECT_EQ(p.priority, 300);
        EXPECT_TRUE(p.encryptPayload);
        EXPECT_TRUE(p.fireAndForget);
        EXPECT_TRUE(p.enforceRemoteTimeouts);
        EXPECT_EQ(p.timeout, 30.0);
        EXPECT_EQ(platform::VroUUIDDataFromString(*p.identifier), p.messageUUID);
        EXPECT_EQ(p.fromID, "watch@example.com");
        const Value::Dict& m = *p.message;
        EXPECT_EQ(m.at(keys::SVXDSessionMessageSessionID), Value("S-1"));
        EXPECT_EQ(m.at(keys::SVXDSessionMessageParticipantID), Value(session->participantID()));
        EXPECT_EQ(m.at(keys::SVXDSessionMessageDeclineOnNetworkError), Value(true));
        EXPECT_EQ(m.at(keys::SVXDSessionMessageWifiOnly), Value(true));
        EXPECT_EQ(m.at(keys::SVXDSessionMessageInviteOptions), Value(Value::Dict{{"k", Value("v")}}));
        EXPECT_EQ(m.at(keys::SVXDSessionMessageKeyMaterial).asData()->size(), kSVXDSessionKeyMaterialLength);
        EXPECT_TRUE(m.contains(keys::SVXDSessionMessageSelfSSRC));
    }
    EXPECT_EQ(session->state(), kSVXDSessionStateInvitationSent);
    EXPECT_TRUE(log.contains("Trying to send invite to inactive device, ignoring device:INACTIVE-1..."));
}

TEST_F(SessionTest, WithoutANetworkOnlyAnInvitationThatAlsoWentToThePairedDeviceGoesOn) {
    networkAvailable = false;
    auto toOthers = watch.outgoing({tokenURI(kPhoneToken)}, "N-1");
    auto withPaired = watch.outgoing({tokenURI(kPhoneToken), SVXDefaultPairedDevice}, "N-2");
    toOthers->sendInvitationWithData(std::nullopt, false);
    withPaired->sendInvitationWithData(std::nullopt, false);
    dispatcher.runUntilIdle();
    EXPECT_EQ(toOthers->reason(), kSVXDSessionEndReasonNoNetwork);
    EXPECT_EQ(withPaired->reason(), kSVXDSessionEndReasonNone);
    EXPECT_EQ(withPaired->state(), kSVXDSessionStateInvitationSent);
    ASSERT_EQ(watch.sent.size(), 1u);
    EXPECT_EQ(watch.sent[0].destinations, (std::vector<std::string>{SVXDefaultPairedDevice}));
}

TEST_F(SessionTest, ALocalAccountInvitesOnlyThePairedDevice) {
    Device local{"LOCAL-ACCOUNT", kWatchToken, legacyService};
    local.accountType = SVXAccountTypeLocal;
    local.account =
        testing_support::makeSendAccount(local.env, local.accountID, SVXAccountTypeLocal, legacyService, {});
    auto session = local.outgoing({SVXDefaultPairedDevice, tokenURI(kPhoneToken)});
    session->sendInvitationWithData(std::nullopt, false);
    dispatcher.runUntilIdle();
    EXPECT_EQ(session->destinations(), (std::set<std::string>{SVXDefaultPairedDevice}));
    ASSERT_EQ(local.sent.size(), 1u);
    EXPECT_TRUE(checkFlags.empty());
}

TEST_F(SessionTest, AnAcceptGivesBothSidesTheSameKeysAndZeroesTheBuffers) {
    auto [inviter, acceptor] = joinedLegacySessions();
    ASSERT_TRUE(inviter && acceptor);
    const SVXSendParameters* accept = lastWithCommand(phone, kSVXDSessionCommandAccept);
    ASSERT_TRUE(accept);
    EXPECT_EQ(accept->destinations, (std::vector<std::string>{watch.senderID()}));
    EXPECT_EQ(acceptor->state(), kSVXDSessionStateConnecting);
    EXPECT_TRUE(acceptor->encryptionInitialized());

    deliver(*accept, *inviter, phone.senderID());
    dispatcher.runUntilIdle();
    EXPECT_EQ(inviter->state(), kSVXDSessionStateConnecting);
    EXPECT_TRUE(inviter->encryptionInitialized());
    EXPECT_EQ(inviter->destinations(), (std::set<std::string>{phone.senderID()}));
    EXPECT_TRUE(allZero(inviter->keyMaterialBytes()));
    EXPECT_TRUE(allZero(acceptor->keyMaterialBytes()));
    ASSERT_EQ(watch.notices.size(), 1u);
    EXPECT_EQ(watch.notices[0].selector, "sessionAcceptReceived:fromID:withData:");
    EXPECT_EQ(watch.notices[0].arguments,
              (std::vector<Value>{Value("S-1"), Value(phone.senderID()), Value(kAcceptContext)}));

    expectEachDirectionOpens(*inviter, *acceptor);
}

// Once answered or ended, a session takes no second answer or end: the keys of both ends stay in
// step and nothing more goes out.
TEST_F(SessionTest, AnAnswerOrEndAfterItsStateIsIgnored) {
    enum class Step { Accept, Decline, End };
    struct Case {
        const char* name;
        bool endFirst;
        Step late;
        std::uint32_t state;
        const char* line;
    };
    const Case cases[] = {
        {"a second accept", false, Step::Accept, kSVXDSessionStateConnecting,
         "Ignoring accept of session S-1"},
        {"a decline after the accept", false, Step::Decline, kSVXDSessionStateConnecting,
         "Ignoring decline of session S-1"},
        {"a late accept of an ended session", true, Step::Accept, kSVXDSessionStateEnded,
         "Ignoring accept of session S-1"},
        {"a late decline of an ended session", true, Step::Decline, kSVXDSessionStateEnded,
         "Ignoring decline of session S-1"},
        {"a second end", true, Step::End, kSVXDSessionStateEnded,
         "Ignoring end of session S-1, it has already ended"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        watch.sent.clear();
        phone.sent.clear();
        phone.endedReasons.clear();
        auto [inviter, acceptor] = joinedLegacySessions();
        ASSERT_TRUE(inviter && acceptor);
        deliver(*lastWithCommand(phone, kSVXDSessionCommandAccept), *inviter, phone.senderID());
        dispatcher.runUntilIdle();
        if (c.endFirst) {
            acceptor->endSessionWithData(std::nullopt);
            dispatcher.runUntilIdle();
        }
        const std::size_t sent = phone.sent.size();
        const auto reason = acceptor->reason();
        const auto ended = phone.endedReasons;

        switch (c.late) {
            case Step::Accept:
                acceptor->acceptInvitationWithData(kAcceptContext);
                break;
            case Step::Decline:
                acceptor->declineInvitationWithData(std::nullopt);
                break;
            case Step::End:
                acceptor->endSessionWithData(std::nullopt);
                break;
        }
        dispatcher.runUntilIdle();
        EXPECT_EQ(phone.sent.size(), sent);
        EXPECT_EQ(acceptor->state(), c.state);
        EXPECT_EQ(acceptor->reason(), reason);
        EXPECT_EQ(phone.endedReasons, ended);
        EXPECT_TRUE(log.contains(c.line)) << c.line;
        if (!c.endFirst)
            expectEachDirectionOpens(*inviter, *acceptor);
    }
}

// The paired device's group and the others are invited with one key: the inviter completes with
// whichever group accepts.
TEST_F(SessionTest, AnInvitationToThePairedDeviceAndOthersCompletesWithEitherGroup) {
    for (const std::size_t accepting : {0u, 1u}) {
        SCOPED_TRACE(accepting == 0 ? "the paired device accepts" : "another device accepts");
        watch.sent.clear();
        phone.sent.clear();
        auto inviter = watch.outgoing({kPairedDeviceID, tokenURI(kPhoneToken)});
        inviter->sendInvitationWithData(std::nullopt, false);
        dispatcher.runUntilIdle();
        ASSERT_EQ(watch.sent.size(), 2u);
        const Value::Dict& first = *watch.sent[0].message;
        const Value::Dict& second = *watch.sent[1].message;
        for (const char* key : {keys::SVXDSessionMessageKeyMaterial, keys::SVXDSessionMessageSelfSSRC,
                                keys::SVXDSessionMessageSelfSeqStart})
            EXPECT_EQ(first.at(key), second.at(key)) << key;

        // Over the local link each side names the other by the paired-device sentinel.
        const bool paired = accepting == 0;
        auto acceptor = phone.incoming(*watch.sent[accepting].message,
                                       paired ? std::string(SVXDefaultPairedDevice) : watch.senderID());
        acceptor->acceptInvitationWithData(std::nullopt);
        dispatcher.runUntilIdle();
        const SVXSendParameters* accept = lastWithCommand(phone, kSVXDSessionCommandAccept);
        ASSERT_TRUE(accept);
        deliver(*accept, *inviter, paired ? std::string(SVXDefaultPairedDevice) : phone.senderID());
        dispatcher.runUntilIdle();
        ASSERT_TRUE(inviter->encryptionInitialized());
        expectEachDirectionOpens(*inviter, *acceptor);
    }
}

TEST_F(SessionTest, KeyMaterialOfAnotherLengthCountsAsMissing) {
    for (std::size_t length : {0u, 59u, 61u}) {
        SCOPED_TRACE(length);
        phone.sent.clear();
        auto [inviter, acceptor] = joinedLegacySessions();
        ASSERT_TRUE(inviter && acceptor);
        Value::Dict accept = *lastWithCommand(phone, kSVXDSessionCommandAccept)->message;
        accept[keys::SVXDSessionMessageKeyMaterial] = Value(Data(length, 0x33));
        inviter->receivedAcceptMessage(accept, phone.senderID());
        EXPECT_EQ(inviter->reason(), kSVXDSessionEndReasonMissingEncryptionSetup);
        EXPECT_FALSE(inviter->encryptionInitialized());
    }
}

TEST_F(SessionTest, AcceptsMessagesAndEndsFromStrangersOrLateChangeNothing) {
    auto [inviter, acceptor] = joinedLegacySessions();
    ASSERT_TRUE(inviter && acceptor);
    const Value::Dict accept = *lastWithCommand(phone, kSVXDSessionCommandAccept)->message;
    const std::string stranger = tokenURI(kTabletToken, "mailto:stranger@example.com");
    const Value::Dict anyPayload{{keys::SVXDSessionMessageSessionID, Value("S-1")},
                                 {keys::SVXDSessionMessageContext, Value(Data{0x44})}};
    inviter->receivedAcceptMessage(accept, stranger);
    inviter->receivedAcceptMessage(accept, std::nullopt);
    inviter->receivedSessionMessage(anyPayload, stranger);
    inviter->receivedEndMessage(anyPayload, stranger);
    inviter->receivedDeclineMessage(anyPayload, stranger);
    inviter->receivedCancelMessage(anyPayload, stranger);
    dispatcher.advance(2.0);
    EXPECT_EQ(inviter->state(), kSVXDSessionStateInvitationSent);
    EXPECT_FALSE(inviter->encryptionInitialized());
    EXPECT_TRUE(watch.notices.empty());
    EXPECT_TRUE(log.contains("Ignoring ACCEPT from token:<4 bytes>/mailto:stranger@example.com, S-1"));
    EXPECT_TRUE(log.contains("Ignoring Decline from"));
    EXPECT_TRUE(log.contains("Ignoring CANCEL from"));

    // The first ACCEPT taken wins; a second one is ignored.
    inviter->receivedAcceptMessage(accept, phone.senderID());
    const auto destinations = inviter->destinations();
    inviter->receivedAcceptMessage(accept, phone.senderID());
    EXPECT_EQ(inviter->destinations(), destinations);
    EXPECT_EQ(watch.notices.size(), 1u);
    EXPECT_TRUE(log.contains("session is not waiting for an invite response anymore"));

    // MESSAGE and END from the peer go to the private clients, in any state.
    inviter->receivedSessionMessage({{keys::SVXDSessionMessageInfo, Value(Data{0x55})}}, phone.senderID());
    inviter->receivedEndMessage(anyPayload, phone.senderID());
    ASSERT_EQ(watch.notices.size(), 3u);
    EXPECT_EQ(watch.notices[1].selector, "sessionMessageReceived:fromID:withData:");
    EXPECT_EQ(watch.notices[1].entitlement, kSVXSessionPrivateEntitlement);
    EXPECT_EQ(watch.notices[1].arguments[2], Value(Data{0x55}));
    EXPECT_EQ(watch.notices[2].selector, "sessionEndReceived:fromID:withData:");
    EXPECT_EQ(inviter->reason(), kSVXDSessionEndReasonPeerEnded);
    EXPECT_EQ(watch.endedReasons, (std::vector<std::int64_t>{kSVXDSessionEndReasonPeerEnded}));
}

TEST_F(SessionTest, ThePairedDevicesAcceptIsTakenAndCancelsTheOthers) {
    Device tunnelWatch{"TUNNEL-ACCOUNT", kWatchToken, tunnelService};
    auto session =
        tunnelWatch.outgoing({SVXDefaultPairedDevice, kPairedDeviceID, tokenURI(kPhoneToken)}, "P-1");
    session->sendInvitationWithData(std::nullopt, false);
    dispatcher.runUntilIdle();
    tunnelWatch.sent.clear();
    const Value::Dict accept{{keys::SVXDSessionMessageVersion, Value(2)},
                             {keys::SVXDSessionMessageSessionID, Value("P-1")},
                             {keys::SVXDSessionMessageParticipantID, Value("PEER")},
                             {keys::SVXDSessionMessageBlob, Value(Data{})}};
    session->receivedAcceptMessage(accept, SVXDefaultPairedDevice);
    EXPECT_EQ(session->state(), kSVXDSessionStateConnecting);
    ASSERT_EQ(tunnelWatch.sent.size(), 1u);
    EXPECT_EQ(tunnelWatch.sent[0].command, kSVXDSessionCommandCancel);
    EXPECT_EQ(tunnelWatch.sent[0].destinations, (std::vector<std::string>{tokenURI(kPhoneToken)}));
    EXPECT_EQ(tunnelWatch.udpStops, (std::vector<std::string>{"P-1"}));
    EXPECT_EQ(session->destinations(), (std::set<std::string>{SVXDefaultPairedDevice}));
    // The device socket is asked for over the local link to the paired device.
    ASSERT_EQ(tunnelWatch.opened.size(), 1u);
    EXPECT_EQ(tunnelWatch.opened[0].at("SVXOpenSocketOptionHzqUUIDKey"),
              Value(platform::kSVXDefaultPairedDeviceID));
}

TEST_F(SessionTest, DeclinesEndWithTheirReason) {
    struct Case {
        const char* name;
        std::optional<Data> context;
        std::uint32_t reason;
    };
    const Case cases[] = {
        {"no wifi", platform::ZqwEncodeDictionary({{"declinereason", Value(13)}}),
         kSVXDSessionEndReasonPeerHasNoWifi},
        {"another reason", platform::ZqwEncodeDictionary({{"declinereason", Value(4)}}),
         kSVXDSessionEndReasonDeclined},
        {"undecodable", Data{0x01, 0x02}, kSVXDSessionEndReasonDeclined},
        {"none", std::nullopt, kSVXDSessionEndReasonDeclined},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        watch.sent.clear();
        watch.notices.clear();
        watch.endedReasons.clear();
        auto session = watch.outgoing({tokenURI(kPhoneToken), tokenURI(kTabletToken)}, c.name);
        session->sendInvitationWithData(std::nullopt, false);
        dispatcher.runUntilIdle();
        auto declining =
            phone.incoming(*lastWithCommand(watch, kSVXDSessionCommandInvitation)->message, watch.senderID());
        declining->declineInvitationWithData(c.context);
        EXPECT_EQ(declining->reason(), kSVXDSessionEndReasonDeclined);
        deliver(*lastWithCommand(phone, kSVXDSessionCommandDecline), *session, tokenURI(kPhoneToken));
        EXPECT_EQ(session->reason(), c.reason);
        // Everyone invited hears a CANCEL, the decliner included.
        const SVXSendParameters* cancel = lastWithCommand(watch, kSVXDSessionCommandCancel);
        ASSERT_TRUE(cancel);
        EXPECT_EQ(cancel->destinations.size(), 2u);
        ASSERT_EQ(watch.notices.size(), 1u);
        EXPECT_EQ(watch.notices[0].selector, "sessionDeclineReceived:fromID:withData:");
        EXPECT_EQ(watch.endedReasons, (std::vector<std::int64_t>{c.reason}));
    }
}

TEST_F(SessionTest, ACancelReachesTheClientASecondLater) {
    auto inviter = watch.outgoing({tokenURI(kPhoneToken)});
    inviter->sendInvitationWithData(std::nullopt, false);
    dispatcher.runUntilIdle();
    auto invited =
        phone.incoming(*lastWithCommand(watch, kSVXDSessionCommandInvitation)->message, watch.senderID());
    inviter->cancelInvitationWithData(Data{0x66});
    EXPECT_EQ(inviter->reason(), kSVXDSessionEndReasonCancelled);
    deliver(*lastWithCommand(watch, kSVXDSessionCommandCancel), *invited, watch.senderID());
    dispatcher.advance(0.9);
    EXPECT_TRUE(phone.notices.empty());
    EXPECT_EQ(invited->reason(), kSVXDSessionEndReasonNone);
    dispatcher.advance(0.1);
    ASSERT_EQ(phone.notices.size(), 1u);
    EXPECT_EQ(phone.notices[0].selector, "sessionCancelReceived:fromID:withData:");
    EXPECT_EQ(phone.notices[0].arguments[2], Value(Data{0x66}));
    EXPECT_EQ(invited->reason(), kSVXDSessionEndReasonCancelled);
    EXPECT_EQ(phone.endedReasons, (std::vector<std::int64_t>{kSVXDSessionEndReasonCancelled}));

    // A receiver that cancels declines instead, then ends as cancelled.
    auto second =
        phone.incoming(*lastWithCommand(watch, kSVXDSessionCommandInvitation)->message, watch.senderID());
    phone.sent.clear();
    second->cancelInvitation();
    ASSERT_EQ(phone.sent.size(), 1u);
    EXPECT_EQ(phone.sent[0].command, kSVXDSessionCommandDecline);
    EXPECT_EQ(second->reason(), kSVXDSessionEndReasonCancelled);
}

TEST_F(SessionTest, EachKindCarriesItsOwnConnectionDataAndKeys) {
    Device tunnelWatch{"TUNNEL-ACCOUNT", kWatchToken, tunnelService};
    std::vector<std::pair<std::string, std::string>> dataRequests;  // (device, local party)
    SVXDSession::Collaborators tunnelHooks = tunnelWatch.collaborators();
    tunnelHooks.createConnectionDataForDevice = [&](const std::string& device, const std::string& party,
                                                    SVXDSession::ConnectionDataHandler handler) {
        dataRequests.emplace_back(device, party);
        handler(Data{0x7E, 0x7F}, std::nullopt);
    };
    auto tunnel =
        std::make_shared<SVXDSession>(tunnelWatch.accountID, std::set<std::string>{tokenURI(kPhoneToken)}, 0,
                                      "T-1", true, 2, "", tunnelHooks);
    tunnel->sendInvitationWithData(std::nullopt, false);
    dispatcher.runUntilIdle();
    EXPECT_EQ(dataRequests,
              (std::vector<std::pair<std::string, std::string>>{{"T-1", tunnel->participantID()}}));
    auto legacy = watch.outgoing({tokenURI(kPhoneToken)});
    legacy->sendInvitationWithData(std::nullopt, false);
    dispatcher.runUntilIdle();

    // A tunnel session accepting towards the paired device sends an empty blob.
    Device tunnelPhone{"TUNNEL-PHONE", kPhoneToken, tunnelService};
    const Value::Dict pairedInvitation = *tunnelWatch.sent.at(0).message;
    auto tunnelAcceptor = tunnelPhone.incoming(pairedInvitation, SVXDefaultPairedDevice);
    tunnelAcceptor->acceptInvitation();
    auto legacyAcceptor = phone.incoming(*watch.sent.at(0).message, watch.senderID());
    legacyAcceptor->acceptInvitation();
    dispatcher.runUntilIdle();

    struct Case {
        const char* name;
        const SVXSendParameters* sent;
        std::optional<Data> blob;  // none: the media connection's archive
        bool keys;
        bool cloudPaired;
    };
    const Case cases[] = {
        {"tunnel invitation", lastWithCommand(tunnelWatch, kSVXDSessionCommandInvitation), Data{0x7E, 0x7F},
         false, true},
        {"legacy invitation", lastWithCommand(watch, kSVXDSessionCommandInvitation), std::nullopt, true,
         true},
        {"tunnel accept to the paired device", lastWithCommand(tunnelPhone, kSVXDSessionCommandAccept),
         Data{}, false, true},
        {"legacy accept", lastWithCommand(phone, kSVXDSessionCommandAccept), std::nullopt, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(c.sent);
        const Value::Dict& m = *c.sent->message;
        if (c.blob) {
            EXPECT_EQ(m.at(keys::SVXDSessionMessageBlob), Value(*c.blob));
        }
        EXPECT_EQ(m.contains(keys::SVXDSessionMessageKeyMaterial), c.keys);
        EXPECT_EQ(m.contains(keys::SVXDSessionMessageSelfSSRC), c.keys);
        EXPECT_EQ(m.contains(keys::SVXDSessionMessageSelfSeqStart), c.keys);
        EXPECT_EQ(m.contains(keys::SVXDSessionMessageUseCloudPairedControlChannel), c.cloudPaired);
        EXPECT_FALSE(m.contains(keys::SVXDSessionMessageContext));
    }
    EXPECT_EQ(tunnelAcceptor->state(), kSVXDSessionStateConnecting);
    EXPECT_FALSE(tunnelAcceptor->encryptionInitialized());
}

// --- what reaches the log ---

TEST_F(SessionTest, NoTokenContextInfoOrKeyBytesReachTheLog) {
    auto [inviter, acceptor] = joinedLegacySessions();
    ASSERT_TRUE(inviter && acceptor);
    const Data context{0xDE, 0xAD, 0xBE, 0xEF};
    inviter->sendSessionMessage(context);
    deliver(*lastWithCommand(phone, kSVXDSessionCommandAccept), *inviter, phone.senderID());
    deliver(*lastWithCommand(watch, kSVXDSessionCommandMessage), *acceptor, watch.senderID());
    const Data key = *lastWithCommand(watch, kSVXDSessionCommandInvitation)
                          ->message->at(keys::SVXDSessionMessageKeyMaterial)
                          .asData();
    for (const Data& secret : {kWatchToken, kPhoneToken, context, kInvitationContext, kAcceptContext,
                               Data(key.begin(), key.begin() + 8)}) {
        const std::string hex = platform::VroHexStringFromData(secret);
        for (const auto& record : log.records())
            EXPECT_EQ(record.message.find(hex), std::string::npos) << record.message;
    }
    EXPECT_TRUE(log.contains("    My token -> present"));
    EXPECT_TRUE(log.contains("Accept token -> present"));
}

}  // namespace
}  // namespace svx
