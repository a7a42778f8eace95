// The account's registration record: when it needs a rebuild, what a rebuild takes from the blob
// and the account, how a missing profile is mended, and the vetted aliases kept in step.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "daemon/accounts/account.h"
#include "daemon/accounts/account_record_keys.h"
#include "daemon/accounts/account_test_support.h"
#include "daemon/core/service_properties.h"
#include "daemon/registration/control/orvale_heartbeat_center.h"
#include "daemon/registration/control/orvale_registration_controller.h"
#include "daemon/registration/control/orvale_registration_key_manager.h"
#include "daemon/registration/control/registration_test_support.h"
#include "daemon/registration/control/registration_utilities.h"
#include "daemon/registration/server/orvale_registration_velkor_manager.h"
#include "daemon/registration/server/orvale_svx_registration_center.h"
#include "daemon/registration/server/registration_message.h"
#include "daemon/registration/server/registration_request_body.h"
#include "platform/log.h"
#include "platform/manual_dispatcher.h"
#include "platform/message_constants.h"
#include "platform/message_delivery_recording.h"
#include "platform/plist.h"
#include "platform/preferences.h"
#include "platform/push_handler.h"
#include "platform/push_identity.h"
#include "platform/registration_metrics.h"
#include "platform/scoped_test_root.h"
#include "platform/velkor.h"

namespace svx {
namespace {

using platform::Value;
using ::testing::ElementsAre;

constexpr const char* kService = "com.orvale.tesmor";
// What the messaging service's records carry as their type, and are found by.
constexpr const char* kServiceType = SVXRegistrationServiceTypeQuillo;
const Value::Data kToken{1, 2, 3};

// The text a value holds; "<none>" when it holds none.
std::string text(const Value& value) {
    const std::string* held = value.asString();
    return held ? *held : "<none>";
}

bool holds(const std::optional<std::vector<std::shared_ptr<SVXOrvaleRegistration>>>& list,
           const std::shared_ptr<SVXOrvaleRegistration>& record) {
    return list && std::find(list->begin(), list->end(), record) != list->end();
}

class AccountRegistrationRecordTest : public ::testing::Test {
  public:
    AccountRegistrationRecordTest() {
        env->controller = &controller;
        env->heartbeat = &heartbeat;
        env->velkorManager = &world.velkor;
        env->passwords = &world.passwords;
        env->pushHandler = &push;
        push.setPushToken(kToken);
    }
    void TearDown() override {
        // The secrets these tests hand around never reach a log line.
        for (const char* secret : {"auth-token-secret", "sms-signature-secret"})
            EXPECT_FALSE(log.contains(secret)) << secret;
    }

    std::shared_ptr<SVXDAccount> account(const std::string& login, std::int64_t type = SVXAccountTypeOrvaleID,
                                         Value::Dict extra = {}, Value::Dict serviceExtra = {}) {
        // Aliases are written once the account is made: loading drops the ones not validated.
        Value::Dict aliases;
        if (auto it = extra.find(kSVXServiceDefaultsAliasesKey); it != extra.end()) {
            aliases.insert(*it);
            extra.erase(it);
        }
        auto made =
            SVXDAccount::createWithDictionary(Value(accounttest::accountRecord(login, type, 0, extra)),
                                              accounttest::makeService(kService, serviceExtra), "U1", env);
        EXPECT_TRUE(made);
        if (!aliases.empty())
            made->writeAccountDefaults(aliases, true);
        if (activate)
            made->activateRegistration();
        return made;
    }
    // Activation runs the rebuild itself: a test of the rebuild on its own makes inactive accounts.
    bool activate = true;
    // A record of the account's kind that matches it in every test of the decision.
    std::shared_ptr<SVXOrvaleRegistration> matching(const std::string& email = "me@example.com") {
        auto record = world.record(kSVXOrvaleRegistrationTypeVqdID);
        record->setServiceType(kServiceType);
        record->setEmail(email);
        record->setPushToken(kToken);
        return record;
    }

