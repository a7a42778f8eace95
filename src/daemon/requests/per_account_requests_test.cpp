#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "daemon/accounts/account.h"
#include "daemon/accounts/account_record_keys.h"
#include "daemon/accounts/account_test_support.h"
#include "daemon/core/entitlements.h"
#include "daemon/requests/account_requests_test_fixture.h"
#include "platform/value.h"

namespace svx {
namespace {

using platform::Value;
using ::testing::AnyOf;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

class PerAccountRequestsTest : public requesttest::AccountRequestsTest {
  protected:
    platform::qlm::MessageContext entitledCaller() {
        return addClient({{kSVXRegistrationEntitlement, Value(Value::Array{Value(kMainService)})}});
    }

    std::size_t logCount(const std::string& text) const { return harness.log.count(text); }
    // Whether one message holds both texts.
    bool logged(const std::string& text, const std::string& also) const {
        const auto messages = logMessages();
        return std::any_of(messages.begin(), messages.end(), [&](const std::string& message) {
            return message.find(text) != std::string::npos && message.find(also) != std::string::npos;
        });
    }

    // The position of the first message containing `text` from `from` on; the end when none.
    std::size_t position(const std::string& text, std::size_t from = 0) const {
        const auto messages = logMessages();
        for (std::size_t i = from; i < messages.size(); ++i)
            if (messages[i].find(text) != std::string::npos)
                return i;
        return messages.size();
    }

