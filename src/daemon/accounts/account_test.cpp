#include "daemon/accounts/account.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "daemon/accounts/account_record_keys.h"
#include "daemon/accounts/account_test_support.h"
#include "daemon/core/service_properties.h"
#include "daemon/identity/peer_id_manager.h"
#include "daemon/registration/server/orvale_svx_registration_center.h"
#include "platform/log.h"
#include "platform/manual_dispatcher.h"
#include "platform/message_delivery_recording.h"
#include "platform/push_handler.h"
#include "platform/registration_metrics.h"
#include "platform/system_monitor.h"
#include "platform/user_notification.h"

namespace svx {
namespace {

using platform::Value;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

using accounttest::makeService;

Value alias(const char* text, long long status) {
    return accounttest::aliasEntry(text, status);
}

Value registrationInfo(long long status, std::optional<long long> reason = {},
                       std::optional<long long> error = {}) {
    Value::Dict info{{kSVXServiceDefaultsRegistrationInfoStatusKey, Value(status)}};
    if (reason)
        info[kSVXServiceDefaultsRegistrationInfoErrorCodeKey] = Value(*reason);
    if (error)
        info[kSVXServiceDefaultsRegistrationInfoInternalErrorCodeKey] = Value(*error);
    return Value(std::move(info));
}

// Alias strings with their statuses, as the record holds them.
std::vector<std::string> storedAliases(const SVXDAccount& account) {
    std::vector<std::string> out;
    const Value::Dict& info = account.accountInfo();
    auto it = info.find(kSVXServiceDefaultsAliasesKey);
    if (it == info.end())
        return out;
    for (const Value& entry : *it->second.asArray()) {
        const std::string* text = entry[kSVXServiceDefaultsAliasKey].asString();
        out.push_back((text ? *text : "(none)") + "/" +
                      std::to_string(entry[kSVXServiceDefaultsAliasStatusKey].asInt().value_or(-9)));
    }
    return out;
}

std::shared_ptr<SVXOrvaleRegistration> makeRegistration(std::int64_t type, std::optional<std::string> phone,
                                                        std::vector<std::string> uris = {},
                                                        Value::Data cert = {}, std::int64_t status = 0) {
    SVXOrvaleRegistration::Fields fields;
    fields.registrationType = type;
    fields.phoneNumber = std::move(phone);
    fields.uris = std::move(uris);
    fields.registrationCert = std::move(cert);
    fields.registrationStatus = status;
    return std::make_shared<SVXOrvaleRegistration>(std::move(fields));
}

class AccountTest : public ::testing::Test {
  protected:
    AccountTest() {
        env->vqdIDsStartWithD = true;
        env->onDetach = [attached = &env->attached](SVXDAccount& account) {
            EXPECT_TRUE(std::find(attached->begin(), attached->end(), &account) != attached->end());
        };
    }

    // Writes schedule their broadcast on the main queue: keep it on the manual clock.
    platform::ManualDispatcher dispatcher;
    std::shared_ptr<accounttest::FakeAccountEnvironment> env =
        std::make_shared<accounttest::FakeAccountEnvironment>();
    std::shared_ptr<SVXDService> service = makeService("com.orvale.tesmor");
    platform::CapturedLog log;
    platform::SystemMonitor monitor;
    platform::PushHandler push;

    // Activates the account with nothing deferred; the registration requests that follow meet the
    // first lock after boot with a push token at hand, so each one shows as its pending flag.
    void activateDeferringLaterRequests(SVXDAccount& account) {
        env->monitor = &monitor;
        env->pushHandler = &push;
        monitor.setUnderFirstDataProtectionLockForTesting(false);
        account.activateRegistration();
        push.setPushToken(Value::Data{0xAA});
        monitor.setUnderFirstDataProtectionLockForTesting(true);
    }

