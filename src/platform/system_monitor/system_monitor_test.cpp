#include "platform/system_monitor.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/roots.h"
#include "platform/scoped_test_root.h"

namespace svx::platform {
namespace {

using ::testing::ElementsAre;

TEST(SystemMonitorTest, ShuttingDownWhileTheRuntimeDirectoryHoldsTheFlag) {
    ScopedTestRoot root;
    SystemMonitor monitor;
    EXPECT_FALSE(monitor.systemIsShuttingDown());
    std::filesystem::create_directories(Roots::runtimeDir());
    std::ofstream(Roots::runtimeDir() / "shutting-down").put('\n');
    EXPECT_TRUE(monitor.systemIsShuttingDown());
    std::filesystem::remove(Roots::runtimeDir() / "shutting-down");
    EXPECT_FALSE(monitor.systemIsShuttingDown());
}

TEST(SystemMonitorTest, ListenersAreHeldWeaklyOnceEachInOrder) {
    SystemMonitor monitor;
    auto first = std::make_shared<SystemMonitorListener>();
    auto second = std::make_shared<SystemMonitorListener>();
    auto gone = std::make_shared<SystemMonitorListener>();
    monitor.addListener(first);
    monitor.addListener(gone);
    monitor.addListener(second);
    monitor.addListener(first);
    gone.reset();
    EXPECT_THAT(monitor.listeners(), ElementsAre(first, second));
    monitor.removeListener(first.get());
    EXPECT_THAT(monitor.listeners(), ElementsAre(second));
}

}  // namespace
}  // namespace svx::platform
