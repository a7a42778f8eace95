// Kaskirel started on demand as its units start it: the activator listens on its client service and
// its wake service, runs it at the first client and hands it both sockets by name. An entitled
// client's request is admitted and waits (no daemon, so no account to send from), a client without the
// entitlement is cancelled, and SIGTERM ends it with status 0.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agents/frame/agent_test_support.h"
#include "platform/agent_services.h"
#include "platform/qlm.h"
#include "platform/scoped_test_root.h"
#include "process_runner.h"
#include "socket_activation.h"

namespace svx {
namespace {

namespace fs = std::filesystem;
using platform::Value;

constexpr const char* kWakeService = "com.orvale.private.zelkin.svxcredentials.launch";
constexpr double kTimeout = 20;

// One client request: its reply, or none when the connection was cancelled or nothing came.
std::optional<platform::qlm::Message> ask(const Value::Dict& request, double seconds = kTimeout) {
    auto queue = platform::Queue::createSerial("KaskirelClient");
    auto connection =
        platform::qlm::Connection::connect(platform::kSVXRemoteCredentialDaemonAuthGrantPortName, *queue);
    if (!connection)
        return std::nullopt;
    auto replied = std::make_shared<std::promise<std::optional<platform::qlm::Message>>>();
    auto answer = replied->get_future();
    queue->sync([&] {
        (*connection)->setEventHandler([](const platform::qlm::Event&) {});
        (*connection)->resume();
        (*connection)
            ->sendWithReply(platform::qlm::Message(request), *queue,
                            [replied](platform::Result<platform::qlm::Message> reply) {
                                replied->set_value(reply ? std::optional(std::move(*reply)) : std::nullopt);
                            });
    });
    std::optional<platform::qlm::Message> result;
    if (answer.wait_for(std::chrono::duration<double>(seconds)) == std::future_status::ready)
        result = answer.get();
    queue->sync([&] { (*connection)->cancel(); });
    return result;
}

TEST(KaskirelProcessTest, StartedBySocketActivationAnswersEntitledClientsAndEndsCleanly) {
    if (::access(testing::kSocketActivator, X_OK) != 0)
        GTEST_SKIP() << testing::kSocketActivator << " is not installed";
    platform::ScopedTestRoot root;
    const fs::path qlm = platform::Roots::runtimeDir() / "qlm";
    const std::vector<std::string> args = testing::socketActivationArgs(
        {platform::kSVXRemoteCredentialDaemonAuthGrantPortName, kWakeService}, KASKIREL_PATH);
    testing::ProcessRunner agent(testing::kSocketActivator, args, {});
    ASSERT_TRUE(agent.waitForOutput("Listening on " + (qlm / kWakeService).native(), kTimeout))
        << agent.output();

    agents::testing::grantThisUser({{platform::kSVXRemoteCredentialsEntitlement, Value(true)}});
    constexpr const char* kSecret = "it-kaskirel-secret";
    // No daemon runs, so the service has no account yet: the request is admitted and waits for
    // one, unanswered.
    EXPECT_FALSE(ask({{"command", Value(5)}, {"username", Value(kSecret)}, {"service", Value("s")}}, 1.0));
    EXPECT_TRUE(agent.waitForOutput("until the service has an account", kTimeout)) << agent.output();
    EXPECT_TRUE(agent.waitForOutput("Opening up the SVX interface", kTimeout)) << agent.output();
    // The client-message line names the command's keys, never their values.
    EXPECT_TRUE(testing::hasLineWith(agent.output(), {"received message from peer(", "username"}))
        << agent.output();
    EXPECT_EQ(agent.output().find(kSecret), std::string::npos) << agent.output();

    agents::testing::grantThisUser({{"com.example.unrelated", Value(true)}});
    EXPECT_FALSE(ask({{"command", Value(9)}})) << agent.output();
    EXPECT_TRUE(agent.waitForOutput(std::string("Denying qlm connection, task does not have entitlement: ") +
                                        platform::kSVXRemoteCredentialsEntitlement + "  (",
                                    kTimeout))
        << agent.output();

    agent.signal(SIGTERM);
    EXPECT_EQ(agent.waitForExit(kTimeout), 0) << agent.output();
    EXPECT_TRUE(fs::exists(qlm / platform::kSVXRemoteCredentialDaemonAuthGrantPortName));
}

}  // namespace
}  // namespace svx
