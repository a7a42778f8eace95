#include "agents/credentials/credentials_daemon.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <vector>

#include "agents/frame/agent_test_support.h"
#include "platform/agent_services.h"
#include "platform/log.h"
#include "platform/manual_dispatcher.h"
#include "platform/qlm.h"

namespace svx::agents {
namespace {

using platform::Value;

class SilentGrantInterface : public SVXAgentDaemonGrantInterface {
  public:
    SilentGrantInterface(SVXAgentEnvironment& environment, platform::Transactions& transactions)
        : SVXAgentDaemonGrantInterface({.className = "SVXCredentialsDaemonGrantInterface",
                                        .serviceName = platform::kSVXRemoteCredentialDaemonAuthGrantPortName,
                                        .logCategory = "RemoteCredentialsAgent",
                                        .entitlements = {platform::kSVXRemoteCredentialsEntitlement},
                                        .fastDormancyToken = "SVXRemoteCredentialsAgent"},
                                       environment, transactions) {}

  protected:
    void logDenial(const platform::qlm::Connection&) override {}
    Work prepareRequest(const platform::qlm::Message&) override {
        return [](std::shared_ptr<Reply> reply) { reply->send({}); };
    }
};

class CredentialsDaemonTest : public ::testing::Test {
  protected:
    std::shared_ptr<SVXCredentialsDaemon> create() {
        return SVXCredentialsDaemon::create(
            environment,
            {.grantInterface = grants,
             .openMessagingInterface = [this](SVXCredentialsDaemon& daemon) { opened.push_back(&daemon); }});
    }

    platform::ManualDispatcher dispatcher;
    testing::RecordingEnvironment recording;
    SVXAgentEnvironment environment = recording.environment();
    platform::Transactions transactions;
    std::shared_ptr<SilentGrantInterface> grants =
        std::make_shared<SilentGrantInterface>(environment, transactions);
    std::vector<SVXCredentialsDaemon*> opened;
};

TEST_F(CredentialsDaemonTest, ComesUpOnceAndNeverLeavesForIdleness) {
    platform::CapturedLog log;
    auto daemon = create();
    ASSERT_TRUE(daemon);
    EXPECT_EQ(opened, std::vector<SVXCredentialsDaemon*>{daemon.get()});
    EXPECT_TRUE(log.contains("Now accepting grants, setup complete"));
    EXPECT_TRUE(platform::qlm::Connection::connect(platform::kSVXRemoteCredentialDaemonAuthGrantPortName,
                                                   platform::Queue::main()));
    dispatcher.advance(24 * 3600);
    EXPECT_FALSE(recording.exitStatus);

    int notices = 0;
    recording.notificationCenter.addObserver(platform::YrxAVDaemonShutdownNotification, nullptr, nullptr,
                                             [&notices](const auto&) { ++notices; });
    daemon->handleSignal(platform::signalNumber(platform::Signal::HangUp));
    EXPECT_EQ(notices, 1);
    EXPECT_EQ(recording.exitStatus, 0);
    EXPECT_TRUE(grants->isShuttingDown());
}

TEST_F(CredentialsDaemonTest, StartedWhileTheSystemShutsDownOpensNothing) {
    // Run alone, nothing has made the runtime directory yet.
    std::filesystem::create_directories(platform::Roots::runtimeDir());
    std::ofstream(platform::Roots::runtimeDir() / "shutting-down").put('\n');
    platform::CapturedLog log;
    EXPECT_FALSE(create());
    std::filesystem::remove(platform::Roots::runtimeDir() / "shutting-down");
    EXPECT_TRUE(log.contains("SVXCredentialsDaemon System is shutting down, not creating daemon"));
    EXPECT_TRUE(opened.empty());
    EXPECT_FALSE(platform::qlm::Connection::connect(platform::kSVXRemoteCredentialDaemonAuthGrantPortName,
                                                    platform::Queue::main()));
}

TEST_F(CredentialsDaemonTest, OnlyASuspensionWithItsProcessIDIsReported) {
    auto daemon = create();
    platform::CapturedLog log;
    const auto report = [&daemon](Value::Dict info) {
        daemon->applicationStateMonitor().reportStateChange(Value(info));
    };
    report(
        {{platform::kApplicationStateProcessIDKey, Value(42)}, {platform::kApplicationStateKey, Value(2)}});
    report(
        {{platform::kApplicationStateProcessIDKey, Value(43)}, {platform::kApplicationStateKey, Value(1)}});
    report({{platform::kApplicationStateKey, Value(2)}});
    report(
        {{platform::kApplicationStateProcessIDKey, Value("44")}, {platform::kApplicationStateKey, Value(2)}});
    EXPECT_EQ(log.count("was suspended"), 1u);
    EXPECT_TRUE(log.contains("PID: 42 was suspended"));
    EXPECT_FALSE(recording.exitStatus);
}

}  // namespace
}  // namespace svx::agents
