// A client process asks a running daemon to set an account up over the daemon's named service.
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "daemon/core/daemon_test_support.h"
#include "daemon/core/entitlements.h"
#include "daemon/requests/account_request_frame.h"
#include "granted_client.h"
#include "platform/error.h"
#include "platform/roots.h"
#include "platform/scoped_test_root.h"
#include "process_runner.h"

namespace svx {
namespace {

using platform::Value;

constexpr const char* kSetupComplete = "Now accepting query grants, setup complete";
constexpr const char* kSetupSelector =
    "setupAccountWithLoginID:serviceName:accountType:accountConfig:authToken:password:transactionID:";
constexpr double kTimeout = 20;

// Whether any regular file under the root holds `text` as it is.
bool someFileUnderRootHolds(const std::string& text) {
    for (const auto& entry : std::filesystem::recursive_directory_iterator(platform::Roots::root())) {
        if (!entry.is_regular_file())
            continue;
        std::ifstream file(entry.path(), std::ios::binary);
        const std::string contents((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        if (contents.find(text) != std::string::npos)
            return true;
    }
    return false;
}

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

// An entitled set-up keeps its password in the daemon's password manager, off the main thread: the
// outcome is logged, the account is stored, and the password is in no log line and in no file in
// the clear.
TEST(AccountSetupProcessTest, AnEntitledSetUpKeepsThePasswordOutOfTheLogAndEveryFile) {
    platform::ScopedTestRoot root;
    const Value services(Value::Array{Value(testing::kEntitledService)});
    daemontest::grantThisProgram(
        {{kSVXMessagingEntitlement, services}, {kSVXRegistrationEntitlement, services}});
    testing::ProcessRunner daemon(SORVEXD_PATH, {}, {});
    ASSERT_TRUE(daemon.waitForOutput(kSetupComplete, kTimeout)) << daemon.output();

    testing::GrantedClient granted;
    ASSERT_TRUE(granted.requestGrant()) << daemon.output();
    constexpr const char* kPassword = "it-entitled-password-4f1c";
    granted.queue->sync([&] {
        EXPECT_TRUE(granted.client->call(
            kSetupSelector,
            {Value("IT-User@example.com"), Value(testing::kEntitledService), Value(1),
             Value(Value::Dict{{"Remember", Value(kPassword)}}), Value(), Value(kPassword), Value("IT-T2")}));
    });
    const std::string stored =
        std::string("Successfully updated password for account (it-user@example.com:") +
        testing::kEntitledService + "): YES";
    ASSERT_TRUE(daemon.waitForOutput(stored, kTimeout)) << daemon.output();
    ASSERT_TRUE(daemon.waitForOutput("Creating new account with service name", kTimeout)) << daemon.output();

    granted.queue->sync([&] { granted.client.reset(); });
    daemon.signal(SIGTERM);
    EXPECT_EQ(daemon.waitForExit(kTimeout), 0) << daemon.output();
    EXPECT_EQ(daemon.output().find(kPassword), std::string::npos);
    EXPECT_TRUE(someFileUnderRootHolds("IT-User@example.com"));  // the account's record was written
    EXPECT_FALSE(someFileUnderRootHolds(kPassword));
}

}  // namespace
}  // namespace svx
