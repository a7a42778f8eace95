#include "platform/push_handler.h"

#include <algorithm>
#include <functional>
#include <utility>

#include "platform/log.h"

namespace svx::platform {

namespace {

constexpr const char* kLogCategory = "PushHandler";

struct SharedSlot {
    std::mutex mutex;
    std::shared_ptr<PushHandler> override;
};

SharedSlot& sharedSlot() {
    // Never destroyed: deliveries may still run on other threads while the process exits.
    static auto* slot = new SharedSlot;
    return *slot;
}

}  // namespace

PushHandler& PushHandler::sharedInstance() {
    SharedSlot& slot = sharedSlot();
    std::lock_guard lock(slot.mutex);
    if (slot.override) {
        return *slot.override;
    }
    static auto* instance = new PushHandler();
    return *instance;
}

void PushHandler::setSharedForTesting(std::shared_ptr<PushHandler> instance) {
    SharedSlot& slot = sharedSlot();
    std::shared_ptr<PushHandler> previous;
    {
        std::lock_guard lock(slot.mutex);
        previous = std::exchange(slot.override, std::move(instance));
    }
}

// ----- registrations -----------------------------------------------------------------------

void PushHandler::State::prune() {
    std::erase_if(registrations, [](const Registration& r) { return r.listener.expired(); });
}

PushHandler::Registration* PushHandler::State::find(const PushHandlerListener* listener) {
    prune();
    auto it = std::find_if(registrations.begin(), registrations.end(),
                           [listener](const Registration& r) { return r.key == listener; });
    return it == registrations.end() ? nullptr : &*it;
}

bool PushHandler::State::isRegistered(std::uint64_t id) {
    return std::any_of(registrations.begin(), registrations.end(),
                       [id](const Registration& r) { return r.id == id; });
}

bool PushHandler::addListener(const std::weak_ptr<PushHandlerListener>& listener,
                              std::set<std::string> topics, std::set<std::int64_t> commands, Queue& queue) {
    const std::shared_ptr<PushHandlerListener> alive = listener.lock();
    if (!alive) {
        SVX_LOG_ERROR(kLogCategory, "Not adding a push listener that is gone");
        return false;
    }
    std::lock_guard lock(m_state->mutex);
    Registration* registration = m_state->find(alive.get());
    if (!registration) {
        registration = &m_state->registrations.emplace_back();
        registration->key = alive.get();
        registration->listener = listener;
    }
    // A fresh identity also for a replaced registration: what was on its way under the old one
    // was meant for another queue.
    registration->id = m_state->nextID++;
    registration->topics = std::move(topics);
    registration->commands = std::move(commands);
    registration->queue = &queue;
    return true;
}

bool PushHandler::setTopics(std::set<std::string> topics, const PushHandlerListener* listener) {
    std::lock_guard lock(m_state->mutex);
    Registration* registration = m_state->find(listener);
    if (!registration) {
        return false;
    }
    registration->topics = std::move(topics);
    return true;
}

bool PushHandler::setCommands(std::set<std::int64_t> commands, const PushHandlerListener* listener) {
    std::lock_guard lock(m_state->mutex);
    Registration* registration = m_state->find(listener);
    if (!registration) {
        return false;
    }
    registration->commands = std::move(commands);
    return true;
}

void PushHandler::removeListener(const PushHandlerListener* listener) {
    std::lock_guard lock(m_state->mutex);
    std::erase_if(m_state->registrations, [listener](const Registration& r) { return r.key == listener; });
}

void PushHandler::configureAsMacNotificationCenterObserver(std::string bundleIdentifier) {
    std::lock_guard lock(m_state->mutex);
    m_state->observedBundleIdentifier = std::move(bundleIdentifier);
}

std::optional<std::string> PushHandler::macNotificationCenterObserverBundleIdentifier() const {
    std::lock_guard lock(m_state->mutex);
    return m_state->observedBundleIdentifier;
}

// ----- delivery ----------------------------------------------------------------------------

namespace {
// The delivery whose listener call runs on this thread, for retainCurrentDelivery().
thread_local const std::shared_ptr<void>* t_currentDelivery = nullptr;
}  // namespace

std::shared_ptr<void> PushHandler::retainCurrentDelivery() {
    return t_currentDelivery ? *t_currentDelivery : nullptr;
}

std::size_t PushHandler::deliverIncomingMessage(const std::string& topic, std::optional<std::int64_t> command,
                                                Value payload, std::optional<std::string> senderID,
                                                std::shared_ptr<void> receipt) {
    // A server message carries its command number in its payload; the push connection need not
    // have taken it out.
    if (!command) {
        if (std::optional<std::int64_t> carried = payload["c"].asInt())
            command = carried;
    }
    if (m_holding.load()) {
        std::function<void()> later = [this, topic, command, payload, senderID, receipt]() mutable {
            deliverIncomingMessageNow(topic, command, std::move(payload), std::move(senderID),
                                      std::move(receipt));
        };
        if (holdDelivery(later))
            return 0;
    }
    return deliverIncomingMessageNow(topic, command, std::move(payload), std::move(senderID),
                                     std::move(receipt));
}

std::size_t PushHandler::deliverIncomingMessageNow(const std::string& topic,
                                                   std::optional<std::int64_t> command, Value payload,
                                                   std::optional<std::string> senderID,
                                                   std::shared_ptr<void> receipt) {
    // One copy shared by all listeners.
    auto shared = std::make_shared<const Value>(std::move(payload));
    const std::size_t count = deliverToListeners(
        [&](const Registration& r) {
            return r.topics.count(topic) != 0 || (command && r.commands.count(*command) != 0);
        },
        [topic, command, shared, senderID, receipt](PushHandlerListener& listener) {
            const std::shared_ptr<void>* outer = t_currentDelivery;
            t_currentDelivery = &receipt;
            listener.pushHandlerDidReceiveMessageFromID(topic, command, *shared, senderID);
            t_currentDelivery = outer;
        });
    if (count == 0)
        SVX_LOG_DEFAULT(kLogCategory, "No listener for push message on topic %@ command %@", topic, command);
    return count;
}

void PushHandler::holdDeliveries() {
    std::lock_guard lock(m_holdLock);
    m_holding = true;
}

void PushHandler::releaseHeldDeliveries() {
    // What arrives while the kept ones are handed on is kept behind them, until none is left.
    for (;;) {
        std::vector<std::function<void()>> batch;
        {
            std::lock_guard lock(m_holdLock);
            if (m_held.empty()) {
                m_holding = false;
                return;
            }
            batch.swap(m_held);
        }
        for (auto& delivery : batch)
            delivery();
    }
}

bool PushHandler::holdDelivery(std::function<void()>& delivery) {
    std::lock_guard lock(m_holdLock);
    if (!m_holding)
        return false;
    m_held.push_back(std::move(delivery));
    return true;
}

std::size_t PushHandler::deliverStorageNotice(const std::string& topic, StorageNotice notice) {
    if (m_holding.load()) {
        std::function<void()> later = [this, topic, notice] { deliverStorageNoticeNow(topic, notice); };
        if (holdDelivery(later))
            return 0;
    }
    return deliverStorageNoticeNow(topic, notice);
}

std::size_t PushHandler::deliverStorageNoticeNow(const std::string& topic, StorageNotice notice) {
    return deliverToListeners([&](const Registration& r) { return r.topics.count(topic) != 0; },
                              [topic, notice](PushHandlerListener& listener) {
                                  if (notice == StorageNotice::OfflineMessagesPending)
                                      listener.pushHandlerReceivedOfflineMessagePending(topic);
                                  else
                                      listener.pushHandlerReceivedNoStorageResponse(topic);
                              });
}

std::size_t PushHandler::deliverToListeners(const std::function<bool(const Registration&)>& wanted,
                                            std::function<void(PushHandlerListener&)> call) {
    struct Target {
        std::uint64_t id;
        std::weak_ptr<PushHandlerListener> listener;
        Queue* queue;
    };
    std::vector<Target> targets;
    {
        std::lock_guard lock(m_state->mutex);
        m_state->prune();
        for (const Registration& r : m_state->registrations)
            if (wanted(r))
                targets.push_back({r.id, r.listener, r.queue});
    }
    // The lock is not held while the listeners run.
    std::weak_ptr<State> state = m_state;
    for (Target& target : targets) {
        target.queue->async([state, id = target.id, listener = std::move(target.listener), call] {
            const auto handlerState = state.lock();
            if (!handlerState) {
                return;
            }
            {
                std::lock_guard lock(handlerState->mutex);
                if (!handlerState->isRegistered(id)) {
                    return;  // removed (or re-registered) since the message arrived
                }
            }
            if (const auto alive = listener.lock()) {
                call(*alive);
            }
        });
    }
    return targets.size();
}

void PushHandler::setPushToken(std::optional<Value::Data> token) {
    {
        std::lock_guard lock(m_pushTokenLock);
        if (m_pushToken == token)
            return;
        m_pushToken = token;
    }
    struct Target {
        std::uint64_t id;
        std::weak_ptr<PushHandlerListener> listener;
        Queue* queue;
    };
    std::vector<Target> targets;
    {
        std::lock_guard lock(m_state->mutex);
        m_state->prune();
        for (const Registration& r : m_state->registrations)
            targets.push_back({r.id, r.listener, r.queue});
    }
    std::weak_ptr<State> state = m_state;
    for (Target& target : targets) {
        target.queue->async([state, id = target.id, listener = std::move(target.listener), token] {
            const auto handlerState = state.lock();
            if (!handlerState)
                return;
            {
                std::lock_guard lock(handlerState->mutex);
                if (!handlerState->isRegistered(id))
                    return;
            }
            if (const auto alive = listener.lock())
                alive->pushHandlerPushTokenChanged(token);
        });
    }
}

// ----- read-back ---------------------------------------------------------------------------

std::set<std::string> PushHandler::topics() const {
    std::lock_guard lock(m_state->mutex);
    m_state->prune();
    std::set<std::string> out;
    for (const Registration& r : m_state->registrations) {
        out.insert(r.topics.begin(), r.topics.end());
    }
    return out;
}

std::set<std::int64_t> PushHandler::commands() const {
    std::lock_guard lock(m_state->mutex);
    m_state->prune();
    std::set<std::int64_t> out;
    for (const Registration& r : m_state->registrations) {
        out.insert(r.commands.begin(), r.commands.end());
    }
    return out;
}

bool PushHandler::hasListener(const PushHandlerListener* listener) const {
    std::lock_guard lock(m_state->mutex);
    return m_state->find(listener) != nullptr;
}

std::optional<std::set<std::string>> PushHandler::topicsForListener(
    const PushHandlerListener* listener) const {
    std::lock_guard lock(m_state->mutex);
    if (const Registration* r = m_state->find(listener)) {
        return r->topics;
    }
    return std::nullopt;
}

std::optional<std::set<std::int64_t>> PushHandler::commandsForListener(
    const PushHandlerListener* listener) const {
    std::lock_guard lock(m_state->mutex);
    if (const Registration* r = m_state->find(listener)) {
        return r->commands;
    }
    return std::nullopt;
}

Queue* PushHandler::queueForListener(const PushHandlerListener* listener) const {
    std::lock_guard lock(m_state->mutex);
    if (const Registration* r = m_state->find(listener)) {
        return r->queue;
    }
    return nullptr;
}

}  // namespace svx::platform
