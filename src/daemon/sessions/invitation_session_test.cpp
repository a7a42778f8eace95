#include "daemon/sessions/invitation_session.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "daemon/accounts/account_test_support.h"
#include "daemon/core/daemon_test_support.h"
#include "daemon/registration/control/orvale_registration.h"
#include "daemon/registration/control/registration_utilities.h"
#include "daemon/registration/server/orvale_registration_velkor_manager.h"
#include "daemon/sessions/cancel_message.h"
#include "daemon/sessions/initiate_message.h"
#include "daemon/sessions/invitation_test_support.h"
#include "daemon/sessions/session_controller.h"
#include "platform/brimmond.h"
#include "platform/device_support.h"
#include "platform/format.h"
#include "platform/log.h"
#include "platform/message_delivery_recording.h"
#include "platform/mobile_network_manager.h"
#include "platform/network_support.h"
#include "platform/password_manager.h"
#include "platform/system_monitor.h"
#include "platform/velkor.h"

namespace svx {
namespace {

using platform::Value;
using Bytes = Value::Data;
using Accounts = std::vector<std::shared_ptr<SVXDAccount>>;

const Bytes& kOwnToken = testing::kInvitationOwnToken;

// The device as a call sees it: set up or not, registering or not, with or without a radio.
class CallingDevice : public platform::DeviceSupport {
  public:
    bool registrationSupported() override { return registration; }
    bool isTelephonyDevice() override { return telephony; }
    bool registration = true;
    bool telephony = false;
};
class SIM : public platform::MobileNetworkManager {
  public:
    bool inValidSIMState() override { return valid; }
    bool isSIMLocked() override { return locked; }
    bool isAirplaneModeEnabled() override { return airplane; }
    void showSIMUnlock() override { ++unlockPrompts; }
    bool valid = true, locked = false, airplane = false;
    int unlockPrompts = 0;
};

// An invitation session of account "S" in a controller of its own (relay-test mode, so that it
// has this device's push token, and a recording delivery), on the fixture's accounts.
class InvitationSessionTest : public ::testing::Test {
  protected:
    SVXDInvitationSession::Collaborators sessionCollaborators() {
        SVXDInvitationSession::Collaborators c;
        c.accountWithUniqueID = [this](std::string_view id) -> std::shared_ptr<SVXDAccount> {
            for (const auto& account : accounts)
                if (account->uniqueID() == id)
                    return account;
            return nullptr;
        };
        c.accounts = [this] { return accounts; };
        c.registrationWithServiceType = [this](std::string_view serviceType, std::int64_t type,
                                               std::string_view value) {
            return velkor ? velkor->registrationWithServiceType(serviceType, type, value) : nullptr;
        };
        c.copyKeyPair = [this] {
            return platform::RegistrationKeyPairProvider(store, harness.preferences, "com.example.app")
                .copyKeyPair();
        };
        c.deviceSupport = &device;
        c.networkSupport = &network;
        c.mobileNetworkManager = &sim;
        c.systemMonitor = &monitor;
        c.preferences = &harness.preferences;
        return c;
    }

    // An account of the service; `status` 5 is registered.
    std::shared_ptr<SVXDAccount> account(const char* uniqueID, std::int64_t type, const std::string& login,
                                         long long status, Value::Dict extra = {}) {
        auto made = SVXDAccount::createWithDictionary(
            Value(accounttest::accountRecord(login, type, status, std::move(extra))), service, uniqueID,
            environment);
        EXPECT_TRUE(made) << uniqueID;
        return made;
    }
    std::unique_ptr<SVXOrvaleRegistrationVelkorManager> makeVelkor() {
        return std::make_unique<SVXOrvaleRegistrationVelkorManager>(
            SVXOrvaleRegistrationVelkorManager::Collaborators{
                .store = &store,
                .brimmond = &brimmond,
                .systemMonitor = &monitor,
                .records = {.passwordManager = &passwords, .deviceSupport = &device, .mobileNetwork = &sim}});
    }

