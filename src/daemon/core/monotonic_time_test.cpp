#include "daemon/core/monotonic_time.h"

#include <gtest/gtest.h>

#include "platform/clock.h"
#include "platform/manual_dispatcher.h"

namespace svx {
namespace {

TEST(SVXMonotonicTimeTest, ReadingsNeverDecreaseAndCountSecondsOfTheMonotonicClock) {
    double previous = SVXMonotonicTime();
    for (int i = 0; i < 1000; ++i) {
        const double now = SVXMonotonicTime();
        ASSERT_GE(now, previous);
        previous = now;
    }
    // Same clock as the platform's, in the same unit: the two readings lie well within a second.
    EXPECT_NEAR(SVXMonotonicTime(), platform::Clock::monotonicNow(), 0.5);
}

TEST(SVXMonotonicTimeTest, FollowsTheManualClockInSeconds) {
    platform::ManualDispatcher dispatcher;
    const double start = SVXMonotonicTime();
    dispatcher.advance(600.0);
    EXPECT_NEAR(SVXMonotonicTime() - start, 600.0, 1e-6);
    dispatcher.advance(0.25);
    EXPECT_NEAR(SVXMonotonicTime() - start, 600.25, 1e-6);
}

}  // namespace
}  // namespace svx
