// The set-up blocks an account keeps while it is being set up: run once, newest first, when
// registration ends in registered or failed.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "daemon/accounts/account.h"
#include "daemon/accounts/account_record_keys.h"
#include "daemon/accounts/account_test_support.h"
#include "daemon/registration/control/orvale_heartbeat_center.h"
#include "daemon/registration/control/orvale_registration_controller.h"
#include "daemon/registration/control/orvale_registration_key_manager.h"
#include "daemon/registration/control/registration_error.h"
#include "daemon/registration/control/registration_test_support.h"
#include "daemon/registration/server/orvale_svx_registration_center.h"
#include "platform/log.h"
#include "platform/manual_dispatcher.h"
#include "platform/message_delivery_recording.h"
#include "platform/registration_metrics.h"

namespace svx {
namespace {

using platform::Value;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

bool holds(const std::optional<std::vector<std::shared_ptr<SVXOrvaleRegistration>>>& list,
           const std::shared_ptr<SVXOrvaleRegistration>& record) {
    return list && std::find(list->begin(), list->end(), record) != list->end();
}

// An account on a real controller and heartbeat whose records keep their blob and tokens in memory.
class AccountStatusPublishingTest : public ::testing::Test {
  protected:
    AccountStatusPublishingTest() {
        env->controller = &controller;
        env->heartbeat = &heartbeat;
        env->velkorManager = &world.velkor;
        env->passwords = &world.passwords;
        // Saves join the registry's requests, so the order of the two shows.
        env->onDelayedSave = [this] { env->registryRequests.push_back("save"); };
    }
    void TearDown() override { EXPECT_FALSE(log.contains("auth-token-secret")); }

    // An Orvale-ID account with one validated alias, so a registered record has something to register.
    std::shared_ptr<SVXDAccount> orvaleAccount(const std::string& service = "com.orvale.tesmor") {
        auto account = SVXDAccount::createWithDictionary(
            Value(accounttest::accountRecord(
                "me@example.com", SVXAccountTypeOrvaleID, 0,
                {{kSVXServiceDefaultsAliasesKey,
                  Value(Value::Array{accounttest::aliasEntry("me@example.com")})}})),
            accounttest::makeService(service), "U1", env);
        EXPECT_TRUE(account);
        return account;
    }
    std::shared_ptr<SVXOrvaleRegistration> orvaleRecord(SVXDRegistrationStatus status) {
        auto record = world.record(kSVXOrvaleRegistrationTypeVqdID);
        record->setServiceType("com.orvale.tesmor");
        record->setEmail("me@example.com");
        record->setRegistrationCert(Value::Data{'R', 'C'});
        record->setDependantRegistrations(Value::Array{Value(Value::Dict{{"d", Value("x")}})});
        record->setRegistrationStatus(status);
        return record;
    }
    // The record sits everywhere first, so a row that leaves a place shows it.
    void placeEverywhere(const std::shared_ptr<SVXOrvaleRegistration>& record) {
        controller.startTrackingRegistration(record);
        controller.addAuthenticatedRegistration(record);
        heartbeat.addRegistrationInfo(record);
    }

