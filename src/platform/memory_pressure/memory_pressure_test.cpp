#include "platform/memory_pressure.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>

#include <vector>

#include "platform/manual_dispatcher.h"
#include "platform/system_monitor.h"

namespace svx::platform {
namespace {

TEST(MemoryPressureWatcherTest, ReadsSomeAverage10AndOnlyThat) {
    struct Case {
        const char* text;
        std::optional<double> expected;
    };
    const Case cases[] = {
        {"some avg10=12.50 avg60=1.00 avg300=0.00 total=5\nfull avg10=3.00 avg60=0 avg300=0 total=1\n", 12.5},
        {"full avg10=90.00 avg60=0 avg300=0 total=1\nsome avg10=0.02 avg60=0 avg300=0 total=1", 0.02},
        {"full avg10=90.00 avg60=0 avg300=0 total=1\n", std::nullopt},
        {"some avg10=abc", std::nullopt},
        {"some avg10=-1.0", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(MemoryPressureWatcher::someAverage10(c.text), c.expected);
    }
}

struct PressureRecorder : SystemMonitorListener {
    std::vector<bool> events;
    void systemDidEnterMemoryPressure() override { events.push_back(true); }
    void systemDidLeaveMemoryPressure() override { events.push_back(false); }
};

// Read at start, then only when the trigger fires, and on the interval only while under pressure:
// an idle system leaves nothing scheduled.
TEST(MemoryPressureWatcherTest, ReadsWhenWokenPollsOnlyUnderPressureAndLeavesWellBelowIt) {
    ManualDispatcher dispatcher;
    auto recorder = std::make_shared<PressureRecorder>();
    SystemMonitor::shared().addListener(recorder);
    int wake[2];
    ASSERT_EQ(::pipe2(wake, O_NONBLOCK | O_CLOEXEC), 0);
    // The fake file: one reading per poll; an unreadable one changes nothing.
    std::vector<std::optional<std::string>> readings = {
        "some avg10=2.00",  "some avg10=11.00", std::nullopt,      "some avg10=8.00",
        "some avg10=12.00", "some avg10=4.99",  "some avg10=4.00",
    };
    std::size_t next = 0;
    auto watcher = MemoryPressureWatcher::start(
        Queue::main(),
        [&]() -> std::optional<std::string> {
            return next < readings.size() ? readings[next++] : std::nullopt;
        },
        wake[0], FdWatcher::Event::Readable, 5);
    dispatcher.runUntilIdle();  // the first reading at once
    EXPECT_EQ(next, 1u);
    dispatcher.advance(30);
    EXPECT_EQ(next, 1u);  // not under pressure: nothing is read until woken
    EXPECT_EQ(dispatcher.pendingCount(), 0u);

    ASSERT_EQ(::write(wake[1], "x", 1), 1);
    dispatcher.runUntilIdle();
    EXPECT_EQ(next, 2u);
    EXPECT_EQ(recorder->events, (std::vector<bool>{true}));
    dispatcher.advance(30);
    EXPECT_EQ(next, 6u);  // every 5 s until the share fell below 5
    EXPECT_EQ(recorder->events, (std::vector<bool>{true, false}));
    EXPECT_FALSE(SystemMonitor::shared().isUnderMemoryPressure());
    EXPECT_EQ(dispatcher.pendingCount(), 0u);

    watcher->stop();
    ASSERT_EQ(::write(wake[1], "x", 1), 1);
    dispatcher.advance(30);
    EXPECT_EQ(next, 6u);
    ::close(wake[0]);
    ::close(wake[1]);
}

// Where the kernel offers triggers, the system's watcher starts on one.
TEST(MemoryPressureWatcherTest, TheSystemWatcherStartsWhereTheKernelHasTriggers) {
    const int probe = ::open(MemoryPressureWatcher::kPressureFile, O_RDWR | O_NONBLOCK | O_CLOEXEC);
    const bool triggers = probe >= 0 && ::write(probe, MemoryPressureWatcher::kTrigger,
                                                std::strlen(MemoryPressureWatcher::kTrigger) + 1) > 0;
    if (probe >= 0)
        ::close(probe);
    if (!triggers)
        GTEST_SKIP() << "no pressure-stall triggers here";
    ManualDispatcher dispatcher;
    auto watcher = MemoryPressureWatcher::startWatchingSystem(Queue::main());
    ASSERT_TRUE(watcher);
    dispatcher.runUntilIdle();
    watcher->stop();
}

}  // namespace
}  // namespace svx::platform
