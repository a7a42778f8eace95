#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "daemon/accounts/account.h"
#include "daemon/core/entitlements.h"
#include "daemon/requests/account_requests_test_fixture.h"
#include "platform/qlm_invocation.h"
#include "platform/queue.h"
#include "platform/value.h"

namespace svx {
namespace {

using platform::Value;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr const char* kHardResetLine = "Daemon was hard reset, ignoring incoming request";

using DaemonRegistrationRequestsTest = requesttest::AccountRequestsTest;

TEST_F(DaemonRegistrationRequestsTest, AHardDeregistrationRefusesEveryLaterRequestAndEndsTheDaemonWhenDone) {
    const auto caller = addClient(everyEntitlement());
    call(caller, "hardDeregister");
    EXPECT_TRUE(daemon->isHardReset());
    EXPECT_EQ(harness.log.count("Hard deregister requested"), 1u);
    ASSERT_EQ(hardDeregistrations.size(), 1u);
    EXPECT_EQ(shutdowns, 0);

    // While the deregistration runs, every request of these groups is refused at its check, a
    // second hard deregistration too.
    const Value main(kMain);
    const Value aliases(Value::Array{Value("mailto:late@example.com")});
    const std::vector<std::pair<const char*, std::vector<Value>>> later = {
        {"enableAccount:", {main}},
        {"disableAccount:", {main}},
        {"setLoginID:forAccount:", {Value("late@example.com"), main}},
        {"authTokenChanged:forAccount:", {Value("late-token"), main}},
        {"passwordChanged:forAccount:", {Value("late-password"), main}},
        {"authenticateAccount:", {main}},
        {"passwordUpdatedForAccount:", {main}},
        {"updateAuthorizationCredentials:token:forAccount:", {Value("ID"), Value("late-token"), main}},
        {"validateProfileForAccount:", {main}},
        {"addAliases:toAccount:", {aliases, main}},
        {"removeAliases:fromAccount:", {aliases, main}},
        {"validateAliases:forAccount:", {aliases, main}},
        {"unvalidateAliases:forAccount:", {aliases, main}},
        {"registerAccount:", {main}},
        {"unregisterAccount:", {main}},
        {"_reregisterAndReidentify:account:", {Value(1), main}},
        {"deactivateAndPurgeIdentifyForAccount:", {main}},
        {"hardDeregister", {}},
        {"kickGetDependentForAccount:", {main}},
        {"recoverSMSSignature:", {Value(kPhone)}},
        {"reRegisterWithUserID:action:service:", {Value("D:1"), Value(2), Value(kMainService)}},
        {"rollKeys", {}},
    };
    for (const auto& [selector, arguments] : later) {
        SCOPED_TRACE(selector);
        harness.log.clear();
        call(caller, selector, arguments);
        EXPECT_EQ(harness.log.count(kHardResetLine), 1u);
        EXPECT_FALSE(harness.log.contains("linked account: "));
        EXPECT_FALSE(harness.log.contains("Recovering the SMS signature of"));
    }
    EXPECT_EQ(hardDeregistrations.size(), 1u);
    EXPECT_THAT(fakePushes, IsEmpty());
    EXPECT_EQ(keyRolls, 0);
    EXPECT_EQ(account(kMain)->loginID(), kLogin);
    EXPECT_FALSE(account(kMain)->hasPendingReRegister());
    EXPECT_THAT(clients->events, IsEmpty());
    EXPECT_EQ(passwords.passwordForUsername("user@example.com", kMainServiceName), std::nullopt);

    // The daemon ends only once the deregistration is over.
    harness.log.clear();
    hardDeregistrations.front()();
    EXPECT_TRUE(harness.log.contains("Hard deregister complete, shutting down daemon"));
    EXPECT_EQ(shutdowns, 1);
}

TEST_F(DaemonRegistrationRequestsTest, TheMaintenanceRequestsReachTheirTargetsAsGiven) {
    const auto caller = addClient(everyEntitlement());

    // The account of the dependent check selects nothing: every registered account checks.
    call(caller, "kickGetDependentForAccount:", {Value("ACCOUNT-UNKNOWN")});
    EXPECT_EQ(harness.log.count("Issued dependent registration check for account: "), 1u);
    EXPECT_TRUE(
        harness.log.contains(std::string("Issued dependent registration check for account: ") + kMain));

    // Signature recovery acts on the account alone, whatever service it is on; the registration
    // controller decides what its record can recover.
    harness.log.clear();
    call(caller, "recoverSMSSignature:", {Value("ACCOUNT-UNKNOWN")});
    EXPECT_TRUE(harness.log.contains("Did not find an account to recover SMS signature"));
    EXPECT_FALSE(harness.log.contains("Recovering the SMS signature of"));
    call(caller, "recoverSMSSignature:", {Value(kPhone)});
    EXPECT_EQ(harness.log.count("Recovering the SMS signature of "), 1u);
    EXPECT_TRUE(harness.log.contains(std::string("Recovering the SMS signature of ") + kPhone));
    EXPECT_FALSE(harness.log.contains("linked account: "));

    // The re-register action is handed on unchanged, a whole real as its integer; no action, or
    // one that is not a whole number, stays absent (the push handling then does nothing).
    for (const Value& action : {Value(2), Value(2.0), Value(), Value(2.5), Value(-0.5)})
        call(caller, "reRegisterWithUserID:action:service:", {Value("D:1"), action, Value(kMainService)});
    call(caller, "reRegisterWithUserID:action:service:", {Value(), Value(), Value()});
    EXPECT_THAT(fakePushes,
                ElementsAre("D:1 2 svc.main", "D:1 2 svc.main", "D:1 (none) svc.main", "D:1 (none) svc.main",
                            "D:1 (none) svc.main", "(none) (none) (none)"));

    call(caller, "rollKeys");
    EXPECT_EQ(keyRolls, 1);
    EXPECT_TRUE(harness.log.contains("Received request to roll keys"));
    EXPECT_FALSE(daemon->isHardReset());
}

TEST_F(DaemonRegistrationRequestsTest, ARequestDecodedOffTheMainQueueRunsOnIt) {
    const auto caller = addClient(everyEntitlement());
    bool ranOnMain = false;
    handler->setDaemonRegistrationHooks({.regenerateRegistrationIdentity = [&] {
        ranOnMain = platform::Queue::main().isCurrent();
        ++keyRolls;
    }});
    auto invocation = platform::qlm::Invocation::make(SVXDaemonProtocol(), "rollKeys", {});
    ASSERT_TRUE(invocation);
    // As a request sent with a priority arrives: on a queue of its own.
    auto priorityQueue = platform::Queue::createSerial("AccountRequestsPriorityTest");
    priorityQueue->async([&] { handler->handleRequest(invocation.value(), caller); });
    harness.dispatcher.runUntilIdle();
    EXPECT_EQ(keyRolls, 1);
    EXPECT_TRUE(ranOnMain);
}

}  // namespace
}  // namespace svx