    platform::ManualDispatcher dispatcher;
    platform::CapturedLog log;
    platform::PushHandler push;
    svx::testing::RecordWorld world;
    SVXOrvaleRegistrationController controller;
    SVXOrvaleHeartbeatCenter heartbeat{SVXOrvaleHeartbeatCenter::Collaborators{}};
    std::shared_ptr<accounttest::FakeAccountEnvironment> env =
        std::make_shared<accounttest::FakeAccountEnvironment>();
};

// Without the flag the check only says whether a rebuild is needed: the first test that holds
// decides, with its line, and nothing changes.
TEST_F(AccountRegistrationRecordTest, TheChecksDecideInOrderAndChangeNothingWithoutTheFlag) {
    const struct {
        const char* name;
        std::function<std::shared_ptr<SVXOrvaleRegistration>(AccountRegistrationRecordTest&)> record;
        bool needs;
        const char* line;
    } cases[] = {
        {"none", [](auto&) { return nullptr; }, true, "We have no registration info, needs to be created"},
        {"type",
         [](auto& t) {
             auto r = t.matching();
             r->setRegistrationType(kSVXOrvaleRegistrationTypePhoneNumber);
             return r;
         },
         true, "Our registration types don't match, needs rebuild  (1 vs 0)"},
        {"unsupported",
         [](auto& t) {
             auto r = t.matching();
             r->setServiceType("com.example.unknown");
             t.env->supportsRecords = std::nullopt;  // the device's own answer
             return r;
         },
         true, "Registration type is not supported: 1"},
        {"e-mail", [](auto& t) { return t.matching("other@example.com"); }, true,
         "Emails are different, we need to rebuild  (me@example.com vs other@example.com)"},
        {"token",
         [](auto& t) {
             // The e-mail differs only in case: the token decides.
             auto r = t.matching("ME@Example.com");
             r->setPushToken(Value::Data{9});
             return r;
         },
         true, "Push tokens are different, we need to rebuild"},
        {"no token",
         [](auto& t) {
             auto r = t.matching();
             r->setPushToken(std::nullopt);
             return r;
         },
         true, "Push tokens are different, we need to rebuild"},
        {"matching", [](auto& t) { return t.matching(); }, false, nullptr},
    };
    auto me = account("me@example.com");
    // Activation placed its own record; the checks add or take none.
    const auto active = controller.activeRegistrations();
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        log.clear();
        env->supportsRecords = true;
        auto record = tc.record(*this);
        me->setRegistration(record);
        EXPECT_EQ(me->rebuildRegistrationInfo(false), tc.needs);
        EXPECT_EQ(me->registration(), record);
        EXPECT_EQ(log.count("rebuild") + log.count("needs to be created") + log.count("not supported"),
                  tc.line ? 1u : 0u);
        if (tc.line) {
            EXPECT_TRUE(log.contains(tc.line));
        }
    }
    EXPECT_EQ(controller.activeRegistrations(), active);

