// Lormadin started on demand as its units start it: the activator listens on its client service and
// its wake service, runs it at the first client and hands it both sockets by name. An entitled
// client's load is answered, a client without the entitlement is cancelled, and SIGTERM ends it
// with status 0.
#include <httplib.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "agents/frame/agent_test_support.h"
#include "agents/remoteurl/remote_url_connection_keys.h"
#include "platform/agent_services.h"
#include "platform/qlm.h"
#include "platform/scoped_test_root.h"
#include "platform/url_request.h"
#include "process_runner.h"
#include "socket_activation.h"

namespace svx {
namespace {

namespace fs = std::filesystem;
using platform::Value;

constexpr const char* kWakeService = "com.orvale.private.zelkin.svxremoteurlconnection.launch";
constexpr double kTimeout = 20;

// One load asked of the agent: its reply, or none when the connection was cancelled or nothing came.
std::optional<platform::qlm::Message> askToLoad(const std::string& url) {
    auto queue = platform::Queue::createSerial("LormadinClient");
    auto connection =
        platform::qlm::Connection::connect(platform::kSVXRemoteURLConnectionDaemonAuthGrantPortName, *queue);
    if (!connection)
        return std::nullopt;
    auto replied = std::make_shared<std::promise<std::optional<platform::qlm::Message>>>();
    auto answer = replied->get_future();
    const auto request = platform::ZqwEncodeCodableObject(platform::YrxURLRequest{.url = url});
    queue->sync([&] {
        (*connection)->setEventHandler([](const platform::qlm::Event&) {});
        (*connection)->resume();
        (*connection)
            ->sendWithReply(
                platform::qlm::Message(Value::Dict{{agents::kSVXRemoteURLRequestKey, Value(*request)}}),
                *queue, [replied](platform::Result<platform::qlm::Message> reply) {
                    replied->set_value(reply ? std::optional(std::move(*reply)) : std::nullopt);
                });
    });
    std::optional<platform::qlm::Message> result;
    if (answer.wait_for(std::chrono::duration<double>(kTimeout)) == std::future_status::ready)
        result = answer.get();
    queue->sync([&] { (*connection)->cancel(); });
    return result;
}

TEST(LormadinProcessTest, StartedBySocketActivationServesEntitledClientsAndEndsCleanly) {
    if (::access(testing::kSocketActivator, X_OK) != 0)
        GTEST_SKIP() << testing::kSocketActivator << " is not installed";
    platform::ScopedTestRoot root;
    const fs::path qlm = platform::Roots::runtimeDir() / "qlm";

    httplib::Server server;
    server.Get("/hello", [](const httplib::Request&, httplib::Response& response) {
        response.set_content("hello from loopback", "text/plain");
    });
    const int port = server.bind_to_any_port("127.0.0.1");
    std::thread serverThread([&server] { server.listen_after_bind(); });

    const std::vector<std::string> args = testing::socketActivationArgs(
        {platform::kSVXRemoteURLConnectionDaemonAuthGrantPortName, kWakeService}, LORMADIN_PATH);
    testing::ProcessRunner agent(testing::kSocketActivator, args, {});
    ASSERT_TRUE(agent.waitForOutput("Listening on " + (qlm / kWakeService).native(), kTimeout))
        << agent.output();

    // Every program of this test's user holds the entitlement: this one is answered.
    agents::testing::grantThisUser({{platform::kSVXRemoteURLConnectionEntitlement, Value(true)}});
    const auto answered = askToLoad("http://127.0.0.1:" + std::to_string(port) + "/hello");
    ASSERT_TRUE(answered) << agent.output();
    EXPECT_EQ((*answered)[agents::kSVXRemoteURLStatusCodeKey], Value(200)) << agent.output();
    EXPECT_EQ((*answered)[agents::kSVXRemoteURLResultDataKey].size(), std::strlen("hello from loopback"));
    EXPECT_TRUE(agent.waitForOutput("Now accepting grants, setup complete", kTimeout)) << agent.output();

    // The entitlement withdrawn, the next message is refused: the connection is cancelled.
    agents::testing::grantThisUser({{"com.example.unrelated", Value(true)}});
    EXPECT_FALSE(askToLoad("http://127.0.0.1:" + std::to_string(port) + "/hello")) << agent.output();
    EXPECT_TRUE(agent.waitForOutput("Denying qlm connection, task does not have entitlement: " +
                                        std::string(platform::kSVXRemoteURLConnectionEntitlement) + " or " +
                                        platform::kSVXRemoteURLConnectionLegacyEntitlement,
                                    kTimeout))
        << agent.output();

    agent.signal(SIGTERM);
    EXPECT_EQ(agent.waitForExit(kTimeout), 0) << agent.output();
    EXPECT_TRUE(testing::hasLineWith(agent.output(), {"Quit - shutting down daemon"})) << agent.output();
    // The sockets stay for the next client to start it again.
    EXPECT_TRUE(fs::exists(qlm / platform::kSVXRemoteURLConnectionDaemonAuthGrantPortName));
    server.stop();
    serverThread.join();
}

}  // namespace
}  // namespace svx
