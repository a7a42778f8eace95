// For tests: a mail search over messages the test puts in its store. Each search runs on a queue
// of the fake's own and, once its duration has passed on the clock, reports the matching messages
// (when there are any) and then its end, so that under a ManualDispatcher a test moves time to
// make searches finish. A search cancelled before it reports reports nothing; one cancelled while
// its results are being reported still reports its end, as a real search may.
//
// "Contains" compares exactly, case included, so a caller that must lower-case an expression is
// caught when it does not.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/mail_search.h"
#include "platform/queue.h"

namespace svx::platform {

struct FakeMailMessage {
    std::string sender;
    std::vector<std::string> recipients;
    std::string subject;
    // Header name and value, in the message's order; a name may occur more than once.
    std::vector<std::pair<std::string, std::string>> headers;
};

class FakeMailSearch final : public MailSearch, public std::enable_shared_from_this<FakeMailSearch> {
  public:
    static constexpr double kDefaultSearchDuration = 5.0;

    // Make it with make_shared, after the test's dispatcher.
    FakeMailSearch();

    void addMessage(FakeMailMessage message);
    void setSearchDuration(double seconds);
    // While set, findMessageData() starts nothing and answers null.
    void setRefusesSearches(bool refuses);

    std::shared_ptr<KxqSearch> findMessageData(const std::vector<std::string>& resultKeys,
                                               const KxqCriterion& criterion, bool shouldFetch, bool onServer,
                                               std::weak_ptr<KxqSearchDelegate> delegate) override;

    // Every search asked for (refused ones included), in order.
    struct Request {
        std::vector<std::string> resultKeys;
        KxqCriterion criterion;
        bool shouldFetch;
        bool onServer;
    };
    std::vector<Request> requests() const;
    // Searches started and neither over nor cancelled.
    std::size_t runningSearches() const;
    std::size_t cancelledSearches() const;

    static bool matches(const KxqCriterion& criterion, const FakeMailMessage& message);

  private:
    class Search;

    void run(const std::shared_ptr<Search>& search);
    Value::Array resultsFor(const std::vector<std::string>& resultKeys, const KxqCriterion& criterion) const;

    std::shared_ptr<Queue> m_queue;
    mutable std::mutex m_mutex;
    std::vector<FakeMailMessage> m_messages;
    std::vector<Request> m_requests;
    double m_searchDuration = kDefaultSearchDuration;
    bool m_refuses = false;
    std::size_t m_running = 0;
    std::size_t m_cancelled = 0;
};

}  // namespace svx::platform
