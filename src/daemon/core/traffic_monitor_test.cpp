/*
 * Drives the monitor through its public methods and checks its answers, the bag keys it reads and
 * the lines it logs. The fixture supplies a dispatcher whose time moves only by advance(), a
 * captured log and an in-memory bag shared with the monitor. One table covers the choice of
 * budget; the remaining tests cover counting, the two timers, the form of the dump, the recursive
 * lock, concurrent notes and destruction.
 */
#include "daemon/core/traffic_monitor.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/log.h"
#include "platform/manual_dispatcher.h"
#include "platform/server_bag.h"

namespace svx {
namespace {

using platform::Value;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::Pair;
using ::testing::UnorderedElementsAre;

// A message noted with this type has no global counter, and neither the global nor the default
// budget is looked up for it.
constexpr std::uint32_t kNone = kSVXTrafficMonitorNoServiceType;

enum class Op { Outgoing, Fallback, Server, Query, QueryRequest };

// Turns an Op into the matching call, so the table below can list its steps as data. The two query
// operations take no service type, and the argument is ignored for them.
bool note(SVXTrafficMonitor& monitor, Op op, const std::string& service, std::uint32_t type = kNone) {
    switch (op) {
        case Op::Outgoing:
            return monitor.noteOutgoingMessageForService(service, type, "req");
        case Op::Fallback:
            return monitor.noteOutgoingFallbackMessageForService(service, type, "req");
        case Op::Server:
            return monitor.noteOutgoingServerMessageForService(service, type, "req");
        case Op::Query:
            return monitor.noteQueryForService(service, "req");
        case Op::QueryRequest:
            return monitor.noteQueryRequestForService(service, "req");
    }
    // Each listed enumerator has returned by now; this gives the function a value for any other
    // one.
    return false;
}

class TrafficMonitorTest : public ::testing::Test {
  protected:
    // Members are built in this order and destroyed in reverse, so the dispatcher and the log are
    // there before the monitor creates its timers and are still there when it is destroyed.
    platform::ManualDispatcher dispatcher;
    platform::CapturedLog log;
    std::shared_ptr<platform::InMemoryServerBag> bag = std::make_shared<platform::InMemoryServerBag>();
    SVXTrafficMonitor monitor{bag, platform::Queue::main()};
};

TEST_F(TrafficMonitorTest, BudgetsFromTheBag) {
    // One note operation and the answer it must give. Steps of a case share a monitor, so the
    // counts build up from one step to the next.
    struct Step {
        Op op;
        std::string service;
        std::uint32_t type;
        bool answer;
    };
    struct Case {
        const char* what;
        std::vector<std::pair<std::string, Value>> bag;
        std::vector<Step> steps;
        // The keys in the order they were read, for the last step alone. The list proves both
        // which budgets were consulted and which were passed over.
        std::vector<std::string> keysReadByLastStep;
        // A line that must appear somewhere in the log of the case; it need not be the last one.
        const char* expectedLog;
    };
    // In the first case the refused messages count as well, so after five steps against a budget
    // of 3 the log reports 5. In the global case, service a brings global-5 to 1, which a budget
    // of 1 admits, and b brings it to 2. That refuses b although its own count is 1 of 100, and
    // the key for b is not read.
    const Case cases[] = {
        {"per-service budget of 3 admits three",
         {{"peer-message-budget-daily-svc", 3}},
         {{Op::Outgoing, "svc", kNone, true},
          {Op::Outgoing, "svc", kNone, true},
          {Op::Outgoing, "svc", kNone, true},
          {Op::Outgoing, "svc", kNone, false},
          {Op::Outgoing, "svc", kNone, false}},
         {"peer-message-budget-daily-svc"},
         "     **** We are over budget - Server service budget is: 3   Current count is: 5"},
        {"zero is no budget",
         {{"peer-message-budget-daily-svc", 0}},
         {{Op::Outgoing, "svc", kNone, true}, {Op::Outgoing, "svc", kNone, true}},
         {"peer-message-budget-daily-svc"},
         "     No budget specified"},
        {"negative, text and real below one are no budget",
         {{"peer-message-budget-daily-svc", -1},
          {"peer-message-budget-default-daily-2", "1"},
          {"peer-message-budget-global-daily-2", 0.5}},
         {{Op::Outgoing, "svc", 2, true}, {Op::Outgoing, "svc", 2, true}},
         {"peer-message-budget-global-daily-2", "peer-message-budget-daily-svc",
          "peer-message-budget-default-daily-2"},
         "     No budget specified"},
        {"fallback reads only the fallback keys",
         {{"peer-message-budget-daily-svc", 1}, {"peer-message-budget-global-daily-5", 1}},
         {{Op::Fallback, "svc", 5, true}, {Op::Fallback, "svc", 5, true}},
         {"peer-fallback-message-budget-global-daily-5", "peer-fallback-message-budget-daily-svc",
          "peer-fallback-message-budget-default-daily-5"},
         "     No budget specified"},
        {"plain reads only the plain keys",
         {{"peer-fallback-message-budget-daily-svc", 1}},
         {{Op::Outgoing, "svc", 5, true}, {Op::Outgoing, "svc", 5, true}},
         {"peer-message-budget-global-daily-5", "peer-message-budget-daily-svc",
          "peer-message-budget-default-daily-5"},
         "     No budget specified"},
        {"global budget counts every service of the type and stops the rest",
         {{"peer-message-budget-global-daily-5", 1}, {"peer-message-budget-daily-b", 100}},
         {{Op::Outgoing, "a", 5, true}, {Op::Outgoing, "b", 5, false}},
         {"peer-message-budget-global-daily-5"},
         "     **** We are over budget - Server daily global budget is: 1   Current count is: 2"},
        {"a per-service budget hides the default one",
         {{"peer-message-budget-daily-svc", 10}, {"peer-message-budget-default-daily-5", 1}},
         {{Op::Outgoing, "svc", 5, true}, {Op::Outgoing, "svc", 5, true}},
         {"peer-message-budget-global-daily-5", "peer-message-budget-daily-svc"},
         "     Server daily budget is: 10   Current count is: 2"},
        {"the default budget of the type applies without a per-service one",
         {{"peer-fallback-message-budget-default-daily-5", 1}},
         {{Op::Fallback, "svc", 5, true}, {Op::Fallback, "svc", 5, false}},
         {"peer-fallback-message-budget-global-daily-5", "peer-fallback-message-budget-daily-svc",
          "peer-fallback-message-budget-default-daily-5"},
         "     **** We are over budget - Server daily-fallback default budget is: 1   Current count is: 2"},
        {"server messages",
         {{"server-message-budget-daily-svc", 2}},
         {{Op::Server, "svc", 5, true}, {Op::Server, "svc", 5, true}, {Op::Server, "svc", 5, false}},
         {"server-message-budget-daily-svc"},
         "     **** we are over budget"},
        {"queries",
         {{"query-budget-daily-svc", 1}},
         {{Op::Query, "svc", kNone, true}, {Op::Query, "svc", kNone, false}},
         {"query-budget-daily-svc"},
         "     Server daily budget is: 1   Current count is: 2"},
        {"query requests have their own key",
         {{"query-ui-budget-daily-svc", 1}, {"query-budget-daily-svc", 100}},
         {{Op::QueryRequest, "svc", kNone, true}, {Op::QueryRequest, "svc", kNone, false}},
         {"query-ui-budget-daily-svc"},
         "     **** we are over budget"},
        {"the service name is part of the key in its own case",
         {{"query-budget-daily-svc", 1}},
         {{Op::Query, "SVC", kNone, true}, {Op::Query, "SVC", kNone, true}},
         {"query-budget-daily-SVC"},
         "     No budget specified"},
    };
    // A new bag and monitor for each case make the counts start from nothing, so the cases do not
    // depend on their order.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto caseBag = std::make_shared<platform::InMemoryServerBag>();
        for (const auto& [key, value] : c.bag)
            caseBag->setObject(key, value);
        SVXTrafficMonitor caseMonitor(caseBag, platform::Queue::main());
        platform::CapturedLog caseLog;
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            const auto& s = c.steps[i];
            // Emptied before each step, so that after the loop only the reads of the last step are
            // left to compare.
            caseBag->clearKeysRead();
            const bool answer = note(caseMonitor, s.op, s.service, s.type);
            EXPECT_EQ(answer, s.answer) << "step " << i;
        }
        EXPECT_THAT(caseBag->keysRead(), ElementsAreArray(c.keysReadByLastStep));
        EXPECT_TRUE(caseLog.contains(c.expectedLog)) << c.expectedLog;
    }
}

