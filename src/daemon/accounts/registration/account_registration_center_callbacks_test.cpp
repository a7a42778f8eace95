// The account's answers to the registration centers: only its own record counts, the SMS center's
// number lands in a phone-number account's own record, a profile login keeps or drops the token
// and profile ID, region results become the phone-number profile, and failures keep the alert.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "daemon/accounts/account.h"
#include "daemon/accounts/account_record_keys.h"
#include "daemon/accounts/account_test_support.h"
#include "daemon/accounts/registration/account_registration_center_adapters.h"
#include "daemon/registration/control/orvale_id_registration_center.h"
#include "daemon/registration/control/orvale_sms_registration_center.h"
#include "daemon/registration/control/registration_test_support.h"
#include "daemon/registration/control/registration_utilities.h"
#include "daemon/registration/server/orvale_svx_registration_center.h"
#include "platform/log.h"
#include "platform/manual_dispatcher.h"
#include "platform/message_delivery_recording.h"
#include "platform/password_manager.h"
#include "platform/preferences.h"
#include "platform/push_handler.h"
#include "platform/registration_metrics.h"
#include "platform/scoped_test_root.h"

namespace svx {
namespace {

using platform::Value;
using ::testing::IsEmpty;

// Secrets the tests hand over; none may reach a log line.
constexpr const char* kSMSSignature = "sms-signature-SECRET-1";
constexpr const char* kAuthToken = "auth-token-SECRET-2";
constexpr const char* kLogin = "Me@Orvale.Example";
constexpr SVXRegistrationError kInvalidPassword = 17;

class CenterCallbacksTest : public ::testing::Test {
  protected:
    void SetUp() override { platform::Preferences::setSharedForTesting(preferences); }
    void TearDown() override {
        dispatcher.runUntilIdle();
        for (const auto& record : log.records())
            EXPECT_EQ(record.message.find("SECRET"), std::string::npos) << record.message;
        platform::Preferences::setSharedForTesting(nullptr);
    }

    std::shared_ptr<SVXDService> addService(const std::string& identifier, Value::Dict extra = {}) {
        auto service = accounttest::makeService(identifier, std::move(extra), lookup);
        lookup->services.push_back(service);
        env->services.push_back(service);
        return service;
    }
    std::shared_ptr<SVXDAccount> addAccount(const std::string& id, std::int64_t type,
                                            const std::shared_ptr<SVXOrvaleRegistration>& record,
                                            Value::Dict extra = {},
                                            std::shared_ptr<SVXDService> on = nullptr) {
        extra[kSVXServiceDefaultsAccountTypeKey] = Value(static_cast<long long>(type));
        auto account = SVXDAccount::createWithDictionary(Value(std::move(extra)), on ? on : service, id, env);
        EXPECT_TRUE(account);
        env->hold(account);
        // Activation builds the account's own record; the given one takes over after it.
        account->activateRegistration();
        account->setRegistration(record);
        return account;
    }
    std::shared_ptr<SVXOrvaleRegistration> phoneRecord() {
        auto record = world.record(kSVXOrvaleRegistrationTypePhoneNumber);
        record->setServiceType("Vistro");
        record->setMainID("+15550100");
        return record;
    }
    // An account record with its token in the password manager and, when `registered`, the
    // certificates and status of a registered record.
    std::shared_ptr<SVXOrvaleRegistration> accountRecord(bool registered, bool withProfileID = true) {
        auto record = world.record(kSVXOrvaleRegistrationTypeVqdID);
        record->setServiceType("Quillo");
        record->setMainID("me@orvale.example");
        if (withProfileID)
            record->setProfileID("D:42");
        record->setAuthenticationToken(kAuthToken);
        if (registered) {
            record->setSvxUserID("mailto:me@orvale.example");
            record->setAuthenticationCert(Value::Data{1, 2, 3});
            record->setRegistrationCert(Value::Data{4, 5, 6});
            record->setRegistrationStatus(kSVXDRegistrationStatusRegistered);
        }
        return record;
    }
    std::shared_ptr<SVXDAccount> loginAccount(const std::shared_ptr<SVXOrvaleRegistration>& record,
                                              Value::Dict extra = {}) {
        extra[kSVXServiceDefaultsLoginAsKey] = Value(kLogin);
        return addAccount("U1", SVXAccountTypeOrvaleID, record, std::move(extra));
    }
    bool inBlob(const std::shared_ptr<SVXOrvaleRegistration>& record) {
        auto stored = world.velkor.registrations();
        return std::find(stored.begin(), stored.end(), record) != stored.end();
    }
    static const Value& info(const SVXDAccount& account, const char* key) {
        static const Value none;
        auto it = account.accountInfo().find(key);
        return it == account.accountInfo().end() ? none : it->second;
    }
    static const Value& alert(const SVXDAccount& account) {
        return info(account,
                    kSVXServiceDefaultsRegistrationInfoKey)[kSVXServiceDefaultsRegistrationInfoAlertInfoKey];
    }

