// Fetches, per push topic, the messages the push server stored while the device was away: one
// request at a time per topic (retry counts 0 and 1, 60 s apart), at most one further notice held
// back behind it, and the end on the server's no-storage answer or the last stored message. The
// stored messages themselves arrive as ordinary incoming messages. Main queue only.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <tuple>

#include "platform/aggregate_fields.h"
#include "platform/queue.h"
#include "platform/timer.h"
#include "platform/value.h"

namespace svx {

class SVXDeliveryController;

class SVXServerStorageStateMachine {
  public:
    // How long a fetch waits for the server after its request went out.
    static constexpr double kAnswerTimeout = 60;
    // Requests after the first one that a fetch may send.
    static constexpr std::int64_t kAvailableRetries = 1;

    struct Collaborators {
        // Sends the requests (push-only messages).
        SVXDeliveryController* deliveryController = nullptr;
        // Where the answer timers run.
        platform::Queue* mainQueue = nullptr;
    };
    static constexpr auto kCollaboratorHooks = std::tuple{
        SVX_NAMED_FIELD(Collaborators, deliveryController),
        SVX_NAMED_FIELD(Collaborators, mainQueue),
    };
    template <class Visitor>
    static void forEachHook(const Collaborators& collaborators, Visitor&& visit) {
        platform::visitNamedFields(collaborators, kCollaboratorHooks, visit);
    }
    // The process's: the shared delivery controller and the main queue.
    static Collaborators sharedCollaborators();

    explicit SVXServerStorageStateMachine(Collaborators collaborators);
    ~SVXServerStorageStateMachine();
    SVXServerStorageStateMachine(const SVXServerStorageStateMachine&) = delete;
    SVXServerStorageStateMachine& operator=(const SVXServerStorageStateMachine&) = delete;

    static SVXServerStorageStateMachine& sharedInstance();

    // The push server stores messages for `topic`: start a fetch, hold the notice back, or drop it.
    // The message context is not used.
    void incomingStorageRequestForTopic(const std::string& topic, const platform::Value& messageContext);
    // The server answered that nothing is stored for `topic`.
    void recievedNoStorageResponseForTopic(const std::string& topic, const platform::Value& messageContext);
    // The server marked an incoming message of `topic` as the last one from storage.
    void recievedLastMessageFromStorageForTopic(const std::string& topic);
    // Ends the topic's fetch and starts the held-back notice, if any.
    void terminateStateMachineForTopic(const std::string& topic);

    // For tests and state dumps.
    bool isInFlight(const std::string& topic) const { return m_inFlightTopics.count(topic) != 0; }
    bool isBackedUp(const std::string& topic) const { return m_backedUpTopics.count(topic) != 0; }
    bool hasTimeoutTimer(const std::string& topic) const { return m_timeoutTimers.count(topic) != 0; }
    std::int64_t retriesForTopic(const std::string& topic) const;

  private:
    void sendServerStorageMessageForTopic(const std::string& topic, std::int64_t retryCount);
    void startTimeoutTimerForTopic(const std::string& topic);
    void stateMachineTimedOut(const std::shared_ptr<platform::Timer>& timer);
    // Ends the fetch; `expectTimer` is false where having no timer is the normal case.
    void endFetch(const std::string& topic, bool expectTimer);

    Collaborators m_collaborators;
    std::set<std::string> m_inFlightTopics;
    std::set<std::string> m_backedUpTopics;
    std::map<std::string, std::int64_t> m_retriesPerTopic;
    std::map<std::string, std::shared_ptr<platform::Timer>> m_timeoutTimers;
    // The serial of each in-flight topic's latest request: a send result of an earlier request
    // (one of a fetch that has ended since) neither starts a timer nor ends the running fetch.
    std::map<std::string, std::uint64_t> m_currentRequest;
    std::uint64_t m_nextRequestSerial = 1;
    // Send completions check it, so one arriving after teardown does nothing.
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};
static_assert(std::tuple_size_v<decltype(SVXServerStorageStateMachine::kCollaboratorHooks)> ==
              platform::aggregateFieldCount<SVXServerStorageStateMachine::Collaborators>);

}  // namespace svx
