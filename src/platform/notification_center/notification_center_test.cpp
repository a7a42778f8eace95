#include "platform/notification_center.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/manual_dispatcher.h"

namespace svx::platform {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

class NotificationCenterTest : public ::testing::Test {
  protected:
    ManualDispatcher dispatcher;
    std::shared_ptr<Queue> queue = Queue::createSerial("test.observers");
    NotificationCenter center;
    std::vector<std::string> calls;  // "<observer>:<notification name>"

    ObserverToken record(const std::string& label, std::string name, const void* object,
                         Queue* on = nullptr) {
        return center.addObserver(std::move(name), object, on,
                                  [this, label](const auto& n) { calls.push_back(label + ":" + n.name); });
    }
};

TEST_F(NotificationCenterTest, DeliversByNameAndSender) {
    const int x = 0, y = 0;
    record("A-any", "A", nullptr);
    record("A-x", "A", &x);
    record("all", "", nullptr);
    record("all-y", "", &y);
    record("B-any", "B", nullptr);

    struct Case {
        const char* name;
        const void* object;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {"A", &x, {"A-any:A", "A-x:A", "all:A"}}, {"A", &y, {"A-any:A", "all:A", "all-y:A"}},
        {"A", nullptr, {"A-any:A", "all:A"}},     {"B", nullptr, {"all:B", "B-any:B"}},
        {"C", &y, {"all:C", "all-y:C"}},
    };
    for (const Case& c : cases) {
        calls.clear();
        center.post(c.name, c.object);
        EXPECT_THAT(calls, ElementsAreArray(c.expected)) << c.name << " from " << c.object;
    }
}

TEST_F(NotificationCenterTest, QueuedObserversRunOnlyWhenTheQueueRuns) {
    const int sender = 0;
    std::vector<NotificationCenter::Notification> received;
    center.addObserver("N", nullptr, queue.get(), [&](const auto& n) { received.push_back(n); });
    record("sync", "N", nullptr);

    center.post("N", &sender, Value(Value::Dict{{"k", Value(7)}}));
    EXPECT_THAT(calls, ElementsAre("sync:N"));
    EXPECT_THAT(received, IsEmpty());

    dispatcher.runUntilIdle();
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].name, "N");
    EXPECT_EQ(received[0].object, &sender);
    EXPECT_EQ(received[0].userInfo["k"].asInt(), 7);
}

TEST_F(NotificationCenterTest, RemovedObserverIsNotCalledEvenWhenAlreadyQueued) {
    const ObserverToken queued = record("queued", "N", nullptr, queue.get());
    const ObserverToken direct = record("direct", "N", nullptr);
    center.post("N");
    center.removeObserver(queued);
    center.removeObserver(direct);
    center.removeObserver(direct);           // twice: nothing happens
    center.removeObserver(ObserverToken{});  // never issued
    dispatcher.runUntilIdle();
    center.post("N");
    dispatcher.runUntilIdle();
    EXPECT_THAT(calls, ElementsAre("direct:N"));
}

TEST_F(NotificationCenterTest, HandlerMayRemoveItselfAndOthersDuringAPost) {
    ObserverToken self, later;
    self = center.addObserver("N", nullptr, nullptr, [&](const auto&) {
        calls.push_back("self");
        center.removeObserver(self);
        center.removeObserver(later);
    });
    later = record("later", "N", nullptr);  // matched by the same post, removed before its turn
    center.post("N");
    center.post("N");
    EXPECT_THAT(calls, ElementsAre("self"));
}

TEST_F(NotificationCenterTest, HandlerMayPostAndAddObservers) {
    center.addObserver("first", nullptr, nullptr, [&](const auto&) {
        calls.push_back("first");
        record("added", "first", nullptr);  // registered during the post: sees only later posts
        center.post("second");
    });
    record("second", "second", nullptr);
    center.post("first");
    EXPECT_THAT(calls, ElementsAre("first", "second:second"));
    calls.clear();
    center.post("first");
    EXPECT_THAT(calls, ElementsAre("first", "second:second", "added:first"));
}

}  // namespace
}  // namespace svx::platform
