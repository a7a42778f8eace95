// A registered account's record checked against what this system would register now, and the
// device's and key manager's notices while registration is active.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "daemon/accounts/account.h"
#include "daemon/accounts/account_record_keys.h"
#include "daemon/accounts/account_test_support.h"
#include "daemon/registration/control/orvale_registration_controller.h"
#include "daemon/registration/control/orvale_registration_key_manager.h"
#include "daemon/registration/control/registration_utilities.h"
#include "platform/device_support.h"
#include "platform/log.h"
#include "platform/manual_dispatcher.h"
#include "platform/message_constants.h"
#include "platform/notification_center.h"
#include "platform/preferences.h"
#include "platform/registration_key_pair.h"
#include "platform/system_monitor.h"
#include "platform/velkor.h"

namespace svx {
namespace {

using platform::Value;

constexpr const char* kForcedLine = "****** Forcing Vistro Registration ******";

std::shared_ptr<const platform::RSAKeyPair> testKeyPair() {
    static const auto pair = *platform::RSAKeyPair::generate();
    return pair;
}

class RegistrationChecksTest : public ::testing::Test {
  protected:
    RegistrationChecksTest() {
        platform::Preferences::setSharedForTesting(preferences);
        // Without the message-protection library there is no public data to bring up to date,
        // so only the stored record's values decide.
        library.createWithProtectionClass = nullptr;
        library.publicIdentityCopyFromPrivate = nullptr;
        keys = SVXOrvaleRegistrationKeyManager::create({
            .store = &store,
            .preferences = preferences.get(),
            .systemMonitor = &monitor,
            .notificationCenter = &center,
            .obrelle = library,
            .copyKeyPair = [this] { return keyPair; },
        });
        env->keyManager = keys.get();
        account = SVXDAccount::createWithDictionary(
            Value(Value::Dict{{kSVXServiceDefaultsAccountTypeKey, Value(1)}}),
            accounttest::makeService("com.orvale.tesmor"), "U1", env);
        record->setServiceType(SVXRegistrationServiceTypeQuillo);
        record->setRegistrationType(kSVXOrvaleRegistrationTypeVqdID);
        record->setRegistrationCert(Value::Data{1, 2, 3});
        account->setRegistration(record);
    }
    ~RegistrationChecksTest() override { platform::Preferences::setSharedForTesting(nullptr); }

    // A record registered by this very system.
    void makeCurrent() {
        record->setApplicationVersion(Value(platform::SVXQuilloProtocolVersionNumber));
        record->setSVXVersion(Value(platform::SVXIDProtocolVersionNumber));
        record->setIdentityVersion(Value(platform::SVXIdentityVersionNumber));
        record->setKeyPairSignature("pair-signature");
    }
    void setSwitch(const char* key, bool on) {
        ASSERT_TRUE(preferences->setValue(key, Value(on), kSVXConferencePreferencesDomain));
    }