    std::shared_ptr<SVXDAccount> load(Value::Dict record, std::shared_ptr<SVXDService> on = nullptr) {
        return SVXDAccount::createWithDictionary(Value(std::move(record)), on ? on : service, "U1", env);
    }
};

// ----- construction refusals ----------------------------------------------------------------

struct StoredRefusalCase {
    const char* name;
    Value record;
    const char* uniqueID;
    bool withService;
    const char* warning;  // nullptr: accepted
};

TEST_F(AccountTest, ConstructionFromStoredRecordRefusesBadInput) {
    const StoredRefusalCase cases[] = {
        {"empty unique ID", Value(Value::Dict{}), "", true,
         "Tried to create an account with an empty uniqueID"},
        {"unique ID checked before service", Value(Value::Dict{}), "", false, "empty uniqueID"},
        {"no service", Value(Value::Dict{}), "U1", false, "Tried to create an account with an empty service"},
        {"type out of range", Value(Value::Dict{{kSVXServiceDefaultsAccountTypeKey, Value(3)}}), "U1", true,
         "Tried to create an account with unknown account type 3"},
        {"negative type", Value(Value::Dict{{kSVXServiceDefaultsAccountTypeKey, Value(-1)}}), "U1", true,
         "unknown account type -1"},
        {"record of the wrong kind", Value("not a record"), "U1", true,
         "stored record that is not a dictionary"},
        {"no record at all", Value(), "U1", true, nullptr},
        {"type of the wrong kind reads as absent",
         Value(Value::Dict{{kSVXServiceDefaultsAccountTypeKey, Value("7")}}), "U1", true, nullptr},
        {"local type", Value(Value::Dict{{kSVXServiceDefaultsAccountTypeKey, Value(2)}}), "U1", true,
         nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        log.clear();
        auto account =
            SVXDAccount::createWithDictionary(c.record, c.withService ? service : nullptr, c.uniqueID, env);
        if (c.warning) {
            EXPECT_EQ(account, nullptr);
            EXPECT_TRUE(log.contains(c.warning));
        } else {
            ASSERT_NE(account, nullptr);
            EXPECT_FALSE(log.contains("Tried to create"));
        }
    }
    EXPECT_EQ(env->attached.size(), 3u);  // only accepted accounts are set up
}

struct LoginRefusalCase {
    const char* name;
    const char* uniqueID;
    long long type;
    bool withService;
    bool adHocService;
    std::optional<const char*> primary;  // set: an ad-hoc account on that primary
    const char* warning;
};

TEST_F(AccountTest, ConstructionFromLoginIDRefusesBadInput) {
    const auto adHocService =
        makeService("com.orvale.adhoc", {{SVXServicePropertyAdHocServiceType, Value(1)}});
    const LoginRefusalCase cases[] = {
        {"empty unique ID",
         "",
         0,
         true,
         false,
         {},
         "Tried to create an account with an empty uniqueID (a@b.c)"},
        {"unique ID checked before type", "", 9, true, false, {}, "empty uniqueID"},
        {"invalid type", "U1", 3, true, false, {}, "Tried to create an account with unknown account type 3"},
        {"type checked before service", "U1", 3, false, false, {}, "unknown account type 3"},
        {"no service", "U1", 1, false, false, {}, "Tried to create an account with an empty service (a@b.c)"},
        {"ad-hoc without primary", "U1", 1, true, false, "",
         "Tried to create an ad hoc account (loginID a@b.c   service "},
        {"primary on an ad-hoc service",
         "U1",
         1,
         true,
         true,
         {},
         "Tried to create a primary account using an ad hoc service"},
        {"primary account", "U1", 1, true, false, {}, nullptr},
        {"ad-hoc on a primary service", "U1", 1, true, false, "P1", nullptr},
        {"ad-hoc on an ad-hoc service", "U1", 1, true, true, "P1", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        log.clear();
        auto on = c.withService ? (c.adHocService ? adHocService : service) : nullptr;
        auto account = c.primary ? SVXDAccount::createAdHocAccountWithLoginID("a@b.c", on, c.uniqueID, c.type,
                                                                              {}, *c.primary, env)
                                 : SVXDAccount::createWithLoginID("a@b.c", on, c.uniqueID, c.type, {}, env);
        if (c.warning) {
            EXPECT_EQ(account, nullptr);
            EXPECT_TRUE(log.contains(c.warning));
        } else {
            EXPECT_NE(account, nullptr);
        }
    }
}

TEST_F(AccountTest, LoginIDConstructionFillsTheRecord) {
    auto primary = SVXDAccount::createWithLoginID(
        "+15550100", service, "P1", 0, {{"Extra", Value(1)}, {kSVXServiceDefaultsPushTopicKey, Value("old")}},
        env);
    ASSERT_TRUE(primary);
    const Value::Dict& info = primary->accountInfo();
    EXPECT_EQ(info.at("Extra"), Value(1));
    EXPECT_EQ(primary->loginID(), "+15550100");
    EXPECT_EQ(info.at(kSVXServiceDefaultsServiceNameKey), Value("com.orvale.tesmor"));
    EXPECT_EQ(info.at(kSVXServiceDefaultsPushTopicKey), Value("com.orvale.tesmor.topic"));
    EXPECT_EQ(primary->accountType(), 0);
    EXPECT_FALSE(primary->isAdHocAccount());
    EXPECT_EQ(primary->primaryAccount(), primary);

    env->hold(primary);
    auto adHoc =
        SVXDAccount::createAdHocAccountWithLoginID("", makeService("com.orvale.sms"), "A1", 0, {}, "P1", env);
    ASSERT_TRUE(adHoc);
    EXPECT_EQ(adHoc->loginID(), std::nullopt);  // an empty login is not stored
    EXPECT_EQ(adHoc->primaryServiceName(), "com.orvale.tesmor");
    EXPECT_EQ(adHoc->primaryAccountUniqueID(), "P1");
    // The primary service's registration service type, not its identifier.
    EXPECT_EQ(adHoc->serviceType(), "Quillo");
    EXPECT_EQ(primary->serviceType(), "Quillo");
    EXPECT_EQ(adHoc->primaryAccount(), primary);
    auto registration = makeRegistration(0, std::nullopt, {"tel:+15550100"});
    primary->setRegistration(registration);
    EXPECT_EQ(adHoc->primaryRegistration(), registration);
    EXPECT_THAT(adHoc->uris(), ElementsAre("tel:+15550100"));
}

// ----- loading a stored record --------------------------------------------------------------

struct StoredAliasCase {
    const char* name;
    long long type;
    bool smsDevice;
    bool vqdService;
    std::vector<Value> aliases;
    std::vector<std::string> expected;  // empty: no aliases key
};

TEST_F(AccountTest, StoredAliasesAreFiltered) {
    env->phoneNumber = "+15550100";
    const StoredAliasCase cases[] = {
        {"Orvale ID whose only alias is the device number", 1, true, false, {alias("+15550100", 3)}, {}},
        {"same with a second alias keeps both",
         1,
         true,
         false,
         {alias("+15550100", 3), alias("a@b.c", 3)},
         {"+15550100/3", "a@b.c/3"}},
        {"device without SMS identification keeps it",
         1,
         false,
         false,
         {alias("+15550100", 3)},
         {"+15550100/3"}},
        {"phone-number account keeps it", 0, true, false, {alias("+15550100", 3)}, {"+15550100/3"}},
        {"Vqd ID dropped", 1, false, false, {alias("D:123", 3), alias("a@b.c", 3)}, {"a@b.c/3"}},
        {"Vqd ID kept when the service registers with it", 1, false, true, {alias("D:123", 3)}, {"D:123/3"}},
        {"Vqd ID dropped leaves only the number",
         1,
         true,
         false,
         {alias("D:1", 3), alias("+15550100", 3)},
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        env->supportsSMS = c.smsDevice;
        auto on = c.vqdService
                      ? makeService("com.orvale.other", {{SVXServicePropertyAutoConfigureVqdID, Value(true)}})
                      : makeService("com.orvale.other");
        auto account = load({{kSVXServiceDefaultsAccountTypeKey, Value(c.type)},
                             {kSVXServiceDefaultsAliasesKey, Value(Value::Array(c.aliases))}},
                            on);
        ASSERT_TRUE(account);
        EXPECT_EQ(storedAliases(*account), c.expected);
        EXPECT_EQ(account->accountInfo().contains(kSVXServiceDefaultsAliasesKey), !c.expected.empty());
    }
}

TEST_F(AccountTest, LoadingDropsTheTokenAndRefreshesThePushTopic) {
    auto account = load({{kSVXServiceDefaultsAuthTokenKey, Value("secret")},
                         {kSVXServiceDefaultsPushTopicKey, Value("stale.topic")},
                         {kSVXServiceDefaultsLoginAsKey, Value(42)}});
    ASSERT_TRUE(account);
    EXPECT_FALSE(account->accountInfo().contains(kSVXServiceDefaultsAuthTokenKey));
    EXPECT_EQ(account->accountInfo().at(kSVXServiceDefaultsPushTopicKey), Value("com.orvale.tesmor.topic"));
    EXPECT_EQ(account->loginID(), std::nullopt);  // a login of the wrong kind reads as absent
    const Value::Dict setup = account->accountSetupInfo();
    EXPECT_EQ(setup.at(kSVXServiceDefaultsUniqueIDKey), Value("U1"));
    EXPECT_EQ(setup.at(kSVXServiceDefaultsServiceNameKey), Value("com.orvale.tesmor"));
    EXPECT_FALSE(account->accountInfo().contains(kSVXServiceDefaultsUniqueIDKey));
}

// ----- alias repair -------------------------------------------------------------------------

struct AliasRepairCase {
    const char* name;
    const char* serviceID;
    long long type;
    bool smsDevice;
    bool registered;
    std::vector<Value> aliases;
    std::vector<std::string> expected;
    bool reRegisterFlag;
};

TEST_F(AccountTest, AliasRepair) {
    // The tracked phone-number registration names the number; the Vqd-ID record before it does not.
    env->tracked = {
        makeRegistration(1, "+15550199"),
        makeRegistration(0, "+15550100"),
    };
    const std::string sentinel = SVXDServiceLowercased(kSVXServiceDefaultsSentinelAlias) + "/3";
    const AliasRepairCase cases[] = {
        {"unvalidated only alias dropped",
         "com.orvale.other",
         1,
         false,
         false,
         {alias("a@b.c", 1)},
         {},
         false},
        {"status 0 and absent status dropped",
         "com.orvale.other",
         0,
         false,
         false,
         {alias("a@b.c", 0), Value(Value::Dict{{kSVXServiceDefaultsAliasKey, Value("x@y.z")}}),
          alias("k@l.m", 3)},
         {"k@l.m/3"},
         false},
        {"entry that is not a map dropped",
         "com.orvale.other",
         0,
         false,
         false,
         {Value("junk"), alias("k@l.m", 2)},
         {"k@l.m/2"},
         false},
        {"formatted alias dropped",
         "com.orvale.other",
         0,
         false,
         false,
         {alias("+1 555-0100", 3)},
         {},
         false},
        {"phone number written with dots dropped",
         "com.orvale.other",
         0,
         false,
         false,
         {alias("555.010.0100", 3), alias("tel:+1 555 0100", 3)},
         {},
         false},
        {"e-mail addresses and handles keep their dots and dashes",
         "com.orvale.qev",
         1,
         false,
         false,
         {alias("first.last@example.com", 3), alias("mary-jane@example.com", 3),
          alias("mailto:a.b@example.com", 3), alias("some.handle-1", 3)},
         {"first.last@example.com/3", "mary-jane@example.com/3", "mailto:a.b@example.com/3",
          "some.handle-1/3"},
         false},
        {"Orvale ID loses the tracked phone number",
         "com.orvale.other",
         1,
         false,
         false,
         {alias("+15550100", 3), alias("+15550199", 3)},
         {"+15550199/3"},
         false},
        {"phone-number account keeps it",
         "com.orvale.other",
         0,
         false,
         false,
         {alias("+15550100", 3)},
         {"+15550100/3"},
         false},
        {"registered Orvale ID on an SMS device gets the sentinel",
         "com.orvale.tesmor",
         1,
         true,
         true,
         {alias("a@b.c", 3)},
         {"a@b.c/3", sentinel},
         true},
        {"service compared ignoring case", "COM.Orvale.QEV", 1, true, true, {}, {sentinel}, true},
        {"sentinel present in another case",
         "com.orvale.private.xqc",
         1,
         true,
         true,
         {alias("SENTINEL:ORVALEACCOUNT", 3)},
         {"SENTINEL:ORVALEACCOUNT/3"},
         false},
        {"an unvalidated sentinel still counts as present",
         "com.orvale.tesmor",
         1,
         true,
         true,
         {alias(kSVXServiceDefaultsSentinelAlias, 1)},
         {},
         false},
        {"not registered: no sentinel",
         "com.orvale.tesmor",
         1,
         true,
         false,
         {alias("a@b.c", 3)},
         {"a@b.c/3"},
         false},
        {"no SMS identification: no sentinel",
         "com.orvale.tesmor",
         1,
         false,
         true,
         {alias("a@b.c", 3)},
         {"a@b.c/3"},
         false},
        {"phone-number account: no sentinel",
         "com.orvale.tesmor",
         0,
         true,
         true,
         {alias("a@b.c", 3)},
         {"a@b.c/3"},
         false},
        {"other service: no sentinel",
         "com.orvale.other",
         1,
         true,
         true,
         {alias("a@b.c", 3)},
         {"a@b.c/3"},
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        env->supportsSMS = c.smsDevice;
        env->flags.clear();
        log.clear();
        Value::Dict record{{kSVXServiceDefaultsAccountTypeKey, Value(c.type)},
                           {kSVXServiceDefaultsAliasesKey, Value(Value::Array(c.aliases))}};
        if (c.registered)
            record[kSVXServiceDefaultsRegistrationInfoKey] = registrationInfo(5);
        // Through the login-ID path, so the stored-record filter does not take part.
        auto account =
            SVXDAccount::createWithLoginID("login", makeService(c.serviceID), "U1", c.type, record, env);
        ASSERT_TRUE(account);
        EXPECT_EQ(storedAliases(*account), c.expected);
        EXPECT_EQ(env->flags.contains(kSVXReRegisterForAliasRepairFlag), c.reRegisterFlag);
        EXPECT_EQ(log.contains("  Updating with repaired aliases:"),
                  storedAliases(*account).size() != c.aliases.size() || c.reRegisterFlag);
    }
}

TEST_F(AccountTest, AliasRepairLeavesACleanRecordUntouched) {
    auto account = SVXDAccount::createWithLoginID("login", service, "U1", 0, {}, env);
    ASSERT_TRUE(account);
    EXPECT_FALSE(account->accountInfo().contains(kSVXServiceDefaultsAliasesKey));
    EXPECT_FALSE(log.contains("Updating with repaired aliases"));
}

// ----- error-code repair --------------------------------------------------------------------

struct ErrorRepairCase {
    const char* name;
    Value info;
    long long status, reason, error;
    bool written;
};

TEST_F(AccountTest, ErrorCodeRepair) {
    const ErrorRepairCase cases[] = {
        {"reason 4 without an internal error", registrationInfo(-1, 4), -1, 4, 8, true},
        {"reason 14 maps to 0", registrationInfo(-1, 14), -1, 14, 0, true},
        {"unknown reason gives the unknown error", registrationInfo(-1, 99), -1, 99, -2, true},
        {"internal error already there", registrationInfo(-1, 4, 5), -1, 4, 5, false},
        {"no reason", registrationInfo(5), 5, -1, -1, false},
        {"reason -1", registrationInfo(1, -1), 1, -1, -1, false},
        {"info of the wrong kind reads as absent", Value("broken"), 0, -1, -1, false},
        {"reason of the wrong kind reads as absent",
         Value(Value::Dict{{kSVXServiceDefaultsRegistrationInfoErrorCodeKey, Value("4")}}), 0, -1, -1, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        log.clear();
        auto account = load({{kSVXServiceDefaultsRegistrationInfoKey, c.info}});
        ASSERT_TRUE(account);
        EXPECT_EQ(account->registrationStatus(), c.status);
        EXPECT_EQ(account->registrationErrorReason(), c.reason);
        EXPECT_EQ(account->registrationError(), c.error);
        EXPECT_EQ(log.contains("Setting registration error to"), c.written);
    }
    EXPECT_TRUE(log.count("Setting registration error") == 0);  // last case wrote nothing
    log.clear();
    load({{kSVXServiceDefaultsRegistrationInfoKey, registrationInfo(-1, 4)}});
    EXPECT_TRUE(log.contains("Setting registration error to 8 (server not available) from reason 4"));
}

// ----- status and usability -----------------------------------------------------------------

struct UsableCase {
    const char* name;
    long long type;
    bool enabled;
    long long status;
    std::vector<Value> aliases;
    bool usable;
};

TEST_F(AccountTest, UsableForSending) {
    const UsableCase cases[] = {
        {"disabled local", 2, false, 5, {}, false},
        {"enabled local, never registered", 2, true, 0, {}, true},
        {"phone number registered", 0, true, 5, {}, true},
        {"phone number registering", 0, true, 4, {}, false},
        {"phone number registered but disabled", 0, false, 5, {}, false},
        {"Orvale ID registered without aliases", 1, true, 5, {}, false},
        {"Orvale ID with only the sentinel", 1, true, 5, {alias("sentinel:orvaleaccount", 3)}, false},
        {"Orvale ID with the sentinel and another alias",
         1,
         true,
         5,
         {alias("sentinel:orvaleaccount", 3), alias("a@b.c", 3)},
         true},
        {"Orvale ID with one other alias", 1, true, 5, {alias("a@b.c", 3)}, true},
        {"Orvale ID not registered", 1, true, 3, {alias("a@b.c", 3)}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        env->enabled = c.enabled ? std::vector<std::string>{"U1"} : std::vector<std::string>{};
        auto account = load({{kSVXServiceDefaultsAccountTypeKey, Value(c.type)},
                             {kSVXServiceDefaultsRegistrationInfoKey, registrationInfo(c.status)},
                             {kSVXServiceDefaultsAliasesKey, Value(Value::Array(c.aliases))}},
                            makeService("com.orvale.other"));
        ASSERT_TRUE(account);
        EXPECT_EQ(account->isEnabled(), c.enabled);
        EXPECT_EQ(account->isRegistered(), c.status == 5);
        EXPECT_EQ(account->isUsableForSending(), c.usable);
    }
}

TEST_F(AccountTest, RecordViewsReadAbsentAndWrongKindsAsDefaults) {
    auto empty = load({});
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->accountType(), 0);
    EXPECT_EQ(empty->registrationStatus(), 0);
    EXPECT_EQ(empty->registrationErrorReason(), -1);
    EXPECT_EQ(empty->registrationError(), -1);
    EXPECT_FALSE(empty->hasEverRegistered());
    EXPECT_FALSE(empty->isUserDisabled());
    EXPECT_THAT(empty->aliases(), IsEmpty());
    EXPECT_THAT(empty->vettedAliases(), IsEmpty());

    auto filled = load({{kSVXServiceDefaultsHasEverRegistered, Value(true)},
                        {kSVXServiceDefaultsUserDisabled, Value(1)},
                        {kSVXServiceDefaultsVettedAliasesKey, Value(Value::Array{Value("a@b.c"), Value(7)})},
                        {kSVXServiceDefaultsAuthorizationIDKey, Value("1234")},
                        {kSVXServiceDefaultsDisplayNameKey, Value("Ann")}});
    ASSERT_TRUE(filled);
    EXPECT_TRUE(filled->hasEverRegistered());
    EXPECT_TRUE(filled->isUserDisabled());
    EXPECT_THAT(filled->vettedAliases(), ElementsAre("a@b.c"));
    EXPECT_EQ(filled->vqdID(), "1234");
    EXPECT_EQ(filled->displayName(), "Ann");
    EXPECT_EQ(filled->smallDescription(), "<com.orvale.tesmor:(null):PhoneNumber:U1:NO>");
}

TEST_F(AccountTest, RegistrationRecordViews) {
    auto local = load({{kSVXServiceDefaultsAccountTypeKey, Value(2)}});
    auto phone = load({});
    ASSERT_TRUE(local && phone);
    EXPECT_THAT(local->aliasStrings(), IsEmpty());
    EXPECT_FALSE(phone->isDeviceRegistered());

    const std::vector<std::string> uris{"tel:+15550100", "mailto:a@b.c", "urn:x"};
    phone->setRegistration(
        makeRegistration(0, std::nullopt, uris, {1, 2}, kSVXDRegistrationStatusRegistered));
    local->setRegistration(makeRegistration(0, std::nullopt, uris));
    EXPECT_THAT(phone->aliasStrings(), ElementsAre("+15550100", "a@b.c", "urn:x"));
    EXPECT_THAT(local->aliasStrings(), ElementsAre("+15550100", "a@b.c", "urn:x"));
    EXPECT_TRUE(phone->hasAliasURI("mailto:a@b.c"));
    EXPECT_FALSE(phone->hasAliasURI(""));
    EXPECT_FALSE(phone->hasAliasURI("a@b.c"));
    EXPECT_EQ(phone->certForFromURI("anything"), (Value::Data{1, 2}));
    EXPECT_TRUE(phone->isDeviceRegistered());

    phone->setRegistration(makeRegistration(0, std::nullopt, uris, {}, kSVXDRegistrationStatusRegistered));
    EXPECT_FALSE(phone->isDeviceRegistered());  // registered without a certificate is not enough
}

// A registry of ad-hoc services, one per ad-hoc type.
using AdHocLookup = accounttest::FakeServiceLookup;

struct AdHocNamesCase {
    const char* name;
    long long type;
    bool localSetup;
    const char* pushTopic;
    std::vector<std::string> expected;
};

// The push topic of each case is the type-2 ad-hoc service's own.
TEST_F(AccountTest, RefreshAdHocServiceNames) {
    const AdHocNamesCase cases[] = {
        {"local setup off leaves type 2 out", 1, false, "com.orvale.private.zelkin.pavrolin", {"adhoc.1"}},
        {"Orvale ID needs the special topic for type 2", 1, true, "other.topic", {"adhoc.1"}},
        {"topic compared ignoring case",
         0,
         true,
         "COM.orvale.private.zelkin.PAVROLIN",
         {"adhoc.1", "adhoc.2"}},
        {"local account takes type 2 with local setup", 2, true, "other.topic", {"adhoc.1", "adhoc.2"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        env->localSetup = c.localSetup;
        auto lookup = std::make_shared<AdHocLookup>();
        for (int type : {1, 2, 5}) {
            Value::Dict extra{{SVXServicePropertyAdHocServiceType, Value(type)}};
            if (type == 2)
                extra[SVXServicePropertyPushTopic] = Value(c.pushTopic);
            lookup->services.push_back(makeService("adhoc." + std::to_string(type), extra));
        }
        auto multiplex = makeService(SVXRegistrationServiceTypeMultiplex1, {}, lookup);
        auto account = load({{kSVXServiceDefaultsAccountTypeKey, Value(c.type)}}, multiplex);
        ASSERT_TRUE(account);
        account->refreshAdHocServiceNames();  // no record yet: nothing to store
        auto registration = makeRegistration(1, std::nullopt);
        account->setRegistration(registration);
        EXPECT_EQ(registration->adHocServiceNames(), std::nullopt);
        account->refreshAdHocServiceNames();
        EXPECT_EQ(registration->adHocServiceNames(), c.expected);
        EXPECT_TRUE(log.contains("Adding ad hoc service names"));
    }
}

// ----- registration side --------------------------------------------------------------------

TEST_F(AccountTest, SetRegistrationStatusWritesTheInfo) {
    auto account = load({});
    ASSERT_TRUE(account);
    account->setRegistrationStatus(-1, 8, {{"Title", Value("t")}});
    EXPECT_EQ(account->registrationStatus(), -1);
    EXPECT_EQ(account->registrationError(), 8);
    EXPECT_EQ(account->registrationErrorReason(), 4);
    EXPECT_FALSE(account->hasEverRegistered());

    account->setRegistrationStatus(5, -1, {});
    EXPECT_TRUE(account->isRegistered());
    EXPECT_EQ(account->registrationErrorReason(), -1);
    EXPECT_TRUE(account->hasEverRegistered());

    account->setIsBeingRemoved(true);  // from now on nothing is written, forced or not
    account->setRegistrationStatus(1, -1, {});
    EXPECT_EQ(account->registrationStatus(), 5);
}

struct RequestCase {
    const char* name;
    long long type;
    bool active;
    bool reRegister;  // expected after registerAccount
    bool deregister;  // whether unregisterAccount reaches the deregistration
    const char* warning;
};

TEST_F(AccountTest, RegistrationRequestsAreCheckedFirst) {
    const RequestCase cases[] = {
        {"inactive", 1, false, false, false, "Registration is not active on account U1, ignoring..."},
        {"local", 2, true, false, false,
         "Local account U1, can't call -[SVXDAccount(Registration) registerAccount], ignoring..."},
        {"active Orvale ID", 1, true, true, true, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto account = load({{kSVXServiceDefaultsAccountTypeKey, Value(c.type)}});
        ASSERT_TRUE(account);
        if (c.active)
            activateDeferringLaterRequests(*account);
        log.clear();
        account->registerAccount();
        EXPECT_TRUE(log.contains("Client requested re-register: U1 (Environment: test)"));
        EXPECT_EQ(account->hasPendingReRegister(), c.reRegister);
        account->unregisterAccount();
        EXPECT_EQ(log.contains(" => Deregister: U1 (Environment: test)"), c.deregister);
        if (c.warning) {
            EXPECT_TRUE(log.contains(c.warning));
        }
    }
}

TEST_F(AccountTest, AdHocRequestsGoThroughThePrimary) {
    auto primary = SVXDAccount::createWithLoginID("a@b.c", service, "P1", 1, {}, env);
    env->hold(primary);
    auto adHoc = SVXDAccount::createAdHocAccountWithLoginID("a@b.c", makeService("com.orvale.sms"), "A1", 1,
                                                            {}, "P1", env);
    ASSERT_TRUE(primary && adHoc);
    activateDeferringLaterRequests(*primary);
    activateDeferringLaterRequests(*adHoc);
    EXPECT_FALSE(primary->hasPendingReRegister());
    adHoc->registerAccount();
    EXPECT_TRUE(primary->hasPendingReRegister());
    EXPECT_FALSE(adHoc->hasPendingReRegister());
    adHoc->unregisterAccount();
    EXPECT_TRUE(log.contains(
        "Ad hoc account A1, can't call -[SVXDAccount(Registration) unregisterAccount], ignoring..."));
    EXPECT_FALSE(log.contains(" => Deregister: A1"));
    adHoc->deactivateRegistration();
    EXPECT_FALSE(adHoc->isRegistrationActive());
}

TEST_F(AccountTest, AliasChangesIgnoreEmptyListsAndDuplicates) {
    auto account = load({{kSVXServiceDefaultsAliasesKey, Value(Value::Array{alias("a@b.c", 3)})}});
    ASSERT_TRUE(account);
    account->addAliases({});
    EXPECT_TRUE(log.contains("Empty alias, ignoring"));
    account->addAliases({"A@B.C", "d@e.f", ""});
    EXPECT_EQ(storedAliases(*account), (std::vector<std::string>{"a@b.c/3", "d@e.f/0"}));
    account->removeAliases({"A@b.c"});
    EXPECT_THAT(account->aliases(), ElementsAre("d@e.f"));
}

TEST_F(AccountTest, TearDownLeavesWhatSetUpJoined) {
    {
        auto account = load({});
        ASSERT_TRUE(account);
        EXPECT_EQ(env->attached.size(), 1u);
        account->cleanupAccount();
        EXPECT_EQ(env->detachCount, 0);
    }
    EXPECT_EQ(env->detachCount, 1);
    EXPECT_TRUE(log.contains("Dealloc SVXAccount: U1"));
}

}  // namespace
}  // namespace svx

// ----- client requests ---------------------------------------------------------------------

namespace svx {
namespace {

class RecordingNotices : public platform::UserNotificationCenter {
  public:
    std::vector<platform::UserNotice> posted;
    ResponseHandler lastHandler;
    void post(const platform::UserNotice& notice, ResponseHandler onResponse) override {
        posted.push_back(notice);
        lastHandler = std::move(onResponse);
    }
};

TEST_F(AccountTest, SetupWithCompletionCallsAtOnceWhenSettledElseWhenRegistrationEnds) {
    auto registered = load({{kSVXServiceDefaultsAccountTypeKey, Value(1)},
                            {kSVXServiceDefaultsRegistrationInfoKey, registrationInfo(5)}});
    int calls = 0;
    registered->setupAccountWithCompletionBlock([&](const std::shared_ptr<SVXDAccount>&) { ++calls; });
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(registered->setupHandlerCount(), 0u);
    EXPECT_THAT(env->enableRequests, ElementsAre("U1"));

    auto phone = SVXDAccount::createWithDictionary(
        Value(Value::Dict{{kSVXServiceDefaultsAccountTypeKey, Value(0)}}), service, "U2", env);
    activateDeferringLaterRequests(*phone);
    std::vector<std::string> called;
    phone->setupAccountWithCompletionBlock(
        [&](const std::shared_ptr<SVXDAccount>& account) { called.push_back(account->uniqueID()); });
    EXPECT_THAT(called, IsEmpty());
    EXPECT_EQ(phone->setupHandlerCount(), 1u);
    EXPECT_FALSE(phone->hasPendingReRegister());  // a phone-number account only enables
    phone->setRegistrationStatus(1, -1, {});
    EXPECT_THAT(called, IsEmpty());
    phone->setRegistrationStatus(-1, 8, {});
    phone->setRegistrationStatus(5, -1, {});
    EXPECT_THAT(called, ElementsAre("U2"));
    EXPECT_EQ(phone->setupHandlerCount(), 0u);
}

// The account hears the registration center's results for its own record while its registration
// is active, and a registered record runs the set-up blocks it kept.
TEST_F(AccountTest, TheCentersResultForItsRecordRunsTheKeptSetupBlocks) {
    platform::PushHandler pushHandler;
    platform::RecordingRegistrationMetricsLogger metrics;
    auto center = SVXOrvaleSVXRegistrationCenter::create(
        {.httpDelivery = std::make_shared<platform::RecordingMessageDelivery>(),
         .pushHandler = &pushHandler,
         .metrics = &metrics});
    env->center = center.get();
    auto phone = SVXDAccount::createWithDictionary(
        Value(Value::Dict{{kSVXServiceDefaultsAccountTypeKey, Value(0)}}), service, "U2", env);
    auto record = std::make_shared<SVXOrvaleRegistration>();
    // Given after activation: this device identifies no phone number, so activating with a
    // phone-number record would disable the account.
    phone->activateRegistration();
    phone->setRegistration(record);
    EXPECT_TRUE(center->hasListeners());
    int calls = 0;
    phone->setupAccountWithCompletionBlock([&](const std::shared_ptr<SVXDAccount>&) { ++calls; });

    center->notifySVXAuthenticationSuccess(record);  // status 0: unregistered, nothing run
    EXPECT_EQ(phone->registrationStatus(), SVXRegistrationStatusUnregistered);
    EXPECT_EQ(calls, 0);
    center->notifyRegistrationSuccess(record);
    EXPECT_EQ(phone->registrationStatus(), SVXRegistrationStatusRegistered);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(phone->setupHandlerCount(), 0u);

    phone->deactivateRegistration();
    EXPECT_FALSE(center->hasListeners());
    dispatcher.runUntilIdle();
}

// A new Orvale-ID account has no registration record yet: the aliases to configure are those of
// its stored alias entries.
TEST_F(AccountTest, SetupWithCompletionConfiguresTheStoredAliasesOfAnOrvaleIDAccount) {
    auto account =
        load({{kSVXServiceDefaultsAccountTypeKey, Value(1)},
              {kSVXServiceDefaultsAliasesKey,
               Value(Value::Array{alias("first.last@example.com", 3), alias("b@example.com", 3)})}});
    ASSERT_TRUE(account && !account->registration());
    activateDeferringLaterRequests(*account);
    account->setupAccountWithCompletionBlock([](const std::shared_ptr<SVXDAccount>&) {});
    EXPECT_TRUE(log.contains("Can configure account with aliases"));
    EXPECT_TRUE(log.contains("first.last@example.com"));
    EXPECT_FALSE(log.contains("No aliases to configure"));
    EXPECT_TRUE(account->hasPendingReRegister());

    log.clear();
    auto bare = SVXDAccount::createWithDictionary(
        Value(Value::Dict{{kSVXServiceDefaultsAccountTypeKey, Value(1)}}), service, "U2", env);
    activateDeferringLaterRequests(*bare);
    bare->setupAccountWithCompletionBlock([](const std::shared_ptr<SVXDAccount>&) {});
    EXPECT_TRUE(log.contains("* No aliases to configure, nothing to do here"));
    EXPECT_FALSE(bare->hasPendingReRegister());
}

TEST_F(AccountTest, DisplayNameLoginAndUserDisableRequests) {
    auto account = load({{kSVXServiceDefaultsAccountTypeKey, Value(1)},
                         {kSVXServiceDefaultsLoginAsKey, Value("a@example.com")},
                         {kSVXServiceDefaultsDisplayNameKey, Value("A@example.com")},
                         {kSVXServiceDefaultsAliasesKey,
                          Value(Value::Array{alias("a@example.com", 3), alias("b@example.com", 3)})}});
    activateDeferringLaterRequests(*account);
    const int saves = env->saveRequests;

    account->setDisplayName("a@EXAMPLE.com");  // the same ignoring case
    account->setDisplayName("stranger@example.com");
    EXPECT_EQ(account->displayName(), "A@example.com");
    EXPECT_TRUE(log.contains("is not part of valid account aliases"));
    account->setDisplayName("b@example.com");
    EXPECT_EQ(account->displayName(), "b@example.com");
    account->clearDisplayName();
    EXPECT_EQ(account->displayName(), std::nullopt);

    account->setIsUserDisabled(true);
    EXPECT_TRUE(account->isUserDisabled());
    EXPECT_TRUE(log.contains("Account with uniqueID U1 was disabled by user"));
    account->setIsUserDisabled(false);
    EXPECT_FALSE(account->isUserDisabled());
    const int savesAfterWrites = env->saveRequests;
    EXPECT_GT(savesAfterWrites, saves);

    account->setLoginID("A@Example.COM");
    EXPECT_FALSE(account->hasPendingReRegister());
    account->setLoginID("New@Example.com");
    EXPECT_EQ(account->loginID(), "new@example.com");
    EXPECT_TRUE(account->hasPendingReRegister());
    EXPECT_EQ(env->saveRequests, savesAfterWrites);  // kept in memory until the next write
}

struct QueryErrorCase {
    const char* name;
    std::vector<std::int64_t> codes;  // each a failure of the delivery domain carrying the from key
    bool otherDomain = false;
    bool withoutFromKey = false;
    bool deviceRegistered = true;
    bool reRegister;
    bool reIdentify;
};

TEST_F(AccountTest, FailedIdentityQueriesReRegisterOrReIdentifyAsTheirCodesSay) {
    const QueryErrorCase cases[] = {
        {"re-identify wins over re-register", {5032, 5029}, false, false, true, false, true},
        {"not authorized alone", {5029}, false, false, true, true, false},
        {"new registration", {5034}, false, false, true, true, false},
        {"new signature", {5033}, false, false, true, false, true},
        {"unknown code", {4000}, false, false, true, false, false},
        {"other domain", {5029}, true, false, true, false, false},
        {"no from identity", {5029}, false, true, true, false, false},
        {"device not registered", {5029}, false, false, false, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto account = load({{kSVXServiceDefaultsAccountTypeKey, Value(0)},
                             {kSVXServiceDefaultsAliasesKey, Value(Value::Array{alias("+15550100", 3)})}});
        // Given after activation: this device identifies no phone number, so activating with a
        // phone-number record would disable the account.
        activateDeferringLaterRequests(*account);
        account->setRegistration(
            makeRegistration(0, "+15550100", {"tel:+15550100"}, Value::Data{1, 2},
                             c.deviceRegistered ? kSVXDRegistrationStatusRegistered : 0));
        std::map<std::string, platform::Error> errors;
        int n = 0;
        for (std::int64_t code : c.codes) {
            Value::Dict info;
            if (!c.withoutFromKey)
                info[SVXPeerIDManagerFromIdentityUserInfoKey] = Value("tel:+15550100");
            errors.emplace("tel:+1555010" + std::to_string(++n),
                           platform::Error(c.otherDomain ? "OtherDomain" : "VroErrorDomain", code, info));
        }
        account->identityQueryCompleted("tel:+15550100", service->queryService(), errors);
        EXPECT_EQ(account->hasPendingReRegister(), c.reRegister);
        EXPECT_EQ(account->hasPendingReIdentify(), c.reIdentify);
    }
    // A query of another service, or from an address that is not ours, is not the account's.
    auto account = load({{kSVXServiceDefaultsAccountTypeKey, Value(0)},
                         {kSVXServiceDefaultsAliasesKey, Value(Value::Array{alias("+15550100", 3)})}});
    activateDeferringLaterRequests(*account);
    account->setRegistration(
        makeRegistration(0, "+15550100", {}, Value::Data{1}, kSVXDRegistrationStatusRegistered));
    const std::map<std::string, platform::Error> failure{
        {"tel:+1",
         platform::Error("VroErrorDomain", 5029, {{SVXPeerIDManagerFromIdentityUserInfoKey, Value("x")}})}};
    account->identityQueryCompleted("tel:+15550100", "com.other", failure);
    account->identityQueryCompleted("tel:+15550199", service->queryService(), failure);
    EXPECT_FALSE(account->hasPendingReRegister());
}

TEST_F(AccountTest, ClockWarningsComeAtMostOnceAnHour) {
    auto notices = std::make_shared<RecordingNotices>();
    platform::UserNotificationCenter::setSharedForTesting(notices);
    auto account = load({{kSVXServiceDefaultsAccountTypeKey, Value(0)},
                         {kSVXServiceDefaultsAliasesKey, Value(Value::Array{alias("+15550100", 3)})}});
    account->setRegistration(
        makeRegistration(0, "+15550100", {}, Value::Data{1}, kSVXDRegistrationStatusRegistered));
    const std::map<std::string, platform::Error> warning{
        {"tel:+1",
         platform::Error("VroErrorDomain", 5087, {{SVXPeerIDManagerFromIdentityUserInfoKey, Value("x")}})}};
    auto query = [&] { account->identityQueryCompleted("tel:+15550100", service->queryService(), warning); };
    query();
    dispatcher.advance(1800);
    query();
    ASSERT_EQ(notices->posted.size(), 1u);
    EXPECT_EQ(notices->posted[0].title, "Quillo Failed");
    EXPECT_EQ(notices->posted[0].alternateButton, "Settings");
    EXPECT_TRUE(notices->posted[0].showOnLockScreen);
    dispatcher.advance(1801);
    query();
    EXPECT_EQ(notices->posted.size(), 2u);
    EXPECT_FALSE(account->hasPendingReRegister());
    platform::UserNotificationCenter::setSharedForTesting(nullptr);
}

TEST_F(AccountTest, AnAdHocAccountsQueryFailureReRegistersItsPrimary) {
    auto primary = load({{kSVXServiceDefaultsAccountTypeKey, Value(1)}});
    env->hold(primary);
    activateDeferringLaterRequests(*primary);
    primary->setRegistration(
        makeRegistration(1, std::nullopt, {}, Value::Data{1}, kSVXDRegistrationStatusRegistered));
    auto adHocService = makeService("com.orvale.relay", {{SVXServicePropertyAdHocServiceType, Value(2)}});
    auto adHoc =
        SVXDAccount::createAdHocAccountWithLoginID("a@example.com", adHocService, "U9", 1, {}, "U1", env);
    ASSERT_TRUE(adHoc);
    adHoc->writeAccountDefaults(
        {{kSVXServiceDefaultsAliasesKey, Value(Value::Array{alias("a@example.com", 3)})}}, true);
    activateDeferringLaterRequests(*adHoc);
    adHoc->identityQueryCompleted(
        "mailto:a@example.com", adHocService->queryService(),
        {{"mailto:b@example.com",
          platform::Error("VroErrorDomain", 5000, {{SVXPeerIDManagerFromIdentityUserInfoKey, Value("x")}})}});
    EXPECT_TRUE(primary->hasPendingReRegister());
    EXPECT_FALSE(adHoc->hasPendingReRegister());
}

}  // namespace
}  // namespace svx
