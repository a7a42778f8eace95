// A client process sets a real-time session up through the built daemon and ends it: the client
// hears the end with the inviting side's reason, and the daemon still stops cleanly.
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "daemon/core/daemon_housekeeping.h"
#include "daemon/core/daemon_test_support.h"
#include "daemon/core/entitlements.h"
#include "daemon/requests/session_request_handler.h"
#include "granted_client.h"
#include "platform/qlm_invocation.h"
#include "platform/scoped_test_root.h"
#include "process_runner.h"
#include "python_tool.h"

namespace svx {
namespace {

using platform::Value;

constexpr const char* kSetupComplete = "Now accepting query grants, setup complete";
// The client listens on this service, so it hears the session's callbacks.
constexpr const char* kService = testing::kOtherService;
constexpr const char* kLogin = "caller@example.com";
constexpr const char* kSessionID = "IT-SESSION-1";
constexpr const char* kEndedSelector = "sessionEnded:withReason:error:";
constexpr double kTimeout = 30;

// The end reasons the client heard for the session.
std::vector<std::int64_t> endedReasons(testing::GrantedClient& granted) {
    std::vector<std::int64_t> reasons;
    granted.queue->sync([&] {
        for (const auto& callback : granted.client->callbacks())
            if (callback.selector == kEndedSelector && callback.arguments.at(0) == Value(kSessionID))
                reasons.push_back(callback.arguments.at(1).asInt().value_or(-1));
    });
    return reasons;
}

// A daemon on a root with the caller's account, and this program entitled for sessions on its
// service.
class SessionRequestProcessTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!testing::hasPython())
            GTEST_SKIP() << "python3 is not installed";
        ASSERT_TRUE(testing::writeAccountsWithPython(root.path(), {std::string(kService) + "=" + kLogin}));
        const Value services(Value::Array{Value(kService)});
        daemontest::grantThisProgram(
            {{kSVXSessionEntitlement, services}, {kSVXSessionPrivateEntitlement, services}});
    }

    // Starts the daemon, grants the client and has it set the session up.
    void startWithASession() {
        ASSERT_NO_FATAL_FAILURE(startDaemon());
        ASSERT_NO_FATAL_FAILURE(grantAndSetUpTheSession());
    }
    void startDaemon() {
        daemon = std::make_unique<testing::ProcessRunner>(SORVEXD_PATH, std::vector<std::string>{},
                                                          std::vector<std::string>{});
        ASSERT_TRUE(daemon->waitForOutput(kSetupComplete, kTimeout)) << daemon->output();
    }
    void grantAndSetUpTheSession() {
        ASSERT_TRUE(granted.requestGrant()) << daemon->output();
        granted.queue->sync([&] {
            EXPECT_TRUE(granted.client->call(
                "setupNewSessionWithConfiguration:",
                {Value(Value::Dict{
                    {SVXSessionAccountIDKey, Value("ACCOUNT-1")},
                    {SVXSessionDestinationsKey, Value(Value::Array{Value("mailto:peer@example.com")})},
                    {SVXSessionUniqueIDKey, Value(kSessionID)},
                    {SVXSessionTransportTypeKey, Value(0)}})}));
        });
        ASSERT_TRUE(daemon->waitForOutput("Created session (outgoing) IT-SESSION-1", kTimeout))
            << daemon->output();
    }

    // Ends the session from the client and expects it to hear the inviting side's reason alone.
    void endTheSessionAndHearItsReason() {
        granted.queue->sync([&] { EXPECT_TRUE(granted.client->call("endSession:", {Value(kSessionID)})); });
        {
            std::unique_lock lock(granted.mutex);
            EXPECT_TRUE(granted.changed.wait_for(lock, std::chrono::duration<double>(kTimeout), [&] {
                lock.unlock();
                const bool heard = !endedReasons(granted).empty();
                lock.lock();
                return heard;
            })) << daemon->output();
        }
        EXPECT_EQ(endedReasons(granted), (std::vector<std::int64_t>{11})) << daemon->output();
    }

    // The client goes and the daemon stops cleanly.
    void stop() {
        granted.queue->sync([&] { granted.client.reset(); });
        daemon->signal(SIGTERM);
        EXPECT_EQ(daemon->waitForExit(kTimeout), 0) << daemon->output();
    }

    platform::ScopedTestRoot root;
    std::unique_ptr<testing::ProcessRunner> daemon;
    testing::GrantedClient granted;
};

TEST_F(SessionRequestProcessTest, ASessionSetUpByAClientEndsWithTheInvitersReason) {
    ASSERT_NO_FATAL_FAILURE(startWithASession());
    endTheSessionAndHearItsReason();
    stop();
}

