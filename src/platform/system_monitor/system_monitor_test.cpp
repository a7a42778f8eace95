#include "platform/system_monitor.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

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

struct RecordingListener : SystemMonitorListener {
    std::string name;
    std::vector<std::string>* events;
    RecordingListener(std::string n, std::vector<std::string>* e) : name(std::move(n)), events(e) {}
    void systemDidLock() override { events->push_back(name + " lock"); }
    void systemDidLeaveFirstDataProtectionLock() override { events->push_back(name + " first unlock"); }
    void systemDidLeaveDataProtectionLock() override { events->push_back(name + " unlock"); }
    void systemDidEnterDataProtectionLock() override { events->push_back(name + " data lock"); }
};

TEST(SystemMonitorTest, StartsSetUpAndUnlockedAndTellsEarlyListenersFirst) {
    SystemMonitor monitor;
    EXPECT_TRUE(monitor.isSetup());
    EXPECT_TRUE(monitor.isDataMigrationFinished());
    EXPECT_FALSE(monitor.isUnderDataProtectionLock());
    EXPECT_FALSE(monitor.isUnderFirstDataProtectionLock());

    std::vector<std::string> events;
    auto early = std::make_shared<RecordingListener>("early", &events);
    auto late = std::make_shared<RecordingListener>("late", &events);
    monitor.addListener(late);
    monitor.addEarlyListener(early);
    monitor.addEarlyListener(early);
    monitor.setUnderFirstDataProtectionLockForTesting(true);
    EXPECT_TRUE(monitor.isUnderDataProtectionLock());
    monitor.simulateUnlockForTesting();
    monitor.simulateLockForTesting();
    EXPECT_TRUE(monitor.isUnderDataProtectionLock());
    EXPECT_FALSE(monitor.isUnderFirstDataProtectionLock());
    monitor.removeEarlyListener(early.get());
    monitor.simulateUnlockForTesting();
    EXPECT_THAT(events,
                ElementsAre("early first unlock", "late first unlock", "early unlock", "late unlock",
                            "early lock", "late lock", "early data lock", "late data lock", "late unlock"));
}

}  // namespace
}  // namespace svx::platform

namespace svx::platform {
namespace {

TEST(SystemMonitorTest, TheScreenIsLitUntilItPowersDown) {
    struct Listener : SystemMonitorListener {
        int powerDowns = 0;
        void systemScreenDidPowerDown() override { ++powerDowns; }
    };
    SystemMonitor monitor;
    auto listener = std::make_shared<Listener>();
    monitor.addListener(listener);
    EXPECT_TRUE(monitor.isScreenLit());
    monitor.simulateScreenPowerDownForTesting();
    EXPECT_FALSE(monitor.isScreenLit());
    EXPECT_EQ(listener->powerDowns, 1);
    monitor.simulateScreenPowerUpForTesting();
    EXPECT_TRUE(monitor.isScreenLit());
    EXPECT_EQ(listener->powerDowns, 1);
}

}  // namespace
}  // namespace svx::platform
