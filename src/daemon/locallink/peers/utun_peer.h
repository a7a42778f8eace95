// A local-link peer: one paired device as the local delivery controller reaches it, with one
// connection per priority (100, 200, 300).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "daemon/locallink/peers/utun_connection.h"

namespace svx {

class SVXUTunPeer {
  public:
    SVXUTunPeer(std::string identifier, std::string deviceID, std::string hzquuid);
    SVXUTunPeer(const SVXUTunPeer&) = delete;
    SVXUTunPeer& operator=(const SVXUTunPeer&) = delete;

    const std::string& identifier() const { return m_identifier; }
    const std::string& deviceID() const { return m_deviceID; }
    const std::string& hzquuid() const { return m_hzquuid; }

    // The connection of the priority; none for a priority other than 100, 200 and 300.
    std::shared_ptr<SVXUTunConnection> copyConnectionForPriority(std::int64_t priority) const;

    // "<SVXUTunPeer UTunDelivery device <id> hzquuid <uuid>>".
    std::string description() const;

  private:
    const std::string m_identifier;
    const std::string m_deviceID;
    const std::string m_hzquuid;
    const std::map<std::int64_t, std::shared_ptr<SVXUTunConnection>> m_connections;
};

}  // namespace svx
