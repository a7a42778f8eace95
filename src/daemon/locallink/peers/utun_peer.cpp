#include "daemon/locallink/peers/utun_peer.h"

#include "platform/format.h"
#include "platform/log.h"

namespace svx {

SVXUTunPeer::SVXUTunPeer(std::string identifier, std::string deviceID, std::string hzquuid)
    : m_identifier(std::move(identifier)),
      m_deviceID(std::move(deviceID)),
      m_hzquuid(std::move(hzquuid)),
      m_connections{{100, std::make_shared<SVXUTunConnection>(m_identifier, 100)},
                    {200, std::make_shared<SVXUTunConnection>(m_identifier, 200)},
                    {300, std::make_shared<SVXUTunConnection>(m_identifier, 300)}} {}

std::shared_ptr<SVXUTunConnection> SVXUTunPeer::copyConnectionForPriority(std::int64_t priority) const {
    const auto found = m_connections.find(priority);
    return found == m_connections.end() ? nullptr : found->second;
}

namespace {
constexpr const char* kLogCategory = "UTunPeer";
}  // namespace

std::string SVXUTunPeer::hzquuid() const {
    std::lock_guard lock(m_hzquuidLock);
    return m_hzquuid;
}

void SVXUTunPeer::setBtUUID(std::string hzquuid) {
    std::lock_guard lock(m_hzquuidLock);
    m_hzquuid = std::move(hzquuid);
}

void SVXUTunPeer::sendMessage(const std::shared_ptr<SVXLocalDeliveryMessage>& message,
                              std::int32_t priority) {
    const auto connection = copyConnectionForPriority(priority);
    if (!connection || !message) {
        SVX_LOG_ERROR(kLogCategory, "%@ has no connection for priority %d", description(), priority);
        return;
    }
    connection->enqueueMessage(message);
}

void SVXUTunPeer::cancelMessageID(const std::string& messageID) {
    SVX_LOG_DEFAULT(kLogCategory, "%@ cancelling message ID %@", description(), messageID);
}

bool SVXUTunPeer::hasSpaceForMessagesWithPriority(std::int32_t priority,
                                                  std::uint32_t dataProtectionClass) const {
    const auto connection = copyConnectionForPriority(priority);
    return connection && connection->hasSpaceForMessagesWithDataProtectionClass(dataProtectionClass);
}

void SVXUTunPeer::enableConnection() {
    SVX_LOG_DEFAULT(kLogCategory, "%@ enableConnection", description());
    m_connectionEnabled.store(true);
}

void SVXUTunPeer::disableConnectionForReason(std::int64_t reason) {
    SVX_LOG_DEFAULT(kLogCategory, "%@ disableConnectionForReason %lld", description(),
                    static_cast<long long>(reason));
    m_connectionEnabled.store(false);
}

void SVXUTunPeer::trafficClassesChanged() {
    SVX_LOG_DEFAULT(kLogCategory, "%@ trafficClassesChanged", description());
}

std::string SVXUTunPeer::description() const {
    return platform::format("<SVXUTunPeer %@ device %@ hzquuid %@>", m_identifier, m_deviceID, hzquuid());
}

}  // namespace svx
