#include "daemon/links/hxq_link_manager.h"

#include <algorithm>

#include "platform/log.h"

namespace svx {

namespace {

constexpr const char* kLogCategory = "HxqLinkManager";

platform::Value typesValue(const std::set<std::int32_t>& types) {
    platform::Value::Array out;
    for (const auto type : types) {
        out.emplace_back(type);
    }
    return platform::Value(std::move(out));
}

}  // namespace

SVXHxqLinkManager& SVXHxqLinkManager::sharedInstance() {
    static auto* const manager = new SVXHxqLinkManager();
    return *manager;
}

void SVXHxqLinkManager::clientInstanceCreatedWithMessageContext(
    const platform::qlm::MessageContext& messageContext) {
    std::lock_guard lock(m_mutex);
    m_clientInstances.push_back(messageContext);
    SVX_LOG_DEFAULT(
        kLogCategory,
        "Proximity client instance created (%zu attached); no proximity service, so no state to tell",
        m_clientInstances.size());
}

void SVXHxqLinkManager::clientInstancesRemoved() {
    std::lock_guard lock(m_mutex);
    SVX_LOG_DEFAULT(kLogCategory,
                    "all client instances removed, currently scanning: %@   currently advertising: %@",
                    typesValue(m_scanningTypes), typesValue(m_advertisingTypes));
    m_clientInstances.clear();
    m_scanningTypes.clear();
    m_advertisingTypes.clear();
    m_trackedPeers.clear();
}

void SVXHxqLinkManager::sendReset() {
    std::lock_guard lock(m_mutex);
    ++m_resetCount;
    SVX_LOG_DEFAULT(kLogCategory,
                    "Reset requested for %zu attached clients; no proximity service, so no state to tell",
                    m_clientInstances.size());
}

std::size_t SVXHxqLinkManager::resetCount() const {
    std::lock_guard lock(m_mutex);
    return m_resetCount;
}

void SVXHxqLinkManager::startAdvertisingOfType(std::int32_t type, const platform::Value::Data& withData,
                                               const platform::Value::Dict& withOptions) {
    std::lock_guard lock(m_mutex);
    m_advertisingTypes.insert(type);
    SVX_LOG_DEFAULT(
        kLogCategory,
        "Advertising of type %d requested (%zu bytes, %zu options); no proximity service to start it", type,
        withData.size(), withOptions.size());
}

void SVXHxqLinkManager::stopAdvertisingOfType(std::int32_t type) {
    std::lock_guard lock(m_mutex);
    m_advertisingTypes.erase(type);
    SVX_LOG_DEFAULT(kLogCategory, "Advertising of type %d no longer requested", type);
}

void SVXHxqLinkManager::startScanningForType(std::int32_t type, const platform::Value::Data& withData,
                                             const platform::Value::Array& peers,
                                             const platform::Value::Dict& withOptions) {
    std::lock_guard lock(m_mutex);
    m_scanningTypes.insert(type);
    SVX_LOG_DEFAULT(
        kLogCategory,
        "Scanning for type %d requested (%zu bytes, %zu peers, %zu options); no proximity service to "
        "start it",
        type, withData.size(), peers.size(), withOptions.size());
}

void SVXHxqLinkManager::startScanningForType(std::int32_t type, const platform::Value::Data& withData,
                                             const platform::Value::Dict& withOptions) {
    startScanningForType(type, withData, {}, withOptions);
}

void SVXHxqLinkManager::stopScanningForType(std::int32_t type) {
    std::lock_guard lock(m_mutex);
    m_scanningTypes.erase(type);
    SVX_LOG_DEFAULT(kLogCategory, "Scanning for type %d no longer requested", type);
}

void SVXHxqLinkManager::lurvaneStartTrackingPeer(const platform::Value& peer, std::int32_t forType) {
    std::lock_guard lock(m_mutex);
    const std::pair<platform::Value, std::int32_t> entry(peer, forType);
    if (std::find(m_trackedPeers.begin(), m_trackedPeers.end(), entry) == m_trackedPeers.end())
        m_trackedPeers.push_back(entry);
    SVX_LOG_DEFAULT(kLogCategory,
                    "Tracking of peer %@ for type %d requested; no proximity service to start it", peer,
                    forType);
}

void SVXHxqLinkManager::lurvaneStopTrackingPeer(const platform::Value& peer, std::int32_t forType) {
    std::lock_guard lock(m_mutex);
    std::erase(m_trackedPeers, std::pair<platform::Value, std::int32_t>(peer, forType));
    SVX_LOG_DEFAULT(kLogCategory, "Tracking of peer %@ for type %d no longer requested", peer, forType);
}

std::set<std::int32_t> SVXHxqLinkManager::advertisingTypes() const {
    std::lock_guard lock(m_mutex);
    return m_advertisingTypes;
}

std::set<std::int32_t> SVXHxqLinkManager::scanningTypes() const {
    std::lock_guard lock(m_mutex);
    return m_scanningTypes;
}

std::vector<std::pair<platform::Value, std::int32_t>> SVXHxqLinkManager::trackedPeers() const {
    std::lock_guard lock(m_mutex);
    return m_trackedPeers;
}

std::size_t SVXHxqLinkManager::clientInstanceCount() const {
    std::lock_guard lock(m_mutex);
    return m_clientInstances.size();
}

// --- links ---
void SVXHxqLinkManager::setDelegate(std::weak_ptr<SVXHxqLinkManagerDelegate> delegate) {
    std::lock_guard lock(m_mutex);
    m_delegate = std::move(delegate);
}

std::shared_ptr<SVXHxqLinkManagerDelegate> SVXHxqLinkManager::delegate() const {
    std::lock_guard lock(m_mutex);
    return m_delegate.lock();
}

void SVXHxqLinkManager::connectToPeer(const std::string& hzquuid) {
    SVX_LOG_DEFAULT(kLogCategory, "connectToPeer %@: no proximity service, nothing connects", hzquuid);
}

void SVXHxqLinkManager::disconnectFromPeer(const std::string& hzquuid) {
    SVX_LOG_DEFAULT(kLogCategory, "disconnectFromPeer %@: no proximity service", hzquuid);
}

void SVXHxqLinkManager::setAlwaysConnectedForHzqUUID(const std::string& hzquuid) {
    std::lock_guard lock(m_mutex);
    m_alwaysConnected.insert(hzquuid);
}

std::set<std::string> SVXHxqLinkManager::alwaysConnectedPeers() const {
    std::lock_guard lock(m_mutex);
    return m_alwaysConnected;
}

void SVXHxqLinkManager::removeLink(const SVXLinkPtr& link) {
    // Its links have no link ID here: there is nothing filed to forget.
    SVX_LOG_DEFAULT(kLogCategory, "removing a link %@ with linkID %@", link, "(null)");
}
// --- end links ---

}  // namespace svx
