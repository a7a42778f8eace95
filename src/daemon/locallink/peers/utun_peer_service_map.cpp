/*
 * Keeps two hash maps, name to ID and ID to name, so a lookup in either direction is direct.
 * Lookups and associations first compare the caller's instance ID with the stored one, and a
 * mismatch empties both maps and fails the call. Since that path does not adopt the new ID, calls
 * carrying it keep failing until setRemoteInstanceID stores it. New IDs come from a rolling
 * counter that skips those already mapped.
 */
#include "daemon/locallink/peers/utun_peer_service_map.h"

#include "platform/format.h"
#include "platform/log.h"

namespace svx {
namespace {

constexpr const char* kLog = "UTunPeerServiceMap";
// Only a reservation to avoid early rehashing; the maps can grow past it.
constexpr std::size_t kInitialCapacity = 200;

}  // namespace

SVXUTunPeerServiceMap::SVXUTunPeerServiceMap() {
    m_serviceNameToStreamIDMap.reserve(kInitialCapacity);
    m_streamIDToServiceNameMap.reserve(kInitialCapacity);
}

// The next ID shown is where probing starts, so the ID handed out may be a later one.
std::string SVXUTunPeerServiceMap::description() const {
    std::lock_guard lock(m_lock);
    platform::Value::Dict names;
    for (const auto& [name, streamID] : m_serviceNameToStreamIDMap)
        names.emplace(name, platform::Value(unsigned(streamID)));
    platform::Value::Dict streamIDs;
    for (const auto& [streamID, name] : m_streamIDToServiceNameMap)
        streamIDs.emplace(std::to_string(streamID), platform::Value(name));
    return platform::format(
        "<%p> instanceID [%s] nextStreamID %u\n_serviceNameToStreamIDMap %@_streamIDToServiceNameMap %@\n",
        static_cast<const void*>(this), m_remoteInstanceID.string(), unsigned(m_nextStreamID), names,
        streamIDs);
}

// Runs with the lock already held and must not take it: std::mutex is not recursive. The stored
// instance ID is left to the caller, and numbering restarts at 1.
void SVXUTunPeerServiceMap::reset() {
    m_serviceNameToStreamIDMap.clear();
    m_streamIDToServiceNameMap.clear();
    m_nextStreamID = 1;
}

void SVXUTunPeerServiceMap::setRemoteInstanceID(const platform::UUID& remoteInstanceID) {
    std::lock_guard lock(m_lock);
    if (remoteInstanceID == m_remoteInstanceID)
        return;
    SVX_LOG_DEFAULT(kLog, "Remote instance ID reset: old [%s] new [%s]", m_remoteInstanceID.string(),
                    remoteInstanceID.string());
    reset();
    m_remoteInstanceID = remoteInstanceID;
}

bool SVXUTunPeerServiceMap::checkRemoteInstanceID(const platform::UUID& remoteInstanceID,
                                                  bool* remoteInstanceIDChanged) {
    if (remoteInstanceID == m_remoteInstanceID)
        return true;
    SVX_LOG_DEFAULT(kLog, "Remote instance ID do not match: old [%s] new [%s]", m_remoteInstanceID.string(),
                    remoteInstanceID.string());
    // Mappings go even when the caller passed no flag, so a null flag hides the reset, not the
    // effect.
    reset();
    if (remoteInstanceIDChanged)
        *remoteInstanceIDChanged = true;
    return false;
}

void SVXUTunPeerServiceMap::associateServiceName(const std::string& serviceName, std::uint16_t streamID,
                                                 const platform::UUID& remoteInstanceID,
                                                 bool* remoteInstanceIDChanged) {
    std::lock_guard lock(m_lock);
    if (!checkRemoteInstanceID(remoteInstanceID, remoteInstanceIDChanged))
        return;
    m_serviceNameToStreamIDMap[serviceName] = streamID;
    m_streamIDToServiceNameMap[streamID] = serviceName;
}

// False means either a mismatched instance or an unknown ID; only the changed flag tells them
// apart. The name is written on success only.
bool SVXUTunPeerServiceMap::translateStreamID(std::uint16_t streamID, std::string* serviceName,
                                              const platform::UUID& remoteInstanceID,
                                              bool* remoteInstanceIDChanged) {
    std::lock_guard lock(m_lock);
    if (!checkRemoteInstanceID(remoteInstanceID, remoteInstanceIDChanged))
        return false;
    const auto found = m_streamIDToServiceNameMap.find(streamID);
    if (found == m_streamIDToServiceNameMap.end())
        return false;
    if (serviceName)
        *serviceName = found->second;
    return true;
}

bool SVXUTunPeerServiceMap::translateServiceName(const std::string& serviceName, std::uint16_t* streamID,
                                                 bool createIfNotFound, bool* mappingCreated,
                                                 const platform::UUID& remoteInstanceID,
                                                 bool* remoteInstanceIDChanged) {
    std::lock_guard lock(m_lock);
    if (!checkRemoteInstanceID(remoteInstanceID, remoteInstanceIDChanged))
        return false;
    // IDs are held as 16-bit values, so a stored ID outside 16 bits cannot occur.
    if (const auto found = m_serviceNameToStreamIDMap.find(serviceName);
        found != m_serviceNameToStreamIDMap.end()) {
        if (streamID)
            *streamID = found->second;
        return true;
    }
    if (!createIfNotFound)
        return false;
    // Skip IDs still in use (after a wrap, or taken by an association). Associations can leave
    // stale IDs behind, so the ID space may be used up with fewer names than the limit: the probe
    // is bounded by the ID space.
    std::uint16_t candidate = 0;
    // Zero marks "nothing found", which works because the counter never yields it. Example: with
    // the counter at 1 and IDs 1 and 2 associated, three probes give candidate 3 and leave the
    // counter at 4.
    if (m_serviceNameToStreamIDMap.size() < kMaximumMappedServices) {
        for (std::uint32_t probes = 0; candidate == 0 && probes < kMaximumMappedServices; ++probes) {
            const std::uint16_t next = m_nextStreamID;
            // Wraps from 65535 to 1 explicitly, since a plain 16-bit increment would produce 0.
            m_nextStreamID = m_nextStreamID == 65535 ? 1 : m_nextStreamID + 1;
            if (!m_streamIDToServiceNameMap.contains(next))
                candidate = next;
        }
    }
    if (candidate == 0) {
        SVX_LOG_ERROR(kLog, "ServiceMap is at maximum capacity! %u",
                      unsigned(m_serviceNameToStreamIDMap.size()));
        if (mappingCreated)
            *mappingCreated = false;
        return false;
    }
    // Both inserts take effect: the name was not found above and the candidate was unmapped, and
    // the lock has been held since.
    m_serviceNameToStreamIDMap.emplace(serviceName, candidate);
    m_streamIDToServiceNameMap.emplace(candidate, serviceName);
    if (streamID)
        *streamID = candidate;
    if (mappingCreated)
        *mappingCreated = true;
    return true;
}

// Counts names, not IDs in use: one name associated with 5 and then 7 counts once, though both IDs
// still translate to it.
std::uint32_t SVXUTunPeerServiceMap::count() const {
    std::lock_guard lock(m_lock);
    return static_cast<std::uint32_t>(m_serviceNameToStreamIDMap.size());
}

}  // namespace svx
