#include "daemon/core/daemon_grant_interface.h"

#include <unistd.h>

#include "daemon/core/priority_queue_controller.h"
#include "platform/brimmond.h"
#include "platform/log.h"
#include "platform/notification_center.h"
#include "platform/qlm_invocation.h"

namespace svx {

namespace {
constexpr const char* kLogCategory = "SVXDaemon";
constexpr const char* kRegistrationLogCategory = "Registration";
}  // namespace

// What the service keeps per accepted connection: the local object once a grant made one.
struct SVXDaemonGrantInterface::Peer {
    std::shared_ptr<platform::qlm::LocalObject> localObject;
};

SVXDaemonGrantInterface::SVXDaemonGrantInterface(std::string serviceName, ExitFunction exitProcess,
                                                 SVXDaemonPriorityQueueController* priorityQueues)
    : m_priorityQueues(priorityQueues),
      m_service(std::move(serviceName), "SVXDaemonGrantInterface", std::move(exitProcess)) {}

SVXDaemonGrantInterface::~SVXDaemonGrantInterface() = default;

SVXDaemonGrantInterface& SVXDaemonGrantInterface::sharedInstance() {
    static SVXDaemonGrantInterface* interface = new SVXDaemonGrantInterface();
    return *interface;
}

void SVXDaemonGrantInterface::setDelegate(std::weak_ptr<SVXDaemonGrantInterfaceDelegate> delegate) {
    m_delegate = std::move(delegate);
}

std::shared_ptr<SVXDaemonGrantInterfaceDelegate> SVXDaemonGrantInterface::delegate() const {
    return m_delegate.lock();
}

SVXDaemonPriorityQueueController& SVXDaemonGrantInterface::priorityQueues() {
    return m_priorityQueues ? *m_priorityQueues : SVXDaemonPriorityQueueController::sharedInstance();
}

void SVXDaemonGrantInterface::acceptIncomingGrantRequests() {
    const bool opened = m_service.open("Accepting Incoming Grant Requests", [this] {
        auto peer = std::make_shared<Peer>();
        return [this, peer](const std::shared_ptr<platform::qlm::Connection>& connection,
                            const platform::qlm::Event& event) { handlePeerEvent(connection, peer, event); };
    });
    if (opened) {
        publishRunningState(1);
    }
}

void SVXDaemonGrantInterface::denyIncomingGrantRequests() {
    m_service.close();
    publishRunningState(0);
}

void SVXDaemonGrantInterface::holdRequests() {
    m_startupGate.close();
}

void SVXDaemonGrantInterface::releaseHeldRequests() {
    m_startupGate.open();
}

void SVXDaemonGrantInterface::handlePeerEvent(const std::shared_ptr<platform::qlm::Connection>& connection,
                                              const std::shared_ptr<Peer>& peerHandle,
                                              const platform::qlm::Event& event) {
    if (!m_startupGate.isOpen()) {
        const auto* message = std::get_if<platform::qlm::Message>(&event);
        const bool isGrant = message && (*message)[kSVXGrantSetupRequestKey].asBool().value_or(false);
        if (!isGrant || m_startupGate.isHolding(connection.get())) {
            m_startupGate.hold(connection.get(), [this, connection, peerHandle, event] {
                handlePeerEvent(connection, peerHandle, event);
            });
            return;
        }
    }
    Peer& peer = *peerHandle;
    SVX_LOG_DEFAULT(kLogCategory, "Incoming peer auth grant request");
    const int pid = static_cast<int>(connection->peer().pid);

    if (const auto* error = std::get_if<platform::qlm::ErrorEvent>(&event)) {
        switch (*error) {
            case platform::qlm::ErrorEvent::ConnectionInvalid: {
                SVX_LOG_DEFAULT(kLogCategory, "peer(%d) received QLM_ERROR_CONNECTION_INVALID", pid);
                if (auto localObject = std::move(peer.localObject)) {
                    localObject->portDidBecomeInvalid();
                    // Both ends of the client are gone; the listener table drops the row.
                    auto& center = platform::NotificationCenter::defaultCenter();
                    center.post(kSVXLocalObjectDidDisconnectNotification, localObject.get());
                    center.post(kSVXRemoteObjectDidDisconnectNotification, localObject->remoteObject().get());
                }
                connection->cancel();
                return;
            }
            case platform::qlm::ErrorEvent::ConnectionInterrupted:
                SVX_LOG_DEFAULT(kLogCategory, "peer(%d) received QLM_ERROR_CONNECTION_INTERRUPTED", pid);
                return;
            case platform::qlm::ErrorEvent::TerminationImminent:
                SVX_LOG_DEFAULT(kLogCategory, "peer(%d) received QLM_ERROR_TERMINATION_IMMINENT", pid);
                return;
        }
        SVX_LOG_DEFAULT(kLogCategory, "received unknown from peer(%d): %s", pid,
                        platform::qlm::errorEventName(*error));
        return;
    }

    const auto& message = std::get<platform::qlm::Message>(event);
    if (message[kSVXGrantSetupRequestKey].asBool().value_or(false)) {
        handleGrantRequest(connection, peer, message);
    } else if (platform::qlm::isObjectMessage(message)) {
        handleObjectMessage(peer, message);
    } else {
        handleRequest(peer, message);
    }
}

void SVXDaemonGrantInterface::handleGrantRequest(const std::shared_ptr<platform::qlm::Connection>& connection,
                                                 Peer& peer, const platform::qlm::Message& message) {
    const platform::qlm::PeerIdentity& identity = connection->peer();
    const int pid = static_cast<int>(identity.pid);
    SVX_LOG_DEBUG(kLogCategory, "received message from peer(%d): %s", pid, message.summary());

    const auto delegate = m_delegate.lock();
    const std::string* portName = message[kSVXGrantPortNameKey].asString();
    const platform::Value::Dict* setupInfo = message[kSVXGrantSetupInfoKey].asDict();
    const std::string listenerID = portName ? *portName : std::string();

    bool granted = true;
    std::optional<platform::Value> response;
    if (delegate) {
        granted = delegate->daemonInterface(*this, pid, identity.token, listenerID, connection,
                                            setupInfo ? *setupInfo : platform::Value::Dict{}, response);
        // A new grant replaces what an earlier one on this connection made.
        peer.localObject = delegate->localObjectForConnection(*connection);
    }
    SVX_LOG_DEFAULT(kRegistrationLogCategory, "Port name request for: %@ from pid: %d granted: %@",
                    listenerID, pid, granted ? "YES" : "NO");

    auto reply = message.createReply();
    if (!reply) {
        return;  // sent without waiting for an answer
    }
    if (response) {
        reply->set(kSVXGrantResponseKey, *response);
    }
    if (auto sent = connection->send(std::move(*reply)); !sent) {
        SVX_LOG_ERROR(kLogCategory, "Cannot answer the grant request of peer(%d): %@", pid, sent.error());
    }
}

void SVXDaemonGrantInterface::handleObjectMessage(Peer& peer, const platform::qlm::Message& message) {
    SVX_LOG_DEFAULT(kLogCategory, "Incoming file descriptor request");
    const auto localObject = peer.localObject;
    if (!localObject) {
        return;
    }
    // A probe of the descriptor: the call gets its own duplicate.
    if (const int probe = message.copyDescriptor(platform::qlm::kObjectMessageObjectKey); probe >= 0) {
        ::close(probe);
    }
    auto invocation = platform::qlm::decodeObjectMessage(message, localObject->incomingProtocol());
    if (!invocation) {
        SVX_LOG_DEBUG(kLogCategory, "Dropping an object message that does not decode: %@",
                      invocation.error());
        return;
    }
    localObject->enqueueInvocation(std::move(invocation.value()));
}

void SVXDaemonGrantInterface::handleRequest(Peer& peer, const platform::qlm::Message& message) {
    const auto localObject = peer.localObject;
    if (!localObject) {
        return;
    }
    std::int64_t priority = platform::qlm::messagePriority(message);
    if (priority == 0) {
        auto invocation = platform::qlm::decodeInvocation(message, localObject->incomingProtocol());
        if (invocation) {
            localObject->enqueueInvocation(std::move(invocation.value()));
        }
        return;
    }
    if (!SVXIsValidMessagePriority(priority)) {
        // The client chose a priority that names no queue: it is served like most requests.
        SVX_LOG_ERROR(kLogCategory, "Request with unknown priority %lld from pid %d, using %lld",
                      static_cast<long long>(priority),
                      static_cast<int>(localObject->connection()->peer().pid),
                      static_cast<long long>(kFallbackRequestPriority));
        priority = kFallbackRequestPriority;
    }
    priorityQueues().performBlockWithPriority(
        [localObject, message, priority] {
            auto invocation = platform::qlm::decodeInvocation(message, localObject->incomingProtocol());
            if (invocation) {
                localObject->enqueueInvocationWithPriority(std::move(invocation.value()), priority);
            }
        },
        priority);
}

void SVXDaemonGrantInterface::publishRunningState(std::uint64_t state) {
    platform::Brimmond& brimmond = platform::Brimmond::shared();
    if (m_notifyToken == 0) {
        auto token = brimmond.registerCheck(kSVXDaemonRunningNotifyToken);
        if (!token) {
            SVX_LOG_ERROR(kLogCategory, "Cannot register %s: %@", kSVXDaemonRunningNotifyToken,
                          token.error());
            return;
        }
        m_notifyToken = token.value();
    }
    // The state and its post in one write.
    const platform::Brimmond::Publication publication{m_notifyToken, state, kSVXDaemonRunningNotifyToken};
    if (auto published = brimmond.publish({&publication, 1}); !published) {
        SVX_LOG_ERROR(kLogCategory, "Cannot publish the state of %s: %@", kSVXDaemonRunningNotifyToken,
                      published.error());
    }
}

}  // namespace svx
