/*
 * Answers mail searches from messages held in memory, timed by a queue. findMessageData() records
 * the request, counts the search as running and queues run() for when the duration has passed;
 * run() collects the matches and tells the delegate of them, then of the end. Messages, requests,
 * counters and each search's two flags are guarded by one mutex. It is not recursive, so run()
 * releases it before calling the delegate, which may call cancel() and lock it again.
 */
#include "platform/mail_search_fake.h"

#include <algorithm>

namespace svx::platform {

class FakeMailSearch::Search final : public KxqSearch {
  public:
    Search(std::weak_ptr<FakeMailSearch> owner, std::vector<std::string> resultKeys, KxqCriterion criterion,
           std::weak_ptr<KxqSearchDelegate> delegate)
        : m_owner(std::move(owner)),
          m_resultKeys(std::move(resultKeys)),
          m_criterion(std::move(criterion)),
          m_delegate(std::move(delegate)) {}

    void cancel() override {
        // Declared before the lock, so the reference outlives it and the fake cannot be destroyed
        // while its mutex is held here.
        auto owner = m_owner.lock();
        if (!owner)
            return;
        std::lock_guard lock(owner->m_mutex);
        // A second cancel, or one after the end, changes no counter: m_running drops once for a
        // search, either here or in run().
        if (m_cancelled || m_over)
            return;
        m_cancelled = true;
        --owner->m_running;
        ++owner->m_cancelled;
    }

    std::weak_ptr<FakeMailSearch> m_owner;
    std::vector<std::string> m_resultKeys;
    KxqCriterion m_criterion;
    std::weak_ptr<KxqSearchDelegate> m_delegate;
    // Under the owner's mutex.
    bool m_cancelled = false;
    bool m_over = false;
};

FakeMailSearch::FakeMailSearch() : m_queue(Queue::createSerial("com.orvale.sorvex.fake-mail-search")) {}

void FakeMailSearch::addMessage(FakeMailMessage message) {
    std::lock_guard lock(m_mutex);
    m_messages.push_back(std::move(message));
}

void FakeMailSearch::setSearchDuration(double seconds) {
    std::lock_guard lock(m_mutex);
    m_searchDuration = seconds;
}

void FakeMailSearch::setRefusesSearches(bool refuses) {
    std::lock_guard lock(m_mutex);
    m_refuses = refuses;
}

std::shared_ptr<KxqSearch> FakeMailSearch::findMessageData(const std::vector<std::string>& resultKeys,
                                                           const KxqCriterion& criterion, bool shouldFetch,
                                                           bool onServer,
                                                           std::weak_ptr<KxqSearchDelegate> delegate) {
    double duration = 0;
    {
        std::lock_guard lock(m_mutex);
        // Recorded ahead of the refusal check, so a refused search appears in requests() while
        // m_running stays as it was.
        m_requests.push_back(Request{resultKeys, criterion, shouldFetch, onServer});
        if (m_refuses)
            return nullptr;
        ++m_running;
        duration = m_searchDuration;
    }
    auto search = std::make_shared<Search>(weak_from_this(), resultKeys, criterion, std::move(delegate));
    // The block owns the search, which therefore still reports when the caller drops the returned
    // pointer. It holds the fake weakly: if that is destroyed first, nothing is reported.
    m_queue->asyncAfter(duration, [weak = weak_from_this(), search] {
        if (auto self = weak.lock())
            self->run(search);
    });
    return search;
}

void FakeMailSearch::run(const std::shared_ptr<Search>& search) {
    {
        std::lock_guard lock(m_mutex);
        if (search->m_cancelled)
            return;
    }
    // resultsFor() takes the mutex itself, so it must run outside the locked blocks. It reads the
    // messages as they are now: one added after the search started can still be found.
    const Value::Array results = resultsFor(search->m_resultKeys, search->m_criterion);
    if (!results.empty())
        if (auto delegate = search->m_delegate.lock())
            delegate->searchDidFindResults(search, results);
    {
        std::lock_guard lock(m_mutex);
        // A cancel() during the results callback has already lowered the count; lowering it again
        // from zero would wrap the unsigned value.
        if (!search->m_cancelled)
            --m_running;
        search->m_over = true;
    }
    if (auto delegate = search->m_delegate.lock())
        delegate->searchDidFinishWithError(search, std::nullopt);
}

Value::Array FakeMailSearch::resultsFor(const std::vector<std::string>& resultKeys,
                                        const KxqCriterion& criterion) const {
    std::lock_guard lock(m_mutex);
    Value::Array results;
    for (const FakeMailMessage& message : m_messages) {
        if (!matches(criterion, message))
            continue;
        Value::Dict result;
        for (const std::string& key : resultKeys) {
            if (key == KxqResultsKeySender) {
                result[key] = Value(message.sender);
            } else if (key == KxqResultsKeySubject) {
                result[key] = Value(message.subject);
            } else {
                // A repeated name gathers its values in message order: x-h with 1 and then 2 gives
                // the list 1, 2. With no value at all the key is left out, not set to an empty
                // list.
                Value::Array values;
                for (const auto& [name, value] : message.headers)
                    if (name == key)
                        values.push_back(Value(value));
                if (!values.empty())
                    result[key] = Value(std::move(values));
            }
        }
        results.push_back(Value(std::move(result)));
    }
    return results;
}

std::vector<FakeMailSearch::Request> FakeMailSearch::requests() const {
    std::lock_guard lock(m_mutex);
    return m_requests;
}

std::size_t FakeMailSearch::runningSearches() const {
    std::lock_guard lock(m_mutex);
    return m_running;
}

std::size_t FakeMailSearch::cancelledSearches() const {
    std::lock_guard lock(m_mutex);
    return m_cancelled;
}

bool FakeMailSearch::matches(const KxqCriterion& criterion, const FakeMailMessage& message) {
    if (criterion.isGroup()) {
        // Recurses, so groups can nest. A group without criteria holds when all are required and
        // fails when any one is enough, as all_of and any_of do on an empty range.
        const auto holds = [&message](const KxqCriterion& each) { return matches(each, message); };
        return criterion.allRequired() ? std::ranges::all_of(criterion.criteria(), holds)
                                       : std::ranges::any_of(criterion.criteria(), holds);
    }
    const auto contains = [&criterion](const std::string& field) {
        return field.find(criterion.expression()) != std::string::npos;
    };
    switch (criterion.type()) {
        case KxqCriterionType::Sender:
            return contains(message.sender);
        case KxqCriterionType::AnyRecipient:
            return std::ranges::any_of(message.recipients, contains);
    }
    return false;
}

}  // namespace svx::platform
