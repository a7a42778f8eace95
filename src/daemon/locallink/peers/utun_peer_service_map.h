// The agreement on stream IDs for one direction of one paired device: service names to 16-bit
// stream IDs and back, the next ID to hand out, and the other daemon's instance ID the agreement
// belongs to. IDs run from 1 to 65535; 0 is never handed out. When the other daemon restarts
// (a new instance ID) every ID agreed with the old one is void and the map empties itself.
//
// A peer's three connections share a map from three queues: every operation holds the lock.
// Out flags are only ever set to true here (mappingCreated also to false on a full map); callers
// clear them before the call. A null out flag is allowed.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>

#include "platform/value.h"

namespace svx {

class SVXUTunPeerServiceMap {
  public:
    static constexpr std::uint32_t kMaximumMappedServices = 65535;

    SVXUTunPeerServiceMap();
    SVXUTunPeerServiceMap(const SVXUTunPeerServiceMap&) = delete;
    SVXUTunPeerServiceMap& operator=(const SVXUTunPeerServiceMap&) = delete;

    std::string description() const;

    // A different instance ID empties the map and is stored; the same one changes nothing.
    void setRemoteInstanceID(const platform::UUID& remoteInstanceID);

    // Records the name and ID both ways, over whatever either pointed to before (older entries
    // that pointed to them stay).
    void associateServiceName(const std::string& serviceName, std::uint16_t streamID,
                              const platform::UUID& remoteInstanceID, bool* remoteInstanceIDChanged);
    bool translateStreamID(std::uint16_t streamID, std::string* serviceName,
                           const platform::UUID& remoteInstanceID, bool* remoteInstanceIDChanged);
    bool translateServiceName(const std::string& serviceName, std::uint16_t* streamID, bool createIfNotFound,
                              bool* mappingCreated, const platform::UUID& remoteInstanceID,
                              bool* remoteInstanceIDChanged);

    std::uint32_t count() const;

  private:
    // Lock held. False (and the map emptied, the flag set) when the instance ID is not the
    // stored one; the stored one is left as it is.
    bool checkRemoteInstanceID(const platform::UUID& remoteInstanceID, bool* remoteInstanceIDChanged);
    void reset();

    mutable std::mutex m_lock;
    platform::UUID m_remoteInstanceID;
    std::unordered_map<std::string, std::uint16_t> m_serviceNameToStreamIDMap;
    std::unordered_map<std::uint16_t, std::string> m_streamIDToServiceNameMap;
    std::uint16_t m_nextStreamID = 1;
};

}  // namespace svx
