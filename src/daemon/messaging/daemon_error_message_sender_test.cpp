#include "daemon/messaging/daemon_error_message_sender.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "daemon/accounts/account_test_support.h"
#include "daemon/accounts/self_alias.h"
#include "daemon/delivery/account_send_test_support.h"
#include "platform/clock.h"
#include "platform/log.h"
#include "platform/manual_dispatcher.h"

namespace svx {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

class ErrorMessageSenderTest : public ::testing::Test {
  protected:
    ErrorMessageSenderTest() {
        account = testing_support::makeSendAccount(
            env, "account-1", 1, accounttest::makeService("com.example.svc"),
            {.uris = {"mailto:me@example.com"}, .vqdHandle = "urn:handle:me"});
    }

    SVXDaemonErrorMessageSender sender() {
        return SVXDaemonErrorMessageSender({
            .accountWithUniqueID =
                [this](const std::string& id) { return id == "account-1" ? account : nullptr; },
            .sendMessage =
                [this](const std::shared_ptr<SVXDAccount>& to,
                       const SVXDaemonErrorMessageSender::AccountMessage& m,
                       SVXDAccountSend::SendCompletionBlock completion) {
                    if (throwOnSend)
                        throwOnSend();
                    EXPECT_EQ(to, account);
                    sent.push_back(m);
                    completion(0, std::nullopt, false);
                    completion(5, platform::Error("SVXSendErrorDomain", 5), true);
                },
        });
    }

    void send(const std::string& accountID, double timeout, std::vector<std::string> destinations) {
        sender().sendErrorMessage(
            {{"fR", platform::Value("peer-failure-detail")}}, "mailto:me@example.com", destinations,
            accountID, false, std::nullopt, false, timeout, 120, 300,
            [this](std::int64_t code, const std::optional<platform::Error>&, bool lastCall) {
                results.push_back(std::to_string(code) + (lastCall ? " last" : ""));
            });
    }

    platform::CapturedLog log;
    platform::ManualDispatcher dispatcher;
    std::shared_ptr<accounttest::FakeAccountEnvironment> env = testing_support::enabledAccountEnvironment();
    std::shared_ptr<SVXDAccount> account;
    std::function<void()> throwOnSend;
    std::vector<SVXDaemonErrorMessageSender::AccountMessage> sent;
    std::vector<std::string> results;
};

TEST_F(ErrorMessageSenderTest, GoesToTheResolvedSelfAliasAndExpiresItsTimeOutAfterTheCall) {
    dispatcher.advance(1000);
    const double now = platform::Clock::now().secondsSinceReferenceDate;
    send("account-1", 30, {kSVXServiceDefaultsSentinelSelfAlias, "tel:+15555550100"});
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_DOUBLE_EQ(sent[0].expirationDate.secondsSinceReferenceDate, now + 30);
    EXPECT_THAT(sent[0].destinations, ElementsAre("urn:handle:me", "tel:+15555550100"));
    EXPECT_EQ(sent[0].command, 120);
    EXPECT_EQ(sent[0].priority, 300);
    EXPECT_THAT(results, ElementsAre("0", "5 last"));
    // The peer's map is not logged, only its keys.
    EXPECT_TRUE(log.contains("sendErrorMessage"));
    EXPECT_FALSE(log.contains("peer-failure-detail"));
}

TEST_F(ErrorMessageSenderTest, AnUnknownAccountOrAThrowingSendNeverCallsTheCompletion) {
    send("no-such-account", 30, {"tel:+15555550100"});
    EXPECT_TRUE(log.contains("No account found for ID: no-such-account"));
    // Whatever the account throws, a standard exception or any other value, stays in the sender.
    const struct {
        std::function<void()> thrower;
        const char* logged;
    } cases[] = {
        {[] { throw std::runtime_error("account refused"); },
         "Exception caught forwarding to account: account refused"},
        {[] { throw 42; }, "Exception caught forwarding to account: unknown exception"},
    };
    for (const auto& each : cases) {
        throwOnSend = each.thrower;
        EXPECT_NO_THROW(send("account-1", 30, {"tel:+15555550100"}));
        EXPECT_TRUE(log.contains(each.logged)) << each.logged;
    }
    EXPECT_THAT(sent, IsEmpty());
    EXPECT_THAT(results, IsEmpty());
}

}  // namespace
}  // namespace svx