    // Whether the log, since it was last cleared, shows each account's registration started.
    std::vector<bool> registrationStarted() const {
        std::vector<bool> out;
        for (const char* id : {kMain, kLinkedA, kLinkedB})
            out.push_back(logged("Re-register called (Environment: ", std::string("UniqueID: ") + id + " "));
        return out;
    }
};

// One table for the per-account requests and the daemon-wide registration requests: each against
// a client with none of its entitlement, a true value, and lists with and without the service. A
// per-account request is granted only by a list naming the account's service; a daemon-wide one,
// tested without a service, only by a true value.
TEST_F(PerAccountRequestsTest, EachRequestIsGrantedOnlyByTheEntitlementFormItTests) {
    // What shows that the request acted.
    const auto linkedCall = [this] { return logCount(std::string("linked account: ") + kLinkedA) > 0; };
    struct Row {
        const char* selector;
        std::vector<Value> arguments;
        const char* entitlement;
        bool perService;
        std::function<bool()> acted;
    };
    const Value main(kMain);
    const Value aliases(Value::Array{Value("mailto:alias@example.com")});
    const std::vector<Row> rows = {
        {"enableAccount:", {main}, kSVXRegistrationEntitlement, true, linkedCall},
        {"setLoginID:forAccount:", {Value(kLogin), main}, kSVXRegistrationEntitlement, true, linkedCall},
        {"authTokenChanged:forAccount:",
         {Value("token"), main},
         kSVXRegistrationEntitlement,
         true,
         linkedCall},
        {"passwordChanged:forAccount:",
         {Value("password"), main},
         kSVXRegistrationEntitlement,
         true,
         linkedCall},
        {"authenticateAccount:", {main}, kSVXRegistrationEntitlement, true, linkedCall},
        {"updateAuthorizationCredentials:token:forAccount:",
         {Value("ID"), Value("token"), main},
         kSVXRegistrationEntitlement,
         true,
         linkedCall},
        {"validateProfileForAccount:", {main}, kSVXRegistrationEntitlement, true, linkedCall},
        {"addAliases:toAccount:", {aliases, main}, kSVXRegistrationEntitlement, true, linkedCall},
        {"removeAliases:fromAccount:", {aliases, main}, kSVXRegistrationEntitlement, true, linkedCall},
        {"validateAliases:forAccount:", {aliases, main}, kSVXRegistrationEntitlement, true, linkedCall},
        {"unvalidateAliases:forAccount:", {aliases, main}, kSVXRegistrationEntitlement, true, linkedCall},
        {"registerAccount:", {main}, kSVXRegistrationEntitlement, true, linkedCall},
        {"unregisterAccount:", {main}, kSVXRegistrationEntitlement, true, linkedCall},
        {"_reregisterAndReidentify:account:",
         {Value(1), main},
         kSVXRegistrationEntitlement,
         true,
         linkedCall},
        {"deactivateAndPurgeIdentifyForAccount:", {main}, kSVXRegistrationEntitlement, true, linkedCall},
        {"hardDeregister",
         {},
         kSVXRegistrationResetEntitlement,
         false,
         [this] { return daemon->isHardReset(); }},
        {"kickGetDependentForAccount:",
         {Value("unknown")},
         kSVXNubraSignInHackEntitlement,
         false,
         [this] {
             return logCount(std::string("Issued dependent registration check for account: ") + kMain) > 0;
         }},
        {"recoverSMSSignature:",
         {Value(kPhone)},
         kSVXNubraSignInHackEntitlement,
         false,
         [this] { return logCount(std::string("Recovering the SMS signature of ") + kPhone) > 0; }},
        {"reRegisterWithUserID:action:service:",
         {Value("D:1"), Value(2), Value(kMainService)},
         kSVXNubraSignInHackEntitlement,
         false,
         [this] { return !fakePushes.empty(); }},
        {"rollKeys", {}, kSVXKeyRollingEntitlement, false, [this] { return keyRolls > 0; }},
        // Late: a new password drops what the old one registered, and the dependent check wants a
        // registered account.
        {"passwordUpdatedForAccount:", {main}, kSVXRegistrationEntitlement, true, linkedCall},
        // Last: it leaves the accounts disabled, and the dependent check wants an enabled one.
        {"disableAccount:", {main}, kSVXRegistrationEntitlement, true, linkedCall},
    };
    struct Column {
        const char* name;
        std::optional<Value> value;  // none: the client holds no such entitlement
        bool grantsPerService;
        bool grantsWithoutService;
    };
    const Column columns[] = {
        {"none", std::nullopt, false, false},
        {"true", Value(true), false, true},
        {"list with the service", Value(Value::Array{Value(kMainService), Value(kOtherService)}), true,
         false},
        {"list without the service", Value(Value::Array{Value("svc.unrelated")}), false, false},
    };
    for (const Row& row : rows) {
        for (const Column& column : columns) {
            SCOPED_TRACE(std::string(row.selector) + " with " + column.name);
            harness.log.clear();
            fakePushes.clear();
            keyRolls = 0;
            daemon->setHardResetForTesting(false);
            Value::Dict entitlements;
            if (column.value)
                entitlements[row.entitlement] = *column.value;
            call(addClient(entitlements), row.selector, row.arguments);
            EXPECT_EQ(row.acted(), row.perService ? column.grantsPerService : column.grantsWithoutService);
        }
    }
    // An unknown caller is refused too, even with the account there.
    harness.log.clear();
    call(makeLocalObject()->messageContext(), "registerAccount:", {main});
    EXPECT_FALSE(linkedCall());
    EXPECT_TRUE(harness.log.contains("No listener found for local object"));
}

TEST_F(PerAccountRequestsTest, EnablingEnablesAndRegistersTheAccountThenItsLinkedOnesAndUpdatesTopicsOnce) {
    for (const char* id : {kMain, kLinkedA, kLinkedB})
        registry->disableAccountWithUniqueID(id);
    clients->events.clear();
    harness.log.clear();

    call(entitledCaller(), "enableAccount:", {Value(kMain)});
    EXPECT_THAT(clients->events,
                ElementsAre(std::string("enabled:") + kMain, std::string("enabled:") + kLinkedA,
                            std::string("enabled:") + kLinkedB));
    EXPECT_THAT(registrationStarted(), ElementsAre(true, true, true));
    EXPECT_EQ(logCount("Updating push handling with services"), 1u);
    // The topics follow the last linked account's registration.
    EXPECT_GT(position("Updating push handling with services"),
              position(std::string("Client requested re-register: ") + kLinkedB));
    EXPECT_LT(position(std::string("Enabling linked account: ") + kLinkedA),
              position(std::string("Enabling linked account: ") + kLinkedB));

    clients->events.clear();
    harness.log.clear();
    call(entitledCaller(), "disableAccount:", {Value(kMain)});
    EXPECT_THAT(clients->events,
                ElementsAre(std::string("disabled:") + kMain, std::string("disabled:") + kLinkedA,
                            std::string("disabled:") + kLinkedB));
    EXPECT_EQ(logCount("Updating push handling with services"), 1u);

    // An unknown account changes nothing and leaves the topics alone.
    harness.log.clear();
    call(entitledCaller(), "enableAccount:", {Value("ACCOUNT-UNKNOWN")});
    EXPECT_TRUE(harness.log.contains("No account found for ID: ACCOUNT-UNKNOWN"));
    EXPECT_EQ(logCount("Updating push handling with services"), 0u);
}

TEST_F(PerAccountRequestsTest, AnAccountOfAServiceTheListDoesNotNameIsLeftAlone) {
    // The caller may act for the main service only; the other service's account exists.
    call(entitledCaller(), "registerAccount:", {Value(kOther)});
    EXPECT_FALSE(accounttest::askedToRegister(harness.log, kOther));
    EXPECT_TRUE(harness.log.contains("Service not found"));
}

TEST_F(PerAccountRequestsTest, TheSameLoginInAnotherCaseRegistersNothingAndANewOneRegistersAllThree) {
    harness.log.clear();
    call(entitledCaller(), "setLoginID:forAccount:", {Value("USER@example.COM"), Value(kMain)});
    EXPECT_THAT(registrationStarted(), ElementsAre(false, false, false));

    call(entitledCaller(), "setLoginID:forAccount:", {Value("Someone.Else@Example.com"), Value(kMain)});
    EXPECT_THAT(registrationStarted(), ElementsAre(true, true, true));
    for (const char* id : {kMain, kLinkedA, kLinkedB})
        EXPECT_EQ(account(id)->loginID(), "someone.else@example.com") << id;
}

TEST_F(PerAccountRequestsTest, TheReRegisterFlagDecidesWhetherEveryAccountIdentifiesAgain) {
    // A whole number counts whichever way it is written; a fractional one, or none, reads as false.
    // (The protocol lets only numbers through.)
    const struct {
        Value flag;
        bool reidentifies;
    } cases[] = {
        {Value(0), false},   {Value(1), true},    {Value(1.0), true}, {Value(0.0), false},
        {Value(0.5), false}, {Value(2.5), false}, {Value(), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.flag.description());
        harness.log.clear();
        call(entitledCaller(), "_reregisterAndReidentify:account:", {c.flag, Value(kMain)});
        EXPECT_THAT(registrationStarted(), ElementsAre(true, true, true));
        EXPECT_EQ(logCount("  ** Re-registering **"), c.reidentifies ? 0u : 3u);
        EXPECT_EQ(logCount("  ** Re-identifying from beginning **"), c.reidentifies ? 3u : 0u);
        EXPECT_EQ(logCount("Calling out to linked account: "), 2u);
    }
}

TEST_F(PerAccountRequestsTest, AliasesAndRegistrationRequestsReachTheAccountAndItsLinkedOnes) {
    const auto caller = entitledCaller();
    // The main account registers its login already; the linked ones have no alias yet.
    const std::map<std::string, std::vector<std::string>> before{
        {kMain, account(kMain)->aliases()}, {kLinkedA, {}}, {kLinkedB, {}}};
    call(caller, "addAliases:toAccount:",
         {Value(Value::Array{Value("mailto:second@example.com"), Value(7)}), Value(kMain)});
    for (const char* id : {kMain, kLinkedA, kLinkedB}) {
        auto expected = before.at(id);
        expected.push_back("mailto:second@example.com");
        EXPECT_EQ(account(id)->aliases(), expected) << id;
    }
    // Each account's life cycle takes the request up (and, without a record, goes no further).
    call(caller, "authenticateAccount:", {Value(kMain)});
    for (const char* id : {kMain, kLinkedA, kLinkedB})
        EXPECT_TRUE(logged(" => Authenticate (Environment: ", std::string("UniqueID: ") + id)) << id;
    call(caller, "deactivateAndPurgeIdentifyForAccount:", {Value(kMain)});
    for (const char* id : {kMain, kLinkedA, kLinkedB})
        EXPECT_TRUE(logged(std::string(" => Deregister: ") + id + " (Environment: ", "")) << id;
    EXPECT_EQ(logCount(" => Purging my message protection identity"),
              3u * 2);  // registration and warning logs
}

// The secrets of the credential notices and of the authorization update reach the password manager
// (the account's own entry only) before the account hears of them, and never a log line or a
// preference domain.
TEST_F(PerAccountRequestsTest, CredentialNoticesKeepTheSecretOnlyInThePasswordManager) {
    const std::string password = "pw-4f1c-secret";
    const std::string token = "tok-9a2e-secret";
    const std::string authorizationToken = "auth-77b3-secret";
    const auto caller = entitledCaller();

    call(caller, "passwordChanged:forAccount:", {Value(password), Value(kMain)});
    // Stored under the lower-cased login and the service's name, before the notice.
    EXPECT_EQ(passwords.passwordForUsername("user@example.com", kMainServiceName), password);
    EXPECT_EQ(passwords.passwordForUsername("user@example.com", "A"), std::nullopt);
    EXPECT_EQ(passwords.passwordForUsername("user@example.com", "B"), std::nullopt);
    EXPECT_LT(position("Successfully updated password for account (user@example.com:Main): YES"),
              position(std::string("authenticationChanged: ") + kMain));
    for (const char* id : {kLinkedA, kLinkedB})
        EXPECT_EQ(logCount(std::string("authenticationChanged: ") + id), 1u) << id;

    harness.log.clear();
    call(caller, "authTokenChanged:forAccount:", {Value(token), Value(kMain)});
    const auto stored = passwords.authTokenForUsername("user@example.com", kMainServiceName);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->authToken, token);
    EXPECT_EQ(passwords.authTokenForUsername("user@example.com", "A"), std::nullopt);
    EXPECT_LT(position("Successfully updated auth token for account (user@example.com:Main): YES"),
              position(std::string("authenticationChanged: ") + kMain));
    // The password stays as it was: a token is kept apart from it.
    EXPECT_EQ(passwords.passwordForUsername("user@example.com", kMainServiceName), password);

