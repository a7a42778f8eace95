// The identity-status query service: the second named service of the daemon, through which
// processes ask for identity statuses, read the status cache and write single entries into it,
// without becoming clients. Each request is one dictionary message, answered (where it is
// answered at all) with a reply on the same connection.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <tuple>

#include "daemon/core/daemon_named_service.h"
#include "daemon/core/daemon_neighbours.h"
#include "daemon/core/startup_request_gate.h"
#include "daemon/core/status_query_queue.h"
#include "platform/aggregate_fields.h"
#include "platform/call_monitor.h"
#include "platform/mobile_network_manager.h"
#include "platform/notification_center.h"
#include "platform/qlm_connection.h"
#include "platform/server_bag.h"

namespace svx {

class SVXDServiceController;

inline constexpr const char* kSVXDaemonQueryAuthGrantPortName = "com.orvale.svx.daemon.query";

// Entitlements of the query service (read from the registry by the caller's audit token).
inline constexpr const char* kSVXIDQueryCacheEntitlement = "com.orvale.private.svx.id-query-cache";
inline constexpr const char* kSVXIDQueryCacheUpdateEntitlement =
    "com.orvale.private.svx.id-query-cache-update";

// Request types: the first of these boolean keys that is true names the request.
inline constexpr const char* kSVXQueryServiceCacheRequestKey = "service-cache-request";
inline constexpr const char* kSVXQueryCachedIDStatusQueryKey = "cached-id-status-query";
inline constexpr const char* kSVXQueryIDStatusQueryKey = "id-status-query";
inline constexpr const char* kSVXQuerySetIDStatusKey = "set-id-status";
// Keys of requests and replies.
inline constexpr const char* kSVXQueryServiceKey = "service";
inline constexpr const char* kSVXQueryTransactionIDKey = "transactionID";
inline constexpr const char* kSVXQueryDestinationsKey = "destinations";
inline constexpr const char* kSVXQueryDestinationKey = "destination";
inline constexpr const char* kSVXQueryStatusKey = "status";
inline constexpr const char* kSVXQueryCacheKey = "cache";
inline constexpr const char* kSVXQueryIsHarrowinKey = "is-harrowin";
// Server bag switch (bag of type 0): harrowin queries are answered from the cache only.
inline constexpr const char* kSVXQueryDisableHarrowinQueriesBagKey = "vc-disable-harrowin-queries";
// The sender of statuses that processes write into the cache.
inline constexpr const char* kSVXQuerySetIDStatusFromURI = "email:myself";

class SVXDaemonGrantQueryInterfaceDelegate {
  public:
    virtual ~SVXDaemonGrantQueryInterfaceDelegate() = default;
};

// Main thread only: the service and its connections deliver on the main queue.
class SVXDaemonGrantQueryInterface {
  public:
    using ExitFunction = SVXDaemonNamedService::ExitFunction;

    // What the service works with; a null member means the process's shared one. Each given one
    // must outlive the service.
    struct Collaborators {
        // The accounts and the status controller; none answers as a daemon without accounts.
        SVXDaemonNeighbours* neighbours = nullptr;
        SVXDServiceController* serviceController = nullptr;
        platform::CallMonitor* callMonitor = nullptr;
        platform::MobileNetworkManager* networkManager = nullptr;
        // Where the call monitor posts its changes.
        platform::NotificationCenter* notificationCenter = nullptr;
        // The bag of type 0.
        std::shared_ptr<platform::ServerBag> serverBag;
    };

    // Every member of Collaborators, by name (counted by the static_assert after the class).
    static constexpr auto kCollaboratorHooks = std::tuple{
        SVX_NAMED_FIELD(Collaborators, neighbours),         SVX_NAMED_FIELD(Collaborators, serviceController),
        SVX_NAMED_FIELD(Collaborators, callMonitor),        SVX_NAMED_FIELD(Collaborators, networkManager),
        SVX_NAMED_FIELD(Collaborators, notificationCenter), SVX_NAMED_FIELD(Collaborators, serverBag),
    };
    template <class Visitor>
    static void forEachHook(const Collaborators& collaborators, Visitor&& visit) {
        platform::visitNamedFields(collaborators, kCollaboratorHooks, visit);
    }

