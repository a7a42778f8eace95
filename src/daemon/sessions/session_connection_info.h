// The record of one media-engine call inside a session connection: the engine's call ID, the
// call's state, both sides' connection and key-exchange data and common names, and the times of
// remote packet outages. Read and written only on its connection's queue.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/push_identity.h"
#include "platform/value.h"

namespace svx {

// Call states.
inline constexpr std::int32_t kSVXSessionConnectionInfoStateNew = 0;
inline constexpr std::int32_t kSVXSessionConnectionInfoStateCallOpened = 1;
inline constexpr std::int32_t kSVXSessionConnectionInfoStateConnecting = 2;
inline constexpr std::int32_t kSVXSessionConnectionInfoStateStarted = 3;
inline constexpr std::int32_t kSVXSessionConnectionInfoStateFinished = 4;

// The first common name of the subject of the device's push identity certificate; none without an
// identity, a readable certificate or a common name.
std::optional<std::string> SVXPushIdentityCommonName(platform::PushIdentitySource& source);
std::optional<std::string> SVXPushIdentityCommonName();

class SVXSessionConnectionInfo {
  public:
    using OptionalData = std::optional<platform::Value::Data>;

    // A new record in state 0 whose local common name is `localCN`.
    explicit SVXSessionConnectionInfo(std::optional<std::string> localCN) : m_localCN(std::move(localCN)) {}

    bool isFinished() const { return m_state == kSVXSessionConnectionInfoStateFinished; }
    std::string description() const;

    // Records one outage at the current time of day.
    void addRemotePacketOutage();
    // The outages not older than `interval` seconds; older ones are dropped.
    std::uint32_t numberOfOutagesSinceInterval(double interval);
    const std::optional<std::vector<double>>& remotePacketOutageTimes() const {
        return m_remotePacketOutageTimes;
    }

    const std::optional<platform::Value::Dict>& relayInitiate() const { return m_relayInitiate; }
    void setRelayInitiate(std::optional<platform::Value::Dict> v) { m_relayInitiate = std::move(v); }
    const std::optional<platform::Value::Dict>& relayUpdate() const { return m_relayUpdate; }
    void setRelayUpdate(std::optional<platform::Value::Dict> v) { m_relayUpdate = std::move(v); }
    const std::optional<platform::Value::Dict>& relayCancel() const { return m_relayCancel; }
    void setRelayCancel(std::optional<platform::Value::Dict> v) { m_relayCancel = std::move(v); }
    const OptionalData& remoteNATIP() const { return m_remoteNATIP; }
    void setRemoteNATIP(OptionalData v) { m_remoteNATIP = std::move(v); }
    const OptionalData& localNATIP() const { return m_localNATIP; }
    void setLocalNATIP(OptionalData v) { m_localNATIP = std::move(v); }
    const OptionalData& remoteICEData() const { return m_remoteICEData; }
    void setRemoteICEData(OptionalData v) { m_remoteICEData = std::move(v); }
    const OptionalData& localICEData() const { return m_localICEData; }
    void setLocalICEData(OptionalData v) { m_localICEData = std::move(v); }
    const std::optional<std::string>& localCN() const { return m_localCN; }
    void setLocalCN(std::optional<std::string> v) { m_localCN = std::move(v); }
    const std::optional<std::string>& peerCN() const { return m_peerCN; }
    void setPeerCN(std::optional<std::string> v) { m_peerCN = std::move(v); }
    std::optional<std::int64_t> localNATType() const { return m_localNATType; }
    void setLocalNATType(std::optional<std::int64_t> v) { m_localNATType = v; }
    std::optional<std::int64_t> remoteNATType() const { return m_remoteNATType; }
    void setRemoteNATType(std::optional<std::int64_t> v) { m_remoteNATType = v; }
    std::uint32_t callID() const { return m_callID; }
    void setCallID(std::uint32_t v) { m_callID = v; }
    std::int32_t state() const { return m_state; }
    void setState(std::int32_t v) { m_state = v; }
    bool isBeingHandedOff() const { return m_isBeingHandedOff; }
    void setIsBeingHandedOff(bool v) { m_isBeingHandedOff = v; }
    bool isAudioPaused() const { return m_isAudioPaused; }
    bool isVideoPaused() const { return m_isVideoPaused; }
    void setIsVideoPaused(bool v) { m_isVideoPaused = v; }
    bool isReinitiate() const { return m_isReinitiate; }
    void setIsReinitiate(bool v) { m_isReinitiate = v; }
    std::uint32_t localConnectionType() const { return m_localConnectionType; }
    void setLocalConnectionType(std::uint32_t v) { m_localConnectionType = v; }
    std::uint32_t remoteConnectionType() const { return m_remoteConnectionType; }
    void setRemoteConnectionType(std::uint32_t v) { m_remoteConnectionType = v; }
    bool inviteNeedsDelivery() const { return m_inviteNeedsDelivery; }
    void setInviteNeedsDelivery(bool v) { m_inviteNeedsDelivery = v; }
    const OptionalData& localSKEData() const { return m_localSKEData; }
    void setLocalSKEData(OptionalData v) { m_localSKEData = std::move(v); }
    const OptionalData& remoteSKEData() const { return m_remoteSKEData; }
    void setRemoteSKEData(OptionalData v) { m_remoteSKEData = std::move(v); }

  private:
    std::optional<platform::Value::Dict> m_relayInitiate;
    std::optional<platform::Value::Dict> m_relayUpdate;
    std::optional<platform::Value::Dict> m_relayCancel;
    OptionalData m_remoteNATIP;
    OptionalData m_localNATIP;
    OptionalData m_remoteICEData;
    OptionalData m_localICEData;
    std::optional<std::string> m_localCN;
    std::optional<std::string> m_peerCN;
    std::optional<std::int64_t> m_localNATType;
    std::optional<std::int64_t> m_remoteNATType;
    std::uint32_t m_callID = 0;
    std::int32_t m_state = kSVXSessionConnectionInfoStateNew;
    bool m_isBeingHandedOff = false;
    bool m_isAudioPaused = false;
    bool m_isVideoPaused = false;
    bool m_isReinitiate = false;
    std::uint32_t m_localConnectionType = 0;
    std::uint32_t m_remoteConnectionType = 0;
    std::optional<std::vector<double>> m_remotePacketOutageTimes;
    bool m_inviteNeedsDelivery = false;
    OptionalData m_localSKEData;
    OptionalData m_remoteSKEData;
};

}  // namespace svx