    // Ad-hoc and local accounts never have a record of their own.
    auto local = account("", SVXAccountTypeLocal);
    EXPECT_FALSE(local->rebuildRegistrationInfo(true));
    EXPECT_TRUE(
        log.contains("Local account U1, can't call -[SVXDAccount(Registration) _rebuildRegistrationInfo:]"));
    EXPECT_FALSE(local->registration());
    dispatcher.runUntilIdle();
}

// Before the first unlock, while the key manager still waits for the store's migration, the blob
// cannot be read: the account is not ready, and its record stays as it is.
TEST_F(AccountRegistrationRecordTest, UnderFirstLockWithAMigrationPendingNothingIsLoaded) {
    platform::InMemoryCredentialStore keyStore;
    platform::InMemoryPreferences preferences;
    world.monitor.setUnderFirstDataProtectionLockForTesting(true);
    keyStore.injectStatus(platform::InMemoryCredentialStore::Operation::Read, kSVXMessageProtectionKeyItem,
                          platform::kCredentialStatusNeedsMigration);
    auto keys = SVXOrvaleRegistrationKeyManager::create(
        {.store = &keyStore,
         .preferences = &preferences,
         .systemMonitor = &world.monitor,
         .deviceSupport = &world.device,
         .copyKeyPair = [] { return platform::RegistrationKeyPairRead{}; }});
    keys->scheduleFirstLoad();
    dispatcher.runUntilIdle();
    ASSERT_TRUE(keys->requiresVelkorMigration());
    env->keyManager = keys.get();
    env->monitor = &world.monitor;
    auto me = account("me@example.com");
    auto record = matching("other@example.com");
    me->setRegistration(record);

    EXPECT_TRUE(me->rebuildRegistrationInfo(true));
    EXPECT_TRUE(log.contains(
        "Under first lock and velkor upgrade pending, not loading registration for this account"));
    EXPECT_EQ(me->registration(), record);
    EXPECT_FALSE(log.contains("Emails are different"));
    env->keyManager = nullptr;
    dispatcher.runUntilIdle();
}

// A stored record with another push token is dropped for a new one, but what it knew of the
// region and the vetted e-mails stays with the account.
TEST_F(AccountRegistrationRecordTest, AStoredRecordWithAnotherTokenIsReplacedAfterItsDataIsCopied) {
    auto stored = matching();
    stored->setPushToken(Value::Data{9});
    stored->setRegionID("R1");
    stored->setRegionBasePhoneNumber("+1555");
    stored->setVettedEmails(std::vector<std::string>{"me@example.com", "D:123"});
    stored->setRegistrationStatus(kSVXDRegistrationStatusRegistered);
    world.velkor.addRegistration(stored);
    controller.startTrackingRegistration(stored);
    heartbeat.addRegistrationInfo(stored);
    // Activation's rebuild compares the stored record with the push handler's token and replaces it.
    auto me = account("me@example.com");

    const auto record = me->registration();
    ASSERT_TRUE(record);
    EXPECT_NE(record, stored);
    // Registered, so unregistered before it goes.
    EXPECT_TRUE(log.contains("Request to unregister"));
    EXPECT_TRUE(log.contains("Found pre-existing regionID R1"));
    EXPECT_TRUE(log.contains("Push tokens are different, we need to rebuild"));
    EXPECT_TRUE(log.contains("Created new registration info"));
    // The Vqd ID is no e-mail for a service that does not register by it.
    EXPECT_THAT(me->vettedAliases(), ElementsAre("me@example.com"));
    const Value profile(me->accountInfo().at(kSVXServiceDefaultsProfileKey));
    EXPECT_EQ(text(profile[kSVXServiceDefaultsProfileRegionIDKey]), "R1");
    EXPECT_EQ(text(profile[kSVXServiceDefaultsProfileBaseNumberKey]), "+1555");
    EXPECT_EQ(profile[kSVXServiceDefaultsProfileValdationStatusKey].asInt(), 3);
    EXPECT_EQ(profile[kSVXServiceDefaultsProfileValdationErrorCodeKey].asInt(), -1);

    // The new record: from the account, the handler's token, the validated profile's region.
    EXPECT_EQ(record->registrationType(), kSVXOrvaleRegistrationTypeVqdID);
    EXPECT_EQ(record->serviceType(), kServiceType);
    EXPECT_EQ(record->registrationStatus(), kSVXDRegistrationStatusUnregistered);
    EXPECT_EQ(record->pushToken(), kToken);
    EXPECT_EQ(record->email(), "me@example.com");
    EXPECT_EQ(record->regionID(), "R1");
    EXPECT_EQ(record->regionBasePhoneNumber(), "+1555");
    // The old one is out of every place; the new one is tracked as active.
    EXPECT_FALSE(holds(controller.trackedRegistrations(), stored));
    EXPECT_FALSE(holds(heartbeat.registrations(), stored));
    EXPECT_TRUE(holds(controller.activeRegistrations(), record));
    EXPECT_FALSE(holds(controller.activeRegistrations(), stored));
    dispatcher.runUntilIdle();
}

// A replaced record on its way to registering (authenticated, not registered, so not unregistered
// first) leaves the controller's three lists and the heartbeat: the next registration request,
// which carries every record the controller wants registered, no longer signs for the old login.
TEST_F(AccountRegistrationRecordTest, AReplacedRecordLeavesEveryListSoTheNextRequestLeavesItsLoginOut) {
    auto me = account("me@example.com");
    const auto old = me->registration();
    ASSERT_TRUE(old);
    old->setSvxUserID("D:old");
    old->setAuthenticationCert(Value::Data{0xce});
    old->setRegionID("R1");
    old->setRegionBasePhoneNumber("+1555");
    old->addCandidateEmail("me@example.com");
    old->setRegistrationStatus(kSVXDRegistrationStatusAuthenticated);
    controller.startTrackingRegistration(old);
    controller.addAuthenticatedRegistration(old);
    heartbeat.addRegistrationInfo(old);
    ASSERT_TRUE(old->canSendRegistration());
    ASSERT_TRUE(holds(controller.activeRegistrations(), old));

    // The login changes: the record no longer fits the account.
    me->writeAccountDefaults({{kSVXServiceDefaultsLoginAsKey, Value("new@example.com")}}, true);
    EXPECT_TRUE(me->rebuildRegistrationInfo(true));
    const auto record = me->registration();
    ASSERT_TRUE(record);
    ASSERT_NE(record, old);
    EXPECT_EQ(record->email(), "new@example.com");
    EXPECT_FALSE(log.contains("Request to unregister"));
    EXPECT_FALSE(holds(controller.trackedRegistrations(), old));
    EXPECT_FALSE(holds(controller.authenticatedRegistrations(), old));
    EXPECT_FALSE(holds(controller.activeRegistrations(), old));
    EXPECT_FALSE(holds(heartbeat.registrations(), old));
    EXPECT_TRUE(holds(controller.activeRegistrations(), record));

    // The next registration request: a phone number's, through the center's own builder reading
    // this controller.
    platform::InMemoryPreferences preferences;
    platform::RecordingRegistrationMetricsLogger metrics;
    auto delivery = std::make_shared<platform::RecordingMessageDelivery>();
    auto center = SVXOrvaleSVXRegistrationCenter::create(
        {.httpDelivery = delivery,
         .pushHandler = &push,
         .metrics = &metrics,
         .network = &world.network,
         .alertPreferences = &preferences,
         .buildRegistrationRequest = SVXMakeRegistrationRequestBuilder(
             {.registrationsToRegister = [&] { return controller.activeRegistrationsToRegister(); },
              .activeRegistrations = [&] { return controller.activeRegistrations(); },
              .deviceValues = [] { return SVXRegistrationDeviceValues{.SIMInserted = true}; },
              .keys = [] { return SVXRegistrationKeyValues{.publicData = Value::Data{0x0b}}; },
              .pushIdentity = [] { return std::optional<platform::PushIdentity>(); },
              .powerEvent = [](std::int32_t, std::string_view, const Value&, std::int32_t) {}})});
    dispatcher.runUntilIdle();
    world.device.simInserted = true;
    auto phone = world.record(kSVXOrvaleRegistrationTypePhoneNumber);
    phone->setServiceType(kServiceType);
    phone->setMainID("+15550100");
    phone->setSvxUserID("P:+15550100");
    phone->setAuthenticationCert(Value::Data{0xcf});
    ASSERT_TRUE(center->sendRegistration(phone));
    dispatcher.advance(SVXOrvaleSVXRegistrationCenter::kSendDelay);

    ASSERT_EQ(delivery->messageCount(), 1u);
    const auto message = std::dynamic_pointer_cast<SVXRegistrationMessage>(delivery->messages()[0]);
    ASSERT_TRUE(message);
    std::vector<std::string> signers;
    for (const auto& user : message->authUsers())
        signers.push_back(user.userID);
    EXPECT_THAT(signers, ElementsAre("P:+15550100"));
    dispatcher.runUntilIdle();
}

// A stored record that matches is kept, but a registered one that has nothing registered, or no
// certificate, is registered no more.
TEST_F(AccountRegistrationRecordTest, AKeptRegisteredRecordWithoutURIsOrCertificateEndsUnregistered) {
    activate = false;
    const struct {
        bool uris, cert;
        const char* line;
    } cases[] = {
        {false, true, "  We have no URIs registered, and we're not Vqd based, forcing unregistered"},
        {true, false, "  We have no registration cert, forcing unregistered"},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.line);
        log.clear();
        world.velkor.removeAllRegistrations();
        auto stored = matching();
        stored->setProfileID("P1");
        if (tc.uris)
            stored->setUris(std::vector<std::string>{"mailto:me@example.com"});
        if (tc.cert)
            stored->setRegistrationCert(Value::Data{'C'});
        stored->setRegistrationStatus(kSVXDRegistrationStatusRegistered);
        world.velkor.addRegistration(stored);
        auto me = account("me@example.com", SVXAccountTypeOrvaleID,
                          {{kSVXServiceDefaultsAliasesKey,
                            Value(Value::Array{accounttest::aliasEntry("me@example.com"),
                                               accounttest::aliasEntry("bad@example.com", -1)})}});

        EXPECT_TRUE(me->rebuildRegistrationInfo(true));
        EXPECT_EQ(me->registration(), stored);
        EXPECT_TRUE(log.contains("Using cached registration info"));
        EXPECT_TRUE(log.contains(tc.line));
        EXPECT_EQ(stored->registrationStatus(), kSVXDRegistrationStatusUnregistered);
        // The record's profile reaches the account; a failed alias is no candidate.
        EXPECT_EQ(text(me->accountInfo().at(kSVXServiceDefaultsAuthorizationIDKey)), "P1");
        EXPECT_THAT(stored->candidateEmails(), ElementsAre("me@example.com"));
        EXPECT_FALSE(log.contains("Account needs repair"));
        EXPECT_TRUE(holds(controller.activeRegistrations(), stored));
        controller.stopTrackingActiveRegistration(stored);
    }
    dispatcher.runUntilIdle();
}

