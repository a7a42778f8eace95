// A client of the built daemon cancels and acknowledges stored outgoing messages by GUID: those of
// a service it may not message on stay stored, its own are deleted.
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "daemon/core/daemon_test_support.h"
#include "daemon/core/entitlements.h"
#include "granted_client.h"
#include "platform/message_constants.h"
#include "platform/roots.h"
#include "platform/scoped_test_root.h"
#include "process_runner.h"
#include "python_tool.h"
#include "registered_record.h"
#include "stored_send_support.h"

namespace svx {
namespace {

using platform::Value;

constexpr const char* kSetupComplete = "Now accepting query grants, setup complete";
// Service A, which the client may message on, and service B, which it may not.
constexpr const char* kServiceA = "com.orvale.tesmor";
constexpr const char* kServiceB = "com.orvale.qev";
constexpr const char* kLogin = "sender@example.com";
constexpr double kTimeout = 30;

int storedRows(const std::string& guid) {
    return testing::storedOutgoingRows(guid);
}

class MessageAcknowledgementProcessTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!testing::hasPython())
            GTEST_SKIP() << "python3 is not installed";
        ASSERT_TRUE(testing::writeAccountsWithPython(
            root.path(),
            {std::string(kServiceA) + "=" + kLogin, std::string(kServiceB) + "=other@example.com"}));
        ASSERT_TRUE(testing::writeHandOverInstall(root.path()));
        ASSERT_TRUE(testing::saveRegisteredRecords(
            {{"Quillo", kLogin, Value(platform::SVXQuilloProtocolVersionNumber)}}));
        daemontest::grantThisProgram({{kSVXMessagingEntitlement, Value(Value::Array{Value(kServiceA)})}});
    }

    std::unique_ptr<testing::ProcessRunner> startDaemon() {
        // Debug lines on: the store logs each deletion it carries out at that level.
        auto daemon = std::make_unique<testing::ProcessRunner>(
            SORVEXD_PATH, std::vector<std::string>{}, std::vector<std::string>{"SORVEX_LOG_DEBUG=1"});
        EXPECT_TRUE(daemon->waitForOutput(kSetupComplete, kTimeout)) << daemon->output();
        EXPECT_TRUE(daemon->waitForOutput("*** Activating registration: ACCOUNT-1", kTimeout))
            << daemon->output();
        return daemon;
    }

    static void stop(std::unique_ptr<testing::ProcessRunner>& daemon, testing::GrantedClient& granted) {
        granted.queue->sync([&] { granted.client.reset(); });
        daemon->signal(SIGTERM);
        EXPECT_EQ(daemon->waitForExit(kTimeout), 0) << daemon->output();
        daemon.reset();
    }

    // Waits for the store's deletion of the GUID, then reads the files until its rows are gone
    // (the save follows the line at once); false when either does not happen.
    static bool waitUntilDeleted(testing::ProcessRunner& daemon, const std::string& guid) {
        if (!daemon.waitForOutput("SVXOutgoingMessageRecordDeleteMessage " + guid + " ", kTimeout))
            return false;
        for (int read = 0; read < 100; ++read)
            if (storedRows(guid) == 0)
                return true;
        return false;
    }

    platform::ScopedTestRoot root;
};

