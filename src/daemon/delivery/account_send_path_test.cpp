#include "daemon/delivery/account_send_path.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "daemon/accounts/account_send_parameters.h"
#include "platform/log.h"

namespace svx {
namespace {

// With no transport behind it a send still runs its callbacks, in order, and says it was not
// sent; the log names the routing and never the message's content.
TEST(SVXDAccountSendPathTest, ASendRunsItsCallbacksAndReportsItWasNotSent) {
    platform::CapturedLog log;
    SVXDAccountSendPath path;
    std::vector<std::string> calls;
    SVXSendParameters parameters;
    parameters.message = platform::Value::Dict{{"secret-body", platform::Value("do not log me")}};
    parameters.fromID = "me@example.com";
    parameters.destinations = {"mailto:friend@example.com"};
    parameters.command = kSVXCommandRegistrationUpdate;
    parameters.priority = 300;
    parameters.willSendBlock = [&] { calls.push_back("willSend"); };
    parameters.completionBlock = [&](bool sent, const std::optional<platform::Error>& error) {
        calls.push_back(sent ? "sent" : "not sent");
        EXPECT_TRUE(error);
    };
    path.sendMessageWithSendParameters(parameters);
    EXPECT_EQ(calls, (std::vector<std::string>{"willSend", "not sent"}));
    EXPECT_EQ(path.sendCount(), 1u);
    EXPECT_TRUE(log.contains("mailto:friend@example.com"));
    EXPECT_FALSE(log.contains("do not log me"));

    // Callbacks are optional.
    path.sendMessageWithSendParameters(SVXSendParameters{});
    EXPECT_EQ(path.sendCount(), 2u);
}

}  // namespace
}  // namespace svx
