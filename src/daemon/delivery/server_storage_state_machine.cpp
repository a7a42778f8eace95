/*
 * Runs one fetch of stored messages per topic as a small state machine whose state is spread over
 * maps and sets keyed by topic. A notice marks the topic in flight and sends a request; the
 * confirmed send starts the answer timer; a timeout either sends once more or ends the fetch.
 * Server answers, failed sends and exhausted retries all meet in endFetch, which clears the
 * topic's state and then starts the notice held back, if there is one. Request serials tie each
 * send result to the request it belongs to.
 */
#include "daemon/delivery/server_storage_state_machine.h"

#include <optional>
#include <utility>
#include <vector>

#include "daemon/core/priority_queue_controller.h"
#include "daemon/delivery/delivery_controller.h"
#include "daemon/registration/server/pending_offline_message_response.h"
#include "platform/log.h"

namespace svx {

namespace {

constexpr const char* kLogCategory = "ServerStorage";
constexpr const char* kTimerName = "SVXServerStorageStateMachine-timeout";

}  // namespace

SVXServerStorageStateMachine::Collaborators SVXServerStorageStateMachine::sharedCollaborators() {
    Collaborators c;
    c.deliveryController = &SVXDeliveryController::sharedInstance();
    c.mainQueue = &platform::Queue::main();
    return c;
}

SVXServerStorageStateMachine::SVXServerStorageStateMachine(Collaborators collaborators)
    : m_collaborators(std::move(collaborators)) {}

SVXServerStorageStateMachine::~SVXServerStorageStateMachine() {
    *m_alive = false;
    // The timer callbacks hold a bare pointer to this object, so none may fire once it is gone.
    for (auto& [topic, timer] : m_timeoutTimers)
        timer->invalidate();
}

SVXServerStorageStateMachine& SVXServerStorageStateMachine::sharedInstance() {
    // Allocated once and never deleted, so no destructor runs at process exit while timers or
    // sends may still be pending.
    static auto* instance = new SVXServerStorageStateMachine(sharedCollaborators());
    return *instance;
}

// Looks up without inserting: a topic with no entry has used no retry.
std::int64_t SVXServerStorageStateMachine::retriesForTopic(const std::string& topic) const {
    const auto found = m_retriesPerTopic.find(topic);
    return found == m_retriesPerTopic.end() ? 0 : found->second;
}

void SVXServerStorageStateMachine::incomingStorageRequestForTopic(const std::string& topic,
                                                                  const platform::Value&) {
    // The maps and sets have no lock; staying on the main queue is what protects them.
    SVXDaemonPriorityQueueController::sharedInstance().assertRunningOnMain();
    if (isInFlight(topic)) {
        SVX_LOG_DEFAULT(kLogCategory,
                        "We allready have an inflight request for topic %@, checking if we have a backup",
                        topic);
        if (isBackedUp(topic)) {
            SVX_LOG_DEFAULT(kLogCategory,
                            "We allready have a backup request for topic %@, throwing this request away",
                            topic);
        } else {
            // A set holds the topic once, however many notices come. Of three notices during one
            // fetch, the first of them is kept here and the other two are dropped, because one
            // later fetch covers them all.
            m_backedUpTopics.insert(topic);
            SVX_LOG_DEFAULT(
                kLogCategory,
                "We allready have an inflight request for this topic %@, adding it to the backup que", topic);
        }
        return;
    }
    SVX_LOG_DEFAULT(kLogCategory,
                    "This is the first request for topic %@, kicking off a server message for it", topic);
    // Marked before the send, because the send's completion treats a topic that is not in flight
    // as a finished fetch and ignores the result.
    m_inFlightTopics.insert(topic);
    sendServerStorageMessageForTopic(topic, 0);
}

void SVXServerStorageStateMachine::recievedNoStorageResponseForTopic(const std::string& topic,
                                                                     const platform::Value&) {
    SVX_LOG_DEFAULT(kLogCategory, "We recived a 165 from the server for topic %@", topic);
    terminateStateMachineForTopic(topic);
}

void SVXServerStorageStateMachine::recievedLastMessageFromStorageForTopic(const std::string& topic) {
    SVX_LOG_DEFAULT(kLogCategory, "We recived a last from storage from the server for topic %@", topic);
    terminateStateMachineForTopic(topic);
}

void SVXServerStorageStateMachine::terminateStateMachineForTopic(const std::string& topic) {
    endFetch(topic, true);
}

// The single way out of a fetch. Calling it for a topic with no fetch is harmless to the state, as
// erasing absent entries does nothing.
void SVXServerStorageStateMachine::endFetch(const std::string& topic, bool expectTimer) {
    SVXDaemonPriorityQueueController::sharedInstance().assertRunningOnMain();
    SVX_LOG_DEFAULT(kLogCategory, "Told to terminate state machine for topic %@", topic);
    if (const auto found = m_timeoutTimers.find(topic); found != m_timeoutTimers.end()) {
        found->second->invalidate();
        m_timeoutTimers.erase(found);
    } else if (expectTimer) {
        SVX_LOG_DEFAULT(kLogCategory, "Unable to find a topic timeout timer, This will likely cause a bug");
    }
    // All state of the old fetch must be gone before the restart below. Were the topic still in
    // flight, the held-back notice would merely be put back in the backup set and no request would
    // go out.
    m_inFlightTopics.erase(topic);
    m_retriesPerTopic.erase(topic);
    m_currentRequest.erase(topic);
    // Erasing both tests for the held-back notice and uses it up, so one notice starts one new
    // fetch, again with retry count 0.
    if (m_backedUpTopics.erase(topic) != 0) {
        SVX_LOG_DEFAULT(
            kLogCategory,
            "We terminated our state machine for %@, however we have another backed up, kicking off "
            "another state machine",
            topic);
        incomingStorageRequestForTopic(topic, platform::Value());
    }
}

void SVXServerStorageStateMachine::sendServerStorageMessageForTopic(const std::string& topic,
                                                                    std::int64_t retryCount) {
    auto message = std::make_shared<SVXPendingOfflineMessageResponse>();
    message->setRetryCount(retryCount);
    // Serials are shared by all topics and never reused, so two requests of the same topic can be
    // told apart even across fetches.
    const std::uint64_t serial = m_nextRequestSerial++;
    // Recorded before sending, so that a completion running inside the send call already finds its
    // own serial.
    m_currentRequest[topic] = serial;
    // The completion holds only a weak pointer: the flag dies with this object, and a failed lock
    // then tells the completion not to touch it.
    std::weak_ptr<bool> alive = m_alive;
    m_collaborators.deliveryController->sendSVXMessage(
        message, std::nullopt, topic,
        [this, alive, topic, serial](SVXDeliveryController&, const std::optional<std::vector<std::string>>&,
                                     std::int64_t result, const std::optional<platform::Error>& error, bool) {
            if (!alive.lock())
                return;
            const platform::Value errorValue = error ? error->toValue() : platform::Value();
            const auto current = m_currentRequest.find(topic);
            // Example: request 5 is answered before its send is confirmed, and the held-back
            // notice sends request 6. The late confirmation of 5 finds the topic in flight again,
            // but 6 is not 5, so it is ignored.
            const bool stillCurrent =
                isInFlight(topic) && current != m_currentRequest.end() && current->second == serial;
            if (result != 0) {
                SVX_LOG_DEFAULT(
                    kLogCategory,
                    "Failed sending pending message request response for topic %@. Result code %ld. "
                    "Error %@.",
                    topic, static_cast<long>(result), errorValue);
                // Nothing will answer a request that never went out: end the fetch, so the next
                // notice (or the one held back) asks again instead of waiting behind it forever.
                if (stillCurrent)
                    endFetch(topic, false);
                return;
            }
            SVX_LOG_DEFAULT(kLogCategory,
                            "Finished sending pending message request response for topic %@  [%@]", topic,
                            errorValue);
            // A confirmation of a fetch that has ended since must not wake a retry for it.
            if (stillCurrent)
                startTimeoutTimerForTopic(topic);
        });
}

// Called once a send is confirmed, so the wait is counted from the confirmation and not from the
// moment the request was handed over.
void SVXServerStorageStateMachine::startTimeoutTimerForTopic(const std::string& topic) {
    if (const auto found = m_timeoutTimers.find(topic); found != m_timeoutTimers.end())
        found->second->invalidate();
    // The callback has to name its own timer, which does not exist until create returns, so it
    // reads it from this holder, filled just afterwards. The holder is weak because a strong
    // pointer would make timer and callback keep each other alive.
    auto holder = std::make_shared<std::weak_ptr<platform::Timer>>();
    auto timer = platform::Timer::create(
        *m_collaborators.mainQueue, kAnswerTimeout, false,
        [this, holder] {
            if (auto fired = holder->lock())
                stateMachineTimedOut(fired);
        },
        platform::Timer::Options{.name = kTimerName});
    *holder = timer;
    m_timeoutTimers[topic] = std::move(timer);
}

// Finds the topic by the timer's identity, so a timer that was replaced or removed matches nothing
// and cannot disturb a newer fetch of the same topic.
void SVXServerStorageStateMachine::stateMachineTimedOut(const std::shared_ptr<platform::Timer>& timer) {
    std::optional<std::string> found;
    for (const auto& [each, stored] : m_timeoutTimers) {
        if (stored == timer) {
            found = each;
            break;
        }
    }
    // A timer no longer stored belongs to a fetch that has ended.
    if (!found)
        return;
    const std::string topic = *found;
    SVX_LOG_DEFAULT(kLogCategory, "Topic %@, has timed out waiting for server response", topic);
    // A held-back notice is as good as a retry: ending this fetch starts a new one at once, with
    // its full number of retries.
    if (isBackedUp(topic)) {
        SVX_LOG_DEFAULT(kLogCategory,
                        "We timed out with our request for %@ however we have one in the pending queue, Not "
                        "retrying and instead letting that take over",
                        topic);
        m_timeoutTimers.at(topic)->invalidate();
        m_timeoutTimers.erase(topic);
        terminateStateMachineForTopic(topic);
        return;
    }
    const std::int64_t used = retriesForTopic(topic);
    // With one retry available: the first timeout finds 0 used and sends again with count 1; the
    // second finds 1 used, and 1 >= 1 ends the fetch.
    if (used >= kAvailableRetries) {
        SVX_LOG_DEFAULT(kLogCategory,
                        "We have used up all available retries for topic %@: Terminating state machine",
                        topic);
        terminateStateMachineForTopic(topic);
        return;
    }
    SVX_LOG_DEFAULT(kLogCategory,
                    "We have not used up our remaining retries on topic %@: Used: %d Available: %d", topic,
                    static_cast<int>(used), static_cast<int>(kAvailableRetries));
    // The fired timer is dropped before the resend; a new one starts only when that send is
    // confirmed.
    m_timeoutTimers.at(topic)->invalidate();
    m_timeoutTimers.erase(topic);
    // The topic stays in flight across the retry, so a notice arriving now is held back instead of
    // starting a second request. The count is stored before the send, and a failed send clears it
    // again through endFetch.
    m_retriesPerTopic[topic] = used + 1;
    sendServerStorageMessageForTopic(topic, used + 1);
}

}  // namespace svx
