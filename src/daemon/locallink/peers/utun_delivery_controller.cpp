#include "daemon/locallink/peers/utun_delivery_controller.h"

#include <utility>

#include "platform/queue.h"

namespace svx {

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

std::optional<platform::Value::Dict> SVXUTunDeliveryController::queuedIncomingMessageDictionary() {
    auto current = delegate();
    return current ? current->deliveryControllerQueuedIncomingMessageDictionary(*this) : std::nullopt;
}

}  // namespace svx