    platform::ManualDispatcher dispatcher;
    platform::CapturedLog log;
    svx::testing::RecordWorld world;
    SVXOrvaleRegistrationController controller;
    SVXOrvaleHeartbeatCenter heartbeat{SVXOrvaleHeartbeatCenter::Collaborators{}};
    std::shared_ptr<accounttest::FakeAccountEnvironment> env =
        std::make_shared<accounttest::FakeAccountEnvironment>();
};

TEST_F(AccountStatusPublishingTest, EachRecordStatusPublishesItsRowWithItsStepsInOrder) {
    const struct {
        SVXDRegistrationStatus record;
        std::optional<std::int64_t> account;
        const char* line;
        bool tracked, authenticated, beating;
        std::vector<std::string> answers;  // the registry's, "selvane" standing for the record's update
        bool certKept, dependantsKept, saved;
    } cases[] = {
        // A failure is kept (dependants dropped, saved, device map) before clients hear of it.
        {-1,
         -1,
         "Setting account: U1 to failed registration",
         false,
         false,
         false,
         {"updateDeviceIDMap", "save", "selvane"},
         true,
         false,
         true},
        {0,
         1,
         "Setting account: U1 to unregistered",
         false,
         false,
         false,
         {"save", "updateDeviceIDMap", "selvane"},
         false,
         false,
         true},
        {1,
         2,
         "Setting account: U1 to authenticating  (Reg status: 1) (Waiting for restore)",
         false,
         false,
         false,
         {"save", "selvane"},
         true,
         true,
         false},
        {2,
         2,
         "Setting account: U1 to authenticating  (Reg status: 2) (Waiting for push token)",
         false,
         false,
         false,
         {"save", "selvane"},
         true,
         true,
         false},
        {3,
         2,
         "Setting account: U1 to authenticating  (Reg status: 3)",
         false,
         false,
         false,
         {"save", "selvane"},
         true,
         true,
         false},
        {4,
         2,
         "Setting account: U1 to authenticating  (Reg status: 4)",
         false,
         false,
         false,
         {"save", "selvane"},
         true,
         true,
         false},
        {5,
         2,
         "Setting account: U1 to authenticating  (Reg status: 5)",
         false,
         false,
         false,
         {"save", "selvane"},
         true,
         true,
         false},
        {6,
         3,
         "Setting account: U1 to authenticated  (Reg status: 6)",
         false,
         true,
         false,
         {"save", "selvane"},
         true,
         true,
         false},
        {7,
         4,
         "Setting account: U1 to registering  (Reg status: 7)",
         false,
         false,
         false,
         {"save", "selvane"},
         true,
         true,
         false},
        {8,
         5,
         "Setting account: U1 to registered",
         true,
         false,
         true,
         {"save", "selvane"},
         true,
         true,
         false},
        // Nothing is published, but the refresh and the authentication framework's update still run.
        {9, std::nullopt, nullptr, true, true, true, {"selvane"}, true, true, false},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.record);
        log.clear();
        env->registryRequests.clear();
        env->accountsChangedCount = 0;
        auto account = orvaleAccount();
        auto record = orvaleRecord(tc.record);
        account->setRegistration(record);
        placeEverywhere(record);

        account->updateRegistrationStatusWithError(16, Value::Dict{{"t", Value("x")}});

        EXPECT_EQ(holds(controller.trackedRegistrations(), record), tc.tracked);
        EXPECT_EQ(holds(controller.authenticatedRegistrations(), record), tc.authenticated);
        EXPECT_EQ(holds(heartbeat.registrations(), record), tc.beating);
        // Every row ends with the refresh, which asks for the push topics again, and the
        // authentication framework's update.
        std::vector<std::string> answers;
        for (const auto& answer : tc.answers) {
            if (answer == "selvane") {
                answers.push_back("updateTopics");
                answers.push_back(answer + ":" + std::to_string(tc.record));
            } else {
                answers.push_back(answer);
            }
        }
        EXPECT_EQ(env->registryRequests, answers);
        EXPECT_EQ(record->hasRegistrationCert(), tc.certKept);
        EXPECT_EQ(!record->dependantRegistrations().empty(), tc.dependantsKept);
        const auto stored = world.velkor.registrations();
        EXPECT_EQ(std::find(stored.begin(), stored.end(), record) != stored.end(), tc.saved);
        world.velkor.removeAllRegistrations();
        controller.stopTrackingRegistration(record);
        controller.removeAuthenticatedRegistration(record);
        heartbeat.removeRegistrationInfo(record);
        if (!tc.account) {
            EXPECT_EQ(env->accountsChangedCount, 0);
            EXPECT_EQ(account->registrationStatus(), SVXRegistrationStatusUnknown);
            EXPECT_FALSE(log.contains("Setting account"));
            continue;
        }
        EXPECT_EQ(env->accountsChangedCount, 1);
        EXPECT_EQ(account->registrationStatus(), *tc.account);
        // Only a failed record shows its error; the alert info goes along always.
        EXPECT_EQ(account->registrationError(), tc.record == -1 ? 16 : -1);
        EXPECT_EQ(account->registrationErrorReason(),
                  tc.record == -1 ? SVXRegistrationErrorReasonFromRegistrationError(16) : -1);
        EXPECT_TRUE(log.contains(tc.line));
    }
    dispatcher.runUntilIdle();
}

// A registered account record with nothing to register is shown as what it still is: authenticated
// while it keeps a token, unregistered without one.
TEST_F(AccountStatusPublishingTest, ARegisteredRecordWithoutAliasesIsDemoted) {
    for (const bool withToken : {true, false}) {
        SCOPED_TRACE(withToken);
        auto account = SVXDAccount::createWithDictionary(
            Value(accounttest::accountRecord("me@example.com", SVXAccountTypeOrvaleID)),
            accounttest::makeService("com.orvale.tesmor"), "U1", env);
        ASSERT_TRUE(account);
        auto record = orvaleRecord(kSVXDRegistrationStatusRegistered);
        // The password manager keeps a token only for the first record's e-mail.
        record->setEmail(withToken ? "me@example.com" : "nobody@example.com");
        if (withToken)
            record->setAuthenticationToken(std::string("auth-token-secret"));
        account->setRegistration(record);

        account->updateRegistrationStatusWithError(-1, std::nullopt);
        EXPECT_TRUE(log.contains("We were registered but we have no aliases"));
        EXPECT_EQ(record->registrationStatus(),
                  withToken ? kSVXDRegistrationStatusAuthenticated : kSVXDRegistrationStatusUnregistered);
        EXPECT_EQ(account->registrationStatus(),
                  withToken ? SVXRegistrationStatusAuthenticated : SVXRegistrationStatusUnregistered);
        EXPECT_EQ(holds(controller.authenticatedRegistrations(), record), withToken);
        EXPECT_FALSE(holds(controller.trackedRegistrations(), record));
        controller.removeAuthenticatedRegistration(record);
    }
    dispatcher.runUntilIdle();
}

// A phone-number record's number is the account's only vetted alias, its login and its name.
TEST_F(AccountStatusPublishingTest, ARegisteredPhoneNumberRecordVetsItsNumberAlone) {
    auto account = SVXDAccount::createWithDictionary(
        Value(accounttest::accountRecord(
            "", SVXAccountTypePhoneNumber, 0,
            {{kSVXServiceDefaultsAliasesKey, Value(Value::Array{accounttest::aliasEntry("old@example.com")})},
             {kSVXServiceDefaultsVettedAliasesKey, Value(Value::Array{Value("old@example.com")})}})),
        accounttest::makeService("com.orvale.tesmor"), "U1", env);
    ASSERT_TRUE(account);
    auto record = world.record(kSVXOrvaleRegistrationTypePhoneNumber);
    record->setPhoneNumber("+15550100");
    record->setUris(std::vector<std::string>{"tel:+15550100"});
    record->setRegistrationCert(Value::Data{'R'});
    record->setRegistrationStatus(kSVXDRegistrationStatusRegistered);
    account->setRegistration(record);

    for (int publication = 0; publication < 2; ++publication) {
        account->updateRegistrationStatusWithError(-1, std::nullopt);
        EXPECT_THAT(account->vettedAliases(), ElementsAre("+15550100"));
        EXPECT_THAT(account->aliases(), ElementsAre("+15550100"));
        EXPECT_EQ(account->loginID(), "+15550100");
        EXPECT_EQ(account->displayName(), "+15550100");
        EXPECT_EQ(account->registrationStatus(), SVXRegistrationStatusRegistered);
    }
    EXPECT_TRUE(log.contains("Account already has phone number added, not adding"));
    dispatcher.runUntilIdle();
}

// Without its identity keys a registered account is still shown registered, and registers again a
// second later on the main queue.
TEST_F(AccountStatusPublishingTest, MissingIdentityKeysReregisterOneSecondLater) {
    platform::InMemoryCredentialStore keyStore;
    platform::InMemoryPreferences preferences;
    auto keys = SVXOrvaleRegistrationKeyManager::create(
        {.store = &keyStore,
         .preferences = &preferences,
         .systemMonitor = &world.monitor,
         .deviceSupport = &world.device,
         .copyKeyPair = [] { return platform::RegistrationKeyPairRead{}; }});
    env->keyManager = keys.get();
    auto account = orvaleAccount();
    auto record = orvaleRecord(kSVXDRegistrationStatusRegistered);
    account->setRegistration(record);
    dispatcher.advance(10.0);

    account->updateRegistrationStatusWithError(-1, std::nullopt);
    EXPECT_TRUE(log.contains(
        "We were registered, but we're missing our private/public identity keys... will reregister: U1"));
    EXPECT_EQ(account->registrationStatus(), SVXRegistrationStatusRegistered);
    // The first thing due is the re-register, a second on (the record's broadcast comes later).
    const double published = dispatcher.monotonicNow();
    ASSERT_TRUE(dispatcher.advanceToNext());
    EXPECT_DOUBLE_EQ(dispatcher.monotonicNow() - published, 1.0);
    dispatcher.advance(10.0);
    env->keyManager = nullptr;
}

TEST(AccountSetupHandlersTest, KeptBlocksRunNewestFirstOnceAtRegisteredOrFailed) {
    platform::ManualDispatcher dispatcher;
    platform::CapturedLog log;
    auto env = std::make_shared<accounttest::FakeAccountEnvironment>();
    auto service = accounttest::makeService("com.orvale.tesmor");
    for (const std::int64_t settled : {SVXRegistrationStatusRegistered, SVXRegistrationStatusFailed}) {
        SCOPED_TRACE(settled);
        auto account = SVXDAccount::createWithDictionary(
            Value(Value::Dict{{kSVXServiceDefaultsAccountTypeKey, Value(0)}}), service, "U1", env);
        ASSERT_TRUE(account);
        account->activateRegistration();
        std::vector<std::string> called;
        account->setupAccountWithCompletionBlock(
            [&](const std::shared_ptr<SVXDAccount>&) { called.push_back("A"); });
        account->setupAccountWithCompletionBlock(
            [&](const std::shared_ptr<SVXDAccount>&) { called.push_back("B"); });
        account->setRegistrationStatus(SVXRegistrationStatusAuthenticating, -1, {});
        EXPECT_THAT(called, IsEmpty());

        account->setRegistrationStatus(settled, settled == SVXRegistrationStatusFailed ? 16 : -1, {});
        EXPECT_THAT(called, ElementsAre("B", "A"));
        EXPECT_EQ(account->setupHandlerCount(), 0u);
        EXPECT_TRUE(log.contains("Calling account setup handler"));
        EXPECT_EQ(account->accountInfo().contains(kSVXServiceDefaultsHasEverRegistered),
                  settled == SVXRegistrationStatusRegistered);

        // A second settled write finds none left.
        account->setRegistrationStatus(settled, -1, {});
        EXPECT_EQ(called.size(), 2u);
    }
    dispatcher.runUntilIdle();
}

// The center's result for the account's record reaches the lists and heartbeat set the account's
// environment names: registered beats and is tracked, a later authenticated record is neither.
TEST(AccountSetupHandlersTest, APublishedStatusKeepsTheRecordsPlacesInTheEnvironment) {
    platform::ManualDispatcher dispatcher;
    platform::PushHandler pushHandler;
    platform::RecordingRegistrationMetricsLogger metrics;
    auto center = SVXOrvaleSVXRegistrationCenter::create(
        {.httpDelivery = std::make_shared<platform::RecordingMessageDelivery>(),
         .pushHandler = &pushHandler,
         .metrics = &metrics});
    SVXOrvaleRegistrationController controller;
    SVXOrvaleHeartbeatCenter heartbeat{SVXOrvaleHeartbeatCenter::Collaborators{}};
    auto env = std::make_shared<accounttest::FakeAccountEnvironment>();
    env->center = center.get();
    env->controller = &controller;
    env->heartbeat = &heartbeat;
    auto account =
        SVXDAccount::createWithDictionary(Value(Value::Dict{{kSVXServiceDefaultsAccountTypeKey, Value(0)}}),
                                          accounttest::makeService("com.orvale.tesmor"), "U1", env);
    ASSERT_TRUE(account);
    auto record = std::make_shared<SVXOrvaleRegistration>();
    // Given after activation: this device identifies no phone number, so activating with a
    // phone-number record would disable the account.
    account->activateRegistration();
    account->setRegistration(record);
    // Activation publishes its own record's status, which tells the device side too: count from here.
    env->accountsChangedCount = 0;

    center->notifyRegistrationSuccess(record);
    ASSERT_TRUE(controller.trackedRegistrations() && heartbeat.registrations());
    EXPECT_THAT(*controller.trackedRegistrations(), ElementsAre(record));
    EXPECT_THAT(*heartbeat.registrations(), ElementsAre(record));
    EXPECT_EQ(env->accountsChangedCount, 1);

    record->setRegistrationStatus(kSVXDRegistrationStatusAuthenticated);
    center->notifySVXAuthenticationSuccess(record);
    EXPECT_FALSE(controller.trackedRegistrations());
    EXPECT_FALSE(heartbeat.registrations());
    ASSERT_TRUE(controller.authenticatedRegistrations());
    EXPECT_THAT(*controller.authenticatedRegistrations(), ElementsAre(record));
    EXPECT_EQ(account->registrationStatus(), SVXRegistrationStatusAuthenticated);

    account->deactivateRegistration();
    dispatcher.runUntilIdle();
}

}  // namespace
}  // namespace svx