    // A registered record of the service as the blob manager stores it.
    void storeRegistration(SVXOrvaleRegistrationVelkorManager& writer, std::int64_t type, std::string mainID,
                           Bytes cert) {
        auto record = std::make_shared<SVXOrvaleRegistration>(
            SVXOrvaleRegistration::Collaborators{.velkor = &writer, .deviceSupport = &device});
        record->setRegistrationType(type);
        record->setServiceType(SVXRegistrationServiceTypeForString("com.example.call"));
        record->setMainID(std::move(mainID));
        record->setPushToken(Bytes{1});
        record->setRegistrationCert(std::move(cert));
        record->setUris(std::vector<std::string>{"tel:+15550100"});
        // What makes a registered record storable.
        record->setRegistrationDate(platform::Date{700000000.0});
        record->setApplicationVersion(Value(1));
        record->setSVXVersion(Value(2));
        record->setIdentityVersion(Value(3));
        record->setEnvironment("production");
        record->setDeviceName("Test Watch");
        ASSERT_TRUE(writer.addRegistration(record));
    }

    platform::InMemoryCredentialStore store;
    platform::InProcessBrimmond brimmond;
    platform::PasswordManager passwords{&store};
    platform::SystemMonitor monitor;
    platform::NetworkSupport network;
    CallingDevice device;
    SIM sim;
    std::shared_ptr<SVXDService> service = accounttest::makeService("com.example.call");
    std::shared_ptr<accounttest::FakeAccountEnvironment> environment =
        std::make_shared<accounttest::FakeAccountEnvironment>();
    Accounts accounts;
    std::unique_ptr<SVXOrvaleRegistrationVelkorManager> velkor;
    testing::InvitationControllerHarness calls{[this] { return sessionCollaborators(); }};
    daemontest::DaemonHarness& harness = calls.harness;
    std::shared_ptr<platform::RecordingMessageDelivery>& delivery = calls.delivery;
    std::shared_ptr<SVXDInvitationSession> session = calls.makeSession("S");
};

TEST_F(InvitationSessionTest, KeepsTwentyOneConferencesPerCollectionAndKnowsCallTypesAndTopics) {
    ASSERT_TRUE(session);
    for (int i = 0; i < 21; ++i) {
        const std::string id = "C" + std::to_string(i);
        session->setConferenceIDMap(id, Bytes{static_cast<std::uint8_t>(i)});
        session->setCallType(kSVXInvitationCallTypeAudio, id);
        session->setInitiatedConference(id);
    }
    EXPECT_EQ(session->conferenceIDMap().size(), 21u);
    EXPECT_EQ(session->mappedSessionTokenForConferenceID("C20"), (Bytes{20}));
    EXPECT_EQ(session->callTypeForConferenceID("C20"), kSVXInvitationCallTypeAudio);
    // The 22nd empties the token map and with it the call types; the initiated list on its own.
    session->setConferenceIDMap("C21", Bytes{21});
    EXPECT_EQ(session->conferenceIDMap().size(), 1u);
    EXPECT_TRUE(session->callTypeMap().empty());
    EXPECT_EQ(session->mappedSessionTokenForConferenceID("C0"), std::nullopt);
    EXPECT_EQ(session->callTypeForConferenceID("C20"), kSVXInvitationCallTypeVideo);
    session->setInitiatedConference("C21");
    EXPECT_EQ(session->initiatedConferences(), std::vector<std::string>{"C21"});
    // Absent values store nothing.
    session->setConferenceIDMap(std::nullopt, Bytes{1});
    session->setConferenceIDMap("C22", std::nullopt);
    session->setInitiatedConference(std::nullopt);
    EXPECT_EQ(session->conferenceIDMap().size(), 1u);
    EXPECT_EQ(session->initiatedConferences().size(), 1u);

    const std::pair<SVXInvitationCallType, std::optional<std::string>> topics[] = {
        {0, "com.orvale.qev"},
        {1, "com.orvale.private.xqc"},
        {2, "com.orvale.private.zelkin.invitation.screensharing"},
        {3, std::nullopt}};
    for (const auto& [type, topic] : topics)
        EXPECT_EQ(session->topicForCallType(type), topic) << type;
    EXPECT_TRUE(harness.log.contains(" ** No topic!"));
    EXPECT_EQ(session->pushToken(), kOwnToken);
    EXPECT_TRUE(session->allowedAsChild());
}

TEST_F(InvitationSessionTest, ReadsItsAccountsRecordAndNothingWithoutAnAccount) {
    ASSERT_TRUE(session);
    EXPECT_EQ(session->userID(), std::nullopt);
    EXPECT_TRUE(session->regionID().isNull());
    EXPECT_FALSE(session->isDeviceRegistered());
    accounts = {account("S", SVXAccountTypeOrvaleID, "me@example.com", 5,
                        {{kSVXServiceDefaultsProfileRegionIDKey, Value("R:1")},
                         {kSVXServiceDefaultsAuthorizationIDKey, Value("D:42")},
                         {kSVXServiceDefaultsProfileBaseNumberKey, Value("+15550100")},
                         {kSVXServiceDefaultsProfileServerContextKey, Value(Value::Dict{{"x", Value(1)}})}})};
    EXPECT_EQ(session->userID(), "me@example.com");
    EXPECT_EQ(session->phoneNumber(), "me@example.com");
    EXPECT_EQ(session->regionID(), Value("R:1"));
    EXPECT_EQ(session->profileID(), Value("D:42"));
    EXPECT_EQ(session->regionBasePhoneNumber(), Value("+15550100"));
    EXPECT_EQ(session->regionServerContext(), Value(Value::Dict{{"x", Value(1)}}));
    EXPECT_TRUE(session->isDeviceRegistered());
}

TEST_F(InvitationSessionTest, AudioSpeaksThroughTheLastRegisteredAccountOfTheTypeOtherCallsThroughItsOwn) {
    ASSERT_TRUE(session);
    const auto own = account("S", SVXAccountTypeOrvaleID, "me@example.com", 1);
    const auto sameLogin = account("B", SVXAccountTypeOrvaleID, "ME@example.com", 5);
    const auto laterSameLogin = account("C", SVXAccountTypeOrvaleID, "me@example.com", 5);
    const auto otherLogin = account("D", SVXAccountTypeOrvaleID, "other@example.com", 5);
    const auto otherType = account("E", SVXAccountTypePhoneNumber, "+15550100", 5);
    const auto unregistered = account("F", SVXAccountTypeOrvaleID, "me@example.com", 4);
    struct Case {
        const char* name;
        Accounts accounts;
        SVXInvitationCallType callType;
        std::shared_ptr<SVXDAccount> expected;
    };
    const Case cases[] = {
        {"same login, the later one",
         {own, sameLogin, otherLogin, laterSameLogin, unregistered},
         1,
         laterSameLogin},
        {"same login ignoring case", {own, otherLogin, sameLogin, otherType}, 1, sameLogin},
        {"another login of the type", {own, otherType, otherLogin, unregistered}, 1, otherLogin},
        {"none of the type registered", {own, otherType, unregistered}, 1, nullptr},
        {"video", {own, laterSameLogin}, 0, own},
        {"screen sharing", {own, laterSameLogin}, 2, own},
        {"unknown type", {own}, 7, own},
        {"video without its account", {laterSameLogin}, 0, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        accounts = c.accounts;
        EXPECT_EQ(session->svxAccountForCallType(c.callType), c.expected);
    }
    EXPECT_TRUE(harness.log.contains("********** We don't have an SVXDAccount for Vistro Audio"));
    EXPECT_TRUE(harness.log.contains("********** We don't have an SVXAccount for Vistro Video"));
}

TEST_F(InvitationSessionTest, TheCallerURIIsAnAliasAmongTheRegistrationsURIsOrElseItsFirst) {
    ASSERT_TRUE(session);
    const auto aliasList = [](std::vector<std::string> aliases) {
        Value::Array entries;
        for (const auto& alias : aliases)
            entries.push_back(accounttest::aliasEntry(alias));
        return Value(std::move(entries));
    };
    struct Case {
        const char* name;
        std::optional<std::vector<std::string>> uris;  // none: no registration
        std::vector<std::string> aliases;
        std::optional<std::string> displayName;
        std::optional<std::string> expected;
    };
    const Case cases[] = {
        {"the first alias",
         std::vector<std::string>{"mailto:me@example.com", "tel:+15550100"},
         {"me@example.com", "+15550100"},
         std::nullopt,
         "mailto:me@example.com"},
        {"the display name when it is an alias",
         std::vector<std::string>{"mailto:me@example.com", "tel:+15550100"},
         {"me@example.com", "+15550100"},
         "+15550100",
         "tel:+15550100"},
        {"a directory ID gives way to the first other alias",
         std::vector<std::string>{"D:123", "tel:+15550100"},
         {"D:123", "+15550100"},
         "D:123",
         "tel:+15550100"},
        {"a choice outside the URIs gives the first URI",
         std::vector<std::string>{"tel:+15550100", "mailto:me@example.com"},
         {"other@example.com"},
         std::nullopt,
         "tel:+15550100"},
        {"only directory IDs: the choice stays, and is not a URI",
         std::vector<std::string>{"tel:+15550100", "D:123"},
         {"D:123"},
         "D:123",
         "tel:+15550100"},
        {"the sentinel is not shown",
         std::vector<std::string>{"tel:+15550100", "Sentinel:OrvaleAccount"},
         {},
         "Sentinel:OrvaleAccount",
         "tel:+15550100"},
        {"no URIs", std::vector<std::string>{}, {"me@example.com"}, std::nullopt, std::nullopt},
        {"no registration", std::nullopt, {"me@example.com"}, std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        platform::CapturedLog log;
        Value::Dict extra{{kSVXServiceDefaultsAliasesKey, aliasList(c.aliases)}};
        if (c.displayName)
            extra[kSVXServiceDefaultsDisplayNameKey] = Value(*c.displayName);
        accounts = {account("S", SVXAccountTypeOrvaleID, "me@example.com", 5, std::move(extra))};
        if (c.uris) {
            SVXOrvaleRegistration::Fields fields;
            fields.uris = *c.uris;
            accounts[0]->setRegistration(std::make_shared<SVXOrvaleRegistration>(std::move(fields)));
        }
        EXPECT_EQ(session->callerURI(), c.expected);
        EXPECT_EQ(log.contains("callerURI - No bindings !!"), !c.expected);
        EXPECT_EQ(log.contains("was not in URIs set"),
                  std::string_view(c.name) == "the sentinel is not shown");
    }
}

TEST_F(InvitationSessionTest, TheCallerCertificateIsTheStoredRegistrationsOfTheCallTypesAccount) {
    ASSERT_TRUE(session);
    // Records written by one blob manager are read back by a new one, as after a restart.
    {
        auto writer = makeVelkor();
        const auto stored = [&](std::int64_t type, std::string mainID, Bytes cert) {
            storeRegistration(*writer, type, std::move(mainID), std::move(cert));
        };
        stored(kSVXOrvaleRegistrationTypeVqdID, "me@example.com", {'I', 'D'});
        stored(kSVXOrvaleRegistrationTypePhoneNumber, "+15550100", {'P', 'N'});
        writer->savePendingChanges();
    }
    velkor = makeVelkor();
    const Value::Dict named{{kSVXServiceDefaultsServiceNameKey, Value("com.example.call")}};
    struct Case {
        const char* name;
        std::shared_ptr<SVXDAccount> account;
        std::optional<Bytes> expected;
    };
    const Case cases[] = {
        {"account ID", account("S", SVXAccountTypeOrvaleID, "me@example.com", 5, named), Bytes{'I', 'D'}},
        {"phone number", account("S", SVXAccountTypePhoneNumber, "+15550100", 5, named), Bytes{'P', 'N'}},
        {"another login", account("S", SVXAccountTypeOrvaleID, "you@example.com", 5, named), std::nullopt},
        {"local account", account("S", SVXAccountTypeLocal, "me@example.com", 5, named), std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        platform::CapturedLog log;
        accounts = {c.account};
        EXPECT_EQ(session->callerCertForCallType(kSVXInvitationCallTypeVideo), c.expected);
        EXPECT_EQ(log.contains(" ** No caller Cert!"), !c.expected);
    }
    accounts.clear();
    EXPECT_EQ(session->callerCertForCallType(kSVXInvitationCallTypeAudio), std::nullopt);
}

TEST_F(InvitationSessionTest, ThePrivateKeyIsReadOnceAndAgainWhileTheStoreWaitsForItsUpgrade) {
    ASSERT_TRUE(session);
    store.injectStatus(platform::InMemoryCredentialStore::Operation::Read,
                       platform::kRegistrationKeyPairItemName, platform::kCredentialStatusNeedsMigration);
    EXPECT_EQ(session->callerPrivateKey(), nullptr);
    EXPECT_TRUE(harness.log.contains("Velkor upgrade pending can't load private key yet"));
    EXPECT_TRUE(harness.log.contains("Requesting private key but it's NULL"));
    // The upgrade is done: the next call reads (and, on an empty store, makes) the pair.
    store.injectStatus(platform::InMemoryCredentialStore::Operation::Read,
                       platform::kRegistrationKeyPairItemName, platform::kCredentialStatusSuccess);
    const auto key = session->callerPrivateKey();
    ASSERT_NE(key, nullptr);
    // Once read it is kept: the store is not asked again.
    store.injectStatus(platform::InMemoryCredentialStore::Operation::Read,
                       platform::kRegistrationKeyPairItemName, platform::kCredentialStatusNeedsMigration);
    EXPECT_EQ(session->callerPrivateKey(), key);
}

TEST_F(InvitationSessionTest, CallsAreMadeAndAcceptedOnlyOnASetUpRegisteringDeviceWithAUsableSIM) {
    ASSERT_TRUE(session);
    struct Case {
        const char* name;
        bool setUp, registration, telephony;
        std::int64_t accountType;
        bool validSIM, lockedSIM, airplane;
        bool accept, make;
    };
    const Case cases[] = {
        {"ready", true, true, false, SVXAccountTypePhoneNumber, false, true, false, true, true},
        {"not set up", false, true, false, SVXAccountTypeOrvaleID, true, false, false, false, false},
        {"registration not supported", true, false, false, SVXAccountTypeOrvaleID, true, false, false, false,
         false},
        {"telephony, valid SIM", true, true, true, SVXAccountTypePhoneNumber, true, false, false, true, true},
        {"telephony, invalid SIM", true, true, true, SVXAccountTypePhoneNumber, false, false, false, false,
         false},
        {"telephony, locked SIM", true, true, true, SVXAccountTypePhoneNumber, true, true, false, false,
         false},
        {"telephony, locked SIM, airplane mode", true, true, true, SVXAccountTypePhoneNumber, true, true,
         true, true, true},
        {"telephony, locked SIM, account ID", true, true, true, SVXAccountTypeOrvaleID, true, true, false,
         true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        platform::CapturedLog log;
        monitor.setSetupForTesting(c.setUp);
        device.registration = c.registration;
        device.telephony = c.telephony;
        sim.unlockPrompts = 0;
        sim.valid = c.validSIM;
        sim.locked = c.lockedSIM;
        sim.airplane = c.airplane;
        accounts = {account("S", c.accountType, "+15550100", 5)};
        EXPECT_EQ(session->validRegistrationStateToAcceptCalls(), c.accept);
        EXPECT_EQ(sim.unlockPrompts, 0);
        EXPECT_EQ(session->validRegistrationStateToMakeCalls(), c.make);
        // Only making a call asks for the SIM to be unlocked, and only where the SIM counts.
        EXPECT_EQ(sim.unlockPrompts, c.telephony && c.lockedSIM && !c.airplane &&
                                             c.accountType == SVXAccountTypePhoneNumber && c.setUp &&
                                             c.registration
                                         ? 1
                                         : 0);
        if (!c.setUp) {
            EXPECT_TRUE(log.contains("We're not restored from backup yet, we cannot make calls"));
        }
        if (!c.accept && c.setUp && c.registration) {
            EXPECT_TRUE(log.contains("Not a valid sim state, we cannot accept calls"));
        }
    }
    // A missing account counts as a phone-number account.
    accounts.clear();
    monitor.setSetupForTesting(true);
    device.registration = true;
    device.telephony = true;
    sim.locked = true;
    EXPECT_FALSE(session->validRegistrationStateToAcceptCalls());
}

TEST_F(InvitationSessionTest, AnInvitationIsInFlightWhileTheDeliveryHoldsAnInitiate) {
    ASSERT_TRUE(session);
    EXPECT_FALSE(session->hasOutgoingInvitationInFlight());
    delivery->sendMessage(std::make_shared<SVXCancelMessage>());
    EXPECT_FALSE(session->hasOutgoingInvitationInFlight());
    delivery->sendMessage(std::make_shared<SVXInitiateMessage>());
    EXPECT_TRUE(session->hasOutgoingInvitationInFlight());
    ASSERT_TRUE(delivery->complete(1, Value::Dict{}));
    EXPECT_FALSE(session->hasOutgoingInvitationInFlight());
}

TEST_F(InvitationSessionTest, EachSignalRunsItsChecksInOrderAndStopsAtTheFirstFailure) {
    ASSERT_TRUE(session);
    enum Check { Registration, Conference, CanSend, Alias, Peer, kChecks };
    const char* const failureText[kChecks] = {
        "The device is not registered, failing this message", "is bogus, failing this message",
        "The device is not allowed to make calls now", "This conference invitation has bogus alias info!",
        "Bad peer ID supplied for person ID:"};
    using Order = std::vector<Check>;
    const Order relayOrder{Registration, CanSend, Alias, Peer, Conference};
    const std::pair<std::int32_t, Order> cases[] = {
        {SVXDInvitationSession::kSVXInvitationActionRequest, {Registration, CanSend, Alias, Peer}},
        {SVXDInvitationSession::kSVXInvitationActionCancel, {Registration, CanSend, Alias}},
        {SVXDInvitationSession::kSVXInvitationActionRespond,
         {Registration, Conference, CanSend, Alias, Peer}},
        {SVXDInvitationSession::kSVXInvitationActionSendMessage, {Registration, CanSend, Alias}},
        {SVXDInvitationSession::kSVXInvitationActionRelayInitiate, relayOrder},
        {SVXDInvitationSession::kSVXInvitationActionRelayUpdate, relayOrder},
        {SVXDInvitationSession::kSVXInvitationActionRelayCancel, relayOrder},
    };
    for (const auto& [action, order] : cases) {
        // The checks from `first` on fail, and so does every check the action does not run.
        for (std::size_t first = 0; first <= order.size(); ++first) {
            SCOPED_TRACE(::testing::Message() << "action " << action << ", failing from " << first);
            bool fails[kChecks];
            for (int c = 0; c < kChecks; ++c)
                fails[c] = std::find(order.begin(), order.begin() + first, Check(c)) == order.begin() + first;
            // An account ID account without URIs has no caller URI; a phone-number account needs none.
            accounts = {account("S", fails[Alias] ? SVXAccountTypeOrvaleID : SVXAccountTypePhoneNumber,
                                "+15550100", fails[Registration] ? 1 : 5)};
            monitor.setSetupForTesting(!fails[CanSend]);
            const std::string conferenceID = fails[Conference] ? "ConferenceID:7" : "C7";
            const std::string peerID = fails[Peer] ? "tel:" : "tel:+15550111";
            platform::CapturedLog log;
            EXPECT_EQ(session->passesPreSendChecksForAction(action, kSVXInvitationCallTypeVideo, conferenceID,
                                                            "+15550111", nullptr, peerID),
                      first == order.size());
            for (int c = 0; c < kChecks; ++c)
                EXPECT_EQ(log.contains(failureText[c]), first < order.size() && order[first] == Check(c))
                    << failureText[c];
        }
    }
    // A conference the server has given a token to passes the relay signals' conference check.
    session->setConferenceIDMap("ConferenceID:7", Bytes{7});
    EXPECT_TRUE(session->passesPreSendChecksForAction(SVXDInvitationSession::kSVXInvitationActionRelayUpdate,
                                                      kSVXInvitationCallTypeVideo, "ConferenceID:7",
                                                      "+15550111", nullptr, "tel:+15550111"));
    EXPECT_FALSE(session->passesPreSendChecksForAction(SVXDInvitationSession::kSVXInvitationActionRespond,
                                                       kSVXInvitationCallTypeVideo, "ConferenceID:7",
                                                       "+15550111", nullptr, "tel:+15550111"));
}

TEST_F(InvitationSessionTest, AnAccountIDAccountNeedsACallerURIAndACertificateOtherAccountsNeitherForAlias) {
    ASSERT_TRUE(session);
    {
        auto writer = makeVelkor();
        storeRegistration(*writer, kSVXOrvaleRegistrationTypeVqdID, "me@example.com", {'I', 'D'});
        writer->savePendingChanges();
    }
    velkor = makeVelkor();
    const Value::Dict named{{kSVXServiceDefaultsServiceNameKey, Value("com.example.call")}};
    struct Case {
        const char* name;
        std::int64_t type;
        const char* login;
        std::optional<std::vector<std::string>> uris;  // none: no registration
        bool passes;
    };
    const Case cases[] = {
        {"URI and certificate", SVXAccountTypeOrvaleID, "me@example.com",
         std::vector<std::string>{"mailto:me@example.com"}, true},
        {"certificate without a URI", SVXAccountTypeOrvaleID, "me@example.com", std::vector<std::string>{},
         false},
        {"certificate without a registration", SVXAccountTypeOrvaleID, "me@example.com", std::nullopt, false},
        {"URI without a certificate", SVXAccountTypeOrvaleID, "you@example.com",
         std::vector<std::string>{"mailto:you@example.com"}, false},
        {"a phone-number account", SVXAccountTypePhoneNumber, "+15550100", std::nullopt, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        accounts = {account("S", c.type, c.login, 5, named)};
        if (c.uris) {
            SVXOrvaleRegistration::Fields fields;
            fields.uris = *c.uris;
            accounts[0]->setRegistration(std::make_shared<SVXOrvaleRegistration>(std::move(fields)));
        }
        for (SVXInvitationCallType callType : {kSVXInvitationCallTypeVideo, kSVXInvitationCallTypeAudio})
            EXPECT_EQ(session->checkAliasInfoAndFailIfNecessaryWithAction(
                          SVXDInvitationSession::kSVXInvitationActionRequest, callType, "C1", "x", nullptr),
                      c.passes)
                << callType;
    }
    // No account for the call type: nothing to check.
    accounts.clear();
    EXPECT_TRUE(session->checkAliasInfoAndFailIfNecessaryWithAction(
        SVXDInvitationSession::kSVXInvitationActionRequest, kSVXInvitationCallTypeAudio, "C1", "x", nullptr));
}

TEST_F(InvitationSessionTest, MessagesTimeOutAfterTheirWholeSecondsUnlessTheConfiguredTimeOutIsAboveZero) {
    ASSERT_TRUE(session);
    const std::pair<std::optional<Value>, double> cases[] = {
        {std::nullopt, 12.0}, {Value(0), 12.0}, {Value(-5), 12.0}, {Value(30), 30.0}, {Value("30"), 12.0}};
    SVXInitiateMessage message;
    message.setTimeout(12.7);
    for (const auto& [setting, expected] : cases) {
        SCOPED_TRACE(setting ? platform::format("%@", *setting) : std::string("none"));
        if (setting) {
            ASSERT_TRUE(
                harness.preferences.setValue("MessageDeliveryTimeout", *setting, "com.orvale.conference"));
        }
        platform::CapturedLog log;
        EXPECT_EQ(session->messageTimeoutTimeForMessage(message), expected);
        EXPECT_EQ(log.contains("Using override timeout for message delivery of 30.000000 seconds"),
                  expected == 30.0);
    }
}

TEST_F(InvitationSessionTest, ASessionWithoutAConferenceIDGetsAGuidAndItsEndPurgesItsAccountsConferenceMaps) {
    ASSERT_TRUE(session);
    auto& controller = *calls.controller;
    const std::string id = session->conferenceID();
    EXPECT_EQ(platform::UUID::parse(id).has_value(), true) << id;
    EXPECT_EQ(controller.invitationSessionWithConferenceID(id), session);
    auto other = calls.makeSession("S");
    auto otherAccount = calls.makeSession("T");
    ASSERT_TRUE(other && otherAccount);
    const auto peers = [](const char* id) {
        return Value::Array{Value(Value::Dict{{"id", Value(id)}, {"push-token", Value(Bytes{1})}})};
    };
    controller.setPeerInfo("S", peers("p1"), id);
    controller.setPeerInfo("S", peers("p2"), other->conferenceID());
    controller.setPeerInfo("T", peers("p3"), otherAccount->conferenceID());
    // The controller lets the session go; it was the last to hold it.
    controller.removeInvitationSessionWithConferenceID(id);
    session.reset();
    EXPECT_TRUE(harness.log.contains("=== Dealloc SVXDInvitationSession"));
    // Another session's conference of the same account goes too; another account's stays.
    EXPECT_FALSE(controller.hasPeersForPeerID("S", "p2", other->conferenceID()));
    EXPECT_EQ(controller.conferenceMaps().count("S"), 0u);
    EXPECT_TRUE(controller.hasPeersForPeerID("T", "p3", otherAccount->conferenceID()));
}

}  // namespace
}  // namespace svx
