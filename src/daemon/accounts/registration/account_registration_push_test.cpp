// An account with active registration hears the registration pushes through a handler of its own,
// beside the push manager's.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>

#include "daemon/accounts/account_test_support.h"
#include "daemon/accounts/registration_push_manager.h"
#include "daemon/registration/server/registration_push_handler.h"
#include "platform/log.h"
#include "platform/manual_dispatcher.h"
#include "platform/push_handler.h"
#include "platform/scoped_test_root.h"

namespace svx {
namespace {

using platform::Value;

TEST(AccountRegistrationPushTest, ActiveAccountsAndThePushManagerEachHearThePushOnTheirOwnHandler) {
    platform::ScopedTestRoot root;
    platform::ManualDispatcher dispatcher;
    platform::PushHandler push;
    auto env = std::make_shared<accounttest::FakeAccountEnvironment>();
    env->pushHandler = &push;
    auto service = accounttest::makeService("com.orvale.tesmor");
    auto first =
        SVXDAccount::createWithLoginID("a@example.com", service, "A1", SVXAccountTypeOrvaleID, {}, env);
    auto second =
        SVXDAccount::createWithLoginID("b@example.com", service, "A2", SVXAccountTypeOrvaleID, {}, env);
    first->activateRegistration();
    second->activateRegistration();
    ASSERT_TRUE(first->registrationPushHandler() && first->registrationPushHandler()->registered());
    auto manager = SVXDRegistrationPushManager::create(
        {
            .isSystemSetup = [] { return true; },
            .serviceWithName = [](std::string_view) { return nullptr; },
            .accountsOnService = [](const auto&) { return SVXDRegistrationPushManager::AccountList{}; },
            .allAccounts = [] { return SVXDRegistrationPushManager::AccountList{}; },
            .removeAuthToken = [](SVXOrvaleRegistration&) {},
            .validateCredentials = [](SVXDAccount&, SVXDAccount::ValidateCredentialsCompletion) {},
        },
        &push);

    platform::CapturedLog log;
    EXPECT_EQ(push.deliverIncomingMessage("t", std::nullopt, Value(Value::Dict{{"c", 90}, {"s", "svc"}})),
              3u);
    push.deliverIncomingMessage("t", std::nullopt, Value(Value::Dict{{"c", 32}, {"o", 2}}));
    dispatcher.runUntilIdle();
    EXPECT_EQ(log.count("Received reload bag push for: svc"), 2u);
    EXPECT_EQ(log.count("Received register push for:"), 1u);  // accounts leave re-register to the manager

    second->deactivateRegistration();
    EXPECT_EQ(second->registrationPushHandler(), nullptr);
    EXPECT_EQ(push.deliverIncomingMessage("t", std::nullopt, Value(Value::Dict{{"c", 90}})), 2u);
    dispatcher.runUntilIdle();
}

}  // namespace
}  // namespace svx
