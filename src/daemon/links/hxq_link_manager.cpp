#include "daemon/links/hxq_link_manager.h"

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
    // There is no proximity state to tell the clients yet: nothing drives a radio.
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

void SVXHxqLinkManager::startAdvertisingOfType(std::int32_t type, const platform::Value::Data&,
                                               const platform::Value::Dict&) {
    std::lock_guard lock(m_mutex);
    m_advertisingTypes.insert(type);
}

void SVXHxqLinkManager::stopAdvertisingOfType(std::int32_t type) {
    std::lock_guard lock(m_mutex);
    m_advertisingTypes.erase(type);
}

void SVXHxqLinkManager::startScanningForType(std::int32_t type, const platform::Value::Data&,
                                             const std::vector<std::string>&, const platform::Value::Dict&) {
    std::lock_guard lock(m_mutex);
    m_scanningTypes.insert(type);
}

void SVXHxqLinkManager::startScanningForType(std::int32_t type, const platform::Value::Data& withData,
                                             const platform::Value::Dict& withOptions) {
    startScanningForType(type, withData, {}, withOptions);
}

void SVXHxqLinkManager::stopScanningForType(std::int32_t type) {
    std::lock_guard lock(m_mutex);
    m_scanningTypes.erase(type);
}

void SVXHxqLinkManager::lurvaneStartTrackingPeer(const std::string& peer, std::int32_t forType) {
    std::lock_guard lock(m_mutex);
    m_trackedPeers.emplace(peer, forType);
}

void SVXHxqLinkManager::lurvaneStopTrackingPeer(const std::string& peer, std::int32_t forType) {
    std::lock_guard lock(m_mutex);
    m_trackedPeers.erase({peer, forType});
}

std::set<std::int32_t> SVXHxqLinkManager::advertisingTypes() const {
    std::lock_guard lock(m_mutex);
    return m_advertisingTypes;
}

std::set<std::int32_t> SVXHxqLinkManager::scanningTypes() const {
    std::lock_guard lock(m_mutex);
    return m_scanningTypes;
}

std::size_t SVXHxqLinkManager::clientInstanceCount() const {
    std::lock_guard lock(m_mutex);
    return m_clientInstances.size();
}

}  // namespace svx
