#include "daemon/pairing/countdown.h"

#include <gtest/gtest.h>

#include "platform/manual_dispatcher.h"

namespace svx {
namespace {

TEST(CountdownTest, RunsForItsWholeIntervalAndOnlyThenStartsAgain) {
    platform::ManualDispatcher dispatcher;
    SVXCountdown countdown(20.0);
    EXPECT_FALSE(countdown.isCountingDown());
    EXPECT_TRUE(countdown.startCountingDown());
    dispatcher.advance(19.9);
    EXPECT_TRUE(countdown.isCountingDown());
    EXPECT_FALSE(countdown.startCountingDown());  // a refused start does not move the window
    dispatcher.advance(0.1);
    EXPECT_FALSE(countdown.isCountingDown());
    EXPECT_TRUE(countdown.startCountingDown());
    dispatcher.advance(19.9);
    EXPECT_TRUE(countdown.isCountingDown());
}

}  // namespace
}  // namespace svx
