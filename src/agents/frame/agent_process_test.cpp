#include "agents/frame/agent_process.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "agents/frame/agent_daemon_grant_interface.h"
#include "agents/frame/agent_test_support.h"
#include "platform/log.h"
#include "platform/manual_dispatcher.h"
#include "platform/queue.h"

namespace svx::agents {
namespace {

// A process object that opens nothing.
class BareDaemon : public SVXAgentDaemon {
  public:
    explicit BareDaemon(SVXAgentEnvironment environment)
        : SVXAgentDaemon("BareDaemon", std::move(environment)) {}

  protected:
    SVXAgentDaemonGrantInterface& grantInterface() override { std::abort(); }
    void openMessagingInterface() override {}
};

SVXAgentProgram program(std::function<std::shared_ptr<SVXAgentDaemon>()> createDaemon) {
    return SVXAgentProgram{.name = "AgentUnderTest",
                           .logSubsystem = "com.example.agent",
                           .serviceNames = {"com.example.agent.service"},
                           .createDaemon = std::move(createDaemon),
                           .logException = [](const std::string& what) {
                               SVX_LOG_ERROR("AgentUnderTest",
                                             "AgentUnderTest exception caught on main thread: %@", what);
                           }};
}

TEST(AgentProcessTest, NoProcessObjectEndsWithStatus0) {
    platform::ManualDispatcher dispatcher;
    EXPECT_EQ(SVXAgentProcess::run(program([] { return nullptr; })), 0);
}

TEST(AgentProcessTest, AnExceptionOnTheMainThreadIsReportedAndEndsWithStatus0) {
    platform::ManualDispatcher dispatcher;
    testing::RecordingEnvironment recording;
    platform::CapturedLog log;
    const int status = SVXAgentProcess::run(program([&recording] {
        platform::Queue::main().async([] { throw std::runtime_error("nobody caught this"); });
        return std::make_shared<BareDaemon>(recording.environment());
    }));
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(log.contains("AgentUnderTest exception caught on main thread: nobody caught this"));
    EXPECT_TRUE(log.contains("Backtrace:"));
    EXPECT_TRUE(log.contains("Simulated crash report: nobody caught this"));
    EXPECT_EQ(SVXAgentProcess::signalNumbers(), (std::vector<int>{3, 15, 1, 10, 12, 13}));
}

}  // namespace
}  // namespace svx::agents
