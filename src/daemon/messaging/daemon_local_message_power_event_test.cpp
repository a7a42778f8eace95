#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "daemon/core/power_event_log.h"
#include "daemon/core/priority_queue_controller.h"
#include "daemon/delivery/message_database_test_support.h"
#include "daemon/delivery/message_store_map.h"
#include "daemon/messaging/daemon_message_handler.h"
#include "platform/manual_dispatcher.h"
#include "platform/power_log.h"

namespace svx {
namespace {

using platform::Value;

TEST(DaemonLocalMessagePowerEventTest, OnlyAMessageRightAfterAWakeIsLoggedWithItsTopic) {
    platform::ManualDispatcher dispatcher;
    SVXDaemonPriorityQueueController priorityQueues;
    testing::MessageDatabaseTestRoot root;
    SVXDMessageStoreMap stores{
        {.supportsWendry = [] { return false; }, .systemMonitor = &platform::SystemMonitor::shared()}};
    SVXDaemonMessageHandler handler{priorityQueues, stores};
    auto recording = std::make_shared<platform::RecordingPowerLog>();
    recording->setWantedEvents({"SVX Local Message Received"});
    platform::PowerLog::installForTesting(recording);
    SVXPowerEventLog powerLog;

    for (std::uint8_t state : {1, 3})
        handler.noteIncomingLocalMessage("com.orvale.tesmor", state, &powerLog);
    EXPECT_TRUE(recording->entries().empty());
    handler.noteIncomingLocalMessage("com.orvale.tesmor", 2, &powerLog);

    platform::PowerLog::installForTesting(nullptr);
    ASSERT_EQ(recording->entries().size(), 1u);
    EXPECT_EQ(recording->entries()[0].event, "SVX Local Message Received");
    EXPECT_EQ(recording->entries()[0].payload,
              Value(Value::Dict{{"SVXDeviceWokenUpByLocalTopic", Value("com.orvale.tesmor")}}));
}

}  // namespace
}  // namespace svx
