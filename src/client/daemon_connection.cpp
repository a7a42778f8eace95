#include "client/daemon_connection.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>

#include "client/known_accounts.h"
#include "platform/guid.h"
#include "platform/log.h"
#include "platform/qlm_message.h"
#include "platform/redaction.h"
#include "protocol/daemon_protocol.h"

namespace svx {

namespace {

using platform::Value;

constexpr const char* kLogCategory = "SVXDaemonConnection";
constexpr const char* kSetupCompleteSelector = "setupCompleteWithInfo:";
// The round trip of waitUntilHandled: a request every known client may make, answered on the
// queue that runs the requests before it.
constexpr const char* kRoundTripRequest = "getDeliveryStats";
constexpr const char* kRoundTripCallback = "deliveryStats:";

}  // namespace

// Holds the connection weakly: the endpoint's local object keeps its target until the connection
// ends, which must not keep the connection object alive.
struct SVXDaemonConnection::Target : platform::qlm::InvocationTarget {
    explicit Target(SVXDaemonConnection* owner) : owner(owner) {}
    void performInvocation(const platform::qlm::Invocation& invocation) override {
        std::lock_guard lock(mutex);
        if (owner)
            owner->receive(invocation);
    }
    // Recursive: a queued task that holds it may end the connection, whose handler takes it again.
    std::recursive_mutex mutex;
    SVXDaemonConnection* owner;
};

SVXDaemonConnection::SVXDaemonConnection(Setup setup, CallbackHandler handler)
    : m_setup(std::move(setup)),
      m_handler(std::move(handler)),
      m_queue(platform::Queue::createSerial("com.orvale.svx.client.daemon-connection")),
      m_target(std::make_shared<Target>(this)) {}

SVXDaemonConnection::~SVXDaemonConnection() {
    {
        std::lock_guard lock(m_target->mutex);
        m_target->owner = nullptr;
    }
    m_queue->sync([this] {
        if (m_endpoint)
            m_endpoint->cancel();
        m_endpoint.reset();
        for (auto& waiter : m_waiters)
            waiter(false);
        m_waiters.clear();
    });
}

namespace {
std::atomic<SVXDaemonConnection*> gTestConnection{nullptr};
}  // namespace

void SVXDaemonConnection::setSharedInstanceForTesting(SVXDaemonConnection* connection) {
    gTestConnection.store(connection);
}

std::string SVXDaemonConnection::listenerIDWithPrefix(const std::string& prefix) {
    return prefix + "-" + std::to_string(::getpid()) + "-" + platform::stringGUID();
}

SVXDaemonConnection& SVXDaemonConnection::sharedInstance() {
    if (SVXDaemonConnection* replaced = gTestConnection.load())
        return *replaced;
    static SVXDaemonConnection* connection = [] {
        const std::string program = program_invocation_short_name;
        return new SVXDaemonConnection(
            {.serviceName = kSVXDaemonAuthGrantPortName,
             .listenerID = listenerIDWithPrefix(program),
             .setupInfo = {{"services", Value(Value::Array{})}, {"processName", Value(program)}}});
    }();
    return *connection;
}

bool SVXDaemonConnection::call(std::string_view selector, std::vector<Value> arguments) {
    // Checked here, so that a bad call is the caller's error and not a lost request.
    if (auto checked = platform::qlm::Invocation::make(SVXDaemonProtocol(), selector, arguments); !checked) {
        SVX_LOG_ERROR(kLogCategory, "Refusing request %@: %@", std::string(selector), checked.error());
        return false;
    }
    // The task may run after this object is gone: it reaches it through the target.
    m_queue->async(
        [target = m_target, selector = std::string(selector), arguments = std::move(arguments)]() mutable {
            std::lock_guard lock(target->mutex);
            if (SVXDaemonConnection* self = target->owner) {
                self->m_pending.push_back({std::move(selector), std::move(arguments)});
                self->connectIfNeeded();
                self->sendPending();
            }
        });
    return true;
}

void SVXDaemonConnection::waitUntilHandled(std::function<void(bool handled)> completion) {
    m_queue->async([target = m_target, completion = std::move(completion)]() mutable {
        std::lock_guard lock(target->mutex);
        SVXDaemonConnection* self = target->owner;
        if (!self) {
            completion(false);
            return;
        }
        self->m_waiters.push_back(std::move(completion));
        self->m_pending.push_back({kRoundTripRequest, {}});
        self->connectIfNeeded();
        self->sendPending();
    });
}

bool SVXDaemonConnection::waitUntilHandled(double seconds) {
    m_queue->assertNotCurrent("SVXDaemonConnection::waitUntilHandled");
    struct Shared {
        std::mutex mutex;
        std::condition_variable done;
        bool finished = false;
        bool handled = false;
    };
    auto shared = std::make_shared<Shared>();
    waitUntilHandled([shared](bool handled) {
        std::lock_guard lock(shared->mutex);
        shared->finished = true;
        shared->handled = handled;
        shared->done.notify_all();
    });
    std::unique_lock lock(shared->mutex);
    shared->done.wait_for(lock, std::chrono::duration<double>(seconds), [&] { return shared->finished; });
    return shared->finished && shared->handled;
}

Value::Dict SVXDaemonConnection::setupInfo() const {
    std::lock_guard lock(m_setupInfoMutex);
    return m_setupInfo;
}

void SVXDaemonConnection::connectIfNeeded() {
    if (m_endpoint)
        return;
    m_granted = false;
    auto endpoint = platform::qlm::ClientEndpoint::connect(
        m_setup.serviceName, *m_queue,
        {.requests = SVXDaemonProtocol(),
         .callbacks = SVXDaemonListenerProtocol(),
         .target = m_target,
         .targetQueue = m_queue.get(),
         .priorityQueues = {},
         .errorHandler = [this, target = m_target](platform::qlm::ErrorEvent event) {
             SVX_LOG_DEFAULT(kLogCategory, "Connection to the daemon ended: %s",
                             platform::qlm::errorEventName(event));
             std::lock_guard lock(target->mutex);
             if (target->owner && event == platform::qlm::ErrorEvent::ConnectionInvalid)
                 ended();
         }});
    if (!endpoint) {
        SVX_LOG_ERROR(kLogCategory, "Cannot connect to the daemon at %@: %@", m_setup.serviceName,
                      endpoint.error());
        m_endpoint.reset();
        ended();
        return;
    }
    m_endpoint = std::move(endpoint.value());
    m_endpoint->resume();
    platform::qlm::Message request(Value::Dict{{kSVXGrantSetupRequestKey, Value(true)},
                                               {kSVXGrantPortNameKey, Value(m_setup.listenerID)},
                                               {kSVXGrantSetupInfoKey, Value(m_setup.setupInfo)}});
    std::weak_ptr<Target> weak = m_target;
    m_endpoint->sendWithReply(std::move(request), *m_queue,
                              [weak](platform::Result<platform::qlm::Message> reply) {
                                  auto target = weak.lock();
                                  if (!target)
                                      return;
                                  std::lock_guard lock(target->mutex);
                                  if (target->owner)
                                      target->owner->granted(static_cast<bool>(reply));
                              });
}

void SVXDaemonConnection::granted(bool ok) {
    if (!ok) {
        SVX_LOG_ERROR(kLogCategory, "The daemon did not answer the grant request of %@", m_setup.listenerID);
        return;  // the connection's end follows and drops what waits
    }
    m_granted = true;
    sendPending();
}

void SVXDaemonConnection::sendPending() {
    if (!m_endpoint || !m_granted)
        return;
    std::vector<Pending> pending = std::move(m_pending);
    m_pending.clear();
    for (auto& request : pending) {
        if (auto sent = m_endpoint->remoteObject().call(request.selector, std::move(request.arguments));
            !sent) {
            SVX_LOG_ERROR(kLogCategory, "Cannot send %@: %@", request.selector, sent.error());
            if (request.selector == kRoundTripRequest && !m_waiters.empty()) {
                auto waiter = std::move(m_waiters.back());
                m_waiters.pop_back();
                waiter(false);
            }
        }
    }
}

void SVXDaemonConnection::ended() {
    if (m_endpoint) {
        m_endpoint->cancel();
        // Dropped after this event has run: the endpoint is the one delivering it.
        m_queue->async([endpoint = std::shared_ptr<platform::qlm::ClientEndpoint>(std::move(m_endpoint))] {});
    }
    m_granted = false;
    if (!m_pending.empty())
        SVX_LOG_ERROR(kLogCategory, "Dropping %zu requests the daemon did not receive", m_pending.size());
    m_pending.clear();
    std::vector<std::function<void(bool)>> waiters = std::move(m_waiters);
    m_waiters.clear();
    for (auto& waiter : waiters)
        waiter(false);
}

void SVXDaemonConnection::receive(const platform::qlm::Invocation& callback) {
    // Before the handlers: what they ask about accounts is then already up to date.
    SVXKnownAccounts::shared().apply(callback);
    if (callback.selector() == kSetupCompleteSelector) {
        if (const Value::Dict* info = callback.argument(0).asDict()) {
            SVX_LOG_DEBUG(kLogCategory, "Setup complete: %@", platform::redactedForLog(*info));
            std::lock_guard lock(m_setupInfoMutex);
            m_setupInfo = *info;
        }
    } else if (callback.selector() == kRoundTripCallback && !m_waiters.empty()) {
        auto waiter = std::move(m_waiters.front());
        m_waiters.erase(m_waiters.begin());
        waiter(true);
        return;
    }
    std::vector<CallbackHandler> observers;
    {
        std::lock_guard lock(m_observersMutex);
        for (const auto& [selector, observer] : m_observers)
            if (selector == callback.selector())
                observers.push_back(observer);
    }
    for (const auto& observer : observers)
        observer(callback);
    if (m_handler)
        m_handler(callback);
}

void SVXDaemonConnection::addCallbackObserver(std::string selector, CallbackHandler observer) {
    std::lock_guard lock(m_observersMutex);
    m_observers.emplace_back(std::move(selector), std::move(observer));
}

}  // namespace svx