// The fixture's bag is empty here, so no budget can refuse and the counting is tested by itself.
TEST_F(TrafficMonitorTest, CountsPerServiceAndAdHocTypeNotPerRequestor) {
    EXPECT_TRUE(monitor.noteOutgoingMessageForService("svc", 5, "first"));
    EXPECT_TRUE(monitor.noteOutgoingMessageForService("svc", 5, "second"));
    EXPECT_TRUE(monitor.noteOutgoingMessageForService("other", 5, "first"));
    // Type 0 has to be treated as a real type and get its own global-0 counter.
    EXPECT_TRUE(monitor.noteOutgoingServerMessageForService("svc", 0, "first"));
    // The capital letter makes this another service, with its own entry in the expected map.
    EXPECT_TRUE(monitor.noteQueryForService("Svc", "first"));
    monitor.noteIncomingMessageForService("svc");
    monitor.noteIncomingLocalMessageForService("svc");
    // Nothing is counted without a service name.
    EXPECT_TRUE(monitor.noteOutgoingMessageForService("", 5, "first"));
    monitor.noteIncomingMessageForService("");

    // global-5 stands at 3, two from svc and one from other, while the server message of type 0
    // went to global-0. The requestors first and second share one counter, and the two notes with
    // an empty service have left nothing.
    EXPECT_THAT(monitor.traffic(),
                UnorderedElementsAre(
                    Pair("svc", UnorderedElementsAre(
                                    Pair("outgoing-messages", 2), Pair("outgoing-server-messages", 1),
                                    Pair("incoming-messages", 1), Pair("incoming-local-messages", 1))),
                    Pair("other", ElementsAre(Pair("outgoing-messages", 1))),
                    Pair("Svc", ElementsAre(Pair("queries", 1))),
                    Pair("global-5", ElementsAre(Pair("outgoing-messages", 3))),
                    Pair("global-0", ElementsAre(Pair("outgoing-server-messages", 1)))));
    EXPECT_TRUE(
        log.contains("  == Incrementing outgoing-messages for service: svc   Requestor: second  (Count: 2, "
                     "GlobalCountForAdhocType5: 2)"));
    // Without a service type the log shows the all-ones constant in decimal, and the absent global
    // count as (null).
    EXPECT_TRUE(
        log.contains("  == Incrementing incoming-messages for service: svc   Requestor: incoming  (Count: 1, "
                     "GlobalCountForAdhocType4294967295: (null))"));
}

