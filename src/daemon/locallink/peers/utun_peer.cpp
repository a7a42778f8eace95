#include "daemon/locallink/peers/utun_peer.h"

#include "platform/format.h"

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

std::string SVXUTunPeer::description() const {
    return platform::format("<SVXUTunPeer %@ device %@ hzquuid %@>", m_identifier, m_deviceID, m_hzquuid);
}

}  // namespace svx
