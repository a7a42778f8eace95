#include "daemon/locallink/peers/local_delivery_queue.h"

#include <gtest/gtest.h>

#include <array>

#include "daemon/locallink/peers/local_connection_statistics.h"
#include "daemon/locallink/peers/utun_delivery_controller.h"
#include "platform/clock.h"
#include "platform/log.h"
#include "platform/manual_dispatcher.h"

namespace svx {
namespace {

using MessagePtr = SVXLocalDeliveryQueue::MessagePtr;
using Stats = SVXLocalDeliveryStatistics;

MessagePtr message(const std::string& topic, std::size_t payloadSize, std::uint32_t dataProtectionClass = 0,
                   std::int64_t command = 242) {
    auto m = std::make_shared<SVXLocalDeliveryMessage>();
    m->setTopic(topic);
    m->setCommand(command);
    m->setPriority(200);
    m->setDataProtectionClass(dataProtectionClass);
    m->setPayload(SVXLocalDeliveryMessage::Data(payloadSize, 0x5A));
    m->setToDeviceID("device-1");
    return m;
}

std::uint64_t field(const platform::Value::Dict& byTopic, const std::string& topic, const char* key) {
    const auto it = byTopic.find(topic);
    return it == byTopic.end() || !it->second.asDict() ? 0 : Stats::count(*it->second.asDict(), key);
}

// A topic's message count, bytes, delivered count and delivered bytes.
using Counts = std::array<std::uint64_t, 4>;
Counts counts(const platform::Value::Dict& byTopic, const std::string& topic) {
    return {field(byTopic, topic, kSVXLocalDeliveryQueueStatMessageCount),
            field(byTopic, topic, kSVXLocalDeliveryQueueStatBytes),
            field(byTopic, topic, kSVXLocalDeliveryQueueStatDeliveredMessageCount),
            field(byTopic, topic, kSVXLocalDeliveryQueueStatDeliveredBytes)};
}

class SVXLocalDeliveryQueueTest : public ::testing::Test {
  protected:
    platform::ManualDispatcher dispatcher;
    platform::CapturedLog log;
    SVXLocalDeliveryQueue queue{"UTunDelivery-Default"};
};

TEST_F(SVXLocalDeliveryQueueTest, ANewQueueIsEmpty) {
    EXPECT_EQ(queue.messages(), std::nullopt);
    EXPECT_EQ(queue.count(), 0u);
    EXPECT_EQ(queue.countForDataProtectionClass(0), 0u);
    EXPECT_TRUE(queue.statistics().empty());
    EXPECT_EQ(queue.statisticsForDataProtectionClass(0), std::nullopt);
    EXPECT_EQ(queue.nextSocketPairMessageNotOnServices(std::nullopt), nullptr);
}

TEST_F(SVXLocalDeliveryQueueTest, HoldsAtMostTenThousandMessages) {
    for (std::size_t i = 0; i + 1 < SVXLocalDeliveryQueue::kMaximumQueueSize; ++i)
        queue.enqueueMessage(message("t", 1));
    queue.pushMessage(message("t", 1));  // the 10,000th still goes in
    ASSERT_EQ(queue.count(), 10000u);
    EXPECT_FALSE(log.contains("We have exceeded the maximum queue size"));

    const auto before = queue.statistics();
    auto late = message("t", 1);
    queue.enqueueMessage(late);
    queue.pushMessage(late);
    EXPECT_EQ(queue.count(), 10000u);
    EXPECT_EQ(queue.statistics(), before);
    EXPECT_EQ(log.count("We have exceeded the maximum queue size, dropping message"), 2u);
    EXPECT_EQ(field(before, "t", kSVXLocalDeliveryQueueStatMessageCount), 10000u);
}

TEST_F(SVXLocalDeliveryQueueTest, AMessageRemovedByHandStandsOnceWhenPutBack) {
    std::vector<MessagePtr> messages;
    for (int i = 0; i < 8; ++i) {
        messages.push_back(message("t" + std::to_string(i), 1, i % 2));
        queue.enqueueMessage(messages.back());
    }
    messages[5]->setManualQueueRemoval(true);
    queue.pushMessage(messages[5]);
    ASSERT_EQ(queue.count(), 8u);
    EXPECT_EQ(queue.messages()->front(), messages[5]);
    EXPECT_EQ(std::count(queue.messages()->begin(), queue.messages()->end(), messages[5]), 1);
    EXPECT_EQ(counts(queue.statistics(), "t5"), (Counts{1, 1, 0, 0}));  // counted once as well

    queue.pushMessage(messages[3]);  // not removed by hand: listed twice
    EXPECT_EQ(queue.count(), 9u);
    EXPECT_EQ(std::count(queue.messages()->begin(), queue.messages()->end(), messages[3]), 2);
    EXPECT_EQ(queue.countForDataProtectionClass(1), 5u);
    EXPECT_EQ(queue.countForDataProtectionClass(0), 4u);
    EXPECT_EQ(queue.countForDataProtectionClass(2), 0u);
}

TEST_F(SVXLocalDeliveryQueueTest, SelectionSkipsDeniedAndExcludedMessagesWithoutReordering) {
    auto m1 = message("t1", 10);
    auto m2 = message("t2", 10);
    m2->setDeniedToSend(true);
    auto m3 = message("t2", 10);
    for (auto& m : {m1, m2, m3})
        queue.enqueueMessage(m);

    auto chosen = queue.nextSocketPairMessageNotOnServices(std::set<std::string>{"t1"});
    ASSERT_TRUE(chosen);
    EXPECT_EQ(chosen->context(), m3);
    EXPECT_EQ(*queue.messages(), (std::vector<MessagePtr>{m1, m2, m3}));
    EXPECT_TRUE(
        log.contains("* Dequeuing for Sending Default priority local message payload of data size: 10/10"));

    // No set: every topic qualifies, so the front goes first.
    EXPECT_EQ(queue.nextSocketPairMessageNotOnServices(std::nullopt)->context(), m1);
    EXPECT_EQ(queue.nextSocketPairMessageNotOnServices(std::set<std::string>{"t1", "t2"}), nullptr);
    EXPECT_TRUE(log.contains("* No pending messages not on"));
    EXPECT_EQ(queue.count(), 3u);
}

TEST_F(SVXLocalDeliveryQueueTest, AMessageWithoutASocketPairFormIsDiscardedAndCompletedOnceOnMain) {
    std::vector<std::pair<std::int64_t, std::string>> completions;
    auto unsendable = message("t", 40, 0, 103);
    unsendable->setCompletionBlock([&](std::int64_t code, const std::string& device) {
        EXPECT_TRUE(platform::Queue::main().isCurrent());
        completions.emplace_back(code, device);
    });
    auto next = message("t", 10);
    queue.enqueueMessage(unsendable);
    queue.enqueueMessage(next);

    auto chosen = queue.nextSocketPairMessageNotOnServices(std::nullopt);
    ASSERT_TRUE(chosen);
    EXPECT_EQ(chosen->context(), next);
    EXPECT_EQ(*queue.messages(), (std::vector<MessagePtr>{next}));
    EXPECT_TRUE(log.contains("Couldn't construct a socketPairMessage for message"));
    EXPECT_TRUE(completions.empty());  // not on the caller's queue
    dispatcher.runUntilIdle();
    ASSERT_EQ(completions.size(), 1u);
    EXPECT_NE(completions[0].first, 0);
    EXPECT_EQ(completions[0].first, kSVXUTunDeliveryResultFailed);
    EXPECT_EQ(completions[0].second, "device-1");

    // Out of the statistics, and not as delivered.
    const auto stats = queue.statistics();
    EXPECT_EQ(counts(stats, "t"), (Counts{1, 10, 0, 0}));
}

TEST_F(SVXLocalDeliveryQueueTest, CountsQueuedAndDeliveredBytesPerClassAndTopic) {
    auto a = message("t", 100);
    auto b = message("t", 50);
    b->setProtobuf(SVXProtobuf(SVXLocalDeliveryMessage::Data(7, 1), 1));  // its bytes count too
    queue.enqueueMessage(a);
    queue.enqueueMessage(b);
    auto c = queue.statisticsForDataProtectionClass(0);
    ASSERT_TRUE(c);
    EXPECT_EQ(Stats::count(c->at("t"), kSVXLocalDeliveryQueueStatMessageCount), 2u);
    EXPECT_EQ(Stats::count(c->at("t"), kSVXLocalDeliveryQueueStatBytes), 157u);

    dispatcher.advance(30);
    queue.dequeueMessage(a);
    auto stats = queue.statistics();
    EXPECT_EQ(counts(stats, "t"), (Counts{1, 57, 1, 100}));
    const double deliveredAt = platform::Clock::monotonicNow();
    EXPECT_EQ(stats.at("t").asDict()->at(kSVXLocalDeliveryQueueStatsLastDeliveredTime).asReal(), deliveredAt);

    // Not queued any more: nothing changes.
    queue.dequeueMessage(a);
    EXPECT_EQ(queue.statistics(), stats);

    dispatcher.advance(5);
    queue.clearStats();
    stats = queue.statistics();
    EXPECT_EQ(counts(stats, "t"), (Counts{1, 57, 0, 0}));
    EXPECT_EQ(stats.at("t").asDict()->at(kSVXLocalDeliveryQueueStatsLastDeliveredTime).asReal(),
              deliveredAt + 5);
}

TEST_F(SVXLocalDeliveryQueueTest, StatisticsSumTheClassesOfATopic) {
    queue.enqueueMessage(message("t", 10, 0));
    queue.enqueueMessage(message("t", 20, 1));
    queue.enqueueMessage(message("u", 5, 2));
    const auto stats = queue.statistics();
    ASSERT_EQ(stats.size(), 2u);
    EXPECT_EQ(counts(stats, "t"), (Counts{2, 30, 0, 0}));
    // An aggregate has all four counting keys, whatever its records had.
    EXPECT_EQ(stats.at("u").asDict()->count(kSVXLocalDeliveryQueueStatDeliveredBytes), 1u);
}

TEST_F(SVXLocalDeliveryQueueTest, RemovedMessagesLeaveTheStatisticsWithoutCompleting) {
    bool completed = false;
    auto cancelled = message("t", 500);
    cancelled->setCompletionBlock([&](std::int64_t, const std::string&) { completed = true; });
    auto kept = message("t", 5);
    queue.enqueueMessage(cancelled);
    queue.enqueueMessage(kept);
    queue.pushMessage(cancelled);
    ASSERT_TRUE(cancelled->socketPairMessage());

    queue.removeMessages(std::vector<MessagePtr>{cancelled});
    queue.removeMessages(std::nullopt);
    dispatcher.runUntilIdle();
    EXPECT_FALSE(completed);
    EXPECT_EQ(*queue.messages(), (std::vector<MessagePtr>{kept}));
    const auto stats = queue.statistics();
    EXPECT_EQ(counts(stats, "t"), (Counts{1, 5, 0, 0}));
}

TEST_F(SVXLocalDeliveryQueueTest, DestroyingTheQueueDropsTheCachedForms) {
    auto m = message("t", 1);
    std::weak_ptr<SVXSocketPairMessage> form;
    {
        SVXLocalDeliveryQueue doomed("UTunDelivery-Sync");
        doomed.enqueueMessage(m);
        form = doomed.nextSocketPairMessageNotOnServices(std::nullopt);
        EXPECT_FALSE(form.expired());
    }
    EXPECT_TRUE(form.expired());  // the record and its form no longer hold each other
}

class SVXLocalConnectionStatisticsTest : public SVXLocalDeliveryQueueTest {
  protected:
    SVXLocalConnectionStatistics connection{200};
};

TEST_F(SVXLocalConnectionStatisticsTest, PendingBytesWeighEachMessageAndAreCachedUntilStale) {
    queue.enqueueMessage(message("t", 100));
    queue.enqueueMessage(message("t", 50));
    EXPECT_EQ(connection.pendingOutgoingBytesForClass(0, queue), 0u);  // fresh: nothing marked stale yet
    connection.markCachedBytesStale(0);
    EXPECT_EQ(connection.pendingOutgoingBytesForClass(0, queue), 150u + 2 * 12288);

    queue.enqueueMessage(message("t", 1));
    EXPECT_EQ(connection.pendingOutgoingBytesForClass(0, queue), 24726u);  // cached
    connection.addOutgoingMessageSize(200, "t", 0, false);                 // in flight, and stale
    EXPECT_EQ(connection.pendingOutgoingBytesForClass(0, queue), 151u + 3 * 12288 + 200 + 12288);
    EXPECT_EQ(connection.pendingOutgoingBytesForClass(1, queue), 0u);
}

TEST_F(SVXLocalConnectionStatisticsTest, InFlightAndCumulativeCounts) {
    auto sent = message("t", 0);
    sent->setSentMessageDataSize(200);
    connection.addOutgoingMessageSize(200, "t", 0, false);
    connection.addOutgoingMessageSize(300, "t", 1, false);
    connection.addOutgoingMessageSize(4000, "t", 0, true);  // a resource chunk: bytes only, not in flight
    connection.addIncomingMessageSize(70, "t");
    connection.addOutgoingMessageSize(1, std::nullopt, 0, false);  // no topic: nothing

    auto inFlight = connection.sendingMessageStatistics();
    EXPECT_EQ(counts(inFlight, "t"), (Counts{2, 500, 0, 0}));
    const auto& outgoing = connection.cumulativeOutgoingStatistics();
    EXPECT_EQ(Stats::count(outgoing.at("t"), kSVXLocalDeliveryQueueStatMessageCount), 2u);
    EXPECT_EQ(Stats::count(outgoing.at("t"), kSVXLocalDeliveryQueueStatBytes), 4500u);
    EXPECT_EQ(
        Stats::count(connection.cumulativeIncomingStatistics().at("t"), kSVXLocalDeliveryQueueStatBytes),
        70u);

    connection.removeMessageFromStatistics(*sent);
    auto classC = connection.sendingMessageStatisticsForClass(0);
    ASSERT_TRUE(classC);
    EXPECT_TRUE(classC->empty());  // count back at 0: the topic leaves the class
    EXPECT_EQ(
        Stats::count(connection.cumulativeOutgoingStatistics().at("t"), kSVXLocalDeliveryQueueStatBytes),
        4500u);
    connection.removeMessageFromStatistics(*sent);  // no record left: nothing changes
    EXPECT_TRUE(connection.sendingMessageStatisticsForClass(0)->empty());

    connection.addMessageSize(10, "t", 2, 0, false);
    EXPECT_TRUE(log.contains("statsDictionary is nil for direction 2"));
    EXPECT_EQ(field(connection.sendingMessageStatistics(), "t", kSVXLocalDeliveryQueueStatBytes), 300u);
}

TEST_F(SVXLocalConnectionStatisticsTest, TheSpaceRuleRefusesAtExactlyTheBudgetAndRecoversAfterADiscard) {
    auto unsendable = message("t", 100, 0, 103);
    queue.enqueueMessage(unsendable);
    connection.markCachedBytesStale(0);
    const std::uint32_t budget = 100 + 12288;
    EXPECT_FALSE(connection.hasSpaceForMessagesWithDataProtectionClass(0, budget, false, queue));
    EXPECT_TRUE(connection.hasSpaceForMessagesWithDataProtectionClass(0, budget + 1, false, queue));
    EXPECT_TRUE(connection.hasSpaceForMessagesWithDataProtectionClass(0, 0, false, queue));      // no budget
    EXPECT_TRUE(connection.hasSpaceForMessagesWithDataProtectionClass(0, budget, true, queue));  // idle
    EXPECT_TRUE(
        connection.hasSpaceForMessagesWithDataProtectionClass(1, budget, false, queue));  // other class

    // The discarded message's bytes do not stay counted against the class.
    EXPECT_EQ(queue.nextSocketPairMessageNotOnServices(std::nullopt), nullptr);
    connection.markCachedBytesStale(0);
    EXPECT_EQ(connection.pendingOutgoingBytesForClass(0, queue), 0u);
    EXPECT_TRUE(connection.hasSpaceForMessagesWithDataProtectionClass(0, budget, false, queue));
    dispatcher.runUntilIdle();
}

}  // namespace
}  // namespace svx
