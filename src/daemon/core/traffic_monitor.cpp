/*
 * Funnels the note operations into one method that, under one lock, raises a counter for the
 * service, and one for the service type if there is one, then compares the new count with budgets
 * read from the bag. The count goes up before the comparison and whatever the answer, so refused
 * actions are counted too. The counters live in one map created on demand, which the hourly timer
 * dumps and the daily timer dumps and drops. Budgets are looked up at each call and not kept here.
 */
#include "daemon/core/traffic_monitor.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <optional>
#include <string_view>

#include "platform/format.h"
#include "platform/log.h"

namespace svx {
namespace {

// These names are the inner keys of the counter map and also what noteActionType matches to choose
// a budget. The budget keys are spelled out separately there, so changing a name here changes the
// dumps and the result of traffic(), but not the keys read from the bag.
constexpr const char* kQueries = "queries";
constexpr const char* kQueryRequests = "query-requests";
constexpr const char* kIncomingMessages = "incoming-messages";
constexpr const char* kIncomingLocalMessages = "incoming-local-messages";
constexpr const char* kOutgoingMessages = "outgoing-messages";
constexpr const char* kOutgoingFallbackMessages = "outgoing-fallback-messages";
constexpr const char* kOutgoingServerMessages = "outgoing-server-messages";
// Incoming traffic passes no requestor of its own; this word fills the requestor field of the log
// line.
constexpr const char* kIncomingRequestor = "incoming";

// The sizes are compared first because this form of std::equal reads b for the full length of a.
// The casts are needed because std::tolower is undefined for negative values other than EOF, and a
// plain char may be negative.
bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

// A missing counter is created at 0, so the first call returns 1. At INT64_MAX the count stays
// where it is, because overflowing a signed integer is undefined.
std::int64_t increment(std::map<std::string, std::int64_t>& counts, const std::string& actionType) {
    auto& count = counts[actionType];
    if (count < INT64_MAX)
        ++count;
    return count;
}

}  // namespace

SVXTrafficMonitor::SVXTrafficMonitor()
    : SVXTrafficMonitor(platform::ServerBag::sharedInstanceForBagType(platform::ServerBagType::Messaging),
                        platform::Queue::main()) {}

SVXTrafficMonitor::SVXTrafficMonitor(std::shared_ptr<const platform::ServerBag> bag,
                                     platform::Queue& timerQueue)
    : m_bag(std::move(bag)) {
    // The timers capture a raw pointer: the destructor invalidates them before the monitor goes.
    m_dailyTimer = platform::Timer::create(timerQueue, kSVXTrafficMonitorDailyInterval, true,
                                           [this] { dailyTimer(); }, {.name = "SVXTrafficMonitor daily"});
    m_hourlyTimer = platform::Timer::create(timerQueue, kSVXTrafficMonitorHourlyInterval, true,
                                            [this] { hourlyTimer(); }, {.name = "SVXTrafficMonitor hourly"});
}

SVXTrafficMonitor::~SVXTrafficMonitor() {
    m_dailyTimer->invalidate();
    m_hourlyTimer->invalidate();
    std::lock_guard lock(m_lock);
    m_traffic.reset();
}

SVXTrafficMonitor& SVXTrafficMonitor::sharedInstance() {
    // A function-local static is initialised once even when several threads arrive together. The
    // monitor is never deleted, so its timers are not torn down while the process's statics are
    // being destroyed at exit.
    static SVXTrafficMonitor* monitor = new SVXTrafficMonitor();
    return *monitor;
}

// Queries have no service type, so they raise the service's own counter and no global one.
bool SVXTrafficMonitor::noteQueryForService(const std::string& service, const std::string& requestor) {
    return noteActionType(kQueries, service, kSVXTrafficMonitorNoServiceType, requestor);
}

bool SVXTrafficMonitor::noteQueryRequestForService(const std::string& service, const std::string& requestor) {
    return noteActionType(kQueryRequests, service, kSVXTrafficMonitorNoServiceType, requestor);
}

// The answer is dropped because the incoming action types match no budget in noteActionType, which
// returns true for them.
void SVXTrafficMonitor::noteIncomingMessageForService(const std::string& service) {
    noteActionType(kIncomingMessages, service, kSVXTrafficMonitorNoServiceType, kIncomingRequestor);
}

void SVXTrafficMonitor::noteIncomingLocalMessageForService(const std::string& service) {
    noteActionType(kIncomingLocalMessages, service, kSVXTrafficMonitorNoServiceType, kIncomingRequestor);
}

// Passing the no-type constant as serviceType skips the global counter and the two budgets keyed
// by type, the global and the default one.
bool SVXTrafficMonitor::noteOutgoingMessageForService(const std::string& service, std::uint32_t serviceType,
                                                      const std::string& requestor) {
    return noteActionType(kOutgoingMessages, service, serviceType, requestor);
}

bool SVXTrafficMonitor::noteOutgoingFallbackMessageForService(const std::string& service,
                                                              std::uint32_t serviceType,
                                                              const std::string& requestor) {
    return noteActionType(kOutgoingFallbackMessages, service, serviceType, requestor);
}

// The service type raises the global counter here too, but the one budget consulted is keyed by
// service.
bool SVXTrafficMonitor::noteOutgoingServerMessageForService(const std::string& service,
                                                            std::uint32_t serviceType,
                                                            const std::string& requestor) {
    return noteActionType(kOutgoingServerMessages, service, serviceType, requestor);
}

std::optional<std::uint64_t> SVXTrafficMonitor::budgetForKey(const std::string& key) const {
    // The bag is outside input: anything but a positive number is no budget.
    const platform::Value value = m_bag ? m_bag->objectForKey(key) : platform::Value();
    // The first reading that succeeds decides: an integer 0 ends here as no budget and is not
    // tried again as another kind of number.
    if (auto i = value.asInt())
        return *i > 0 ? std::optional<std::uint64_t>(static_cast<std::uint64_t>(*i)) : std::nullopt;
    if (auto u = value.asUInt())
        return *u > 0 ? std::optional<std::uint64_t>(*u) : std::nullopt;
    // Reals are cut toward zero before the test: 3.9 becomes a budget of 3, while 0.5 becomes 0
    // and is none. The upper bound keeps the cast within the range of the result, and a NaN fails
    // both comparisons.
    if (auto r = value.asReal()) {
        const double whole = std::trunc(*r);
        if (whole >= 1 && whole < 9.2e18)
            return static_cast<std::uint64_t>(whole);
    }
    return std::nullopt;
}

// The lock is held from the counting through the bag reads to the answer, so a daily clearing
// cannot fall between the two increments, and a bag that calls back on this thread takes the lock
// again.
bool SVXTrafficMonitor::noteActionType(const std::string& actionType, const std::string& service,
                                       std::uint32_t serviceType, const std::string& requestor) {
    // An empty name returns before anything is counted, so it leaves no entry in the map and the
    // caller is told to go ahead.
    if (actionType.empty() || service.empty())
        return true;

    std::lock_guard lock(m_lock);
    // The map has to be created here as well as after a start, because dailyTimer drops it whole.
    if (!m_traffic)
        m_traffic = std::make_unique<Traffic>();
    // The service name is used in its own case, so svc and Svc have separate counters.
    const std::int64_t count = increment((*m_traffic)[service], actionType);

    // Type 0 is a type like any other and gets a global counter; only the all-ones constant means
    // none.
    const bool hasServiceType = serviceType != kSVXTrafficMonitorNoServiceType;
    std::optional<std::int64_t> globalCount;
    // The total of a type sits in the same map as the services, so it is dumped and cleared with
    // them. If services a and b each send one message of type 5, each of them stands at 1 and
    // global-5 at 2.
    if (hasServiceType)
        globalCount = increment((*m_traffic)[platform::format("global-%u", serviceType)], actionType);

    SVX_LOG_DEFAULT("Traffic",
                    "  == Incrementing %@ for service: %@   Requestor: %@  (Count: %d, "
                    "GlobalCountForAdhocType%u: %@)",
                    actionType, service, requestor, count, serviceType, globalCount);

    // A budget is the number of actions admitted: with 3, counts 1 to 3 pass and 4 is the first to
    // be refused. The cast loses nothing, since a count is at least 1 after its increment.
    const auto overBudget = [](std::int64_t n, std::uint64_t budget) {
        return static_cast<std::uint64_t>(n) > budget;
    };

    bool answer = true;
    const bool plain = equalsIgnoringCase(actionType, kOutgoingMessages);
    // Peer messages are judged in up to three steps: the type's global budget, the service's own,
    // and the type's default when the service has none. Fallback messages take the same path, with
    // the suffix turning peer-message-budget-daily-svc into
    // peer-fallback-message-budget-daily-svc.
    if (plain || equalsIgnoringCase(actionType, kOutgoingFallbackMessages)) {
        const std::string suffix = plain ? "" : "-fallback";
        // Without a service type there is no global count, and the message goes straight to the
        // service's own budget.
        if (globalCount) {
            const auto budget =
                budgetForKey(platform::format("peer%@-message-budget-global-daily-%u", suffix, serviceType));
            if (budget) {
                SVX_LOG_DEFAULT("Traffic", "     Server daily global%@ budget is: %@   Current count is: %@",
                                suffix, *budget, *globalCount);
                if (overBudget(*globalCount, *budget)) {
                    SVX_LOG_DEFAULT("Traffic", "     **** we are over budget");
                    SVX_LOG_DEFAULT(
                        "Transport",
                        "     **** We are over budget - Server daily global budget is: %@   Current "
                        "count is: %@",
                        *budget, *globalCount);
                    answer = false;
                }
            }
        }
        // A refusal by the global budget is final, so the other keys are not read after it.
        if (answer) {
            const auto budget =
                budgetForKey(platform::format("peer%@-message-budget-daily-%@", suffix, service));
            // A budget found for the service settles the matter, even when it is larger than the
            // type's default.
            if (budget) {
                SVX_LOG_DEFAULT("Traffic", "     Server daily%@ budget is: %@   Current count is: %@", suffix,
                                *budget, count);
                if (overBudget(count, *budget)) {
                    SVX_LOG_DEFAULT(
                        "Transport",
                        "     **** We are over budget - Server service%@ budget is: %@   Current count "
                        "is: %@",
                        suffix, *budget, count);
                    SVX_LOG_DEFAULT(
                        "Traffic",
                        "     **** We are over budget - Server service%@ budget is: %@   Current count "
                        "is: %@",
                        suffix, *budget, count);
                    answer = false;
                }
            } else {
                // The default limits each service by itself, as it is compared with count and not
                // with globalCount. With a default of 1 for type 5 and no global budget, services
                // a and b may send one message each.
                std::optional<std::uint64_t> defaultBudget;
                if (hasServiceType)
                    defaultBudget = budgetForKey(
                        platform::format("peer%@-message-budget-default-daily-%u", suffix, serviceType));
                if (defaultBudget) {
                    SVX_LOG_DEFAULT("Traffic",
                                    "     Server daily%@ default budget is: %@   Current count is: %@",
                                    suffix, *defaultBudget, count);
                    if (overBudget(count, *defaultBudget)) {
                        SVX_LOG_DEFAULT(
                            "Transport",
                            "     **** We are over budget - Server daily%@ default budget is: %@   "
                            "Current count is: %@",
                            suffix, *defaultBudget, count);
                        SVX_LOG_DEFAULT(
                            "Traffic",
                            "     **** We are over budget - Server daily%@ default budget is: %@   "
                            "Current count is: %@",
                            suffix, *defaultBudget, count);
                        answer = false;
                    }
                } else {
                    SVX_LOG_DEFAULT("Traffic", "     No budget specified");
                }
            }
        }
    } else {
        // These action types have a single budget, keyed by service. An action type that matches
        // none of them leaves the key unset, so the bag is not read and the answer stays true.
        std::optional<std::string> key;
        if (equalsIgnoringCase(actionType, kOutgoingServerMessages))
            key = platform::format("server-message-budget-daily-%@", service);
        else if (equalsIgnoringCase(actionType, kQueryRequests))
            key = platform::format("query-ui-budget-daily-%@", service);
        else if (equalsIgnoringCase(actionType, kQueries))
            key = platform::format("query-budget-daily-%@", service);
        if (key) {
            const auto budget = budgetForKey(*key);
            if (budget) {
                SVX_LOG_DEFAULT("Traffic", "     Server daily budget is: %@   Current count is: %@", *budget,
                                count);
                if (overBudget(count, *budget)) {
                    SVX_LOG_DEFAULT("Traffic", "     **** we are over budget");
                    answer = false;
                }
            } else {
                SVX_LOG_DEFAULT("Traffic", "     No budget specified");
            }
        }
    }
    return answer;
}

// The heading and the closing line are written even when there are no counters. Holding the lock
// throughout makes all the counts belong to one moment, and the map's ordering sorts services and
// action types by name.
void SVXTrafficMonitor::logState() {
    std::lock_guard lock(m_lock);
    SVX_LOG_DEFAULT("Traffic", "====== SVX Traffic Usage:");
    if (m_traffic) {
        for (const auto& [key, actions] : *m_traffic) {
            SVX_LOG_DEFAULT("Traffic", "   Service: %@", key);
            for (const auto& [actionType, count] : actions)
                SVX_LOG_DEFAULT("Traffic", "     %@: %@", actionType, count);
            SVX_LOG_DEFAULT("Traffic", "");
        }
    }
    SVX_LOG_DEFAULT("Traffic", "====== Done");
}

// The copy is made under the lock, so the caller can walk it while other threads go on counting.
// An absent map comes back as an empty one.
SVXTrafficMonitor::Traffic SVXTrafficMonitor::traffic() const {
    std::lock_guard lock(m_lock);
    return m_traffic ? *m_traffic : Traffic{};
}

void SVXTrafficMonitor::hourlyTimer() {
    logState();
}

void SVXTrafficMonitor::dailyTimer() {
    // logState takes the lock again inside: the recursive lock lets the dump and the clearing be one step.
    std::lock_guard lock(m_lock);
    logState();
    SVX_LOG_DEFAULT("Traffic", "*** Clearing traffic ***");
    // Dropping the whole map, rather than zeroing the counts, also forgets services that are not
    // seen again, so entries do not pile up from day to day.
    m_traffic.reset();
}

}  // namespace svx