    call(caller, "updateAuthorizationCredentials:token:forAccount:",
         {Value("AUTH-ID-1"), Value(authorizationToken), Value(kMain)});
    EXPECT_EQ(account(kLinkedB)->accountInfo().at(kSVXServiceDefaultsAuthorizationIDKey), Value("AUTH-ID-1"));

    registry->storeAccounts();
    for (const auto& record : harness.log.records())
        for (const std::string& secret : {password, token, authorizationToken})
            EXPECT_EQ(record.message.find(secret), std::string::npos) << record.message;
    for (const auto& service : lookup->services) {
        const auto domain = preferences.copyDomain(service->preferencesDomain());
        ASSERT_TRUE(domain) << service->identifier();
        EXPECT_THAT(Value(*domain).description(),
                    Not(AnyOf(HasSubstr(password), HasSubstr(token), HasSubstr(authorizationToken))))
            << service->identifier();
    }
}

TEST_F(PerAccountRequestsTest, ANoticeForAnAccountWithoutALoginStoresNothingAndStillNotifies) {
    auto noLogin = SVXDAccount::createWithLoginID("", otherService, "ACCOUNT-NO-LOGIN",
                                                  SVXAccountTypeOrvaleID, {}, registry->accountEnvironment());
    ASSERT_TRUE(noLogin);
    registry->addAccount(noLogin);
    harness.dispatcher.runUntilIdle();
    const std::size_t writesBefore = credentials->writeCount();
    call(addClient({{kSVXRegistrationEntitlement, Value(Value::Array{Value(kOtherService)})}}),
         "authTokenChanged:forAccount:", {Value("tok-unused"), Value("ACCOUNT-NO-LOGIN")});
    EXPECT_EQ(credentials->writeCount(), writesBefore);
    EXPECT_EQ(logCount("authenticationChanged: ACCOUNT-NO-LOGIN"), 1u);
}

}  // namespace
}  // namespace svx
