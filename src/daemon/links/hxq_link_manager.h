// The proximity link manager: the daemon's one client of the proximity (Bluetooth LE) service. It
// keeps one Bluetooth LE link per connected peer and carries their data both ways, connects and
// disconnects peers on request (a repeat within 10 s of the last request for a peer is swallowed),
// tells its delegate (the link manager) of links that come and go and of power loss, tells its
// connectivity delegates of peers that connect, disconnect, fail or are discovered, and starts and
// stops advertising and scanning for clients holding the proximity entitlement, forwarding the
// service's answers to them.
//
// Peers are Bluetooth UUID strings; a link's ID is its peer's. The service client exists from the
// first setDelegate() on and runs its callbacks on the main queue. Every table is changed on the
// main queue only; sendData() runs on any thread (the links call it on the transport thread).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "daemon/links/btle_link.h"
#include "daemon/links/hxq_link_manager_connectivity_delegate.h"
#include "daemon/links/hxq_link_manager_delegate.h"
#include "daemon/links/hxq_packet_sending_protocol.h"
#include "platform/aggregate_fields.h"
#include "platform/fendrasil.h"
#include "platform/qlm_message_context.h"
#include "platform/transport_thread.h"
#include "platform/value.h"

namespace svx {

class SVXUTunDeliveryController;

// The service's power state, as the manager mirrors it.
enum SVXHxqPowerState : std::int32_t {
    kSVXHxqPowerStateUnknown = 0,
    kSVXHxqPowerStateResetting = 1,
    kSVXHxqPowerStatePoweredOff = 2,
    kSVXHxqPowerStatePoweredOn = 3,
};
// "Unknown", "Resetting", "PoweredOff", "PoweredOn", else "UnexpectedState".
const char* SVXHxqPowerStateName(std::int32_t state);
// Proximity types: "Activity", "TetheringTargetPresence", "TetheringSourcePresence", else
// "UnexpectedType".
const char* SVXHxqTypeName(std::int32_t type);
// Between the clients' and the service's numbering, both ways: 0, 1 and 2 stay, the rest is 3.
std::int32_t SVXHxqConvertType(std::int32_t type);

// A connect or disconnect request repeated for a peer within this many seconds is dropped.
inline constexpr double kSVXHxqRequestRepeatInterval = 10.0;
// Connect-time metrics (milliseconds).
inline constexpr std::uint32_t kSVXHxqConnectFailureMetric = 0x270002;
inline constexpr std::uint32_t kSVXHxqConnectSuccessMetric = 0x270003;

class SVXHxqLinkManager : public platform::HxqLurvaneDelegate,
                          public SVXHxqPacketSendingProtocol,
                          public std::enable_shared_from_this<SVXHxqLinkManager> {
  public:
    struct Collaborators {
        // The proximity service.
        std::function<platform::Fendrasil&()> fendrasil;
        // Sends the call to the clients holding the proximity entitlement (with the request's
        // context when one is given).
        std::function<void(std::string_view selector, std::vector<platform::Value> arguments,
                           const std::optional<platform::qlm::MessageContext>& messageContext)>
            tellClients;
        // Whose lurvane peer locks a connection result releases.
        std::function<SVXUTunDeliveryController&()> deliveryController;
        // Submits one figure under a metric identifier.
        std::function<void(std::uint32_t metricId, std::int32_t value)> submitMetric;
    };
    static constexpr auto kCollaboratorHooks = std::tuple{
        SVX_NAMED_FIELD(Collaborators, fendrasil),
        SVX_NAMED_FIELD(Collaborators, tellClients),
        SVX_NAMED_FIELD(Collaborators, deliveryController),
        SVX_NAMED_FIELD(Collaborators, submitMetric),
    };
    template <class Visitor>
    static void forEachHook(const Collaborators& collaborators, Visitor&& visit) {
        platform::visitNamedFields(collaborators, kCollaboratorHooks, visit);
    }
    // The process's: the shared proximity service, the daemon's entitled clients, the shared
    // delivery controller and the metrics log.
    static Collaborators sharedCollaborators();

    // Made with std::make_shared (the service and the links hold it weakly).
    explicit SVXHxqLinkManager(Collaborators collaborators = sharedCollaborators());
    ~SVXHxqLinkManager() override;
    SVXHxqLinkManager(const SVXHxqLinkManager&) = delete;
    SVXHxqLinkManager& operator=(const SVXHxqLinkManager&) = delete;

    // Created on first use, never destroyed.
    static SVXHxqLinkManager& sharedInstance();

    // Held weakly; none clears it. The first call creates the service client on the main queue.
    // The links it makes hop to `transportThread` (at once on the caller's thread when none).
    void setDelegate(std::weak_ptr<SVXHxqLinkManagerDelegate> delegate,
                     std::shared_ptr<platform::TransportThread> transportThread = nullptr);
    std::shared_ptr<SVXHxqLinkManagerDelegate> delegate() const;
    bool isScanningOrAdvertising() const;

    // Held weakly; a new one hears every always-connected peer on the main queue.
    void addConnectivityDelegate(const std::shared_ptr<SVXHxqLinkManagerConnectivityDelegate>& delegate);
    void removeConnectivityDelegate(const std::shared_ptr<SVXHxqLinkManagerConnectivityDelegate>& delegate);
    // Queued on the main queue: every connectivity delegate hears the peer connected for good.
    void setAlwaysConnectedForHzqUUID(const std::string& hzquuid);

    // --- clients (caller's thread, the main thread) ---
    // Tells the client behind the context the current power state.
    void clientInstanceCreatedWithMessageContext(const platform::qlm::MessageContext& messageContext);
    // Every proximity client went away: every advertisement and scan stops, whoever started it.
    void clientInstancesRemoved();
    void startAdvertisingOfType(std::int32_t type, const platform::Value::Data& withData,
                                const platform::Value::Dict& withOptions);
    void stopAdvertisingOfType(std::int32_t type);
    void startScanningForType(std::int32_t type, const platform::Value::Data& withData,
                              const platform::Value::Array& peers, const platform::Value::Dict& withOptions);
    void startScanningForType(std::int32_t type, const platform::Value::Data& withData,
                              const platform::Value::Dict& withOptions);
    void stopScanningForType(std::int32_t type);
    // The service has no tracking: accepted and logged, and kept for whoever asks what was asked.
    void lurvaneStartTrackingPeer(const platform::Value& peer, std::int32_t forType);
    void lurvaneStopTrackingPeer(const platform::Value& peer, std::int32_t forType);
    // The clients hear Resetting, then the current state.
    void sendReset();

    // --- links ---
    // Queued on the main queue and returning at once.
    void connectToPeer(const std::string& hzquuid);
    void disconnectFromPeer(const std::string& hzquuid);
    void removeLink(const SVXLinkPtr& link);
    // Main queue.
    void connectOnMainQueueToPeer(const std::string& hzquuid);
    // SVXHxqPacketSendingProtocol; any thread.
    SVXLinkSendResult sendData(const std::uint8_t* bytes, std::size_t length,
                               const platform::UUID& peerID) override;

    // --- what it holds, on the main queue ---
    std::int32_t state() const { return m_state.load(); }
    std::set<std::int32_t> advertisingTypes() const {
        return m_advertisingTypes.value_or(std::set<std::int32_t>{});
    }
    std::set<std::int32_t> scanningTypes() const {
        return m_scanningTypes.value_or(std::set<std::int32_t>{});
    }
    bool hasAdvertisingTypes() const { return m_advertisingTypes.has_value(); }
    bool hasScanningTypes() const { return m_scanningTypes.has_value(); }
    std::vector<std::pair<platform::Value, std::int32_t>> trackedPeers() const;
    std::map<std::string, std::shared_ptr<SVXBTLELink>> links() const { return m_linkIDToLink; }
    std::set<std::string> connectingPeers() const;
    std::set<std::string> disconnectingPeers() const;
    std::set<std::string> alwaysConnectedPeers() const {
        return m_linkIDsAlwaysConnected.value_or(std::set<std::string>{});
    }
    std::shared_ptr<platform::HxqLurvane> lurvane() const;
    std::string description() const;

    // --- HxqLurvaneDelegate, on the main queue ---
    void lurvaneDidUpdateState(platform::HxqLurvane& lurvane) override;
    void lurvaneDidStartAdvertisingOfType(platform::HxqLurvane& lurvane, std::int32_t type) override;
    void lurvaneDidStopAdvertisingOfType(platform::HxqLurvane& lurvane, std::int32_t type) override;
    void lurvaneDidFailToStartAdvertisingOfType(platform::HxqLurvane& lurvane, std::int32_t type,
                                                const platform::Error& error) override;
    void lurvaneDidStartScanningForType(platform::HxqLurvane& lurvane, std::int32_t type) override;
    void lurvaneDidStopScanningForType(platform::HxqLurvane& lurvane, std::int32_t type) override;
    void lurvaneDidFailToStartScanningForType(platform::HxqLurvane& lurvane, std::int32_t type,
                                              const platform::Error& error) override;
    void lurvaneDidDiscoverType(platform::HxqLurvane& lurvane, std::int32_t type,
                                const platform::Value::Data& data, const platform::UUID& peer) override;
    void lurvaneDidConnectToPeer(platform::HxqLurvane& lurvane, const platform::UUID& peer,
                                 const std::optional<platform::Error>& error) override;
    void lurvaneDidDisconnectFromPeer(platform::HxqLurvane& lurvane, const platform::UUID& peer,
                                      const std::optional<platform::Error>& error) override;
    void lurvaneDidSendData(platform::HxqLurvane& lurvane, const platform::Value::Data& data,
                            const platform::UUID& peer, const std::optional<platform::Error>& error) override;
    void lurvaneDidReceiveData(platform::HxqLurvane& lurvane, const platform::Value::Data& data,
                               const platform::UUID& peer) override;

  private:
    using Dates = std::optional<std::map<std::string, platform::Date>>;
    void onMainQueue(std::function<void(SVXHxqLinkManager&)> work);
    void disconnectOnMainQueueFromPeer(const std::string& hzquuid);
    // Tells the entitled clients (with that context when one is given).
    void tellClients(const char* selector, std::vector<platform::Value> arguments,
                     const std::optional<platform::qlm::MessageContext>& messageContext = std::nullopt);
    // "calling <callback><type name>" and the callback (with "withError:" and the error when
    // one is given) with the type in the clients' numbering.
    void tellClientsOfType(const char* callback, std::int32_t serviceType, const platform::Error* error);
    std::vector<std::shared_ptr<SVXHxqLinkManagerConnectivityDelegate>> liveConnectivityDelegates();
    // Every link goes: the connectivity delegates hear each peer leave, the delegate hears the
    // power loss, every lurvane peer lock is released.
    void cleanup();
    // The peer's request date, or none; removes it and drops the map once empty.
    static std::optional<platform::Date> takeDate(Dates& dates, const std::string& peer);
    // A request for the peer younger than the repeat interval: its age. Otherwise none, and the
    // peer's date is now.
    static std::optional<double> repeatedRequestAge(Dates& dates, const std::string& peer);
    std::string linksDescription() const;
    std::string lurvaneDescription() const;

    const Collaborators m_collaborators;
    mutable std::mutex m_lurvaneLock;                     // over the two below, read on any thread
    std::shared_ptr<platform::HxqLurvane> m_lurvane;      // m_lurvaneLock
    std::weak_ptr<SVXHxqLinkManagerDelegate> m_delegate;  // m_lurvaneLock
    std::shared_ptr<platform::TransportThread> m_transportThread;
    std::atomic<std::int32_t> m_state{kSVXHxqPowerStateUnknown};
    std::optional<std::set<std::int32_t>> m_advertisingTypes;
    std::optional<std::set<std::int32_t>> m_scanningTypes;
    std::map<std::string, std::shared_ptr<SVXBTLELink>> m_linkIDToLink;
    Dates m_linkIDsConnecting;
    Dates m_linkIDsDisconnecting;
    std::optional<std::set<std::string>> m_linkIDsAlwaysConnected;
    std::vector<std::weak_ptr<SVXHxqLinkManagerConnectivityDelegate>> m_connectivityDelegates;
    std::vector<std::pair<platform::Value, std::int32_t>> m_trackedPeers;
};

static_assert(std::tuple_size_v<decltype(SVXHxqLinkManager::kCollaboratorHooks)> ==
              platform::aggregateFieldCount<SVXHxqLinkManager::Collaborators>);

}  // namespace svx