// A descriptor that is no socket (a directory, /dev/null) handed as the session's socket is refused
// and closed; the owner's real socket is taken after them.
TEST_F(SessionRequestProcessTest, OnlyASocketBecomesTheSessionsSocket) {
    ASSERT_NO_FATAL_FAILURE(startWithASession());
    const Value context(Value::Dict{{kSVXObjectContextTypeKey, Value(kSVXObjectTypeSocket)},
                                    {kSVXObjectContextSocketTypeKey, Value(kSVXSocketTypeSessionSocket)},
                                    {kSVXObjectContextSessionIDKey, Value(kSessionID)},
                                    {kSVXObjectContextRawSocketKey, Value(true)}});
    const auto hand = [&](int fd) {
        ASSERT_GE(fd, 0);
        auto object = std::make_shared<const platform::qlm::UniqueFd>(fd);
        granted.queue->sync([&] {
            EXPECT_TRUE(granted.client->endpoint().remoteObject().call(platform::qlm::kObjectMessageSelector,
                                                                       {Value(), context}, {{0, object}}));
        });
    };
    hand(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    hand(::open("/dev/null", O_RDWR | O_CLOEXEC));
    EXPECT_TRUE(
        daemon->waitForOutput("as the socket of session IT-SESSION-1: it is not a socket", kTimeout, 2))
        << daemon->output();
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, pair), 0);
    const platform::qlm::UniqueFd mine(pair[0]);
    hand(pair[1]);
    EXPECT_TRUE(daemon->waitForOutput("Starting to listen on raw client socket", kTimeout))
        << daemon->output();
    EXPECT_EQ(testing::occurrences(daemon->output(), "We're already listening on socket"), 0u)
        << daemon->output();

    stop();
}

// Another user's client, with no entitlement, asks for the grant under the listener ID a connected
// client holds: it is refused, and its going ends none of that client's sessions.
TEST_F(SessionRequestProcessTest, AStrangerUnderAHeldListenerIDEndsNobodysSession) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root, to run a client as another user";
    // The stranger reaches the daemon's client sockets, as any local user does.
    std::filesystem::permissions(root.path(), std::filesystem::perms(0755));
    ASSERT_NO_FATAL_FAILURE(startWithASession());
    {
        testing::ProcessRunner stranger(
            "/usr/bin/setpriv",
            {"--reuid=65534", "--regid=65534", "--clear-groups", SESSION_LISTENER_CLIENT_PATH,
             granted.listenerID, kService},
            {"SORVEX_ROOT=" + root.path().string(), "SORVEX_RUNTIME_DIR=" + (root.path() / "run").string()});
        EXPECT_TRUE(daemon->waitForOutput("Refusing listener ID " + granted.listenerID, kTimeout))
            << daemon->output() << stranger.output();
        stranger.signal(SIGKILL);
        stranger.waitForExit(kTimeout);
    }
    // The victim's session is still there: its own end is the one it hears.
    endTheSessionAndHearItsReason();
    EXPECT_EQ(testing::occurrences(daemon->output(), "Removing listener ID: " + granted.listenerID), 0u)
        << daemon->output();
    stop();
}

// Another user's client, with no entitlement, takes the listener ID first: the entitled client
// that asks for it later takes it over, the stranger's connection goes, and the session works.
TEST_F(SessionRequestProcessTest, AStrangerWhoTakesTheListenerIDFirstKeepsItFromNobody) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root, to run a client as another user";
    std::filesystem::permissions(root.path(), std::filesystem::perms(0755));
    ASSERT_NO_FATAL_FAILURE(startDaemon());
    testing::ProcessRunner stranger(
        "/usr/bin/setpriv",
        {"--reuid=65534", "--regid=65534", "--clear-groups", SESSION_LISTENER_CLIENT_PATH, granted.listenerID,
         kService},
        {"SORVEX_ROOT=" + root.path().string(), "SORVEX_RUNTIME_DIR=" + (root.path() / "run").string()});
    ASSERT_TRUE(stranger.waitForOutput("listening", kTimeout)) << daemon->output() << stranger.output();
    ASSERT_NO_FATAL_FAILURE(grantAndSetUpTheSession());
    EXPECT_TRUE(daemon->waitForOutput("Listener ID " + granted.listenerID + " goes to pid", kTimeout))
        << daemon->output();
    EXPECT_EQ(testing::occurrences(daemon->output(), "Refusing listener ID"), 0u) << daemon->output();
    endTheSessionAndHearItsReason();
    stranger.signal(SIGKILL);
    stranger.waitForExit(kTimeout);
    stop();
}

}  // namespace
}  // namespace svx
