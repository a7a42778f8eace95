#include "daemon/core/priority_queue_controller.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/log.h"
#include "platform/manual_dispatcher.h"

namespace svx {
namespace {

using ::testing::ElementsAre;

// Which of the four queues the calling code is on.
std::string currentQueue(SVXDaemonPriorityQueueController& controller) {
    if (platform::Queue::main().isCurrent()) {
        return "main";
    }
    for (std::int64_t priority : {100, 200, 300}) {
        if (controller.queueForPriority(priority).isCurrent()) {
            return std::to_string(priority);
        }
    }
    return "none";
}

struct ImplicitCase {
    std::int64_t priority;
    const char* queue;
    friend void PrintTo(const ImplicitCase& c, std::ostream* os) { *os << c.priority; }
};

class ImplicitPriorityTest : public ::testing::TestWithParam<ImplicitCase> {};

TEST_P(ImplicitPriorityTest, RunsOnItsQueueAndAnyOtherValueOnTheMainQueue) {
    platform::ManualDispatcher dispatcher;
    SVXDaemonPriorityQueueController controller;
    std::vector<std::string> ranOn;
    controller.performBlock([&] { ranOn.push_back(currentQueue(controller)); }, GetParam().priority);
    dispatcher.runUntilIdle();
    EXPECT_THAT(ranOn, ElementsAre(GetParam().queue));
}

INSTANTIATE_TEST_SUITE_P(Priorities, ImplicitPriorityTest,
                         ::testing::Values(ImplicitCase{0, "main"}, ImplicitCase{150, "main"},
                                           ImplicitCase{400, "main"}, ImplicitCase{-100, "main"},
                                           ImplicitCase{100, "100"}, ImplicitCase{200, "200"},
                                           ImplicitCase{300, "300"}),
                         [](const auto& info) {
                             const std::int64_t priority = info.param.priority;
                             return priority < 0 ? "Minus" + std::to_string(-priority)
                                                 : std::to_string(priority);
                         });

TEST(PriorityQueueControllerTest, QueuesAreSerialWithTheirLabelsAndQualityOfService) {
    platform::ManualDispatcher dispatcher;
    SVXDaemonPriorityQueueController controller;
    EXPECT_EQ(controller.queueForPriority(100).label(), "SVXDaemonPriorityQueueSync");
    EXPECT_EQ(controller.queueForPriority(100).qos(), platform::QoS::Utility);
    EXPECT_EQ(controller.queueForPriority(200).label(), "SVXDaemonPriorityQueueDefault");
    EXPECT_EQ(controller.queueForPriority(200).qos(), platform::QoS::Default);
    EXPECT_EQ(controller.queueForPriority(300).label(), "SVXDaemonPriorityQueueUrgent");
    EXPECT_EQ(controller.queueForPriority(300).qos(), platform::QoS::UserInitiated);

    std::vector<std::string> ranOn;
    controller.performBlockSyncPriority([&] { ranOn.push_back(currentQueue(controller)); });
    controller.performBlockDefaultPriority([&] { ranOn.push_back(currentQueue(controller)); });
    controller.performBlockUrgentPriority([&] { ranOn.push_back(currentQueue(controller)); });
    controller.performBlockMainQueue([&] { ranOn.push_back(currentQueue(controller)); });
    controller.performBlockWithPriority([&] { ranOn.push_back(currentQueue(controller)); }, 300);
    dispatcher.runUntilIdle();
    EXPECT_THAT(ranOn, ElementsAre("100", "200", "300", "main", "300"));
}

TEST(PriorityQueueControllerTest, APriorityThatNamesNoQueueIsAFaultAndUsesTheDefaultQueue) {
    platform::CapturedLog log;
    platform::ManualDispatcher dispatcher;
    SVXDaemonPriorityQueueController controller;

    EXPECT_EQ(&controller.queueForPriority(250), &controller.queueForPriority(200));
    std::vector<std::string> ranOn;
    controller.performBlockWithPriority([&] { ranOn.push_back(currentQueue(controller)); }, 7);
    dispatcher.runUntilIdle();

    EXPECT_THAT(ranOn, ElementsAre("200"));
    EXPECT_EQ(log.count("names no priority queue"), 2u);
    bool fault = false;
    for (const auto& record : log.records()) {
        fault |= record.level == platform::LogLevel::Fault;
    }
    EXPECT_TRUE(fault);
}

// On real threads: one priority's blocks run in submission order without overlapping, and the
// synchronous call returns only after what was queued before it and its own block have run.
TEST(PriorityQueueControllerTest, OneQueueRunsInOrderAndTheSynchronousCallWaitsForIt) {
    SVXDaemonPriorityQueueController controller;
    std::vector<int> order;  // written only by the default queue's blocks
    std::atomic<int> running{0};
    std::atomic<bool> overlapped{false};
    for (int i = 0; i < 200; ++i) {
        controller.performBlockDefaultPriority([&, i] {
            overlapped = overlapped || running.fetch_add(1) != 0;
            order.push_back(i);
            running.fetch_sub(1);
        });
    }
    bool ranLast = false;
    controller.performBlockSYNCHRONOUSLYWithPriority(
        [&] {
            ranLast = order.size() == 200;
            EXPECT_TRUE(controller.queueForPriority(200).isCurrent());
        },
        200);

    EXPECT_TRUE(ranLast);
    EXPECT_FALSE(overlapped);
    ASSERT_EQ(order.size(), 200u);
    for (int i = 0; i < 200; ++i) {
        EXPECT_EQ(order[i], i);
    }
}

TEST(PriorityQueueControllerDeathTest, AssertRunningOnMainPassesOnMainAndEndsTheProcessOnAPriorityQueue) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            platform::ManualDispatcher dispatcher;
            SVXDaemonPriorityQueueController controller;
            // The main thread outside any queue and the main queue both pass.
            controller.assertRunningOnMain();
            controller.performBlockMainQueue([&] { controller.assertRunningOnMain(); });
            dispatcher.runUntilIdle();
            std::fputs("passed on main\n", stderr);
            controller.performBlockUrgentPriority([&] { controller.assertRunningOnMain(); });
            dispatcher.runUntilIdle();
        },
        "passed on main.*assertRunningOnMain");
}

}  // namespace
}  // namespace svx