// With a budget of 3 the fourth note is refused, yet the hourly dump has to show 4, as refused
// messages are counted.
TEST_F(TrafficMonitorTest, HourlyDumpKeepsCountsAndDailyTimerClearsThem) {
    bag->setObject("peer-message-budget-daily-svc", 3);
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(note(monitor, Op::Outgoing, "svc"));
    EXPECT_FALSE(note(monitor, Op::Outgoing, "svc"));

    // One second short of the hour there is no dump yet; the next second brings exactly one.
    dispatcher.advance(3599);
    EXPECT_FALSE(log.contains("====== SVX Traffic Usage:"));
    dispatcher.advance(1);
    EXPECT_EQ(log.count("====== SVX Traffic Usage:"), 1u);
    EXPECT_TRUE(log.contains("   Service: svc"));
    EXPECT_TRUE(log.contains("     outgoing-messages: 4"));
    EXPECT_TRUE(log.contains("====== Done"));

    // The counts hold through the day: 23 hourly dumps and still over budget.
    dispatcher.advance(86399 - 3600);
    // Time stands at 86399 seconds, so hours 1 to 23 have each written a dump and the 24th is one
    // second away.
    EXPECT_EQ(log.count("====== SVX Traffic Usage:"), 23u);
    EXPECT_FALSE(log.contains("*** Clearing traffic ***"));
    // The count goes from 4 to 5 here, which shows that the hourly dumps did not reset it.
    EXPECT_FALSE(note(monitor, Op::Outgoing, "svc"));

    dispatcher.advance(1);
    EXPECT_EQ(log.count("*** Clearing traffic ***"), 1u);
    EXPECT_TRUE(monitor.traffic().empty());
    // The clearing dropped the counters, so this note is number 1 against a budget of 3.
    EXPECT_TRUE(note(monitor, Op::Outgoing, "svc"));

    // The day is counted from creation and repeats.
    dispatcher.advance(86400);
    EXPECT_EQ(log.count("*** Clearing traffic ***"), 2u);
}

