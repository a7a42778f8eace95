#include "platform/hid_events.h"

#include <gtest/gtest.h>

#include "platform/manual_dispatcher.h"

namespace svx::platform::hid {
namespace {

TEST(HIDEventSystemClientTest, MatchingServicesComeAndGoOnTheClientsQueue) {
    ManualDispatcher dispatcher;
    auto queue = Queue::createSerial("hid-client");
    HIDEventSystem system;
    auto motion = std::make_shared<HIDService>(HIDEventSystemClient::Usages{{0xff0c, 1}}, Value::Dict{});
    system.addService(motion);
    auto client = HIDEventSystemClient::create(system, *queue);
    client->setMatching({{0xff0c, 1}});
    std::vector<std::string> seen;
    client->setServiceAddedHandler(
        [&](const auto& s) { seen.push_back(s == motion ? "added motion" : "added other"); });
    client->setServiceRemovedHandler(
        [&](const auto& s) { seen.push_back(s->isRemoved() ? "removed" : "still there"); });
    EXPECT_EQ(client->copyServices(), std::vector<std::shared_ptr<HIDService>>{motion});

    auto keyboard = std::make_shared<HIDService>(HIDEventSystemClient::Usages{{1, 6}}, Value::Dict{});
    system.addService(keyboard);
    system.removeService(motion);
    system.addService(motion);
    EXPECT_TRUE(seen.empty());  // on the queue, not in the caller
    dispatcher.runUntilIdle();
    EXPECT_EQ(seen, (std::vector<std::string>{"removed", "added motion"}));
    EXPECT_EQ(system.services().size(), 2u);

    client.reset();
    system.removeService(keyboard);
    dispatcher.runUntilIdle();
    EXPECT_EQ(seen.size(), 2u);
}

TEST(HIDEventTest, FieldsAndVendorData) {
    const std::uint8_t bytes[] = {1, 2, 3};
    HIDEvent* event = HIDEvent::createVendorDefined(42, 0xff00, 7, 0, bytes, 0);
    EXPECT_EQ(event->type(), kHIDEventTypeVendorDefined);
    EXPECT_EQ(event->timestamp(), 42u);
    EXPECT_EQ(event->vendorData().size(), 3u);
    EXPECT_EQ(event->floatValue(kHIDEventFieldCompassX), 0.0);
    event->setFloatValue(kHIDEventFieldCompassX, -1.5);
    EXPECT_EQ(event->floatValue(kHIDEventFieldCompassX), -1.5);
    HIDEventArray array;
    array.append(event);
    event->release();
    EXPECT_EQ(array.at(0)->timestamp(), 42u);  // the array's reference keeps it
}

}  // namespace
}  // namespace svx::platform::hid