// A login that is no identifier gives a record without an e-mail, and the login is cleared; a
// phone-number account's new record takes the stored SMS identification.
TEST_F(AccountRegistrationRecordTest, ANewRecordTakesWhatItsTypeAllows) {
    activate = false;
    auto plain = account("plainname");
    EXPECT_EQ(plain->loginID(), "plainname");
    EXPECT_TRUE(plain->rebuildRegistrationInfo(true));
    ASSERT_TRUE(plain->registration());
    EXPECT_FALSE(plain->registration()->email());
    // Cleared: the empty login removes the key.
    EXPECT_FALSE(plain->loginID());

    world.velkor.setSMSSignature(std::string("sms-signature-secret"), std::string("+15550100"));
    auto phone = account("", SVXAccountTypePhoneNumber);
    EXPECT_TRUE(phone->rebuildRegistrationInfo(true));
    ASSERT_TRUE(phone->registration());
    EXPECT_EQ(phone->registration()->registrationType(), kSVXOrvaleRegistrationTypePhoneNumber);
    EXPECT_EQ(phone->registration()->mainID(), "+15550100");
    EXPECT_EQ(phone->registration()->authenticationToken(), "sms-signature-secret");
    dispatcher.runUntilIdle();
}

// An account record without its profile is mended from what the password manager keeps, when the
// answer comes; the token itself is never shown.
TEST_F(AccountRegistrationRecordTest, AMissingProfileIsRepairedFromThePasswordManager) {
    activate = false;
    ASSERT_TRUE(world.passwords.setAuthTokenForUsername("me@example.com", kServiceType, "auth-token-secret",
                                                        "P7", "D:42", 0));
    auto me = account("Me@Example.com");
    EXPECT_TRUE(me->rebuildRegistrationInfo(true));
    const auto record = me->registration();
    ASSERT_TRUE(record);
    EXPECT_TRUE(log.contains("*** Account needs repair, let's try to pull what we can from accounts"));
    EXPECT_FALSE(record->profileID());

    // The answer mends the record the account has when it comes, not the one that asked.
    const auto later = matching("Me@Example.com");
    me->setRegistration(later);
    dispatcher.runUntilIdle();
    EXPECT_TRUE(log.contains("*** Accounts response:"));
    EXPECT_EQ(later->profileID(), "P7");
    EXPECT_EQ(later->vqdHandle(), "D:42");
    EXPECT_FALSE(record->profileID());
    EXPECT_EQ(text(me->accountInfo().at(kSVXServiceDefaultsAuthorizationIDKey)), "P7");
    EXPECT_TRUE(log.contains("   Saving fixed account"));
    const auto stored = world.velkor.registrations();
    EXPECT_NE(std::find(stored.begin(), stored.end(), later), stored.end());

    // A managed Orvale ID is left as it is.
    log.clear();
    auto managed =
        account("managed@example.com", SVXAccountTypeOrvaleID,
                {{kSVXServiceDefaultsRegistrationInfoKey,
                  Value(Value::Dict{{kSVXServiceDefaultsRegistrationInfoInternalErrorCodeKey, Value(33)}})}});
    EXPECT_TRUE(managed->rebuildRegistrationInfo(true));
    EXPECT_TRUE(log.contains("Not Attempting Account Repair, This is a managed OrvaleID"));
    EXPECT_FALSE(log.contains("Account needs repair"));
    dispatcher.runUntilIdle();
}