    platform::ManualDispatcher dispatcher;
    platform::CapturedLog log;
    std::shared_ptr<platform::InMemoryPreferences> preferences =
        std::make_shared<platform::InMemoryPreferences>();
    platform::SystemMonitor monitor;
    platform::InMemoryCredentialStore store{&monitor};
    platform::NotificationCenter center;
    platform::obrelle::Library library = platform::obrelle::Library::linked();
    platform::RegistrationKeyPairRead keyPair{.keys = testKeyPair(), .signature = "pair-signature"};
    std::shared_ptr<SVXOrvaleRegistrationKeyManager> keys;
    std::shared_ptr<accounttest::FakeAccountEnvironment> env =
        std::make_shared<accounttest::FakeAccountEnvironment>();
    std::shared_ptr<SVXDAccount> account;
    std::shared_ptr<SVXOrvaleRegistration> record = std::make_shared<SVXOrvaleRegistration>();
};

// The first rule that holds decides, with its own line; no later rule is looked at.
TEST_F(RegistrationChecksTest, TheFirstDifferenceForcesARegistrationWithItsLine) {
    struct Case {
        const char* name;
        std::function<void(SVXOrvaleRegistration&)> change;
        const char* line;  // none: nothing differs
        bool certCleared = false;
    };
    const Case cases[] = {
        {"current", [](SVXOrvaleRegistration&) {}, nullptr},
        {"fresh install",
         [](SVXOrvaleRegistration& r) {
             r.setApplicationVersion(std::nullopt);
             r.setSVXVersion(std::nullopt);
             r.setIdentityVersion(std::nullopt);
         },
         "Registration protocols are empty, this is probably a new install"},
        {"no identity protocol", [](SVXOrvaleRegistration& r) { r.setSVXVersion(std::nullopt); },
         "Registration identity protocol version is empty"},
        {"other identity protocol", [](SVXOrvaleRegistration& r) { r.setSVXVersion(Value(0)); },
         "Registration identity protocol versions different"},
        // The record keeps numbers only, so text reads as no version at all.
        {"identity protocol of another kind", [](SVXOrvaleRegistration& r) { r.setSVXVersion(Value("1")); },
         "Registration identity protocol version is empty"},
        {"no identity version", [](SVXOrvaleRegistration& r) { r.setIdentityVersion(std::nullopt); },
         "Registration identity versions different"},
        {"no application version", [](SVXOrvaleRegistration& r) { r.setApplicationVersion(std::nullopt); },
         "Registration application protocol version is empty"},
        {"other application version", [](SVXOrvaleRegistration& r) { r.setApplicationVersion(Value(1)); },
         "Registration application protocol versions are different"},
        {"other key pair", [](SVXOrvaleRegistration& r) { r.setKeyPairSignature("older-pair"); },
         "Registration key pair signatures are different (older-pair -> pair-signature)", true},
        {"no key pair, not migrated", [](SVXOrvaleRegistration& r) { r.setKeyPairSignature(std::nullopt); },
         "Registration key pair signatures are different", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        log.clear();
        makeCurrent();
        record->setRegistrationCert(Value::Data{1, 2, 3});
        c.change(*record);
        const bool requeryBefore = account->shouldReQueryHandles();
        account->checkRegistration();
        if (c.line) {
            EXPECT_TRUE(log.contains(c.line));
            EXPECT_TRUE(log.contains(kForcedLine));
            EXPECT_TRUE(account->shouldReQueryHandles());
        } else {
            EXPECT_FALSE(log.contains(kForcedLine));
            EXPECT_EQ(account->shouldReQueryHandles(), requeryBefore);
        }
        EXPECT_EQ(record->hasRegistrationCert(), !c.certCleared);
        // Exactly one rule speaks.
        EXPECT_EQ(log.count("we'll force") + log.count("forcing redentification"), c.line ? 1u : 0u);
    }
}

TEST_F(RegistrationChecksTest, AMigratedKeyPairSignatureIsCarriedOverAndSaved) {
    keyPair.isMigratedSignature = true;
    makeCurrent();
    record->setKeyPairSignature(std::nullopt);
    account->checkRegistration();
    EXPECT_EQ(record->keyPairSignature(), "pair-signature");
    EXPECT_TRUE(log.contains("Safely migrating key pair signature over: pair-signature"));
    EXPECT_FALSE(log.contains(kForcedLine));
    EXPECT_TRUE(record->hasRegistrationCert());
}

// At most one switch is acted on per check, and only that one is reset.
TEST_F(RegistrationChecksTest, DebugSwitchesForceOnceEachAndTheSMSOneWins) {
    makeCurrent();
    record->setRegistrationType(kSVXOrvaleRegistrationTypePhoneNumber);
    record->setMainID("+15550001111");
    record->setUris(std::vector<std::string>{"tel:+15550001111"});
    setSwitch("ForceSMSRegistration", true);
    setSwitch("ForceRegistration", true);

    account->checkRegistration();
    EXPECT_TRUE(log.contains("****** Someone set default for SMS re-register ******"));
    EXPECT_FALSE(log.contains("HTTP re-register"));
    EXPECT_TRUE(log.contains(kForcedLine));
    EXPECT_FALSE(record->mainID());
    EXPECT_FALSE(record->hasUris());
    EXPECT_FALSE(record->hasRegistrationCert());
    EXPECT_FALSE(SVXConferenceBoolForKey("ForceSMSRegistration", preferences.get()));
    EXPECT_TRUE(SVXConferenceBoolForKey("ForceRegistration", preferences.get()));

    log.clear();
    makeCurrent();
    account->checkRegistration();
    EXPECT_TRUE(log.contains("****** Someone set default for HTTP re-register ******"));
    EXPECT_TRUE(log.contains(kForcedLine));
    EXPECT_FALSE(SVXConferenceBoolForKey("ForceRegistration", preferences.get()));

    log.clear();
    account->checkRegistration();
    EXPECT_FALSE(log.contains(kForcedLine));
}

TEST_F(RegistrationChecksTest, NothingIsCheckedWithoutARecord) {
    account->setRegistration(nullptr);
    account->checkRegistration();
    EXPECT_FALSE(log.contains(kForcedLine));
}

// The four notices while registration observes them, and none after it stops.
TEST_F(RegistrationChecksTest, DeviceAndKeyNoticesAsATable) {
    SVXOrvaleRegistrationController controller;
    env->controller = &controller;
    env->allEnabled = true;
    makeCurrent();
    account->registerForDeviceCenterNotifications();
    auto& notices = platform::NotificationCenter::defaultCenter();
    struct Case {
        const char* notice;
        const char* line;
    };
    const Case cases[] = {
        {platform::VistroDeviceRegistrationStateChangedNotification,
         "Device Controller says I should maybe try to re-register now: U1"},
        {SVXOrvaleRegistrationKeyManagerPrivateIdentityRebuiltNotification,
         "***** Identity reloaded: purge, and reregister myself"},
        {SVXOrvaleRegistrationKeyManagerPrivateIdentityRegeneratedNotification,
         "***** Identity regenerated, reregistering myself"},
        {SVXOrvaleRegistrationKeyManagerVelkorMigrationComplete, "***** Velkor migration completed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.notice);
        log.clear();
        notices.post(c.notice);
        EXPECT_FALSE(log.contains(c.line)) << "handled on the main queue, not on the posting thread";
        dispatcher.runUntilIdle();
        EXPECT_TRUE(log.contains(c.line));
    }
    // The end of the store's migration turns registration on and tracks the record as active.
    EXPECT_TRUE(account->isRegistrationActive());
    EXPECT_FALSE(record->isDisabled());

    account->deregisterDeviceCenterNotifications();
    for (const Case& c : cases) {
        log.clear();
        notices.post(c.notice);
        dispatcher.runUntilIdle();
        EXPECT_FALSE(log.contains(c.line)) << c.notice;
    }
    env->controller = nullptr;  // it goes before the fixture's account, whose tear-down stops its agent
}

TEST_F(RegistrationChecksTest, ADisabledAccountIgnoresTheEndOfTheStoresMigration) {
    account->velkorMigrationComplete();
    EXPECT_TRUE(log.contains("Account "));
    EXPECT_TRUE(log.contains("is disabled, ignoring..."));
    EXPECT_FALSE(account->isRegistrationActive());
}

}  // namespace
}  // namespace svx
