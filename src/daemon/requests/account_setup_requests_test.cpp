// Account set-up, add, update and remove, sent by a client over its real connection to a started
// daemon: who is served, which accounts come to exist, what reaches the password manager and what
// the client hears back.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "daemon/accounts/account.h"
#include "daemon/accounts/account_controller.h"
#include "daemon/accounts/account_record_keys.h"
#include "daemon/accounts/device_account_environment.h"
#include "daemon/accounts/fake_account_environment.h"
#include "daemon/core/daemon_test_support.h"
#include "daemon/core/entitlements.h"
#include "daemon/core/service_properties.h"
#include "daemon/registration/control/registration_error.h"
#include "daemon/registration/control/registration_test_support.h"
#include "daemon/requests/account_request_frame.h"
#include "daemon/requests/account_request_handler.h"
#include "platform/password_manager.h"
#include "platform/velkor.h"

namespace svx {
namespace {

using platform::Value;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

constexpr const char* kSetupSelector =
    "setupAccountWithLoginID:serviceName:accountType:accountConfig:authToken:password:transactionID:";
constexpr const char* kAddSelector = "addAccountWithLoginID:serviceName:uniqueID:accountType:accountInfo:";
constexpr const char* kUpdateSelector = "updateAccount:withAccountInfo:";
constexpr const char* kRemoveSelector = "_removeAccount:";
constexpr const char* kRemoveAndDeregisterSelector = "_removeAndDeregisterAccount:";

// The primary service has two linked services and (being the multiplexed service) one ad-hoc
// service riding on it; the plain service has neither.
constexpr const char* kPrimary = "com.orvale.private.zelkin.multiplex1";
constexpr const char* kLinkedA = "com.orvale.private.zelkin.linked-a";
constexpr const char* kLinkedB = "com.orvale.private.zelkin.linked-b";
constexpr const char* kAdHoc = "com.orvale.adhoc";
constexpr const char* kPlain = "com.orvale.tesmor";
// The registry keeps one account per service and type: each request of the entitlement table acts
// on a service of its own.
constexpr const char* kForAdd = "com.orvale.for-add";
constexpr const char* kForUpdate = "com.orvale.for-update";
constexpr const char* kForRemove = "com.orvale.for-remove";
constexpr const char* kForDeregister = "com.orvale.for-deregister";

// The daemon's own device side on a device that identifies phone numbers by SMS, so that activation
// keeps the phone-number accounts these requests set up, and gives their new records the number
// the device was last identified with.
class SMSDeviceAccountEnvironment : public SVXDDeviceAccountEnvironment {
  public:
    using SVXDDeviceAccountEnvironment::SVXDDeviceAccountEnvironment;
    platform::DeviceSupport* registrationDeviceSupport() const override {
        m_world.device.sms = m_world.device.smsIdentification = true;
        return &m_world.device;
    }
    SVXOrvaleRegistrationVelkorManager* registrationVelkorManager() const override { return &m_world.velkor; }
    void identify(const std::string& number) { m_world.velkor.setSMSSignature("sms-signature", number); }