// What a completed registration leaves on an account record.
void completeRegistration(SVXOrvaleRegistration& record) {
    record.setPushToken(kToken);
    record.setSvxUserID("D:77");
    record.setAuthenticationCert(Value::Data{'A', 'C'});
    record.setRegistrationCert(Value::Data{'R', 'C'});
    record.setUris(std::vector<std::string>{"mailto:me@example.com"});
    record.setRegistrationDate(platform::Date{700000000.0});
    record.setApplicationVersion(Value(platform::SVXQuilloProtocolVersionNumber));
    record.setSVXVersion(Value(platform::SVXIDProtocolVersionNumber));
    record.setIdentityVersion(Value(platform::SVXIdentityVersionNumber));
    record.setEnvironment("production");
    record.setProfileID("P1");
    record.setRegistrationStatus(kSVXDRegistrationStatusRegistered);
}

// The record an account made and registered is the one it finds again, as a restart reads the
// store (a new blob manager), once the blob was purged from memory and once it was upgraded from
// the older layout: with its status and its certificates, and stored once.
TEST_F(AccountRegistrationRecordTest, AnAccountFindsItsStoredRecordAfterARestartThePurgeAndTheUpgrade) {
    activate = false;
    platform::ScopedTestRoot root;
    platform::SQLiteCredentialStore store;
    auto makeManager = [&] {
        return std::make_unique<SVXOrvaleRegistrationVelkorManager>(
            SVXOrvaleRegistrationVelkorManager::Collaborators{.store = &store,
                                                              .brimmond = &world.brimmond,
                                                              .systemMonitor = &world.monitor,
                                                              .records = {.passwordManager = &world.passwords,
                                                                          .deviceSupport = &world.device,
                                                                          .mobileNetwork = &world.network}});
    };
    // The records the blob holds, as they are stored.
    auto storedRecords = [&] {
        const auto bytes = store.copyItem(SVXOrvaleRegistrationVelkorManager::velkorServiceForVersion(1),
                                          SVXOrvaleRegistrationVelkorManager::velkorAccountForVersion(1));
        if (!bytes)
            return Value::Array{};
        const auto blob = platform::plist::decode(*bytes);
        const Value::Array* data = blob ? (*blob)["data"].asArray() : nullptr;
        return data ? *data : Value::Array{};
    };
    auto expectFoundRegistered = [&](const std::shared_ptr<SVXOrvaleRegistration>& found) {
        ASSERT_TRUE(found);
        EXPECT_TRUE(log.contains("Using cached registration info"));
        EXPECT_FALSE(log.contains("Didn't find a registration in the velkor"));
        EXPECT_EQ(found->serviceType(), kServiceType);
        EXPECT_EQ(found->registrationStatus(), kSVXDRegistrationStatusRegistered);
        EXPECT_EQ(found->registrationCert(), (Value::Data{'R', 'C'}));
        EXPECT_EQ(found->authenticationCert(), (Value::Data{'A', 'C'}));
    };

    // A new manager on the store (a restart), and a new account of the same login that looks for its
    // record there.
    auto restartAndFind = [&](std::unique_ptr<SVXOrvaleRegistrationVelkorManager>& manager) {
        manager = makeManager();
        env->velkorManager = manager.get();
        log.clear();
        auto found = account("me@example.com");
        EXPECT_TRUE(found->rebuildRegistrationInfo(true));
        expectFoundRegistered(found->registration());
        return found;
    };

    auto first = makeManager();
    env->velkorManager = first.get();
    auto me = account("me@example.com");
    ASSERT_TRUE(me->rebuildRegistrationInfo(true));
    const auto made = me->registration();
    ASSERT_TRUE(made);
    EXPECT_TRUE(log.contains("Didn't find a registration in the velkor for Quillo me@example.com"));
    EXPECT_EQ(made->serviceType(), kServiceType);
    EXPECT_EQ(made->serviceIdentifier(), kService);
    completeRegistration(*made);
    ASSERT_TRUE(made->saveToVelkor());
    dispatcher.advance(SVXOrvaleRegistrationVelkorManager::kSaveDelay);
    ASSERT_EQ(storedRecords().size(), 1u);
    EXPECT_EQ(storedRecords()[0]["service"], Value(kServiceType));

    // A restart: a new manager reads the store, a new account looks for its record.
    me.reset();
    first.reset();
    std::unique_ptr<SVXOrvaleRegistrationVelkorManager> second;
    auto again = restartAndFind(second);
    EXPECT_NE(again->registration(), made);
    again->registration()->saveToVelkor();
    dispatcher.advance(SVXOrvaleRegistrationVelkorManager::kSaveDelay);
    EXPECT_EQ(storedRecords().size(), 1u);

    // The purge drops the tables; the account's next save and its next look find the stored one.
    const auto beforePurge = again->registration();
    dispatcher.advance(SVXOrvaleRegistrationVelkorManager::kPurgeDelay);
    ASSERT_FALSE(second->isLoaded());
    beforePurge->saveToVelkor();
    dispatcher.advance(SVXOrvaleRegistrationVelkorManager::kSaveDelay);
    EXPECT_EQ(storedRecords().size(), 1u);
    dispatcher.advance(SVXOrvaleRegistrationVelkorManager::kPurgeDelay);
    ASSERT_FALSE(second->isLoaded());
    log.clear();
    again->setRegistration(nullptr);
    ASSERT_TRUE(again->rebuildRegistrationInfo(true));
    expectFoundRegistered(again->registration());
    EXPECT_EQ(second->registrations().size(), 1u);

    // Kept in the older single-record layout instead, the record comes back through the upgrade.
    Value::Dict v0 = again->registration()->dictionaryRepresentation().value();
    v0.erase("service");
    v0.erase("service-identifier");
    v0["phone-number"] = v0.at("main-id");
    v0.erase("main-id");
    v0["svx-authentication-cert"] = Value(Value::Data{'A', 'C'});
    again.reset();
    second.reset();
    ASSERT_TRUE(store.removeItem(SVXOrvaleRegistrationVelkorManager::velkorServiceForVersion(1),
                                 SVXOrvaleRegistrationVelkorManager::velkorAccountForVersion(1)));
    ASSERT_TRUE(store.setItem(SVXOrvaleRegistrationVelkorManager::velkorServiceForVersion(0),
                              SVXOrvaleRegistrationVelkorManager::velkorAccountForVersion(0),
                              platform::plist::encodeBinary(Value(v0)).value()));
    std::unique_ptr<SVXOrvaleRegistrationVelkorManager> third;
    auto upgraded = restartAndFind(third);
    EXPECT_EQ(upgraded->registration()->migrationContext(), Value(v0));
    dispatcher.runUntilIdle();
}

