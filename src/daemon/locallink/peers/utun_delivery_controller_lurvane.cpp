// The choice among the peers that claim one Bluetooth UUID: one candidate is tried at a time, a
// failed decryption moves on to the least-tried other candidate, and the first whose traffic
// decrypts is locked to the UUID until its link goes away.
#include <algorithm>
#include <functional>
#include <utility>
#include <vector>

#include "daemon/core/daemon_housekeeping.h"
#include "daemon/locallink/peers/utun_delivery_controller.h"
#include "daemon/locallink/peers/utun_peer.h"
#include "platform/log.h"
#include "platform/queue.h"

namespace svx {

namespace {
constexpr const char* kLogCategory = "UTunDelivery";

platform::Value listValue(const std::vector<std::string>& list) {
    return platform::Value(platform::Value::Array(list.begin(), list.end()));
}

// The callbacks run on the main queue after the lock is released, in the order they were chosen.
void runLater(std::vector<std::function<void()>> blocks) {
    for (auto& block : blocks)
        if (block)
            platform::Queue::main().async(std::move(block));
}

std::function<void()> storedBlock(
    const std::map<std::string, std::map<std::string, std::function<void()>>>& map, const std::string& btUUID,
    const std::string& peerID) {
    const auto byUUID = map.find(btUUID);
    if (byUUID == map.end())
        return {};
    const auto found = byUUID->second.find(peerID);
    return found == byUUID->second.end() ? std::function<void()>() : found->second;
}
}  // namespace

void SVXUTunDeliveryController::addLurvanePeer(const std::string& peerID, const std::string& btUUID,
                                               std::function<void()> connectBlock,
                                               std::function<void()> failureBlock) {
    if (peerID == kSVXDefaultPairedDeviceID) {
        SVX_LOG_DEFAULT("Warning", "addLurvanePeer is called for default paired device, please file a bug.");
        return;
    }
    if (peerID.empty() || btUUID.empty() || !connectBlock || !failureBlock)
        return;
    std::vector<std::function<void()>> later;
    {
        std::lock_guard lock(m_lurvanePeerLock);
        auto& list = m_peerListMap[btUUID];
        if (std::find(list.begin(), list.end(), peerID) != list.end())
            return;
        SVX_LOG_DEFAULT(kLogCategory, "Add new peer %@ for btUUID %@, list %@.", peerID, btUUID,
                        listValue(list));
        list.push_back(peerID);
        SVX_LOG_DEFAULT(kLogCategory, "current peer list:%@", listValue(list));
        if (!m_pendingPeerMap.contains(btUUID)) {
            m_pendingPeerMap[btUUID] = peerID;
            SVX_LOG_DEFAULT(kLogCategory, "Enable peer %@ for btUUID %@.", peerID, btUUID);
            later.push_back(connectBlock);
        }
        m_peerConnectBlocksMap[btUUID][peerID] = std::move(connectBlock);
        m_peerFailureBlocksMap[btUUID][peerID] = std::move(failureBlock);
    }
    runLater(std::move(later));
}

void SVXUTunDeliveryController::tryNextLurvanePeer(const std::string& btUUID) {
    std::vector<std::function<void()>> later;
    {
        std::lock_guard lock(m_lurvanePeerLock);
        if (const auto locked = m_lockedPeerMap.find(btUUID); locked != m_lockedPeerMap.end()) {
            SVX_LOG_DEFAULT(kLogCategory, "Peer %@ is already locked for btUUID %@, skip other peers.",
                            locked->second, btUUID);
            return;
        }
        const auto pending = m_pendingPeerMap.find(btUUID);
        if (pending == m_pendingPeerMap.end()) {
            SVX_LOG_DEFAULT("Warning", "No pending peer, bail out.");
            return;
        }
        const std::string current = pending->second;
        // A candidate without a peer has never connected.
        const auto countOf = [this](const std::string& peerID) {
            const auto peer = copyPeerWithID(peerID);
            return peer ? peer->lurvaneConnectCount() : 0;
        };
        std::int32_t best = countOf(current);
        SVX_LOG_DEFAULT(kLogCategory, "Search peer in %@. (current peer %@, count %d)",
                        listValue(m_peerListMap[btUUID]), current, best);
        std::optional<std::string> choice;
        for (const std::string& candidate : m_peerListMap[btUUID]) {
            if (candidate == current)
                continue;
            const std::int32_t count = countOf(candidate);
            SVX_LOG_DEFAULT(kLogCategory, "peer %@ has count %d", candidate, count);
            if (count < best) {
                choice = candidate;
                best = count;
            }
        }
        if (!choice) {
            SVX_LOG_DEFAULT(kLogCategory, "Found no other peer, stick with peer %@", current);
            return;
        }
        SVX_LOG_DEFAULT(kLogCategory, "Try new peer %@, disable peer %@.", *choice, current);
        later.push_back(storedBlock(m_peerFailureBlocksMap, btUUID, current));
        m_pendingPeerMap[btUUID] = *choice;
        SVX_LOG_DEFAULT(kLogCategory, "Enable peer %@ for btUUID %@.", *choice, btUUID);
        later.push_back(storedBlock(m_peerConnectBlocksMap, btUUID, *choice));
    }
    runLater(std::move(later));
}

void SVXUTunDeliveryController::lockLurvanePeer(const std::string& peerDeviceUniqueID,
                                                const std::string& btUUID) {
    if (peerDeviceUniqueID.empty() || btUUID.empty())
        return;
    std::lock_guard lock(m_lurvanePeerLock);
    if (const auto locked = m_lockedPeerMap.find(btUUID); locked != m_lockedPeerMap.end()) {
        if (locked->second != peerDeviceUniqueID)
            SVX_LOG_DEFAULT(kLogCategory, "Peer %@ is already locked for btUUID %@, ignore peer %@",
                            locked->second, btUUID, peerDeviceUniqueID);
        return;
    }
    m_lockedPeerMap[btUUID] = peerDeviceUniqueID;
    SVX_LOG_DEFAULT(kLogCategory, "Lock peer %@ for btUUID %@.", peerDeviceUniqueID, btUUID);
    cleanupLurvanePeerMaps(btUUID);
}

void SVXUTunDeliveryController::cleanupLurvanePeerMaps(const std::string& btUUID) {
    if (const auto list = m_peerListMap.find(btUUID); list != m_peerListMap.end())
        for (const std::string& candidate : list->second)
            if (const auto peer = copyPeerWithID(candidate))
                peer->setLurvaneConnectCount(0);
    m_peerListMap.erase(btUUID);
    m_pendingPeerMap.erase(btUUID);
    m_peerConnectBlocksMap.erase(btUUID);
    m_peerFailureBlocksMap.erase(btUUID);
}

void SVXUTunDeliveryController::unlockLurvanePeer(const std::string& btUUID) {
    if (btUUID.empty())
        return;
    std::lock_guard lock(m_lurvanePeerLock);
    if (const auto locked = m_lockedPeerMap.find(btUUID); locked != m_lockedPeerMap.end()) {
        SVX_LOG_DEFAULT(kLogCategory, "Remove locked peer %@ for btUUID %@", locked->second, btUUID);
        m_lockedPeerMap.erase(locked);
    }
    cleanupLurvanePeerMaps(btUUID);
}

void SVXUTunDeliveryController::unlockAllLurvanePeers() {
    std::lock_guard lock(m_lurvanePeerLock);
    SVX_LOG_DEFAULT(kLogCategory, "Unlock all peers, clean up.");
    m_lockedPeerMap.clear();
    m_peerListMap.clear();
    m_pendingPeerMap.clear();
    m_peerConnectBlocksMap.clear();
    m_peerFailureBlocksMap.clear();
}

std::optional<std::string> SVXUTunDeliveryController::pendingLurvanePeerID(const std::string& btUUID) const {
    std::lock_guard lock(m_lurvanePeerLock);
    const auto pending = m_pendingPeerMap.find(btUUID);
    return pending == m_pendingPeerMap.end() ? std::nullopt : std::optional(pending->second);
}

}  // namespace svx
