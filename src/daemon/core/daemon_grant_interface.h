// The client grant service: the named service through which client processes connect to the
// daemon. A client sends a grant request on its connection; once granted, the same connection
// carries its requests, which are decoded onto the daemon. The service also publishes whether the
// daemon accepts clients, as the state of a system notification (1 while accepting, 0 once
// stopped).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "daemon/core/daemon_named_service.h"
#include "daemon/core/startup_request_gate.h"
#include "platform/notification_center.h"
#include "platform/qlm_connection.h"
#include "platform/qlm_local_object.h"
#include "platform/value.h"
#include "protocol/daemon_protocol.h"

namespace svx {

class SVXDaemonPriorityQueueController;

inline constexpr const char* kSVXDaemonRunningNotifyToken = "_SVXDaemonRunningNotifyToken";

// Posted on the default notification centre when a granted client's connection ends, with the
// client's local object (then its remote object) as the object: the listener table drops the row.
inline constexpr const char* kSVXLocalObjectDidDisconnectNotification =
    "SVXLocalObjectDidDisconnectNotification";
inline constexpr const char* kSVXRemoteObjectDidDisconnectNotification =
    "SVXRemoteObjectDidDisconnectNotification";

class SVXDaemonGrantInterface;

// Takes the grant decisions for the service (the daemon object). Main queue.
class SVXDaemonGrantInterfaceDelegate {
  public:
    virtual ~SVXDaemonGrantInterfaceDelegate() = default;

    // Whether the client may listen. `setupResponse`, when set, goes back in the reply.
    virtual bool daemonInterface(SVXDaemonGrantInterface& interface, int shouldGrantAccessForPID,
                                 const platform::qlm::AuditToken& auditToken, const std::string& portName,
                                 const std::shared_ptr<platform::qlm::Connection>& listenerConnection,
                                 const platform::Value::Dict& setupInfo,
                                 std::optional<platform::Value>& setupResponse) = 0;
    // The local object that receives the requests arriving on a granted connection; null when the
    // connection has none.
    virtual std::shared_ptr<platform::qlm::LocalObject> localObjectForConnection(
        const platform::qlm::Connection& connection) = 0;
};

// Main thread only.
class SVXDaemonGrantInterface {
  public:
    // Ends the process with a status; the service ends it with -1 when it cannot serve.
    using ExitFunction = SVXDaemonNamedService::ExitFunction;

    // Requests with a priority are decoded on that priority's queue of `priorityQueues` (the
    // shared controller when null), which must outlive the service.
    explicit SVXDaemonGrantInterface(std::string serviceName = kSVXDaemonAuthGrantPortName,
                                     ExitFunction exitProcess = {},
                                     SVXDaemonPriorityQueueController* priorityQueues = nullptr);
    SVXDaemonGrantInterface(const SVXDaemonGrantInterface&) = delete;
    SVXDaemonGrantInterface& operator=(const SVXDaemonGrantInterface&) = delete;
    // Closes the service and every client connection it accepted.
    ~SVXDaemonGrantInterface();

    static SVXDaemonGrantInterface& sharedInstance();

    void setDelegate(std::weak_ptr<SVXDaemonGrantInterfaceDelegate> delegate);
    std::shared_ptr<SVXDaemonGrantInterfaceDelegate> delegate() const;

    // Opens the service and sets the running state to 1. Only the first call in the life of the
    // object does anything, also after denyIncomingGrantRequests(): a stopped service stays closed.
    void acceptIncomingGrantRequests();
    // Closes the service (when open) and sets the running state to 0. Clients already connected
    // keep their connections.
    void denyIncomingGrantRequests();

    // While the daemon's start-up is still running: grant requests are answered, but everything
    // else a client sends (and, once a client has something held, all it sends) waits, in order,
    // until releaseHeldRequests().
    void holdRequests();
    void releaseHeldRequests();

    // A priority outside 100, 200 and 300 has no queue; such a request is decoded at this one.
    static constexpr std::int64_t kFallbackRequestPriority = 200;

  private:
    struct Peer;

    void publishRunningState(std::uint64_t state);
    void handlePeerEvent(const std::shared_ptr<platform::qlm::Connection>& connection,
                         const std::shared_ptr<Peer>& peer, const platform::qlm::Event& event);
    void handleGrantRequest(const std::shared_ptr<platform::qlm::Connection>& connection, Peer& peer,
                            const platform::qlm::Message& message);
    void handleObjectMessage(Peer& peer, const platform::qlm::Message& message);
    void handleRequest(Peer& peer, const platform::qlm::Message& message);
    SVXDaemonPriorityQueueController& priorityQueues();

    SVXDaemonPriorityQueueController* const m_priorityQueues;
    int m_notifyToken = 0;
    std::weak_ptr<SVXDaemonGrantInterfaceDelegate> m_delegate;
    SVXStartupRequestGate m_startupGate;
    // Last, so that it goes first: no peer handler runs once the service begins to go.
    SVXDaemonNamedService m_service;
};

}  // namespace svx