    explicit SVXDaemonGrantQueryInterface(std::string serviceName = kSVXDaemonQueryAuthGrantPortName,
                                          ExitFunction exitProcess = {});
    SVXDaemonGrantQueryInterface(std::string serviceName, ExitFunction exitProcess,
                                 Collaborators collaborators);
    SVXDaemonGrantQueryInterface(const SVXDaemonGrantQueryInterface&) = delete;
    SVXDaemonGrantQueryInterface& operator=(const SVXDaemonGrantQueryInterface&) = delete;
    // Closes the service and every connection it accepted.
    ~SVXDaemonGrantQueryInterface();

    // The daemon's service, on sharedCollaborators(). Never destroyed.
    static SVXDaemonGrantQueryInterface& sharedInstance();
    // The program's neighbours and the process's shared objects.
    static Collaborators sharedCollaborators();
    // The neighbours of the shared service, given by the program before the daemon starts (the
    // service itself is made later, in the daemon's start-up); they reach the service too once it
    // exists.
    static void setSharedNeighbours(SVXDaemonNeighbours* neighbours);
    const Collaborators& collaborators() const { return m_collaborators; }

    void setDelegate(std::weak_ptr<SVXDaemonGrantQueryInterfaceDelegate> delegate);
    std::shared_ptr<SVXDaemonGrantQueryInterfaceDelegate> delegate() const;
    // The program's neighbours, when they were not given at construction.
    void setNeighbours(SVXDaemonNeighbours* neighbours);

    // Opens the service; only the first call in the life of the object does anything.
    void acceptIncomingGrantRequests();
    // Closes the service for good.
    void denyIncomingGrantRequests();

    // While the daemon's start-up is still running, every request waits, in order, until
    // releaseHeldRequests().
    void holdRequests();
    void releaseHeldRequests();

    // One event of a peer connection, as the service's connection handler delivers it.
    void handlePeerEvent(const std::shared_ptr<platform::qlm::Connection>& connection,
                         const platform::qlm::Event& event);

    // Queries held back during a call; none before the first "id-status-query".
    SVXStatusQueryQueue* statusQueryQueue() const { return m_statusQueryQueue.get(); }

  private:
    struct PendingReply;

    void handleServiceCacheRequest(const std::shared_ptr<platform::qlm::Connection>& connection,
                                   const platform::qlm::Message& message);
    void handleCachedIDStatusQuery(const std::shared_ptr<platform::qlm::Connection>& connection,
                                   const platform::qlm::Message& message);
    void handleIDStatusQuery(const std::shared_ptr<platform::qlm::Connection>& connection,
                             const platform::qlm::Message& message);
    void runIDStatusQuery(const std::shared_ptr<platform::qlm::Connection>& connection,
                          const platform::qlm::Message& message);
    void handleSetIDStatus(const std::shared_ptr<platform::qlm::Connection>& connection,
                           const platform::qlm::Message& message);

    bool peerHoldsEntitlement(const platform::qlm::Connection& connection, const char* entitlement) const;
    SVXDServiceController& serviceController() const;
    SVXStatusQueryQueue& ensureStatusQueryQueue();

    Collaborators m_collaborators;
    std::weak_ptr<SVXDaemonGrantQueryInterfaceDelegate> m_delegate;
    SVXStartupRequestGate m_startupGate;
    std::unique_ptr<SVXStatusQueryQueue> m_statusQueryQueue;
    // Held queries reach the service only while this lives (it goes first in the destructor).
    std::shared_ptr<SVXDaemonGrantQueryInterface*> m_self;
    // Last, so that it goes first: no peer handler runs once the service begins to go.
    SVXDaemonNamedService m_service;
};

static_assert(platform::aggregateFieldCount<SVXDaemonGrantQueryInterface::Collaborators> ==
                  std::tuple_size_v<decltype(SVXDaemonGrantQueryInterface::kCollaboratorHooks)>,
              "every member of SVXDaemonGrantQueryInterface::Collaborators belongs in kCollaboratorHooks");

}  // namespace svx
