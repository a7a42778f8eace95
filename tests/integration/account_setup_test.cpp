// A client process asks a running daemon to set an account up over the daemon's named service.
#include <signal.h>

#include <chrono>
#include <mutex>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "daemon/core/daemon_test_support.h"
#include "daemon/core/entitlements.h"
#include "daemon/requests/account_request_frame.h"
#include "granted_client.h"
#include "platform/error.h"
#include "platform/scoped_test_root.h"
#include "process_runner.h"

namespace svx {
namespace {

using platform::Value;

constexpr const char* kSetupComplete = "Now accepting query grants, setup complete";
constexpr const char* kSetupSelector =
    "setupAccountWithLoginID:serviceName:accountType:accountConfig:authToken:password:transactionID:";
constexpr double kTimeout = 20;

// The client may listen on the service but holds no registration entitlement for it: the set-up is
// answered with the refusal, without account or transaction, and the password it carried is never
// written out.
TEST(AccountSetupProcessTest, ASetUpWithoutTheRegistrationEntitlementIsAnsweredWithCode103) {
    platform::ScopedTestRoot root;
    daemontest::grantThisProgram(
        {{kSVXMessagingEntitlement, Value(Value::Array{Value(testing::kEntitledService)})}});
    testing::ProcessRunner daemon(SORVEXD_PATH, {}, {});
    ASSERT_TRUE(daemon.waitForOutput(kSetupComplete, kTimeout)) << daemon.output();

    testing::GrantedClient granted;
    ASSERT_TRUE(granted.requestGrant()) << daemon.output();
    constexpr const char* kPassword = "it-password-never-logged";
    granted.queue->sync([&] {
        EXPECT_TRUE(granted.client->call(kSetupSelector,
                                         {Value("it@example.com"), Value(testing::kEntitledService), Value(1),
                                          Value(Value::Dict{}), Value(), Value(kPassword), Value("IT-T1")}));
    });
    {
        std::unique_lock lock(granted.mutex);
        ASSERT_TRUE(granted.changed.wait_for(lock, std::chrono::duration<double>(kTimeout), [&] {
            return granted.eventCount >= 3;
        })) << daemon.output();
    }
    std::optional<daemontest::TestClient::Callback> answer;
    granted.queue->sync([&] {
        for (const auto& callback : granted.client->callbacks())
            if (callback.selector == "setupCompleteForAccount:transactionID:setupError:")
                answer = callback;
    });
    ASSERT_TRUE(answer) << daemon.output();
    EXPECT_TRUE(answer->arguments.at(0).isNull());
    EXPECT_TRUE(answer->arguments.at(1).isNull());
    EXPECT_EQ(platform::Error::fromValue(answer->arguments.at(2)),
              platform::Error(SVXAccountRegistrationErrorDomain, SVXAccountSetupErrorNotEntitled));

    granted.queue->sync([&] { granted.client.reset(); });
    daemon.signal(SIGTERM);
    EXPECT_EQ(daemon.waitForExit(kTimeout), 0) << daemon.output();
    EXPECT_NE(daemon.output().find("Process is not entitled for registration, not setting up account"),
              std::string::npos);
    EXPECT_EQ(daemon.output().find(kPassword), std::string::npos);
}

}  // namespace
}  // namespace svx