// An account of the messaging service registers its record with the messaging protocol's version
// and capabilities.
TEST_F(AccountRegistrationRecordTest, AnAccountsMessagingRecordAnnouncesTheMessagingProtocol) {
    activate = false;
    auto me = account("me@example.com");
    ASSERT_TRUE(me->rebuildRegistrationInfo(true));
    const auto record = me->registration();
    ASSERT_TRUE(record);
    completeRegistration(*record);
    const auto body = SVXRegistrationRequestBody::build(
        {record}, SVXRegistrationDeviceValues{.deviceName = "Test Watch"},
        SVXRegistrationKeyValues{.publicData = Value::Data{0x0b}, .keyPairSignature = "sig-1"});
    ASSERT_EQ(body.sent, SVXRegistrationRequestBody::RegistrationList{record});
    ASSERT_EQ(body.services.size(), 1u);
    const Value& service = body.services[0];
    EXPECT_EQ(service["service"], Value(kService));
    EXPECT_EQ(service["capabilities"],
              Value(Value::Array{Value::Dict{{"domain", Value("Messenger")},
                                             {"version", Value(platform::SVXQuilloProtocolVersionNumber)},
                                             {"flags", Value(kSVXRegistrationFlags)}}}));
    const Value& clientData = service["users"].at(0)["client-data"];
    for (const char* capability :
         {SVXRegistrationPropertySupportsInlineAttachments, SVXRegistrationPropertySupportsKeepReceipts,
          SVXRegistrationPropertySupportsLocationSharing, SVXRegistrationPropertySupportsMediaV2})
        EXPECT_EQ(clientData[capability], Value(true)) << capability;
    dispatcher.runUntilIdle();
}

