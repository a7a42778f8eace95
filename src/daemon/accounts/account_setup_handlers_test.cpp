// The set-up blocks an account keeps while it is being set up: run once, newest first, when
// registration ends in registered or failed.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "daemon/accounts/account.h"
#include "daemon/accounts/account_record_keys.h"
#include "daemon/accounts/account_test_support.h"
#include "platform/log.h"
#include "platform/manual_dispatcher.h"

namespace svx {
namespace {

using platform::Value;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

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

}  // namespace
}  // namespace svx
