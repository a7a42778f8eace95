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

}  // namespace svx