    // First, so that the shared credential store lands under it.
    platform::ScopedTestRoot root;
    platform::ManualDispatcher dispatcher;
    platform::CapturedLog log;
    testing::RecordWorld world;
    std::shared_ptr<platform::InMemoryPreferences> preferences =
        std::make_shared<platform::InMemoryPreferences>();
    platform::InMemoryPreferences smsPreferences;
    SVXOrvaleSMSRegistrationCenter sms{{.deviceSupport = &world.device, .preferences = &smsPreferences}};
    SVXOrvaleIDRegistrationCenter profile;
    std::shared_ptr<accounttest::FakeServiceLookup> lookup =
        std::make_shared<accounttest::FakeServiceLookup>();
    std::shared_ptr<accounttest::FakeAccountEnvironment> env =
        std::make_shared<accounttest::FakeAccountEnvironment>();
    std::shared_ptr<SVXDService> service = addService("com.orvale.tesmor");
    const Value::Dict serverAlert{{"title", Value("Sign-in refused")}};
};

// ----- whose record, and the guard -------------------------------------------------------------

TEST_F(CenterCallbacksTest, AnEqualRecordThatIsAnotherObjectChangesNothingAndLogsNothing) {
    auto own = accountRecord(false);
    auto account = loginAccount(own);
    ASSERT_TRUE(platform::YrxSetVelkorAuthToken("kept-SECRET", platform::SVXServiceKey, kLogin));
    account->writeAccountDefaults({{kSVXServiceDefaultsAuthorizationIDKey, Value("D:42")}});
    auto other = accountRecord(false);
    ASSERT_TRUE(*other == *own);
    const Value::Dict before = account->accountInfo();
    log.clear();

    account->centerStartedAuthenticating(profile, other);
    account->centerSucceededAuthentication(profile, other);
    account->centerFailedAuthentication(profile, other, 9, serverAlert);
    account->centerFailedLinkHandlesConfirmation(profile, other, "a@orvale.example", 26, serverAlert);
    account->centerFailedEmailValidationRequest(profile, other, "a@orvale.example", 26, serverAlert);
    account->centerSucceededUnlinkHandleRequest(profile, other, "a@orvale.example");
    account->centerSucceededRegionValidation(profile, other, "R1", "+15550100", std::nullopt, true);
    account->centerFailedRegionValidation(profile, other, 9, serverAlert);

    EXPECT_THAT(log.records(), IsEmpty());
    EXPECT_EQ(account->accountInfo(), before);
    EXPECT_EQ(platform::YrxVelkorAuthToken(kLogin), "kept-SECRET");
    EXPECT_EQ(own->regionID(), std::nullopt);
}

TEST_F(CenterCallbacksTest, TheGuardWarnsWithTheCallbacksNameAndDoesNothingElse) {
    auto primaryService = addService(SVXRegistrationServiceTypeMultiplex1);
    auto adHocService = addService("adhoc.1", {{SVXServicePropertyAdHocServiceType, Value(1)}});
    constexpr const char* kMethod = "-[SVXDAccount(Registration) center:failedRegionValidation:error:info:]";
    const struct {
        const char* name;
        bool active;
        bool adHoc;
        std::int64_t type;
        std::string warning;
    } cases[] = {
        {"inactive", false, false, SVXAccountTypeOrvaleID,
         "Registration is not active on account U1, ignoring..."},
        {"ad hoc", true, true, SVXAccountTypePhoneNumber,
         std::string("Ad hoc account U1, can't call ") + kMethod + ", ignoring..."},
        {"local", true, false, SVXAccountTypeLocal,
         std::string("Local account U1, can't call ") + kMethod + ", ignoring..."},
    };
    auto primary = addAccount("P1", SVXAccountTypePhoneNumber, phoneRecord(),
                              {{kSVXServiceDefaultsLoginAsKey, Value("+15550100")}}, primaryService);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto record = accountRecord(true);
        std::shared_ptr<SVXDAccount> account;
        if (c.adHoc) {
            account = SVXDAccount::createAdHocAccountWithLoginID("+15550100", adHocService, "U1", c.type, {},
                                                                 "P1", env);
            ASSERT_TRUE(account);
            ASSERT_TRUE(account->isAdHocAccount());
            env->hold(account);
            account->activateRegistration();
            account->setRegistration(record);
        } else {
            account = addAccount("U1", c.type, record);
            if (!c.active) {
                // Deactivation lets go of the record; the callback still names it.
                account->deactivateRegistration();
                account->setRegistration(record);
            }
        }
        const Value::Dict before = account->accountInfo();
        log.clear();
        account->centerFailedRegionValidation(profile, record, 9, serverAlert);
        EXPECT_EQ(log.count(c.warning), 1u);
        EXPECT_EQ(log.records().size(), 1u);
        EXPECT_EQ(account->accountInfo(), before);
    }
}

// ----- SMS identification ----------------------------------------------------------------------

TEST_F(CenterCallbacksTest, SMSIdentificationFillsAPhoneNumberAccountsOwnRecordWhateverRecordCameWith) {
    auto own = phoneRecord();
    auto account = addAccount("U1", SVXAccountTypePhoneNumber, own);
    auto sent = SVXDMakeAccountSMSCenterListener(account);
    // The center proves the device's number: none, or another account's record, still counts.
    for (const auto& passed : {std::shared_ptr<SVXOrvaleRegistration>{}, phoneRecord()}) {
        own->setMainID(std::nullopt);
        own->setAuthenticationToken(std::nullopt);
        log.clear();
        sent->centerSucceededIdentification(sms, passed, "+15550199", kSMSSignature);
        EXPECT_EQ(own->mainID(), "+15550199");
        EXPECT_EQ(own->authenticationToken(), kSMSSignature);
        EXPECT_TRUE(log.contains("+15550199"));
        EXPECT_TRUE(log.contains("Updating caller ID to phone number: +15550199"));
    }

    // An account record takes no phone number.
    auto accountOwn = accountRecord(false);
    auto vqd = addAccount("U2", SVXAccountTypeOrvaleID, accountOwn);
    log.clear();
    vqd->centerSucceededIdentification(sms, accountOwn, "+15550199", kSMSSignature);
    EXPECT_THAT(log.records(), IsEmpty());
    EXPECT_EQ(accountOwn->mainID(), "me@orvale.example");
    EXPECT_EQ(accountOwn->authenticationToken(), kAuthToken);
}

// ----- profile login ---------------------------------------------------------------------------

TEST_F(CenterCallbacksTest, ALoginKeepsTheTokenUnderTheCanonicalLoginAndTheProfileID) {
    for (const bool withProfileID : {true, false}) {
        SCOPED_TRACE(withProfileID);
        auto record = accountRecord(false, withProfileID);
        auto account = loginAccount(record);
        auto listener = SVXDMakeAccountProfileCenterListener(account);
        listener->centerSucceededAuthentication(profile, record);
        EXPECT_EQ(platform::YrxVelkorAuthToken("me@orvale.example"), kAuthToken);
        EXPECT_EQ(info(*account, kSVXServiceDefaultsAuthorizationIDKey).asString() != nullptr, withProfileID);
        ASSERT_TRUE(platform::YrxRemoveVelkorAuthToken("Quillo", kLogin));
    }
}

TEST_F(CenterCallbacksTest, AFailedLoginDropsTokenAndProfileIDUnlessARegisteredRecordsPasswordWasRefused) {
    const struct {
        const char* name;
        bool registered;
        SVXRegistrationError error;
        bool alertGiven;
        bool dropped;
    } cases[] = {
        {"registered, password refused", true, kInvalidPassword, true, false},
        {"not registered, password refused", false, kInvalidPassword, true, true},
        {"registered, other error", true, 9, true, true},
        {"not registered, no alert", false, kInvalidPassword, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto record = accountRecord(c.registered);
        // A validated alias gives the registration something to register, so that publishing
        // after the login keeps a registered record registered.
        auto account =
            loginAccount(record, {{kSVXServiceDefaultsAliasesKey,
                                   Value(Value::Array{accounttest::aliasEntry("me@orvale.example")})}});
        auto listener = SVXDMakeAccountProfileCenterListener(account);
        listener->centerSucceededAuthentication(profile, record);
        ASSERT_EQ(record->registrationStatus() == kSVXDRegistrationStatusRegistered, c.registered);
        account->setRegistrationStatus(SVXRegistrationStatusAuthenticating, -1, {});
        ASSERT_TRUE(platform::YrxVelkorAuthToken(kLogin));
        log.clear();

        listener->centerFailedAuthentication(profile, record, c.error,
                                             c.alertGiven ? std::optional(serverAlert) : std::nullopt);
        EXPECT_EQ(log.contains("Auth failed but we're registered, ignoring..."), !c.dropped);
        EXPECT_EQ(platform::YrxVelkorAuthToken(kLogin).has_value(), !c.dropped);
        EXPECT_EQ(info(*account, kSVXServiceDefaultsAuthorizationIDKey).isNull(), c.dropped);
        // The alert is kept beside the unchanged status only when there is one to keep.
        const bool kept = c.dropped && c.alertGiven;
        EXPECT_EQ(alert(*account), kept ? Value(serverAlert) : Value());
        EXPECT_EQ(account->registrationStatus(), SVXRegistrationStatusAuthenticating);
        ASSERT_TRUE(platform::YrxRemoveVelkorAuthToken("Quillo", kLogin));
    }
}

// ----- e-mail handles --------------------------------------------------------------------------

TEST_F(CenterCallbacksTest, ARefusedHandleKeepsTheAliasErrorItsRegistrationErrorStandsFor) {
    const struct {
        SVXRegistrationError error;
        std::int64_t aliasError;
    } cases[] = {{23, 3}, {24, 5}, {25, 2}, {26, 4}, {9, 1}, {-1, 1}, {34, 1}};
    for (const auto& c : cases)
        EXPECT_EQ(SVXDAccount::aliasValidationErrorForRegistrationError(c.error), c.aliasError) << c.error;
}

TEST_F(CenterCallbacksTest, HandleFailuresKeepTheAlertAndALinkFailureWithoutCertificatesReregisters) {
    auto record = accountRecord(false);
    auto account = loginAccount(record);
    account->setRegistrationStatus(SVXRegistrationStatusAuthenticating, -1, {});
    log.clear();
    account->centerFailedLinkHandlesConfirmation(profile, record, "a@orvale.example", 26, serverAlert);
    EXPECT_TRUE(log.contains("Failed email confirmation for address: a@orvale.example"));
    EXPECT_TRUE(log.contains("re-registering"));
    EXPECT_EQ(alert(*account), Value(serverAlert));

    account->setRegistrationStatus(SVXRegistrationStatusAuthenticating, -1, {});
    account->centerFailedEmailValidationRequest(profile, record, "a@orvale.example", 26, serverAlert);
    EXPECT_TRUE(log.contains("Failed email validation request for address: a@orvale.example  error: 26"));
    EXPECT_EQ(alert(*account), Value(serverAlert));

    // A failed unlink shows nothing.
    account->setRegistrationStatus(SVXRegistrationStatusAuthenticating, -1, {});
    account->centerFailedUnlinkHandleRequest(profile, record, "a@orvale.example", 26, serverAlert);
    EXPECT_TRUE(alert(*account).isNull());

    // With both certificates the record needs no new registration.
    auto registered = accountRecord(true);
    auto other = addAccount("U2", SVXAccountTypeOrvaleID, registered);
    log.clear();
    other->centerFailedLinkHandlesConfirmation(profile, registered, "a@orvale.example", 26, {});
    EXPECT_FALSE(log.contains("re-registering"));
}

TEST_F(CenterCallbacksTest, HandleResultsSetTheAliasStatusAndTheVettedList) {
    constexpr const char* kAddress = "a@orvale.example";
    enum Callback { LinkOK, LinkFailed, ValidationOK, ValidationFailed, UnlinkOK };
    const struct {
        const char* name;
        Callback callback;
        SVXRegistrationError error;
        bool vettedBefore;
        // None: the alias is no longer in the account's list.
        std::optional<long long> status;
        std::optional<long long> aliasError;
        bool alertWithAlias;
        bool vetted;
    } cases[] = {
        {"link confirmed", LinkOK, -1, false, 3, std::nullopt, false, true},
        {"link refused, unconfirmed", LinkFailed, 23, false, -1, 3, false, false},
        {"validation requested", ValidationOK, -1, false, 2, std::nullopt, false, false},
        {"validation refused, in use", ValidationFailed, 26, false, -1, 4, true, false},
        {"validation refused, other", ValidationFailed, 9, false, -1, 1, true, false},
        // Leaving the vetted list takes the alias out of the account's aliases.
        {"vetted handle unlinked", UnlinkOK, -1, true, std::nullopt, std::nullopt, false, false},
        // An unlink clears an older failure's error code.
        {"unvetted handle unlinked", UnlinkOK, -1, false, 1, std::nullopt, false, false},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto record = accountRecord(true);
        auto account = addAccount("H" + std::to_string(n++), SVXAccountTypeOrvaleID, record,
                                  {{kSVXServiceDefaultsVettedAliasesKey,
                                    Value(c.vettedBefore ? Value::Array{Value(kAddress)} : Value::Array{})}});
        // Added during this session (loading drops aliases that never got past a request), and
        // refused once before, so that a result that clears the error code shows it.
        account->writeAccountDefaults({{kSVXServiceDefaultsAliasesKey,
                                        Value(Value::Array{Value(Value::Dict{
                                            {kSVXServiceDefaultsAliasKey, Value(kAddress)},
                                            {kSVXServiceDefaultsAliasStatusKey, Value(-1)},
                                            {kSVXServiceDefaultsAliasValidationErrorCodeKey, Value(7)}})})}});
        log.clear();
        switch (c.callback) {
            case LinkOK:
                account->centerSucceededLinkHandlesConfirmation(profile, record, kAddress);
                break;
            case LinkFailed:
                account->centerFailedLinkHandlesConfirmation(profile, record, kAddress, c.error, serverAlert);
                break;
            case ValidationOK:
                account->centerSucceededEmailValidationRequest(profile, record, kAddress);
                break;
            case ValidationFailed:
                account->centerFailedEmailValidationRequest(profile, record, kAddress, c.error, serverAlert);
                break;
            case UnlinkOK:
                account->centerSucceededUnlinkHandleRequest(profile, record, kAddress);
                break;
        }
        EXPECT_EQ(log.contains("Updating vetted handles to include: a@orvale.example"), c.callback == LinkOK);
        EXPECT_EQ(log.contains("Updating vetted handles to remove: a@orvale.example"),
                  c.callback == UnlinkOK && c.vettedBefore);
        EXPECT_EQ(account->vettedAliases(),
                  c.vetted ? std::vector<std::string>{kAddress} : std::vector<std::string>{});
        const Value& aliases = info(*account, kSVXServiceDefaultsAliasesKey);
        ASSERT_TRUE(aliases.asArray());
        if (!c.status) {
            EXPECT_THAT(*aliases.asArray(), IsEmpty());
            continue;
        }
        ASSERT_EQ(aliases.asArray()->size(), 1u);
        const Value& entry = aliases.at(0);
        EXPECT_EQ(entry[kSVXServiceDefaultsAliasStatusKey], Value(*c.status));
        EXPECT_EQ(entry[kSVXServiceDefaultsAliasValidationErrorCodeKey],
                  c.aliasError ? Value(*c.aliasError) : Value());
        EXPECT_EQ(info(*account, kSVXServiceDefaultsAliasValidationAlertInfoKey),
                  c.alertWithAlias ? Value(serverAlert) : Value());
    }
}

// The identity-server center's reply reaches the account once, through its one listener there.
TEST_F(CenterCallbacksTest, TheVettedHandlesReplyReplacesTheVettedAliasesSorted) {
    platform::PushHandler pushHandler;
    platform::RecordingRegistrationMetricsLogger metrics;
    auto center = SVXOrvaleSVXRegistrationCenter::create(
        {.httpDelivery = std::make_shared<platform::RecordingMessageDelivery>(),
         .pushHandler = &pushHandler,
         .metrics = &metrics});
    env->center = center.get();
    auto record = accountRecord(true);
    auto account = loginAccount(record);
    const Value::Array reply{Value(Value::Dict{{"uri", Value("b@orvale.example")}}),
                             Value(Value::Dict{{"uri", Value("a@orvale.example")}}), Value(Value::Dict{})};
    log.clear();
    center->notifyEmailQuerySuccess(accountRecord(true), reply);
    EXPECT_FALSE(log.contains("Succeeded Validated Email Query info"));

    center->notifyEmailQuerySuccess(record, reply);
    EXPECT_EQ(log.count("Succeeded Validated Email Query info"), 1u);
    // Kept sorted, whatever order the server answered in; an entry without a handle names none.
    EXPECT_EQ(account->vettedAliases(), (std::vector<std::string>{"a@orvale.example", "b@orvale.example"}));
    account->deactivateRegistration();
}

// ----- phone-number region ---------------------------------------------------------------------

TEST_F(CenterCallbacksTest, RegionResultsBecomeTheProfileAndTheRecordsRegion) {
    const Value::Dict context{{"carrier", Value("c1")}};
    for (const bool verified : {true, false}) {
        SCOPED_TRACE(verified);
        auto record = accountRecord(true);
        auto account = loginAccount(record);
        auto listener = SVXDMakeAccountProfileCenterListener(account);
        listener->centerSucceededRegionValidation(profile, record, "R1", "+15550100", context, verified);
        EXPECT_EQ(info(*account, kSVXServiceDefaultsProfileKey),
                  Value(Value::Dict{{kSVXServiceDefaultsProfileRegionIDKey, Value("R1")},
                                    {kSVXServiceDefaultsProfileBaseNumberKey, Value("+15550100")},
                                    {kSVXServiceDefaultsProfileServerContextKey, Value(context)},
                                    {kSVXServiceDefaultsProfileValdationStatusKey, Value(verified ? 3 : 1)},
                                    {kSVXServiceDefaultsProfileValdationErrorCodeKey, Value(-1)}}));
        EXPECT_EQ(record->regionID(), "R1");
        EXPECT_EQ(record->regionBasePhoneNumber(), "+15550100");
        EXPECT_EQ(record->regionServerContext(), context);
        // A registered record is saved with its region.
        EXPECT_TRUE(inBlob(record));
    }

    // Given values only: a reply without a region keeps none in the profile.
    auto bare = accountRecord(false);
    auto bareAccount = addAccount("U3", SVXAccountTypeOrvaleID, bare);
    bareAccount->centerSucceededRegionValidation(profile, bare, std::nullopt, std::nullopt, std::nullopt,
                                                 true);
    EXPECT_EQ(info(*bareAccount, kSVXServiceDefaultsProfileKey),
              Value(Value::Dict{{kSVXServiceDefaultsProfileValdationStatusKey, Value(3)},
                                {kSVXServiceDefaultsProfileValdationErrorCodeKey, Value(-1)}}));
    EXPECT_FALSE(inBlob(bare));
}

TEST_F(CenterCallbacksTest, AFailedRegionValidationClearsTheRegionAndKeepsTheAlert) {
    auto record = accountRecord(true);
    auto account = loginAccount(record);
    auto listener = SVXDMakeAccountProfileCenterListener(account);
    listener->centerSucceededRegionValidation(profile, record, "R1", "+15550100", Value::Dict{}, true);
    account->setRegistrationStatus(SVXRegistrationStatusRegistered, -1, {});

    listener->centerFailedRegionValidation(profile, record, 9, serverAlert);
    EXPECT_EQ(info(*account, kSVXServiceDefaultsProfileKey),
              Value(Value::Dict{{kSVXServiceDefaultsProfileValdationStatusKey, Value(-1)},
                                {kSVXServiceDefaultsProfileValdationErrorCodeKey, Value(2)}}));
    EXPECT_EQ(record->regionID(), std::nullopt);
    EXPECT_EQ(record->regionBasePhoneNumber(), std::nullopt);
    EXPECT_EQ(record->regionServerContext(), std::nullopt);
    EXPECT_EQ(alert(*account), Value(serverAlert));
    EXPECT_EQ(account->registrationStatus(), SVXRegistrationStatusRegistered);
}

// ----- adapters --------------------------------------------------------------------------------

TEST_F(CenterCallbacksTest, TheAdaptersHoldTheAccountWeakly) {
    auto record = accountRecord(false);
    std::weak_ptr<SVXDAccount> gone;
    std::shared_ptr<SVXOrvaleIDRegistrationCenterListener> listener;
    std::shared_ptr<SVXOrvaleSMSRegistrationCenterListener> smsListener;
    {
        auto account = SVXDAccount::createWithDictionary(
            Value(Value::Dict{{kSVXServiceDefaultsAccountTypeKey, Value(1)}}), service, "U9", env);
        ASSERT_TRUE(account);
        account->setRegistration(record);
        listener = SVXDMakeAccountProfileCenterListener(account);
        smsListener = SVXDMakeAccountSMSCenterListener(account);
        gone = account;
    }
    EXPECT_TRUE(gone.expired());
    listener->centerFailedRegionValidation(profile, record, 9, serverAlert);
    smsListener->centerSucceededIdentification(sms, record, "+15550199", kSMSSignature);
    EXPECT_EQ(record->regionID(), std::nullopt);
}

}  // namespace
}  // namespace svx
