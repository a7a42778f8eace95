// The server-storage fetch on the real delivery controller with a recording push delivery, on the
// manual clock: the test plays the push server.
#include "daemon/delivery/server_storage_state_machine.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "daemon/delivery/delivery_controller.h"
#include "platform/manual_dispatcher.h"
#include "platform/message_constants.h"
#include "platform/message_delivery_recording.h"
#include "platform/mobile_network_manager.h"
#include "platform/server_bag.h"

namespace svx {
namespace {

using platform::Value;

constexpr const char* kTopic = "com.orvale.tesmor";
constexpr const char* kOtherTopic = "com.orvale.other";

class ServerStorageStateMachineTest : public ::testing::Test {
  protected:
    ServerStorageStateMachineTest()
        : controller(SVXDeliveryController::Collaborators{
              .peers = nullptr,  // push-only messages never reach the peer cache
              .messageDelivery = &push,
              .messagingBag = std::make_shared<platform::InMemoryServerBag>(),
              .network = &network,
              .isPushConnected = [] { return true; },
              .mainQueue = &platform::Queue::main(),
          }),
          machine(SVXServerStorageStateMachine::Collaborators{
              .deliveryController = &controller,
              .mainQueue = &platform::Queue::main(),
          }) {}

    // The request at `index`: its topic, command and retry count.
    void expectRequest(std::size_t index, const std::string& topic, std::int64_t retryCount) {
        ASSERT_LT(index, push.messageCount());
        const auto message = push.messages()[index];
        EXPECT_EQ(message->topic(), topic) << "request " << index;
        EXPECT_EQ(message->command(), std::optional<std::int64_t>(160)) << "request " << index;
        EXPECT_EQ(message->retryCount(), retryCount) << "request " << index;
    }
    // The push server confirms (or refuses) the request at `index`.
    void confirm(std::size_t index) {
        ASSERT_TRUE(push.complete(index, Value::Dict{{"status", Value(0)}}));
        dispatcher.runUntilIdle();
    }
    void refuse(std::size_t index) {
        ASSERT_TRUE(
            push.complete(index, std::nullopt,
                          platform::Error(platform::kVroURLErrorDomain, platform::kVroURLErrorTimedOut)));
        dispatcher.runUntilIdle();
    }

