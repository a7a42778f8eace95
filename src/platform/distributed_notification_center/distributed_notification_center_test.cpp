#include "platform/distributed_notification_center.h"

#include <chrono>
#include <future>

#include <gtest/gtest.h>

#include "platform/scoped_test_root.h"

namespace svx::platform {
namespace {

TEST(DistributedNotificationCenterTest, AnObserverGetsTheNameAndTheMapAndNobodyWatchingIsAnError) {
    ScopedTestRoot root;
    DistributedNotificationCenter& center = DistributedNotificationCenter::defaultCenter();
    EXPECT_FALSE(center.postNotificationName("Nobody", {}));

    auto queue = Queue::createSerial("test.observer");
    std::promise<DistributedNotification> received;
    auto listener = DistributedNotificationCenter::observe(
        *queue, [&](const DistributedNotification& notification) { received.set_value(notification); });
    ASSERT_TRUE(listener) << listener.error().description();
    const Value::Dict info{{"Key", Value("value")}, {"Flag", Value(true)}};
    ASSERT_TRUE(center.postNotificationName("Something", info));
    std::future<DistributedNotification> got = received.get_future();
    ASSERT_EQ(got.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    const DistributedNotification notification = got.get();
    EXPECT_EQ(notification.name, "Something");
    EXPECT_EQ(Value(notification.userInfo), Value(info));
    (*listener)->cancel();
}

TEST(DistributedNotificationCenterTest, AReceivedMessageIsCheckedBeforeItIsDelivered) {
    struct Case {
        Value::Dict body;
        bool accepted;
    } cases[] = {
        {{{"Name", Value("N")}}, true},
        {{{"Name", Value("N")}, {"UserInfo", Value(Value::Dict{{"k", Value(1)}})}}, true},
        {{{"Name", Value("")}}, false},
        {{{"Name", Value(1)}}, false},
        {{}, false},
        {{{"Name", Value("N")}, {"UserInfo", Value(Value::Array{})}}, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(DistributedNotificationCenter::decode(c.body).has_value(), c.accepted)
            << Value(c.body).description();
    }
}

}  // namespace
}  // namespace svx::platform
