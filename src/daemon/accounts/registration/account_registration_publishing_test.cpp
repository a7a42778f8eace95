// The set-up blocks an account keeps while it is being set up: run once, newest first, when
// registration ends in registered or failed.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "daemon/accounts/account.h"
#include "daemon/accounts/account_record_keys.h"
#include "daemon/accounts/account_test_support.h"
#include "daemon/registration/control/orvale_heartbeat_center.h"
#include "daemon/registration/control/orvale_registration_controller.h"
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
