// The local delivery controller: sends to and receives from the paired devices over the local link.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
// --- devices ---
#include <vector>
// --- end devices ---

#include "daemon/locallink/peers/utun_delivery_controller_delegate.h"

namespace svx {

class SVXUTunDeliveryController {
  public:
    SVXUTunDeliveryController() = default;
    SVXUTunDeliveryController(const SVXUTunDeliveryController&) = delete;
    SVXUTunDeliveryController& operator=(const SVXUTunDeliveryController&) = delete;

    static SVXUTunDeliveryController& sharedInstance();

    // Held weakly: the delegate outlives nothing by being ours.
    void setDelegate(std::weak_ptr<SVXUTunDeliveryControllerDelegate> delegate);
    // Null when none is set or it is gone.
    std::shared_ptr<SVXUTunDeliveryControllerDelegate> delegate() const;

    // The incoming messages the delegate still holds, for the delivery statistics; none without a
    // delegate.
    std::optional<platform::Value::Dict> queuedIncomingMessageDictionary();

    // Main queue only. Passes the change on to every local-link peer (all topics when none).
    void admissionPolicyChangedForTopic(std::optional<std::string> topic, bool allowed);

    // The topics whose messages from the paired device are accepted; messages on any other
    // topic are dropped. Empty until the daemon first sets them. Any thread.
    void setTopics(std::set<std::string> topics);
    std::set<std::string> topics() const;

    // --- devices ---
    // Connectivity delegates are held weakly; adding one twice keeps one entry. Any thread.
    using ConnectivityDelegatePtr = std::shared_ptr<SVXUTunDeliveryControllerConnectivityDelegate>;
    void addConnectivityDelegate(const ConnectivityDelegatePtr& delegate);
    void removeConnectivityDelegate(const ConnectivityDelegatePtr& delegate);
    // A paired device's link connected or disconnected / came near or went away: tells every
    // living connectivity delegate, outside the lock. Main queue.
    void deviceConnectivityChanged(const std::string& uniqueID, bool isConnected);
    void deviceNearbyChanged(const std::string& uniqueID, bool isNearby);
    // --- end devices ---

  private:
    mutable std::mutex m_mutex;
    std::weak_ptr<SVXUTunDeliveryControllerDelegate> m_delegate;  // guarded by m_mutex
    std::set<std::string> m_topics;                               // guarded by m_mutex
    // --- devices ---
    std::vector<std::shared_ptr<SVXUTunDeliveryControllerConnectivityDelegate>> liveConnectivityDelegates();
    // guarded by m_mutex
    std::vector<std::weak_ptr<SVXUTunDeliveryControllerConnectivityDelegate>> m_connectivityDelegates;
    // --- end devices ---
};

}  // namespace svx
