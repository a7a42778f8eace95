#include "daemon/identity/encryption_controller.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "platform/log.h"
#include "platform/manual_dispatcher.h"

namespace svx {
namespace {

using ::testing::ElementsAre;

// Which encryption queues' markers the calling code sees.
std::string visibleMarkers() {
    std::string seen;
    for (std::int64_t priority : {100, 200, 300}) {
        if (SVXEncryptionController::isRunningOnPriority(priority)) {
            seen += (seen.empty() ? "" : "+") + std::to_string(priority);
        }
    }
    return seen.empty() ? "none" : seen;
}

TEST(EncryptionQueuesTest, APriorityChoosesItsQueueAndAnyOtherValueTheDefaultQueue) {
    platform::ManualDispatcher dispatcher;
    SVXEncryptionController controller;
    struct Case {
        std::int64_t priority;
        const char* queue;
        platform::QoS qos;
        const char* marker;
    };
    const Case cases[] = {
        {100, "_SVXEncryptionQueueSync", platform::QoS::Utility, "100"},
        {200, "_SVXEncryptionQueueDefault", platform::QoS::Default, "200"},
        {300, "_SVXEncryptionQueueUrgent", platform::QoS::UserInitiated, "300"},
        {0, "_SVXEncryptionQueueDefault", platform::QoS::Default, "200"},
        {250, "_SVXEncryptionQueueDefault", platform::QoS::Default, "200"},
        {-300, "_SVXEncryptionQueueDefault", platform::QoS::Default, "200"},
    };
    for (const Case& c : cases) {
        platform::Queue* queue = controller.queueForPriority(c.priority);
        ASSERT_NE(queue, nullptr);
        EXPECT_EQ(queue->label(), c.queue) << c.priority;
        EXPECT_EQ(queue->qos(), c.qos) << c.priority;

        std::vector<std::string> ranOn;
        controller.performBlock([&] { ranOn.push_back(queue->isCurrent() ? visibleMarkers() : "elsewhere"); },
                                c.priority);
        controller.performBlock([&] { ranOn.push_back(queue->isCurrent() ? visibleMarkers() : "elsewhere"); },
                                false, c.priority);
        EXPECT_TRUE(ranOn.empty()) << "queued, not run at once: " << c.priority;
        dispatcher.runUntilIdle();
        EXPECT_THAT(ranOn, ElementsAre(c.marker, c.marker)) << c.priority;
    }
    EXPECT_EQ(visibleMarkers(), "none");
    EXPECT_EQ(SVXEncryptionController::specificForPriority(100), SVXEncryptionController::kSyncContextKey);
    EXPECT_EQ(SVXEncryptionController::specificForPriority(7), SVXEncryptionController::kDefaultContextKey);

    // An empty work item is no work.
    controller.performBlock({}, 300);
    controller.performBlock({}, true, 300);
    EXPECT_EQ(dispatcher.runUntilIdle(), 0u);
}

// On real threads: a waiting request made by work of the same priority runs inline, on that
// work's thread, and one made for another priority waits for that queue's earlier work.
TEST(EncryptionQueuesTest, AWaitingRequestRunsInlineOnItsOwnQueueAndWaitsOnAnother) {
    SVXEncryptionController controller;
    std::promise<std::vector<std::string>> done;
    controller.performBlock(
        [&] {
            std::vector<std::string> steps;
            const auto outerThread = std::this_thread::get_id();
            controller.performBlock(
                [&] {
                    steps.push_back(std::this_thread::get_id() == outerThread ? "inline on 300"
                                                                              : "another thread");
                },
                true, 300);
            steps.push_back("after inline");
            // Queued on the sync queue before the waiting request: it has run when the wait ends.
            bool earlierRan = false;
            controller.performBlock([&] { earlierRan = true; }, 100);
            controller.performBlock(
                [&] { steps.push_back("on " + visibleMarkers() + (earlierRan ? ", after earlier" : "")); },
                true, 100);
            done.set_value(steps);
        },
        300);

    auto future = done.get_future();
    ASSERT_EQ(future.wait_for(std::chrono::seconds(30)), std::future_status::ready) << "deadlocked";
    // "100+300": the sync queue's work runs inside the urgent work that waits for it.
    EXPECT_THAT(future.get(), ElementsAre("inline on 300", "after inline", "on 100+300, after earlier"));

    // From outside any queue the caller waits until the work has run.
    bool ran = false;
    controller.performBlock([&] { ran = SVXEncryptionController::isRunningOnPriority(200); }, true, 200);
    EXPECT_TRUE(ran);
}

TEST(EncryptionQueuesTest, TheWrongThreadWarningIsLoggedAndTheCallerGoesOn) {
    platform::ManualDispatcher dispatcher;
    SVXEncryptionController controller;
    platform::CapturedLog log;
    const std::string stars(109, '*');
    const std::string warning =
        "********************** Access to encryption on the wrong thread, please file this asap "
        "**********************";

    bool wentOn = false;
    controller.performBlock(
        [&] {
            controller.checkThreadPriority(300);
            wentOn = true;
        },
        200);
    dispatcher.runUntilIdle();
    EXPECT_TRUE(wentOn);

    // Each line goes to the warning, general and transport logs, the backtrace before the last
    // star line.
    std::vector<std::string> lines;
    std::vector<std::string> categories;
    for (const auto& record : log.records()) {
        lines.push_back(record.message.starts_with("Backtrace:") ? "backtrace" : record.message);
        categories.push_back(record.category);
    }
    EXPECT_THAT(lines, ElementsAre(stars, stars, stars, warning, warning, warning, stars, stars, stars,
                                   "backtrace", "backtrace", "backtrace", stars, stars, stars));
    ASSERT_GE(categories.size(), 3u);
    EXPECT_THAT(std::vector<std::string>(categories.begin(), categories.begin() + 3),
                ElementsAre("Warning", "General", "Transport"));

    // On its own queue, and for a priority that falls to the default queue, nothing is logged.
    log.clear();
    controller.performBlock([&] { controller.checkThreadPriority(300); }, 300);
    controller.performBlock([&] { controller.checkThreadPriority(250); }, 200);
    dispatcher.runUntilIdle();
    EXPECT_TRUE(log.records().empty());
    // Off every queue, the warning too.
    controller.checkThreadPriority(100);
    EXPECT_EQ(log.count(warning), 3u);
}

}  // namespace
}  // namespace svx
