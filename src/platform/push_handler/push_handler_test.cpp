#include "platform/push_handler.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/manual_dispatcher.h"
#include "platform/queue.h"

namespace svx::platform {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

struct RecordingListener : PushHandlerListener {
    struct Received {
        std::string topic;
        std::optional<std::int64_t> command;
        Value payload;
        bool onExpectedQueue;
    };
    void pushHandlerDidReceiveMessage(const std::string& topic, std::optional<std::int64_t> command,
                                      const Value& payload) override {
        received.push_back({topic, command, payload, expectedQueue && expectedQueue->isCurrent()});
    }
    void pushHandlerPushTokenChanged(const std::optional<Value::Data>& token) override {
        tokens.push_back(token);
        tokensOnExpectedQueue = tokensOnExpectedQueue && expectedQueue && expectedQueue->isCurrent();
    }
    std::vector<std::optional<Value::Data>> tokens;
    bool tokensOnExpectedQueue = true;
    Queue* expectedQueue = nullptr;
    std::vector<Received> received;
};

class PushHandlerTest : public ::testing::Test {
  protected:
    ManualDispatcher dispatcher;
    std::shared_ptr<Queue> queueA = Queue::createSerial("push.a");
    std::shared_ptr<Queue> queueB = Queue::createSerial("push.b");
    PushHandler handler;
    std::shared_ptr<RecordingListener> a = std::make_shared<RecordingListener>();
    std::shared_ptr<RecordingListener> b = std::make_shared<RecordingListener>();
};

TEST_F(PushHandlerTest, KeepsTheUnionOfAllListenersAndUpdatesOnlyRegisteredOnes) {
    EXPECT_TRUE(handler.addListener(a, {"t.one", "t.two"}, {1, 2}, *queueA));
    EXPECT_TRUE(handler.addListener(b, {"t.two", "t.three"}, {2, 3}, *queueB));
    EXPECT_THAT(handler.topics(), ElementsAre("t.one", "t.three", "t.two"));
    EXPECT_THAT(handler.commands(), ElementsAre(1, 2, 3));
    EXPECT_EQ(handler.queueForListener(b.get()), queueB.get());

    EXPECT_TRUE(handler.setTopics({"t.four"}, a.get()));
    EXPECT_TRUE(handler.setCommands({}, a.get()));
    EXPECT_THAT(*handler.topicsForListener(a.get()), ElementsAre("t.four"));
    EXPECT_THAT(handler.commands(), ElementsAre(2, 3));

    // Adding again replaces the sets rather than making a second entry.
    EXPECT_TRUE(handler.addListener(a, {"t.five"}, {9}, *queueB));
    EXPECT_THAT(handler.topics(), ElementsAre("t.five", "t.three", "t.two"));
    EXPECT_EQ(handler.queueForListener(a.get()), queueB.get());

    handler.removeListener(a.get());
    EXPECT_FALSE(handler.hasListener(a.get()));
    EXPECT_FALSE(handler.setTopics({"t.six"}, a.get()));
    EXPECT_FALSE(handler.setCommands({6}, a.get()));
    EXPECT_THAT(handler.topics(), ElementsAre("t.three", "t.two"));

    // A listener that is gone drops out of the union and cannot be added.
    b.reset();
    EXPECT_THAT(handler.topics(), IsEmpty());
    EXPECT_FALSE(handler.addListener(std::weak_ptr<PushHandlerListener>(), {"t"}, {}, *queueA));
}

TEST_F(PushHandlerTest, DeliversByTopicOrCommandOnEachListenersQueue) {
    a->expectedQueue = queueA.get();
    b->expectedQueue = queueB.get();
    handler.addListener(a, {"t.one"}, {7}, *queueA);
    handler.addListener(b, {"t.two"}, {}, *queueB);

    EXPECT_EQ(handler.deliverIncomingMessage("t.one", std::nullopt, Value("p1")), 1u);
    EXPECT_EQ(handler.deliverIncomingMessage("t.two", 7, Value("p2")), 2u);
    EXPECT_EQ(handler.deliverIncomingMessage("t.none", 8, Value("p3")), 0u);
    EXPECT_THAT(a->received, IsEmpty());  // only on the listener's queue, never inline
    dispatcher.runUntilIdle();

    ASSERT_EQ(a->received.size(), 2u);
    EXPECT_EQ(a->received[0].topic, "t.one");
    EXPECT_EQ(a->received[0].command, std::nullopt);
    EXPECT_EQ(a->received[0].payload, Value("p1"));
    EXPECT_EQ(a->received[1].command, 7);
    EXPECT_TRUE(a->received[0].onExpectedQueue && a->received[1].onExpectedQueue);
    ASSERT_EQ(b->received.size(), 1u);
    EXPECT_EQ(b->received[0].payload, Value("p2"));
    EXPECT_TRUE(b->received[0].onExpectedQueue);
}

TEST_F(PushHandlerTest, TheCommandCarriedInThePayloadReachesEverySubscriberOfIt) {
    a->expectedQueue = queueA.get();
    b->expectedQueue = queueB.get();
    handler.addListener(a, {}, {32, 34}, *queueA);
    handler.addListener(b, {}, {32}, *queueB);

    const Value payload(Value::Dict{{"c", 32}, {"i", "u@x"}});
    EXPECT_EQ(handler.deliverIncomingMessage("t.any", std::nullopt, payload), 2u);
    // A "c" that is not a number carries no command.
    EXPECT_EQ(handler.deliverIncomingMessage("t.any", std::nullopt, Value(Value::Dict{{"c", "32"}})), 0u);
    dispatcher.runUntilIdle();

    ASSERT_EQ(a->received.size(), 1u);
    ASSERT_EQ(b->received.size(), 1u);
    EXPECT_EQ(a->received[0].command, 32);
    EXPECT_EQ(b->received[0].payload, payload);
    EXPECT_TRUE(a->received[0].onExpectedQueue && b->received[0].onExpectedQueue);
}

// A push that comes before the program has registered its listener is kept, not lost.
TEST_F(PushHandlerTest, HeldDeliveriesReachTheListenerAddedMeanwhileInOrder) {
    handler.holdDeliveries();
    EXPECT_EQ(handler.deliverIncomingMessage("t.one", std::nullopt, Value("p1")), 0u);
    EXPECT_EQ(handler.deliverIncomingMessage("t.one", 7, Value("p2")), 0u);
    handler.addListener(a, {"t.one"}, {}, *queueA);
    dispatcher.runUntilIdle();
    EXPECT_THAT(a->received, IsEmpty());

    handler.releaseHeldDeliveries();
    EXPECT_EQ(handler.deliverIncomingMessage("t.one", std::nullopt, Value("p3")), 1u);
    dispatcher.runUntilIdle();
    std::vector<Value> payloads;
    for (const auto& received : a->received)
        payloads.push_back(received.payload);
    EXPECT_THAT(payloads, ElementsAre(Value("p1"), Value("p2"), Value("p3")));
}

// Keeps what retainCurrentDelivery() gives it during its call, as a store that completes later does.
struct RetainingListener : PushHandlerListener {
    void pushHandlerDidReceiveMessage(const std::string&, std::optional<std::int64_t>,
                                      const Value&) override {
        kept.push_back(PushHandler::retainCurrentDelivery());
    }
    std::vector<std::shared_ptr<void>> kept;
};

TEST_F(PushHandlerTest, AReceiptIsLetGoOnceEveryListenerReturnedOrLetGoOfIt) {
    auto retaining = std::make_shared<RetainingListener>();
    handler.addListener(a, {"t"}, {}, *queueA);
    handler.addListener(retaining, {"t"}, {}, *queueB);
    bool released = false;
    auto receipt = std::shared_ptr<void>(new int(0), [&](void* p) {
        released = true;
        delete static_cast<int*>(p);
    });
    handler.holdDeliveries();
    handler.deliverIncomingMessage("t", std::nullopt, Value("p"), std::nullopt, std::move(receipt));
    dispatcher.runUntilIdle();
    EXPECT_FALSE(released) << "held for the listeners to come";
    handler.releaseHeldDeliveries();
    dispatcher.runUntilIdle();
    ASSERT_EQ(retaining->kept.size(), 1u);
    EXPECT_TRUE(retaining->kept.front());
    EXPECT_FALSE(released) << "one listener keeps it";
    retaining->kept.clear();
    EXPECT_TRUE(released);
    EXPECT_FALSE(PushHandler::retainCurrentDelivery()) << "nothing outside a listener's call";

    // No listener for it: let go at once.
    released = false;
    receipt = std::shared_ptr<void>(new int(0), [&](void* p) {
        released = true;
        delete static_cast<int*>(p);
    });
    handler.deliverIncomingMessage("nobody", std::nullopt, Value("p"), std::nullopt, std::move(receipt));
    EXPECT_TRUE(released);
}

TEST_F(PushHandlerTest, NothingReachesAListenerRemovedOrGoneWhileAMessageWasOnItsWay) {
    handler.addListener(a, {"t"}, {}, *queueA);
    handler.addListener(b, {"t"}, {}, *queueB);
    EXPECT_EQ(handler.deliverIncomingMessage("t", std::nullopt, Value()), 2u);
    handler.removeListener(a.get());
    b.reset();  // the delivery holds it weakly: it just falls silent
    dispatcher.runUntilIdle();
    EXPECT_THAT(a->received, IsEmpty());
}

TEST_F(PushHandlerTest, TellsListenersOfANewTokenOnTheirQueues) {
    a->expectedQueue = queueA.get();
    handler.addListener(a, {}, {}, *queueA);
    handler.setPushToken(Value::Data{0x01});
    handler.setPushToken(Value::Data{0x01});  // the same token again is no change
    dispatcher.runUntilIdle();
    handler.setPushToken(std::nullopt);
    dispatcher.runUntilIdle();
    handler.removeListener(a.get());
    handler.setPushToken(Value::Data{0x02});
    dispatcher.runUntilIdle();
    EXPECT_THAT(a->tokens, ElementsAre(std::optional(Value::Data{0x01}), std::nullopt));
    EXPECT_TRUE(a->tokensOnExpectedQueue);
    EXPECT_EQ(handler.pushToken(), (Value::Data{0x02}));
}

TEST_F(PushHandlerTest, RecordsTheObservedBundleAndTheSharedInstanceCanBeReplaced) {
    EXPECT_EQ(handler.macNotificationCenterObserverBundleIdentifier(), std::nullopt);
    handler.configureAsMacNotificationCenterObserver(kJqzTextAppBundleIdentifier);
    EXPECT_EQ(handler.macNotificationCenterObserverBundleIdentifier(), "com.orvale.jqz.text");

    PushHandler& processHandler = PushHandler::sharedInstance();
    auto replacement = std::make_shared<PushHandler>();
    PushHandler::setSharedForTesting(replacement);
    EXPECT_EQ(&PushHandler::sharedInstance(), replacement.get());
    PushHandler::setSharedForTesting(nullptr);
    EXPECT_EQ(&PushHandler::sharedInstance(), &processHandler);
}

}  // namespace
}  // namespace svx::platform
