#include <signal.h>

#include <gtest/gtest.h>

#include "platform/scoped_test_root.h"
#include "process_runner.h"

namespace svx {
namespace {

struct LifecycleCase {
    int signal;
    const char* name;
};

class DaemonLifecycleTest : public ::testing::TestWithParam<LifecycleCase> {};

TEST_P(DaemonLifecycleTest, StartsLogsAndStopsCleanlyOnSignal) {
    platform::ScopedTestRoot root;
    testing::ProcessRunner daemon(SORVEXD_PATH, {}, {});
    ASSERT_TRUE(daemon.waitForOutput("sorvexd running", 20)) << daemon.output();
    daemon.signal(GetParam().signal);
    EXPECT_EQ(daemon.waitForExit(20), 0) << daemon.output();
    EXPECT_NE(daemon.output().find("sorvexd stopped"), std::string::npos) << daemon.output();
}

INSTANTIATE_TEST_SUITE_P(Signals, DaemonLifecycleTest,
                         ::testing::Values(LifecycleCase{SIGTERM, "Terminate"},
                                           LifecycleCase{SIGINT, "Interrupt"}, LifecycleCase{SIGQUIT, "Quit"},
                                           LifecycleCase{SIGHUP, "HangUp"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace svx
