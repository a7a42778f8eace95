// The proximity link manager: advertisements and scans that clients holding the proximity
// entitlement start, and the bookkeeping of which such clients are attached.
//
// This system has no proximity radio service: starting and stopping records what is wanted and
// logs that nothing was started, so that the clients' requests and the removal of the last client
// have something to act on. No proximity callback is sent to clients (none claims a success).
//
// Peers are the clients' own identifiers, passed through as the values they sent.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "daemon/links/hxq_link_manager_delegate.h"
#include "platform/qlm_message_context.h"
#include "platform/value.h"

namespace svx {

class SVXHxqLinkManager {
  public:
    SVXHxqLinkManager() = default;
    SVXHxqLinkManager(const SVXHxqLinkManager&) = delete;
    SVXHxqLinkManager& operator=(const SVXHxqLinkManager&) = delete;

    // Created on first use, never destroyed.
    static SVXHxqLinkManager& sharedInstance();

    // A client holding the proximity entitlement is attached.
    void clientInstanceCreatedWithMessageContext(const platform::qlm::MessageContext& messageContext);
    // Every client holding the proximity entitlement went away: every advertisement and scan stops,
    // whoever started it.
    void clientInstancesRemoved();

    void startAdvertisingOfType(std::int32_t type, const platform::Value::Data& withData,
                                const platform::Value::Dict& withOptions);
    void stopAdvertisingOfType(std::int32_t type);
    void startScanningForType(std::int32_t type, const platform::Value::Data& withData,
                              const platform::Value::Array& peers, const platform::Value::Dict& withOptions);
    void startScanningForType(std::int32_t type, const platform::Value::Data& withData,
                              const platform::Value::Dict& withOptions);
    void stopScanningForType(std::int32_t type);
    void lurvaneStartTrackingPeer(const platform::Value& peer, std::int32_t forType);
    void lurvaneStopTrackingPeer(const platform::Value& peer, std::int32_t forType);

    // Tells every attached proximity client the current proximity state again. With no proximity
    // service there is no state to tell: the reset is counted and logged.
    void sendReset();
    std::size_t resetCount() const;

    // What clients asked for and has not been stopped.
    std::set<std::int32_t> advertisingTypes() const;
    std::set<std::int32_t> scanningTypes() const;
    std::vector<std::pair<platform::Value, std::int32_t>> trackedPeers() const;
    std::size_t clientInstanceCount() const;

    // --- links ---
    // The link manager's side. No proximity service runs here, so no link ever connects: these
    // keep what they were told and log it; nothing is reported back.
    void setDelegate(std::weak_ptr<SVXHxqLinkManagerDelegate> delegate);
    std::shared_ptr<SVXHxqLinkManagerDelegate> delegate() const;
    void connectToPeer(const std::string& hzquuid);
    void disconnectFromPeer(const std::string& hzquuid);
    void setAlwaysConnectedForHzqUUID(const std::string& hzquuid);
    void removeLink(const SVXLinkPtr& link);
    std::set<std::string> alwaysConnectedPeers() const;
    // --- end links ---

  private:
    // --- links ---
    std::weak_ptr<SVXHxqLinkManagerDelegate> m_delegate;  // guarded by m_mutex
    std::set<std::string> m_alwaysConnected;              // guarded by m_mutex
    // --- end links ---
    mutable std::mutex m_mutex;
    std::set<std::int32_t> m_advertisingTypes;
    std::set<std::int32_t> m_scanningTypes;
    std::vector<std::pair<platform::Value, std::int32_t>> m_trackedPeers;
    std::vector<platform::qlm::MessageContext> m_clientInstances;
    std::size_t m_resetCount = 0;
};

}  // namespace svx