  private:
    mutable testing::RecordWorld m_world;
};

std::vector<Value::Dict> serviceDefinitions() {
    auto primary = daemontest::serviceDefinition(kPrimary);
    primary[SVXServicePropertyLinkedServices] = Value(Value::Array{Value(kLinkedA), Value(kLinkedB)});
    auto adHoc = daemontest::serviceDefinition(kAdHoc);
    adHoc[SVXServicePropertyAdHocServiceType] = Value(1);
    adHoc[SVXServicePropertyWantsPhoneNumberAccount] = Value(true);
    return {primary,
            daemontest::serviceDefinition(kLinkedA),
            daemontest::serviceDefinition(kLinkedB),
            adHoc,
            daemontest::serviceDefinition(kPlain),
            daemontest::serviceDefinition(kForAdd),
            daemontest::serviceDefinition(kForUpdate),
            daemontest::serviceDefinition(kForRemove),
            daemontest::serviceDefinition(kForDeregister)};
}

Value list(std::initializer_list<Value> items) {
    return Value(Value::Array(items));
}

// One setupCompleteForAccount:transactionID:setupError: as the client received it.
struct SetupAnswer {
    std::optional<std::string> uniqueID;
    std::optional<std::string> transactionID;
    std::optional<platform::Error> error;
};

class AccountSetupRequestTest : public ::testing::Test {
  protected:
    AccountSetupRequestTest() {
        daemontest::grantThisProgram({{kSVXMessagingEntitlement, Value(true)}});
        harness.start();
        handler =
            std::make_shared<SVXAccountRequestHandler>(*harness.daemon, [this]() -> SVXDAccountController& {
                registryUsedOnMain.push_back(platform::Queue::main().isCurrent());
                return registry;
            });
        handler->setPasswordManager(&passwords);
        harness.daemon->setRequestHandler(SVXDaemonRequestFamily::Accounts, handler);
        client = daemontest::TestClient::connect(platform::Queue::main());
        EXPECT_TRUE(client);
        client->requestGrant("setup-client");
        EXPECT_TRUE(harness.runUntil([&] { return client->callbacks().size() == 1; }));
        registry.loadStoredAccounts();
    }

    // The row's registration entitlement (none: the key is absent).
    void entitle(std::optional<Value> value) {
        std::lock_guard lock(harness.daemon->listenerLock());
        auto& entitlements = harness.daemon->listenerRecordsForTesting().back().entitlements;
        if (value)
            entitlements[kSVXRegistrationEntitlement] = *value;
        else
            entitlements.erase(kSVXRegistrationEntitlement);
    }

    // Sends the request and runs until the daemon has handled it and the client has heard what
    // it was sent.
    void request(const char* selector, std::vector<Value> arguments) {
        ASSERT_TRUE(client->call(selector, std::move(arguments)));
        settle();
    }
    void settle() {
        for (int i = 0; i < 20; ++i)
            harness.dispatcher.runUntilIdle();
    }

    void setup(const std::string& login, const std::string& service, std::int64_t type,
               Value::Dict config = {}, Value authToken = Value(), Value password = Value(),
               Value transactionID = Value("T1")) {
        if (type == SVXAccountTypePhoneNumber)
            device->identify(login);
        request(kSetupSelector, {Value(login), Value(service), Value(type), Value(std::move(config)),
                                 std::move(authToken), std::move(password), std::move(transactionID)});
    }

    std::vector<SetupAnswer> answers() const {
        std::vector<SetupAnswer> out;
        for (const auto& callback : client->callbacks()) {
            if (callback.selector != "setupCompleteForAccount:transactionID:setupError:")
                continue;
            const auto* uniqueID = callback.arguments.at(0).asString();
            const auto* transactionID = callback.arguments.at(1).asString();
            out.push_back({uniqueID ? std::optional(*uniqueID) : std::nullopt,
                           transactionID ? std::optional(*transactionID) : std::nullopt,
                           platform::Error::fromValue(callback.arguments.at(2))});
        }
        return out;
    }

    std::shared_ptr<SVXDAccount> accountOn(const std::string& service, const std::string& login) {
        for (const auto& account : registry.accounts())
            if (account->service()->identifier() == service && account->loginID() == login)
                return account;
        return nullptr;
    }

    std::shared_ptr<SVXDAccount> addDirectly(const std::string& service, const std::string& uniqueID,
                                             const std::string& login) {
        auto account = SVXDAccount::createWithLoginID(
            login, harness.serviceController.serviceWithIdentifier(service), uniqueID,
            SVXAccountTypePhoneNumber, {}, registry.accountEnvironment());
        registry.addAccount(account);
        return account;
    }

