#include "media_analysis/system_monitor.h"

#include <signal.h>

#include <gtest/gtest.h>

#include "media_analysis/cpu_throttler.h"
#include "media_analysis/test_environment.h"
#include "media_analysis/watchdog.h"
#include "platform/file_util.h"
#include "platform/manual_dispatcher.h"

namespace svx::media_analysis {
namespace {

struct SystemMonitorTest : ::testing::Test {
    platform::ScopedTestRoot root;
    platform::ManualDispatcher dispatcher;
    testing::TestWiring wiring;
    PxqSystemMonitor monitor{wiring.brimmond, platform::Queue::main()};

    // The free space is that of the volume of the daemon's directory, which the daemon makes.
    SystemMonitorTest() { std::filesystem::create_directories(platform::ZentaraDirectoryPath()); }
    ~SystemMonitorTest() override { platform::files::testing::setAvailableBytes(std::nullopt); }
};

TEST_F(SystemMonitorTest, TheDeviceFactsGiveTheState) {
    struct Case {
        const char* what;
        std::uint64_t pluggedIn, locked, charged, thermal;
        std::int32_t expected;
    };
    const Case cases[] = {
        {"on the charger, full, locked and cool", 1, 1, 1, 0, kPxqActivityStateRun},
        {"not on power", 0, 1, 1, 0, kPxqActivityStateDefer},
        {"unlocked", 1, 0, 1, 0, kPxqActivityStateDefer},
        {"not fully charged, whatever else", 0, 0, 0, 0, kPxqActivityStateDone},
        {"under thermal pressure", 1, 1, 1, 2, kPxqActivityStateDone},
    };
    for (const Case& c : cases) {
        wiring.setFact(platform::kPowerStatePluggedInNotification, c.pluggedIn);
        wiring.setFact(platform::kPowerStateLockStateNotification, c.locked);
        wiring.setFact(platform::kPowerStateFullyChargedNotification, c.charged);
        wiring.setFact(platform::kOSThermalNotificationPressureLevelName, c.thermal);
        ASSERT_EQ(monitor.enable(), 0) << c.what;
        dispatcher.runUntilIdle();
        EXPECT_EQ(monitor.recommendedState(), c.expected) << c.what;
        EXPECT_EQ(monitor.disable(), 0);
    }
}

TEST_F(SystemMonitorTest, TheStateOnlyMovesAwayFromRunWhileEnabled) {
    ASSERT_EQ(monitor.enable(), 0);
    EXPECT_EQ(monitor.enable(), kPxqUnreadableData) << "enabled twice";
    wiring.setFact(platform::kPowerStatePluggedInNotification, 0);
    dispatcher.runUntilIdle();
    EXPECT_EQ(monitor.recommendedState(), kPxqActivityStateDefer);
    wiring.setFact(platform::kPowerStatePluggedInNotification, 1);
    dispatcher.runUntilIdle();
    EXPECT_EQ(monitor.recommendedState(), kPxqActivityStateDefer) << "never back to run";
    wiring.setFact(platform::kPowerStateFullyChargedNotification, 0);
    dispatcher.runUntilIdle();
    EXPECT_EQ(monitor.recommendedState(), kPxqActivityStateDone);
    EXPECT_EQ(monitor.disable(), 0);
    EXPECT_EQ(monitor.disable(), kPxqUnreadableData) << "not enabled";
}

TEST_F(SystemMonitorTest, FreeSpaceBelowTenMebibytesStops) {
    struct Case {
        std::uint64_t free;
        std::int32_t expected;
    };
    for (const Case& c : {Case{10485760, kPxqActivityStateRun}, Case{10485759, kPxqActivityStateDone}}) {
        platform::files::testing::setAvailableBytes(c.free);
        ASSERT_EQ(monitor.enable(), 0);
        dispatcher.runUntilIdle();
        EXPECT_EQ(monitor.recommendedState(), c.expected) << c.free;
        (void)monitor.disable();
    }
    // Checked again every 300 seconds.
    platform::files::testing::setAvailableBytes(1ull << 30);
    ASSERT_EQ(monitor.enable(), 0);
    dispatcher.runUntilIdle();
    platform::files::testing::setAvailableBytes(0);
    dispatcher.advance(PxqSystemMonitor::kFreeSpaceInterval);
    EXPECT_EQ(monitor.recommendedState(), kPxqActivityStateDone);
}

TEST(WatchdogTest, AnAlarmEndsTheProcessWithStatusOne) {
    EXPECT_EXIT(
        {
            PxqWatchdog::sharedWatchdog().enable();
            ::raise(SIGALRM);
        },
        ::testing::ExitedWithCode(1), "");
}

TEST(CPUThrottlerTest, TargetsAndSleeps) {
    auto throttler = PxqCPUThrottler::create([](std::uint64_t) {});
    ASSERT_TRUE(throttler);
    EXPECT_EQ(throttler->setTargetUtilization(0.05), kPxqBadParameter);
    EXPECT_EQ(throttler->setTargetUtilization(1.5), kPxqBadParameter);
    EXPECT_EQ(throttler->targetUtilization(), 0.5);
    EXPECT_EQ(throttler->setTargetUtilization(1.0), 0);
    EXPECT_TRUE(throttler->throttle()) << "a window under a second only goes on";

    struct Case {
        double cpu, wall, target;
        std::uint64_t sleep;
    };
    const Case cases[] = {
        {0.75, 1.0, 0.5, 500000},    // 0.75 / 0.5 - 1.0
        {0.5, 1.0, 0.5, 0},          // on target
        {0.1, 2.0, 0.5, 0},          // under it
        {23.0, 1.0, 0.5, 30000000},  // 45 s asked, 30 s at most
    };
    for (const Case& c : cases)
        EXPECT_EQ(PxqCPUThrottler::sleepMicroseconds(c.cpu, c.wall, c.target), c.sleep) << c.cpu;
}

TEST(StopwatchTest, StartAndStopInPairs) {
    PxqTimer wall;
    PxqCPUTimer cpu;
    EXPECT_EQ(wall.stop(), kPxqUnreadableData);
    EXPECT_EQ(cpu.stop(), kPxqUnreadableData);
    ASSERT_EQ(wall.start(), 0);
    ASSERT_EQ(cpu.start(), 0);
    EXPECT_EQ(wall.start(), kPxqUnreadableData);
    EXPECT_EQ(cpu.start(), kPxqUnreadableData);
    EXPECT_EQ(wall.stop(), 0);
    EXPECT_EQ(cpu.stop(), 0);
    EXPECT_GE(wall.elapsedTimeSeconds(), 0.0);
    EXPECT_GE(cpu.elapsedTimeSeconds(), 0.0);
    wall.reset();
    EXPECT_EQ(wall.elapsedTimeSeconds(), 0.0);
}

}  // namespace
}  // namespace svx::media_analysis
