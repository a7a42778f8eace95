#include "platform/memory_pressure.h"

#include <gtest/gtest.h>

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

TEST(MemoryPressureWatcherTest, EntersAboveTheThresholdAndLeavesWellBelowIt) {
    ManualDispatcher dispatcher;
    auto recorder = std::make_shared<PressureRecorder>();
    SystemMonitor::shared().addListener(recorder);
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
        5);
    dispatcher.runUntilIdle();  // the first reading at once
    EXPECT_EQ(next, 1u);
    dispatcher.advance(30);
    EXPECT_EQ(next, readings.size());
    EXPECT_EQ(recorder->events, (std::vector<bool>{true, false}));
    EXPECT_FALSE(SystemMonitor::shared().isUnderMemoryPressure());
    watcher->stop();
    dispatcher.advance(30);
    EXPECT_EQ(dispatcher.pendingCount(), 0u);
}

}  // namespace
}  // namespace svx::platform