TEST_F(AccountRegistrationRecordTest, VettedAliasesAreReplacedOnlyWhenTheyDiffer) {
    auto me = account("me@example.com", SVXAccountTypeOrvaleID,
                      {{kSVXServiceDefaultsAliasesKey,
                        Value(Value::Array{accounttest::aliasEntry("b@example.com", 0),
                                           accounttest::aliasEntry(kSVXServiceDefaultsSentinelAlias),
                                           accounttest::aliasEntry("a@example.com", 0)})},
                       {kSVXServiceDefaultsVettedAliasesKey, Value(Value::Array{Value("a@example.com")})}});
    me->setRegistration(matching());

    // The same list: nothing is written.
    const int saves = env->saveRequests;
    me->updateVettedAliases(std::vector<std::string>{"a@example.com"}, Value(), true);
    EXPECT_EQ(env->saveRequests, saves);
    EXPECT_FALSE(log.contains("Updating vetted aliases to"));

    // A new list: validated, sorted, the others' aliases gone.
    me->updateVettedAliases(std::vector<std::string>{"b@example.com", "A@example.com"}, Value(), true);
    EXPECT_THAT(me->vettedAliases(), ElementsAre("A@example.com", "b@example.com"));
    EXPECT_EQ(me->validationStatusForAlias("b@example.com"), kSVXAliasValidationStatusValidated);
    EXPECT_THAT(me->aliases(),
                ElementsAre("b@example.com", kSVXServiceDefaultsSentinelAlias, "A@example.com"));

    // An empty list: the key goes, and every alias but the sentinel.
    me->updateVettedAliases(std::vector<std::string>{}, Value(), true);
    EXPECT_FALSE(me->accountInfo().contains(kSVXServiceDefaultsVettedAliasesKey));
    EXPECT_THAT(me->aliases(), ElementsAre(kSVXServiceDefaultsSentinelAlias));
    dispatcher.runUntilIdle();
}

}  // namespace
}  // namespace svx
