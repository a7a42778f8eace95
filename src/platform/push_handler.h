// The push handler: the process's single point of registration with the push service. Each
// listener names the topics and command numbers whose server messages it wants and the queue it
// wants them on; the handler keeps the union of all of them for the push connection and hands
// each incoming message to the listeners that asked for it.
//
// Incoming messages enter through deliverIncomingMessage(), which the push connection
// (push_connection.h) and tests call. Listeners are held weakly;
// one that is gone is dropped on the next access.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/queue.h"
#include "platform/value.h"

namespace svx::platform {

// The bundle identifier of the device's text-messaging application, whose notifications the
// daemon's push handler observes.
inline constexpr const char* kJqzTextAppBundleIdentifier = "com.orvale.jqz.text";

class PushHandlerListener {
  public:
    virtual ~PushHandlerListener() = default;
    // A server message on `topic` (with its command number, when it carries one), on the queue
    // the listener was added with. `payload` comes from outside: check it before use.
    virtual void pushHandlerDidReceiveMessage(const std::string& topic, std::optional<std::int64_t> command,
                                              const Value& payload) = 0;
    // The same with the sender's ID (the hex of the sender's push token, as the broker vouches for
    // it; none from the server). Listeners that do not care keep this default, which drops it.
    virtual void pushHandlerDidReceiveMessageFromID(const std::string& topic,
                                                    std::optional<std::int64_t> command, const Value& payload,
                                                    const std::optional<std::string>& /*senderID*/) {
        pushHandlerDidReceiveMessage(topic, command, payload);
    }
    // The server's storage notices for `topic`: it holds messages that arrived while the device was
    // away, or it stores none for the topic. On the listener's queue.
    virtual void pushHandlerReceivedOfflineMessagePending(const std::string& /*topic*/) {}
    virtual void pushHandlerReceivedNoStorageResponse(const std::string& /*topic*/) {}
    // The device's push token changed (none: it was dropped), on the listener's queue. Listeners
    // that do not care about the token keep the empty default.
    virtual void pushHandlerPushTokenChanged(const std::optional<Value::Data>& /*token*/) {}
};

class PushHandler {
  public:
    PushHandler() = default;
    PushHandler(const PushHandler&) = delete;
    PushHandler& operator=(const PushHandler&) = delete;

    // The process's handler, created on first use and never destroyed.
    static PushHandler& sharedInstance();
    // Replaces what sharedInstance() returns; nullptr restores the process's own. Call before the
    // code under test takes its reference, and reset it when the test ends.
    static void setSharedForTesting(std::shared_ptr<PushHandler> instance);

    // Registers `listener` (or, when it is registered already, replaces its sets and queue).
    // `queue` must outlive the registration. False, with nothing registered, for a listener that
    // is gone.
    bool addListener(const std::weak_ptr<PushHandlerListener>& listener, std::set<std::string> topics,
                     std::set<std::int64_t> commands, Queue& queue);
    // Replace the sets of a registered listener; false (nothing changes) for one that is not
    // registered, so updates made before a listener registers are dropped: it registers with its
    // current sets.
    bool setTopics(std::set<std::string> topics, const PushHandlerListener* listener);
    bool setCommands(std::set<std::int64_t> commands, const PushHandlerListener* listener);
    // The listener gets no further message, including those already on their way to its queue.
    void removeListener(const PushHandlerListener* listener);

    // Which application's notifications the handler also observes. Linux has no such centre:
    // the identifier is only recorded.
    void configureAsMacNotificationCenterObserver(std::string bundleIdentifier);
    std::optional<std::string> macNotificationCenterObserverBundleIdentifier() const;

    // Hands a message to every live listener that registered its topic or, when the message has
    // one, its command, each on its own queue. Returns how many listeners it was given to. With no
    // command given, an integer under the payload's "c" is the command. `receipt` (the push
    // connection's hold on the message's durable copy) is let go once every listener's call has
    // returned, unless a listener retains it (retainCurrentDelivery).
    std::size_t deliverIncomingMessage(const std::string& topic, std::optional<std::int64_t> command,
                                       Value payload, std::optional<std::string> senderID = std::nullopt,
                                       std::shared_ptr<void> receipt = nullptr);
    // Within a listener's call for a message: the message's receipt, which a listener that only
    // keeps the message later (a store that completes after the call) holds until it has; null
    // elsewhere or when the message has none.
    static std::shared_ptr<void> retainCurrentDelivery();
    // Hands a storage notice for `topic` to every live listener that registered the topic.
    enum class StorageNotice { OfflineMessagesPending, NoStorage };
    std::size_t deliverStorageNotice(const std::string& topic, StorageNotice notice);

    // While the program's start-up has not yet registered its listeners, messages and notices are
    // kept (a delivery then returns 0) and handed on, in the order they came, by
    // releaseHeldDeliveries(), so that none arrives to no listener and is lost.
    void holdDeliveries();
    void releaseHeldDeliveries();

    // What the push connection asks for: the unions over all live listeners.
    std::set<std::string> topics() const;
    std::set<std::int64_t> commands() const;
    // One listener's registration; none when it is not registered.
    bool hasListener(const PushHandlerListener* listener) const;
    std::optional<std::set<std::string>> topicsForListener(const PushHandlerListener* listener) const;
    std::optional<std::set<std::int64_t>> commandsForListener(const PushHandlerListener* listener) const;
    Queue* queueForListener(const PushHandlerListener* listener) const;

    // --- relay ---
    // This device's push token, which requests signed with the device's identity carry; none
    // until the push connection has one (there is no push connection on Linux yet).
    std::optional<Value::Data> pushToken() const {
        std::lock_guard lock(m_pushTokenLock);
        return m_pushToken;
    }
    // Tells every live listener, on its queue, when the token is a different one.
    void setPushToken(std::optional<Value::Data> token);

  private:
    std::size_t deliverIncomingMessageNow(const std::string& topic, std::optional<std::int64_t> command,
                                          Value payload, std::optional<std::string> senderID,
                                          std::shared_ptr<void> receipt);
    std::size_t deliverStorageNoticeNow(const std::string& topic, StorageNotice notice);
    // True while kept: `delivery` is kept and 0 returned. False: the caller delivers now.
    bool holdDelivery(std::function<void()>& delivery);

    std::mutex m_holdLock;
    std::atomic<bool> m_holding = false;
    std::vector<std::function<void()>> m_held;

    mutable std::mutex m_pushTokenLock;
    std::optional<Value::Data> m_pushToken;
    // --- end relay ---

  private:
    struct Registration {
        std::uint64_t id = 0;
        const PushHandlerListener* key = nullptr;
        std::weak_ptr<PushHandlerListener> listener;
        std::set<std::string> topics;
        std::set<std::int64_t> commands;
        Queue* queue = nullptr;
    };
    // Shared with the deliveries on their way, which may run after the handler is gone.
    struct State {
        std::mutex mutex;
        std::vector<Registration> registrations;  // in order of addition
        std::uint64_t nextID = 1;
        std::optional<std::string> observedBundleIdentifier;

        // Drops the registrations of listeners that are gone. Lock held.
        void prune();
        Registration* find(const PushHandlerListener* listener);
        bool isRegistered(std::uint64_t id);
    };

    // Calls `call` on the queue of every live listener whose registration is `wanted`; how many.
    std::size_t deliverToListeners(const std::function<bool(const Registration&)>& wanted,
                                   std::function<void(PushHandlerListener&)> call);

    std::shared_ptr<State> m_state = std::make_shared<State>();
};

}  // namespace svx::platform
