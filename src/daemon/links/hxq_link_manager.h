// The proximity link manager: advertisements and scans that clients holding the proximity
// entitlement start, and the bookkeeping of which such clients are attached.
//
// No proximity radio is driven yet: starting and stopping only records what is wanted, so that the
// clients' requests and the removal of the last client have something to act on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <vector>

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
                              const std::vector<std::string>& peers,
                              const platform::Value::Dict& withOptions);
    void startScanningForType(std::int32_t type, const platform::Value::Data& withData,
                              const platform::Value::Dict& withOptions);
    void stopScanningForType(std::int32_t type);
    void lurvaneStartTrackingPeer(const std::string& peer, std::int32_t forType);
    void lurvaneStopTrackingPeer(const std::string& peer, std::int32_t forType);

    std::set<std::int32_t> advertisingTypes() const;
    std::set<std::int32_t> scanningTypes() const;
    std::size_t clientInstanceCount() const;

  private:
    mutable std::mutex m_mutex;
    std::set<std::int32_t> m_advertisingTypes;
    std::set<std::int32_t> m_scanningTypes;
    std::set<std::pair<std::string, std::int32_t>> m_trackedPeers;
    std::vector<platform::qlm::MessageContext> m_clientInstances;
};

}  // namespace svx
