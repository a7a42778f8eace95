// A local-link peer: one paired device as the local delivery controller reaches it, with one
// connection per priority (100, 200, 300).
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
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
    std::string hzquuid() const;
    void setBtUUID(std::string hzquuid);

    // Read on the priority queues and set on the main queue: either value may be seen.
    bool isNearby() const { return m_isNearby.load(); }
    void setIsNearby(bool nearby) { m_isNearby.store(nearby); }
    bool isConnected() const { return m_isConnected.load(); }
    bool localSetupInProgress() const { return m_localSetupInProgress.load(); }
    void setLocalSetupInProgress(bool inProgress) { m_localSetupInProgress.store(inProgress); }
    bool enableOTR() const { return m_enableOTR.load(); }
    void setEnableOTR(bool enable) { m_enableOTR.store(enable); }

    // Routes the message to the connection of the priority, on that priority's queue; a priority
    // without a connection drops it with a log line.
    void sendMessage(const std::shared_ptr<SVXLocalDeliveryMessage>& message, std::int32_t priority);
    // The message with that GUID is not to be sent any more (no completion). The connections do
    // not yet hold their queues on the priority queues, so this only logs.
    void cancelMessageID(const std::string& messageID);
    // Whether the connection of the priority has room for another message of the class.
    bool hasSpaceForMessagesWithPriority(std::int32_t priority, std::uint32_t dataProtectionClass) const;
    // The connections are not opened over a socket yet: these record the request and log it.
    void enableConnection();
    void disableConnectionForReason(std::int64_t reason);
    bool isConnectionEnabled() const { return m_connectionEnabled.load(); }
    void trafficClassesChanged();

    // The connection of the priority; none for a priority other than 100, 200 and 300.
    std::shared_ptr<SVXUTunConnection> copyConnectionForPriority(std::int64_t priority) const;

    // "<SVXUTunPeer UTunDelivery device <id> hzquuid <uuid>>".
    std::string description() const;

  private:
    const std::string m_identifier;
    const std::string m_deviceID;
    mutable std::mutex m_hzquuidLock;
    std::string m_hzquuid;  // guarded by m_hzquuidLock
    std::atomic<bool> m_isNearby{false};
    std::atomic<bool> m_isConnected{false};
    std::atomic<bool> m_localSetupInProgress{false};
    std::atomic<bool> m_enableOTR{false};
    std::atomic<bool> m_connectionEnabled{false};
    const std::map<std::int64_t, std::shared_ptr<SVXUTunConnection>> m_connections;
};

}  // namespace svx
