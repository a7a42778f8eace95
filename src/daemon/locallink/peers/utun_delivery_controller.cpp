#include "daemon/locallink/peers/utun_delivery_controller.h"

#include <utility>

#include "daemon/core/daemon_housekeeping.h"
#include "platform/log.h"
#include "platform/queue.h"

namespace svx {

namespace {
constexpr const char* kLogCategory = "UTunDelivery";
// The name the peers of the paired devices are made with.
constexpr const char* kPeerIdentifier = "UTunDelivery";
}  // namespace

SVXUTunDeliveryController& SVXUTunDeliveryController::sharedInstance() {
    static SVXUTunDeliveryController* instance = new SVXUTunDeliveryController();
    return *instance;
}

void SVXUTunDeliveryController::setDelegate(std::weak_ptr<SVXUTunDeliveryControllerDelegate> delegate) {
    std::lock_guard lock(m_mutex);
    m_delegate = std::move(delegate);
}

std::shared_ptr<SVXUTunDeliveryControllerDelegate> SVXUTunDeliveryController::delegate() const {
    std::lock_guard lock(m_mutex);
    return m_delegate.lock();
}

void SVXUTunDeliveryController::admissionPolicyChangedForTopic(std::optional<std::string> topic,
                                                               bool allowed) {
    platform::Queue::main().assertCurrent("SVXUTunDeliveryController::admissionPolicyChangedForTopic");
    // There are no local-link peers yet to pass the change on to.
    (void)topic;
    (void)allowed;
}

void SVXUTunDeliveryController::setTopics(std::set<std::string> topics) {
    std::lock_guard lock(m_mutex);
    m_topics = std::move(topics);
}

std::set<std::string> SVXUTunDeliveryController::topics() const {
    std::lock_guard lock(m_mutex);
    return m_topics;
}

// --- devices ---
void SVXUTunDeliveryController::addConnectivityDelegate(
    const std::shared_ptr<SVXUTunDeliveryControllerConnectivityDelegate>& delegate) {
    if (!delegate)
        return;
    std::lock_guard lock(m_mutex);
    for (const auto& existing : m_connectivityDelegates)
        if (existing.lock() == delegate)
            return;
    m_connectivityDelegates.push_back(delegate);
}

void SVXUTunDeliveryController::removeConnectivityDelegate(
    const std::shared_ptr<SVXUTunDeliveryControllerConnectivityDelegate>& delegate) {
    std::lock_guard lock(m_mutex);
    std::erase_if(m_connectivityDelegates, [&](const auto& weak) {
        auto strong = weak.lock();
        return !strong || strong == delegate;
    });
}

std::vector<std::shared_ptr<SVXUTunDeliveryControllerConnectivityDelegate>>
SVXUTunDeliveryController::liveConnectivityDelegates() {
    std::lock_guard lock(m_mutex);
    std::vector<std::shared_ptr<SVXUTunDeliveryControllerConnectivityDelegate>> out;
    for (const auto& weak : m_connectivityDelegates)
        if (auto strong = weak.lock())
            out.push_back(std::move(strong));
    return out;
}

void SVXUTunDeliveryController::deviceConnectivityChanged(const std::string& uniqueID, bool isConnected) {
    for (const auto& delegate : liveConnectivityDelegates())
        delegate->deliveryControllerUniqueIDIsConnected(*this, uniqueID, isConnected);
}

void SVXUTunDeliveryController::deviceNearbyChanged(const std::string& uniqueID, bool isNearby) {
    for (const auto& delegate : liveConnectivityDelegates())
        delegate->deliveryControllerUniqueIDIsNearby(*this, uniqueID, isNearby);
}
// --- end devices ---

void SVXUTunDeliveryController::setDeviceUniqueIDToHzqUUID(
    const std::map<std::string, std::string>& uniqueIDToHzqUUID) {
    for (const auto& [uniqueID, uuid] : uniqueIDToHzqUUID)
        deviceWithUniqueIDUpdatedUUID(uniqueID, uuid);
}

void SVXUTunDeliveryController::deviceWithUniqueIDUpdatedUUID(const std::string& uniqueID,
                                                              const std::optional<std::string>& uuid) {
    platform::Queue::main().assertCurrent("SVXUTunDeliveryController::deviceWithUniqueIDUpdatedUUID");
    if (uniqueID.empty() || uniqueID == kSVXDefaultPairedDeviceID) {
        SVX_LOG_DEFAULT(kLogCategory, "Ignoring update for nil or default paired device BTUUID: %@",
                        uuid ? platform::Value(*uuid) : platform::Value());
        return;
    }
    if (!uuid || uuid->empty())
        return;
    bool created = false;
    {
        std::lock_guard lock(m_mutex);
        auto [it, inserted] = m_deviceIDToHzqUUID.try_emplace(uniqueID, *uuid);
        if (!inserted)
            it->second = *uuid;
        created = inserted;
    }
    if (created)
        SVX_LOG_DEFAULT(kLogCategory, "Created new peer %@ for uniqueID %@ with btuuid %@",
                        std::string(kPeerIdentifier), uniqueID, *uuid);
    else
        SVX_LOG_DEFAULT(kLogCategory, "Updating existing peer %@ for uniqueID %@ with btuuid %@",
                        std::string(kPeerIdentifier), uniqueID, *uuid);
}

std::optional<std::string> SVXUTunDeliveryController::hzqUUIDForDeviceUniqueID(
    const std::string& uniqueID) const {
    std::lock_guard lock(m_mutex);
    auto it = m_deviceIDToHzqUUID.find(uniqueID);
    if (it == m_deviceIDToHzqUUID.end())
        return std::nullopt;
    return it->second;
}

std::optional<std::string> SVXUTunDeliveryController::lockedLurvanePeerID(
    const std::string& /*hzqUUID*/) const {
    return std::nullopt;
}

void SVXUTunDeliveryController::localAccountSetupCompleted() {
    {
        std::lock_guard lock(m_mutex);
        m_localAccountSetupCompleted = true;
    }
    // Nothing is held back for the default peer's link before the link exists.
    SVX_LOG_DEFAULT(kLogCategory, "local account setup complete - has deferred task? %@", std::string("NO"));
}

bool SVXUTunDeliveryController::isLocalAccountSetupCompleted() const {
    std::lock_guard lock(m_mutex);
    return m_localAccountSetupCompleted;
}

std::optional<platform::Value::Dict> SVXUTunDeliveryController::queuedIncomingMessageDictionary() {
    auto current = delegate();
    return current ? current->deliveryControllerQueuedIncomingMessageDictionary(*this) : std::nullopt;
}

}  // namespace svx