TEST_F(MessageAcknowledgementProcessTest, OnlyOwnServicesStoredMessagesAreCancelledOrAcknowledged) {
    // One message of service A through the daemon; then, written by another tool while the daemon
    // is down, two more of A and two of service B under GUIDs of their own.
    auto daemon = startDaemon();
    {
        testing::GrantedClient sender;
        ASSERT_TRUE(sender.requestGrant()) << daemon->output();
        sender.queue->sync([&] {
            EXPECT_TRUE(sender.client->call("sendMessageWithSendParameters:",
                                            {Value(testing::sendParameters("IT-SEED", kLogin))}));
        });
        ASSERT_TRUE(
            daemon->waitForOutput("SVXResponsePersisted(11) for com.orvale.tesmor id IT-SEED", kTimeout))
            << daemon->output();
        stop(daemon, sender);
    }
    ASSERT_EQ(storedRows("IT-SEED"), 1);
    for (const auto& [guid, account] : {std::pair{"IT-A-1", "ACCOUNT-1"}, std::pair{"IT-A-2", "ACCOUNT-1"},
                                        std::pair{"IT-B-1", "ACCOUNT-2"}, std::pair{"IT-B-2", "ACCOUNT-2"}})
        ASSERT_EQ(testing::runTestDataScript("clone_stored_outgoing.py", {"IT-SEED", guid, account}), 1)
            << guid;

    daemon = startDaemon();
    testing::GrantedClient granted;
    ASSERT_TRUE(granted.requestGrant()) << daemon->output();
    const auto call = [&](const char* selector, std::vector<Value> arguments) {
        granted.queue->sync(
            [&] { EXPECT_TRUE(granted.client->call(selector, std::move(arguments))) << selector; });
    };
    constexpr const char* kCancel = "cancelItemWithIdentifier:service:";
    constexpr const char* kAck =
        "acknowledgeOutgoingMessageWithGUID:alternateCallbackID:forAccountWithUniqueID:";
    // Service B's messages, named through service A or its own account.
    call(kCancel, {Value("IT-B-1"), Value(kServiceA)});
    call(kAck, {Value("IT-B-2"), Value(), Value("ACCOUNT-1")});
    call(kAck, {Value("IT-B-2"), Value(), Value("ACCOUNT-2")});
    call(kCancel, {Value("IT-B-1"), Value(kServiceB)});
    // Its own: deleted. They come after the others on the same connection, so once they are gone
    // the refusals have had their turn.
    call(kCancel, {Value("IT-A-1"), Value(kServiceA)});
    call(kAck, {Value("IT-A-2"), Value(), Value("ACCOUNT-1")});
    EXPECT_TRUE(waitUntilDeleted(*daemon, "IT-A-1")) << daemon->output();
    EXPECT_TRUE(waitUntilDeleted(*daemon, "IT-A-2")) << daemon->output();
    EXPECT_EQ(storedRows("IT-B-1"), 1) << daemon->output();
    EXPECT_EQ(storedRows("IT-B-2"), 1) << daemon->output();
    EXPECT_TRUE(
        daemon->waitForOutput("Refusing to remove outgoing message IT-B-1 of account ACCOUNT-2", kTimeout))
        << daemon->output();
    stop(daemon, granted);
}

// The forced OTR negotiation answers a client that may message on the topic's service, and that
// client only; one that may not gets nothing.
TEST_F(MessageAcknowledgementProcessTest, TheOTRTestRunsOnlyForAClientOfTheTopicsService) {
    auto daemon = startDaemon();
    testing::GrantedClient granted;
    ASSERT_TRUE(granted.requestGrant()) << daemon->output();
    // Service B's topic first, then A's twice: the requests are checked in the order sent, so once
    // the second of A's has started, B's had its turn.
    for (const char* topic : {kServiceB, kServiceA, kServiceA})
        granted.queue->sync([&] {
            EXPECT_TRUE(granted.client->call("startOTRTest:priority:", {Value(topic), Value(200)}));
        });
    ASSERT_TRUE(daemon->waitForOutput("SVXDaemon] start OTR test for com.orvale.tesmor", kTimeout, 2))
        << daemon->output();
    EXPECT_FALSE(daemon->waitForOutput("start OTR test for com.orvale.qev", 0)) << daemon->output();
    // Each of A's forces a negotiation on the default peer's connection of the priority; its
    // answer comes with the negotiation's outcome, which needs a paired device.
    EXPECT_TRUE(daemon->waitForOutput("to force session negotiation.", kTimeout, 2)) << daemon->output();
    stop(daemon, granted);
}

}  // namespace
}  // namespace svx