// The lines are compared in full and in order. The query is noted first, but incoming-messages
// comes before queries in the dump because the map sorts its keys.
TEST_F(TrafficMonitorTest, LogStateListsEveryCounterBetweenHeadingAndEnd) {
    note(monitor, Op::Query, "a");
    monitor.noteIncomingMessageForService("a");
    // Drops the lines written by the two notes above, leaving only the dump.
    log.clear();
    monitor.logState();
    std::vector<std::string> lines;
    // The captured log is narrowed to the dump's own category, so that lines of another one could
    // not upset the exact comparison.
    for (const auto& r : log.records())
        if (r.category == "Traffic")
            lines.push_back(r.message);
    EXPECT_THAT(lines, ElementsAre("====== SVX Traffic Usage:", "   Service: a", "     incoming-messages: 1",
                                   "     queries: 1", "", "====== Done"));
}

// The lock is held while the bag is read; a bag that calls back into the monitor on the same thread
// must find it usable (and the count already incremented).
class ReentrantBag : public platform::ServerBag {
  public:
    // Runs inside budgetForKey, with the monitor's lock held by the same thread. Both calls below
    // take that lock again, which a plain mutex would not allow. The budget is 1 whatever the key,
    // so a second query is over it.
    Value objectForKey(std::string_view) const override {
        if (monitor) {
            seen = monitor->traffic();
            monitor->logState();
        }
        return Value(1);
    }
    // Null until the test sets it, since the monitor needs the bag first; while it is null the bag
    // only returns its budget.
    SVXTrafficMonitor* monitor = nullptr;
    // Mutable because objectForKey is const and still has to record what it saw.
    mutable SVXTrafficMonitor::Traffic seen;
};

TEST_F(TrafficMonitorTest, LockIsRecursiveAcrossTheBagRead) {
    auto reentrant = std::make_shared<ReentrantBag>();
    SVXTrafficMonitor m(reentrant, platform::Queue::main());
    reentrant->monitor = &m;
    EXPECT_TRUE(m.noteQueryForService("svc", "req"));
    EXPECT_FALSE(m.noteQueryForService("svc", "req"));
    // The snapshot comes from the second bag read and already holds 2, so the count was raised
    // before the budget was looked up.
    EXPECT_THAT(reentrant->seen, ElementsAre(Pair("svc", ElementsAre(Pair("queries", 2)))));
    // The bag outlives m, so its raw pointer is taken away before m is destroyed.
    reentrant->monitor = nullptr;
}

// Four threads with 250 notes each must leave 1000 in the service's counter and in the type's. A
// lost update in either would leave fewer.
TEST_F(TrafficMonitorTest, NotesFromManyThreadsAreAllCounted) {
    constexpr int kThreads = 4;
    constexpr int kEach = 250;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([this] {
            for (int i = 0; i < kEach; ++i)
                monitor.noteOutgoingMessageForService("svc", 1, "req");
        });
    // Every thread is joined before the counters are read, so the totals are final and no thread
    // still uses the fixture.
    for (auto& t : threads)
        t.join();
    const auto traffic = monitor.traffic();
    EXPECT_EQ(traffic.at("svc").at("outgoing-messages"), kThreads * kEach);
    EXPECT_EQ(traffic.at("global-1").at("outgoing-messages"), kThreads * kEach);
}

// The inner monitor adds two pending entries, its daily and its hourly timer. The count must fall
// back when the scope ends, which shows that the destructor took both away; the fixture's own
// timers are part of the starting number.
TEST_F(TrafficMonitorTest, DestructionStopsTheTimers) {
    const std::size_t before = dispatcher.pendingCount();
    {
        SVXTrafficMonitor other(bag, platform::Queue::main());
        EXPECT_EQ(dispatcher.pendingCount(), before + 2);
    }
    EXPECT_EQ(dispatcher.pendingCount(), before);
}

}  // namespace
}  // namespace svx
