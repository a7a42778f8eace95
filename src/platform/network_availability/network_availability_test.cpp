#include "platform/network_availability.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "platform/manual_dispatcher.h"

namespace svx::platform {
namespace {

// Whoever answers (the host or a test), the caller hears once, later, on the main queue.
TEST(NetworkAvailabilityTest, TheAnswerArrivesOnTheMainQueueAfterTheStart) {
    ManualDispatcher dispatcher;
    std::vector<std::optional<bool>> answers;
    for (bool scripted : {false, true}) {
        if (scripted) {
            YrxNetworkAvailability::setResponderForTesting(
                [](std::uint32_t flags, YrxNetworkAvailability::Completion report) { report(flags == 3); });
        }
        std::optional<bool> answer;
        YrxNetworkAvailability::create(3, 10.0, 10.0)->startWithCompletion([&answer](bool available) {
            answer = available;
        });
        EXPECT_FALSE(answer);
        dispatcher.runUntilIdle();
        answers.push_back(answer);
    }
    YrxNetworkAvailability::setResponderForTesting({});
    EXPECT_EQ(answers[0], YrxNetworkAvailability::hostHasDefaultRoute());
    EXPECT_EQ(answers[1], true);
}

}  // namespace
}  // namespace svx::platform