    platform::ManualDispatcher dispatcher;
    platform::RecordingMessageDelivery push;
    platform::MobileNetworkManager network;
    SVXDeliveryController controller;
    SVXServerStorageStateMachine machine;
};

// Three notices in one fetch: the second is held back, the third dropped; the end (either way the
// server can end it) starts the held-back one afresh with retry count 0.
TEST_F(ServerStorageStateMachineTest, OneNoticeIsHeldBackAndTheRestDropped) {
    for (const bool byLastMessage : {false, true}) {
        SCOPED_TRACE(byLastMessage ? "last stored message" : "no-storage answer");
        const std::size_t first = push.messageCount();
        for (int i = 0; i < 3; ++i)
            machine.incomingStorageRequestForTopic(kTopic, Value());
        ASSERT_EQ(push.messageCount(), first + 1);
        expectRequest(first, kTopic, 0);
        EXPECT_TRUE(machine.isBackedUp(kTopic));
        confirm(first);
        EXPECT_TRUE(machine.hasTimeoutTimer(kTopic));

        if (byLastMessage)
            machine.recievedLastMessageFromStorageForTopic(kTopic);
        else
            machine.recievedNoStorageResponseForTopic(kTopic, Value());
        ASSERT_EQ(push.messageCount(), first + 2);
        expectRequest(first + 1, kTopic, 0);
        EXPECT_TRUE(machine.isInFlight(kTopic));
        EXPECT_FALSE(machine.isBackedUp(kTopic));
        EXPECT_FALSE(machine.hasTimeoutTimer(kTopic));

        // Nothing held back now: the next end leaves the topic idle.
        confirm(first + 1);
        machine.recievedNoStorageResponseForTopic(kTopic, Value());
        EXPECT_FALSE(machine.isInFlight(kTopic));
        EXPECT_EQ(push.messageCount(), first + 2);
    }
}

// Without any answer: retry count 0, 60 s later retry count 1, and 60 s after that the fetch ends;
// the next notice starts afresh. Each topic runs its own fetch.
TEST_F(ServerStorageStateMachineTest, UnansweredFetchRetriesOnceThenEnds) {
    machine.incomingStorageRequestForTopic(kTopic, Value());
    confirm(0);
    dispatcher.advance(30);
    machine.incomingStorageRequestForTopic(kOtherTopic, Value());
    confirm(1);
    expectRequest(1, kOtherTopic, 0);

    dispatcher.advance(29);
    EXPECT_EQ(push.messageCount(), 2u);
    dispatcher.advance(1);
    ASSERT_EQ(push.messageCount(), 3u);
    expectRequest(2, kTopic, 1);
    EXPECT_EQ(machine.retriesForTopic(kTopic), 1);
    EXPECT_FALSE(machine.hasTimeoutTimer(kTopic));  // none until the retry is confirmed
    confirm(2);

    dispatcher.advance(30);  // the other topic's first timeout
    ASSERT_EQ(push.messageCount(), 4u);
    expectRequest(3, kOtherTopic, 1);

    dispatcher.advance(30);  // the topic's second timeout: the end
    EXPECT_FALSE(machine.isInFlight(kTopic));
    EXPECT_FALSE(machine.hasTimeoutTimer(kTopic));
    EXPECT_EQ(machine.retriesForTopic(kTopic), 0);
    EXPECT_TRUE(machine.isInFlight(kOtherTopic));
    dispatcher.advance(600);
    EXPECT_EQ(push.messageCount(), 4u);

    machine.incomingStorageRequestForTopic(kTopic, Value());
    ASSERT_EQ(push.messageCount(), 5u);
    expectRequest(4, kTopic, 0);
}

// A no-storage answer after a retry forgets the retries: the next fetch starts at 0 again and has
// its retry left.
TEST_F(ServerStorageStateMachineTest, NoStorageAnswerForgetsRetries) {
    machine.incomingStorageRequestForTopic(kTopic, Value());
    confirm(0);
    dispatcher.advance(60);
    confirm(1);
    ASSERT_EQ(machine.retriesForTopic(kTopic), 1);
    machine.recievedNoStorageResponseForTopic(kTopic, Value());
    EXPECT_EQ(machine.retriesForTopic(kTopic), 0);

    machine.incomingStorageRequestForTopic(kTopic, Value());
    confirm(2);
    expectRequest(2, kTopic, 0);
    dispatcher.advance(60);
    ASSERT_EQ(push.messageCount(), 4u);
    expectRequest(3, kTopic, 1);
}

// A timeout while a notice is held back ends the fetch at once and starts the held-back one,
// without a retry.
TEST_F(ServerStorageStateMachineTest, TimeoutWithHeldBackNoticeStartsItInsteadOfRetrying) {
    machine.incomingStorageRequestForTopic(kTopic, Value());
    confirm(0);
    machine.incomingStorageRequestForTopic(kTopic, Value());
    dispatcher.advance(60);
    ASSERT_EQ(push.messageCount(), 2u);
    expectRequest(1, kTopic, 0);
    EXPECT_FALSE(machine.isBackedUp(kTopic));
    EXPECT_EQ(machine.retriesForTopic(kTopic), 0);
    EXPECT_FALSE(machine.hasTimeoutTimer(kTopic));
    confirm(1);
    EXPECT_TRUE(machine.hasTimeoutTimer(kTopic));
}

// A request that cannot be sent ends the fetch: no timer, the held-back notice (if any) asks again,
// and a later notice is not swallowed behind a fetch nothing will answer.
TEST_F(ServerStorageStateMachineTest, UnsentRequestEndsTheFetch) {
    machine.incomingStorageRequestForTopic(kTopic, Value());
    refuse(0);
    EXPECT_FALSE(machine.isInFlight(kTopic));
    EXPECT_FALSE(machine.hasTimeoutTimer(kTopic));
    dispatcher.advance(600);
    EXPECT_EQ(push.messageCount(), 1u);

    machine.incomingStorageRequestForTopic(kTopic, Value());
    machine.incomingStorageRequestForTopic(kTopic, Value());
    refuse(1);
    ASSERT_EQ(push.messageCount(), 3u);
    expectRequest(2, kTopic, 0);
    EXPECT_TRUE(machine.isInFlight(kTopic));
    EXPECT_FALSE(machine.isBackedUp(kTopic));

    // A failed retry ends the fetch the same way.
    confirm(2);
    dispatcher.advance(60);
    ASSERT_EQ(push.messageCount(), 4u);
    refuse(3);
    EXPECT_FALSE(machine.isInFlight(kTopic));
    EXPECT_EQ(machine.retriesForTopic(kTopic), 0);
}

// A send confirmation of a fetch that has ended starts no timer: neither for an idle topic nor for
// the fetch that started since; and its failure does not end that newer fetch.
TEST_F(ServerStorageStateMachineTest, LateConfirmationStartsNoTimer) {
    machine.incomingStorageRequestForTopic(kTopic, Value());
    machine.recievedNoStorageResponseForTopic(kTopic, Value());
    confirm(0);
    EXPECT_FALSE(machine.hasTimeoutTimer(kTopic));
    dispatcher.advance(600);
    EXPECT_EQ(push.messageCount(), 1u);

    machine.incomingStorageRequestForTopic(kTopic, Value());
    machine.incomingStorageRequestForTopic(kTopic, Value());
    machine.recievedLastMessageFromStorageForTopic(kTopic);
    ASSERT_EQ(push.messageCount(), 3u);  // the held-back notice's fetch
    confirm(1);
    EXPECT_FALSE(machine.hasTimeoutTimer(kTopic));
    confirm(2);
    EXPECT_TRUE(machine.hasTimeoutTimer(kTopic));

    machine.incomingStorageRequestForTopic(kTopic, Value());
    machine.recievedNoStorageResponseForTopic(kTopic, Value());  // starts the held-back fetch (request 4)
    machine.incomingStorageRequestForTopic(kTopic, Value());
    machine.recievedNoStorageResponseForTopic(kTopic, Value());
    ASSERT_EQ(push.messageCount(), 5u);
    refuse(3);  // request 3 was the ended fetch's
    EXPECT_TRUE(machine.isInFlight(kTopic));
    confirm(4);
    EXPECT_TRUE(machine.hasTimeoutTimer(kTopic));
}

// Ending a topic with no fetch only logs; a timer pending at teardown never fires.
TEST_F(ServerStorageStateMachineTest, EndWithoutFetchAndTeardown) {
    machine.terminateStateMachineForTopic(kTopic);
    EXPECT_FALSE(machine.isInFlight(kTopic));
    EXPECT_EQ(push.messageCount(), 0u);

    {
        SVXServerStorageStateMachine other(SVXServerStorageStateMachine::Collaborators{
            .deliveryController = &controller,
            .mainQueue = &platform::Queue::main(),
        });
        other.incomingStorageRequestForTopic(kOtherTopic, Value());
        confirm(0);
        ASSERT_TRUE(other.hasTimeoutTimer(kOtherTopic));
    }
    dispatcher.advance(600);
    EXPECT_EQ(push.messageCount(), 1u);
}

}  // namespace
}  // namespace svx