    daemontest::DaemonHarness harness{serviceDefinitions()};
    std::shared_ptr<SMSDeviceAccountEnvironment> device =
        std::make_shared<SMSDeviceAccountEnvironment>([this] { return harness.daemon.get(); });
    SVXDAccountController registry{accounttest::collaborators(
        &harness.preferences, [this] { return harness.serviceController.allServices(); }, device)};
    platform::InMemoryCredentialStore credentials;
    platform::PasswordManager passwords{&credentials};
    std::shared_ptr<SVXAccountRequestHandler> handler;
    std::vector<bool> registryUsedOnMain;  // for each time the handler asked for the registry
    std::unique_ptr<daemontest::TestClient> client;
};

TEST_F(AccountSetupRequestTest, RefusalsAnswerTheirCodeWithoutAccountOrTransactionAndCreateNothing) {
    struct Case {
        const char* what;
        std::optional<Value> entitlement;
        std::string login;
        std::string service;
        std::int64_t type;
        std::int64_t code;
    };
    const Value entitledForPlain = list({Value(kPlain)});
    const std::vector<Case> cases{
        {"no entitlement", std::nullopt, "me@example.com", kPlain, 1, SVXAccountSetupErrorNotEntitled},
        {"a boolean never grants registration", Value(true), "me@example.com", kPlain, 1,
         SVXAccountSetupErrorNotEntitled},
        {"a list without the service", list({Value(kLinkedA)}), "me@example.com", kPlain, 1,
         SVXAccountSetupErrorNotEntitled},
        // The entitlement test comes before the service-name test.
        {"no service name, boolean", Value(true), "me@example.com", "", 1, SVXAccountSetupErrorNotEntitled},
        {"no login ID", entitledForPlain, "", kPlain, 1, SVXAccountSetupErrorNoLoginID},
        {"no service name, listed as empty", list({Value("")}), "me@example.com", "", 1,
         SVXAccountSetupErrorNoServiceName},
        {"unknown service", list({Value("com.orvale.nowhere")}), "me@example.com", "com.orvale.nowhere", 1,
         SVXAccountSetupErrorUnknownService},
        {"ad-hoc service", list({Value(kAdHoc)}), "me@example.com", kAdHoc, 1,
         SVXAccountSetupErrorAdHocService},
        {"unknown account type", entitledForPlain, "me@example.com", kPlain, 7,
         SVXAccountSetupErrorInvalidAccountType},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::size_t before = answers().size();
        entitle(c.entitlement);
        setup(c.login, c.service, c.type, {}, Value(), Value("pw"), Value("T-refused"));
        const auto all = answers();
        ASSERT_EQ(all.size(), before + 1);
        const SetupAnswer& answer = all.back();
        EXPECT_EQ(answer.uniqueID, std::nullopt);
        EXPECT_EQ(answer.transactionID, std::nullopt);
        ASSERT_TRUE(answer.error);
        EXPECT_EQ(*answer.error, platform::Error(SVXAccountRegistrationErrorDomain, c.code));
        EXPECT_THAT(registry.accounts(), IsEmpty());
        EXPECT_EQ(passwords.passwordForUsername("me@example.com", c.service), std::nullopt);
    }
}

TEST_F(AccountSetupRequestTest,
       TwoLinkedServicesGiveThreeAccountsAndOnlyThePrimaryAnswersWithTheTransaction) {
    entitle(list({Value(kPrimary), Value(kLinkedA), Value(kLinkedB)}));
    setup("+15550100", kPrimary, SVXAccountTypePhoneNumber);

    auto primary = accountOn(kPrimary, "+15550100");
    auto linkedA = accountOn(kLinkedA, "+15550100");
    auto linkedB = accountOn(kLinkedB, "+15550100");
    auto adHoc = accountOn(kAdHoc, "+15550100");
    ASSERT_TRUE(primary && linkedA && linkedB && adHoc);
    EXPECT_EQ(registry.accounts().size(), 4u);  // the ad-hoc account is the registry's own
    EXPECT_THAT(registry.enabledAccounts(), UnorderedElementsAre(primary->uniqueID(), adHoc->uniqueID(),
                                                                 linkedA->uniqueID(), linkedB->uniqueID()));
    EXPECT_THAT(answers(), IsEmpty());  // nothing before registration has an outcome

    primary->setRegistrationStatus(SVXRegistrationStatusRegistered, -1, {});
    linkedA->setRegistrationStatus(SVXRegistrationStatusFailed, 24, {{"title", Value("Cannot sign in")}});
    linkedB->setRegistrationStatus(SVXRegistrationStatusRegistered, -1, {});
    settle();

    const auto all = answers();
    ASSERT_EQ(all.size(), 4u);
    EXPECT_EQ(all[0].uniqueID, primary->uniqueID());
    EXPECT_EQ(all[0].transactionID, "T1");
    EXPECT_EQ(all[0].error, std::nullopt);
    EXPECT_EQ(all[1].uniqueID, adHoc->uniqueID());
    EXPECT_EQ(all[1].transactionID, "T1");
    // A failed registration answers with the client reason and the alert the account kept.
    EXPECT_EQ(all[2].uniqueID, linkedA->uniqueID());
    EXPECT_EQ(all[2].transactionID, std::nullopt);
    const std::int64_t reason = SVXRegistrationErrorReasonFromRegistrationError(24);
    ASSERT_NE(reason, -1);
    EXPECT_EQ(all[2].error, platform::Error(SVXAccountRegistrationErrorDomain, reason,
                                            {{"title", Value("Cannot sign in")}}));
    EXPECT_EQ(all[3].uniqueID, linkedB->uniqueID());
    EXPECT_EQ(all[3].transactionID, std::nullopt);
    EXPECT_EQ(all[3].error, std::nullopt);
}

TEST_F(AccountSetupRequestTest, WithoutATransactionIDTheAccountsAreSetUpButNobodyIsAnswered) {
    entitle(list({Value(kPrimary), Value(kLinkedA), Value(kLinkedB)}));
    setup("+15550111", kPrimary, SVXAccountTypePhoneNumber, {}, Value(), Value("pw-111"), Value(""));
    for (const auto& account : registry.accounts())
        account->setRegistrationStatus(SVXRegistrationStatusRegistered, -1, {});
    settle();
    EXPECT_EQ(registry.accounts().size(), 4u);
    EXPECT_THAT(answers(), IsEmpty());
    EXPECT_EQ(passwords.passwordForUsername("+15550111", kPrimary), "pw-111");
}

TEST_F(AccountSetupRequestTest,
       ARepeatedSetUpUpdatesTheAccountMakesNoLinkedOnesAndAnswersAtOnceWhenRegistered) {
    entitle(list({Value(kPrimary), Value(kLinkedA), Value(kLinkedB)}));
    setup("+15550122", kPrimary, SVXAccountTypePhoneNumber);
    auto primary = accountOn(kPrimary, "+15550122");
    ASSERT_TRUE(primary);
    primary->setRegistrationStatus(SVXRegistrationStatusRegistered, -1, {});
    settle();
    const std::size_t accounts = registry.accounts().size();
    const std::size_t before = answers().size();

    setup("+15550122", kPrimary, SVXAccountTypePhoneNumber, {{"Nickname", Value("watch")}}, Value(), Value(),
          Value("T2"));
    EXPECT_EQ(registry.accounts().size(), accounts);
    EXPECT_EQ(accountOn(kPrimary, "+15550122"), primary);
    EXPECT_EQ(primary->accountInfo().at("Nickname"), Value("watch"));
    const auto all = answers();
    ASSERT_GE(all.size(), before + 2);  // the primary and its ad-hoc account, at once
    EXPECT_EQ(all[before].uniqueID, primary->uniqueID());
    EXPECT_EQ(all[before].transactionID, "T2");
    EXPECT_EQ(all[before].error, std::nullopt);
}

// The answer reads the registration's error code as the account does: only a whole number other
// than -1 is an error; a missing code, or one of another kind, is none.
TEST_F(AccountSetupRequestTest, TheAnswerReadsTheErrorCodeAsTheAccountDoes) {
    entitle(list({Value(kPlain)}));
    setup("+15550133", kPlain, SVXAccountTypePhoneNumber);
    auto account = accountOn(kPlain, "+15550133");
    ASSERT_TRUE(account);
    const Value::Dict alert{{"title", Value("Cannot sign in")}};
    const struct {
        const char* what;
        std::optional<Value> code;
        std::optional<std::int64_t> answered;
    } cases[] = {
        {"a code", Value(24), 24},
        {"no error", Value(-1), std::nullopt},
        {"no code", std::nullopt, std::nullopt},
        {"a code in text", Value("24"), std::nullopt},
        {"a fractional code", Value(24.5), std::nullopt},
        {"a list", Value(Value::Array{Value(24)}), std::nullopt},
    };
    int transaction = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Value::Dict info{
            {kSVXServiceDefaultsRegistrationInfoStatusKey, Value(SVXRegistrationStatusRegistered)},
            {kSVXServiceDefaultsRegistrationInfoAlertInfoKey, Value(alert)}};
        if (c.code)
            info[kSVXServiceDefaultsRegistrationInfoErrorCodeKey] = *c.code;
        account->writeAccountDefaults({{kSVXServiceDefaultsRegistrationInfoKey, Value(std::move(info))}},
                                      true);
        const std::string transactionID = "T-code-" + std::to_string(++transaction);
        const std::size_t before = answers().size();
        // Registered already: answered at once.
        setup("+15550133", kPlain, SVXAccountTypePhoneNumber, {}, Value(), Value(), Value(transactionID));
        const auto all = answers();
        ASSERT_EQ(all.size(), before + 1);
        EXPECT_EQ(all.back().uniqueID, account->uniqueID());
        EXPECT_EQ(all.back().transactionID, transactionID);
        if (c.answered)
            EXPECT_EQ(all.back().error,
                      platform::Error(SVXAccountRegistrationErrorDomain, *c.answered, alert));
        else
            EXPECT_EQ(all.back().error, std::nullopt);
    }
}

// A request sent with a priority arrives on that priority's queue; it is served on the main queue,
// where the registry lives.
TEST_F(AccountSetupRequestTest, ARequestSentWithAPriorityIsServedOnTheMainQueue) {
    entitle(list({Value(kPlain)}));
    device->identify("+15550140");
    ASSERT_TRUE(client->call(
        kSetupSelector,
        {Value("+15550140"), Value(kPlain), Value(0), Value(Value::Dict{}), Value(), Value(), Value("T-P")},
        300));
    settle();
    EXPECT_TRUE(accountOn(kPlain, "+15550140"));
    ASSERT_FALSE(registryUsedOnMain.empty());
    EXPECT_THAT(registryUsedOnMain, ::testing::Each(true));
}

// Only enabled accounts count as existing: a disabled one of the same login is replaced.
TEST_F(AccountSetupRequestTest, ASetUpReplacesADisabledAccountOfTheSameLogin) {
    entitle(list({Value(kPlain)}));
    addDirectly(kPlain, "OLD", "+15550130");
    ASSERT_FALSE(registry.isEnabledAccount("OLD"));
    setup("+15550130", kPlain, SVXAccountTypePhoneNumber);
    EXPECT_EQ(registry.accountWithUniqueID("OLD"), nullptr);
    auto account = accountOn(kPlain, "+15550130");
    ASSERT_TRUE(account);
    EXPECT_NE(account->uniqueID(), "OLD");
    EXPECT_TRUE(account->isEnabled());
}

TEST_F(AccountSetupRequestTest, CredentialsReachThePasswordManagerAndNoLogLineOrPreferenceFile) {
    constexpr const char* kPassword = "hunter2-very-secret";
    constexpr const char* kToken = "tok-0f1e2d3c-secret";
    entitle(list({Value(kPlain)}));
    // A client may put the secrets into the configuration too; none of them may stay there.
    setup("Me@Example.com", kPlain, SVXAccountTypePhoneNumber,
          {{kSVXServiceDefaultsAuthorizationIDKey, Value("D:1234")},
           {kSVXServiceDefaultsAuthTokenKey, Value(kToken)},
           {"Remember", Value(kPassword)},
           {"Nested", Value(Value::Dict{{"password", Value("another-secret-7")},
                                        {"list", list({Value(kToken), Value("kept")})}})}},
          Value(kToken), Value(kPassword));

    EXPECT_EQ(passwords.passwordForUsername("me@example.com", kPlain), kPassword);
    const auto token = passwords.authTokenForUsername("me@example.com", kPlain);
    ASSERT_TRUE(token);
    EXPECT_EQ(token->authToken, kToken);
    EXPECT_EQ(token->profileID, "D:1234");
    EXPECT_TRUE(harness.log.contains(
        "Successfully updated password for account (me@example.com:com.orvale.tesmor): YES"));
    EXPECT_TRUE(harness.log.contains(
        "Successfully updated auth token for account (me@example.com:com.orvale.tesmor): YES"));

    auto account = accountOn(kPlain, "Me@Example.com");
    ASSERT_TRUE(account);
    EXPECT_EQ(account->accountInfo().at(kSVXServiceDefaultsAuthorizationIDKey), Value("D:1234"));
    EXPECT_EQ(account->accountInfo().at("Nested"), Value(Value::Dict{{"list", list({Value("kept")})}}));
    registry.storeAccounts();
    for (const auto& service : harness.serviceController.allServices()) {
        const std::string stored =
            harness.preferences.copyValue(kSVXServiceDefaultsAccounts, service->preferencesDomain())
                .description();
        EXPECT_EQ(stored.find(kPassword), std::string::npos) << service->identifier();
        EXPECT_EQ(stored.find(kToken), std::string::npos) << service->identifier();
        EXPECT_EQ(stored.find("another-secret-7"), std::string::npos) << service->identifier();
    }
    for (const auto& record : harness.log.records()) {
        EXPECT_EQ(record.message.find(kPassword), std::string::npos) << record.message;
        EXPECT_EQ(record.message.find(kToken), std::string::npos) << record.message;
        EXPECT_EQ(record.message.find("another-secret-7"), std::string::npos) << record.message;
    }
}

TEST_F(AccountSetupRequestTest, EachRequestServesOnlyACallerListedForTheService) {
    struct Grant {
        const char* what;
        std::optional<Value> entitlement;
        bool served;
    };
    const Value allFive =
        list({Value(kPlain), Value(kForAdd), Value(kForUpdate), Value(kForRemove), Value(kForDeregister)});
    const std::vector<Grant> grants{
        {"none", std::nullopt, false},
        {"boolean", Value(true), false},
        {"list without the services", list({Value(kLinkedA)}), false},
        {"list with the services", allFive, true},
    };
    int round = 0;
    for (const Grant& grant : grants) {
        SCOPED_TRACE(grant.what);
        const std::string n = std::to_string(++round);
        auto toUpdate = addDirectly(kForUpdate, "U" + n, "+1555020" + n);
        addDirectly(kForRemove, "R" + n, "+1555030" + n);
        addDirectly(kForDeregister, "D" + n, "+1555040" + n);
        entitle(grant.entitlement);

        const std::size_t before = answers().size();
        setup("+1555010" + n, kPlain, SVXAccountTypePhoneNumber);
        request(kAddSelector,
                {Value("+1555050" + n), Value(kForAdd), Value("A" + n), Value(0), Value(Value::Dict{})});
        request(kUpdateSelector, {Value("U" + n), Value(Value::Dict{{"Nickname", Value("n" + n)}})});
        request(kRemoveSelector, {Value("R" + n)});
        request(kRemoveAndDeregisterSelector, {Value("D" + n)});

        const auto all = answers();
        if (grant.served) {
            EXPECT_EQ(all.size(), before);  // no refusal; the account answers once registered
            EXPECT_TRUE(accountOn(kPlain, "+1555010" + n));
        } else {
            ASSERT_EQ(all.size(), before + 1);
            EXPECT_EQ(all.back().error,
                      platform::Error(SVXAccountRegistrationErrorDomain, SVXAccountSetupErrorNotEntitled));
            EXPECT_FALSE(accountOn(kPlain, "+1555010" + n));
        }
        EXPECT_EQ(registry.accountWithUniqueID("A" + n) != nullptr, grant.served);
        EXPECT_EQ(toUpdate->accountInfo().contains("Nickname"), grant.served);
        EXPECT_EQ(registry.accountWithUniqueID("R" + n) == nullptr, grant.served);
        EXPECT_EQ(registry.accountWithUniqueID("D" + n) == nullptr, grant.served);
    }
}

// Linked accounts come only on the linked services the client may register on: a client entitled
// for one service makes no account appear on another.
TEST_F(AccountSetupRequestTest, AddCreatesTheAccountWithItsLinkedAccountsOnceAndNeverAnswers) {
    entitle(list({Value(kPrimary), Value(kPlain), Value(kLinkedA)}));
    request(kAddSelector,
            {Value(" +1 (555) 060-0001 "), Value(kPrimary), Value("ADD-1"), Value(0), Value(Value::Dict{})});
    auto added = registry.accountWithUniqueID("ADD-1");
    ASSERT_TRUE(added);
    EXPECT_EQ(added->loginID(), "+15550600001");
    EXPECT_TRUE(accountOn(kLinkedA, "+15550600001"));
    EXPECT_FALSE(accountOn(kLinkedB, "+15550600001"));
    EXPECT_TRUE(harness.log.contains(std::string("Not creating a linked account on ") + kLinkedB));
    EXPECT_FALSE(added->isEnabled());  // add neither enables nor registers
    const std::size_t accounts = registry.accounts().size();

    // The same unique ID again changes nothing; on another service it is not the same account.
    request(kAddSelector,
            {Value("+15550600001"), Value(kPrimary), Value("ADD-1"), Value(0), Value(Value::Dict{})});
    EXPECT_EQ(registry.accounts().size(), accounts);
    request(kAddSelector,
            {Value("+15550600002"), Value(kPlain), Value("ADD-1"), Value(0), Value(Value::Dict{})});
    EXPECT_TRUE(harness.log.contains("Unique ID matches but not service name for account"));
    // No unique ID: the account gets a fresh one.
    request(kAddSelector, {Value("+15550600003"), Value(kPlain), Value(), Value(0), Value(Value::Dict{})});
    EXPECT_TRUE(accountOn(kPlain, "+15550600003"));
    EXPECT_THAT(answers(), IsEmpty());
}

TEST_F(AccountSetupRequestTest, AnAccountTheRegistryRefusesGetsNoLinkedAccountsNowOrAfterARestart) {
    entitle(list({Value(kPrimary), Value(kPlain)}));
    const auto owner = addDirectly(kPlain, "TAKEN-1", "+15550600009");
    ASSERT_TRUE(owner);
    request(kAddSelector,
            {Value("+15550600010"), Value(kPrimary), Value("TAKEN-1"), Value(0), Value(Value::Dict{})});
    EXPECT_TRUE(harness.log.contains("that belongs to another account"));
    EXPECT_EQ(registry.accountWithUniqueID("TAKEN-1"), owner);
    const auto accountsIn = [](SVXDAccountController& accounts) {
        std::vector<std::string> found;
        for (const auto& account : accounts.accounts())
            found.push_back(account->service()->identifier() + " " + account->loginID().value_or(""));
        return found;
    };
    EXPECT_THAT(accountsIn(registry), ElementsAre(std::string(kPlain) + " +15550600009"));

    registry.storeAccounts();
    SVXDAccountController restarted{accounttest::collaborators(
        &harness.preferences, [this] { return harness.serviceController.allServices(); }, device)};
    restarted.loadStoredAccounts();
    EXPECT_THAT(accountsIn(restarted), ElementsAre(std::string(kPlain) + " +15550600009"));
}

TEST_F(AccountSetupRequestTest, RemoveTakesTheLinkedAccountsAlongAndRemoveAndDeregisterDisablesThemFirst) {
    entitle(list({Value(kPrimary), Value(kLinkedA), Value(kLinkedB)}));
    request(kRemoveSelector, {Value("")});
    EXPECT_TRUE(harness.log.contains("No uniqueID provided, bailing"));

    setup("+15550700", kPrimary, SVXAccountTypePhoneNumber);
    auto primary = accountOn(kPrimary, "+15550700");
    ASSERT_TRUE(primary);
    request(kRemoveSelector, {Value(primary->uniqueID())});
    EXPECT_THAT(registry.accounts(), IsEmpty());  // the ad-hoc one goes with its primary

    setup("+15550701", kPrimary, SVXAccountTypePhoneNumber);
    primary = accountOn(kPrimary, "+15550701");
    ASSERT_TRUE(primary);
    const auto linked = primary->linkedAccounts().value_or(SVXDAccountController::AccountList{});
    ASSERT_EQ(linked.size(), 2u);
    harness.log.clear();
    request(kRemoveAndDeregisterSelector, {Value(primary->uniqueID())});
    EXPECT_THAT(registry.accounts(), IsEmpty());
    EXPECT_THAT(registry.enabledAccounts(), IsEmpty());
    EXPECT_EQ(harness.log.count("Disabling and removing linked account: "), 2u);
}

// The frame the per-account requests share: the account first, then its linked accounts in order,
// each logged; an unknown account or an unentitled caller gets nothing done.
TEST_F(AccountSetupRequestTest, ThePerAccountFrameActsOnTheAccountThenItsLinkedAccounts) {
    entitle(list({Value(kPrimary), Value(kLinkedA), Value(kLinkedB)}));
    setup("+15550800", kPrimary, SVXAccountTypePhoneNumber);
    auto primary = accountOn(kPrimary, "+15550800");
    ASSERT_TRUE(primary);
    std::shared_ptr<platform::qlm::LocalObject> caller;
    {
        std::lock_guard lock(harness.daemon->listenerLock());
        caller = harness.daemon->listenerRecordsForTesting().back().localObject;
    }
    std::vector<std::string> visited;
    const auto visit = [&](const std::shared_ptr<SVXDAccount>& account) {
        visited.push_back(account->service()->identifier());
    };
    harness.log.clear();
    EXPECT_TRUE(SVXPerformOnAccountAndLinkedAccounts(*harness.daemon, registry, primary->uniqueID(), caller,
                                                     kSVXRegistrationEntitlement,
                                                     "Calling out to linked account: %@", visit));
    EXPECT_THAT(visited, ElementsAre(kPrimary, kLinkedA, kLinkedB));
    EXPECT_EQ(harness.log.count("Calling out to linked account: "), 2u);

    visited.clear();
    EXPECT_FALSE(SVXPerformOnAccountAndLinkedAccounts(*harness.daemon, registry, "NO-SUCH-ID", caller,
                                                      kSVXRegistrationEntitlement,
                                                      "Calling out to linked account: %@", visit));
    entitle(Value(true));
    EXPECT_FALSE(SVXPerformOnAccountAndLinkedAccounts(*harness.daemon, registry, primary->uniqueID(), caller,
                                                      kSVXRegistrationEntitlement,
                                                      "Calling out to linked account: %@", visit));
    EXPECT_THAT(visited, IsEmpty());
}

// The helpers block until the manager's completion has run, on the manager's own thread.
TEST(AccountCredentialHelpersTest, StoreThroughTheManagersOwnQueueAndAlwaysReturn) {
    platform::CapturedLog log;
    platform::InMemoryCredentialStore store;
    platform::PasswordManager passwords{&store};
    SVXSetPasswordAndWait("pw", "User@Example.com", "com.orvale.tesmor", passwords);
    EXPECT_EQ(passwords.passwordForUsername("user@example.com", "com.orvale.tesmor"), "pw");
    SVXSetAuthTokenAndWait("tok", "User@Example.com", std::nullopt, "mailto:user@example.com",
                           "com.orvale.tesmor", passwords);
    EXPECT_EQ(passwords.authTokenForUsername("user@example.com", "com.orvale.tesmor")->selfHandle,
              "mailto:user@example.com");
    // A store the manager refuses still completes, and the helper returns.
    SVXSetPasswordAndWait("pw", "user@example.com", "", passwords);
    EXPECT_TRUE(log.contains("Successfully updated password for account (user@example.com:): NO"));
    // No login ID: nothing is asked of the manager.
    SVXSetPasswordAndWait("pw", "", "com.orvale.tesmor", passwords);
    EXPECT_EQ(log.count("Successfully updated password"), 2u);
}

}  // namespace
}  // namespace svx
