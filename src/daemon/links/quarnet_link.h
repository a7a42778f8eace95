// The link to a peer through a quick relay server. Before it carries data it binds a relay
// session with STUN-framed requests repeated every second until the server answers or 10 s pass;
// the server's answer gives the 2-byte session prefix that the relay puts before each data packet.
// Only datagrams from the relay server are processed.
//
// Connect and disconnect make their first attempt on the caller's thread; repetitions are timed on
// the main queue and run on the transport thread, where datagrams arrive; the connect completion
// runs on the main queue.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "daemon/links/link.h"
#include "daemon/links/link_with_identity.h"
#include "daemon/links/stun_message.h"
#include "daemon/links/udp_link.h"
#include "platform/error.h"
#include "platform/transport_thread.h"

namespace svx {

inline constexpr const char* kSVXQuarnetLinkErrorDomain = "TvlLink";
// Settings (domain "com.orvale.svx") that stand in when the link was given no relay server or
// session token: the test relay server's IPv4 address (port 5000) and its session token. None
// ships with the system.
inline constexpr const char* kSVXQuarnetTestRelayServerAddressKey = "TvlTestRelayServerAddress";
inline constexpr const char* kSVXQuarnetTestRelaySessionTokenKey = "TvlTestRelaySessionToken";

class SVXQuarnetLink : public SVXLinkWithIdentity, public SVXLinkDelegate {
  public:
    using CompletionHandler = std::function<void(std::optional<platform::Error>)>;

    static std::shared_ptr<SVXQuarnetLink> create(const SVXOptionalString& deviceUniqueID,
                                                  const std::string& hzquuid,
                                                  std::shared_ptr<platform::TransportThread> transportThread);
    ~SVXQuarnetLink() override;

    void connectWithSessionInfo(const platform::Value::Dict& sessionInfo,
                                CompletionHandler completionHandler);
    // The completion is never called.
    void disconnectWithCompletionHandler(CompletionHandler completionHandler);

    SVXLinkSendResult sendPacketBuffer(platform::SVXLinkPacketBuffer* packet,
                                       const SVXOptionalString& toDeviceUniqueID,
                                       const SVXOptionalString& hzquuid) override;
    std::optional<std::string> generateLinkReport(double time, bool isCurrentLink) override;
    platform::Value::Dict copyLinkStatsDict() override;
    std::string linkTypeString() const override { return "Quarnet"; }
    SVXLinkState state() const override { return m_state; }
    // 30 for an IPv4 source address, 50 for IPv6, 255 while none is chosen.
    std::uint32_t headerOverhead() const override;
    bool respondsToInvalidate() const override { return true; }
    void invalidate() override;
    bool remoteHostAwake() const { return true; }

    void setRelayServerAddress(const platform::SVXSockAddrStorage& address) {
        m_relayServerAddress = address;
    }
    const std::optional<platform::Value::Data>& relaySessionToken() const { return m_relaySessionToken; }
    void setRelaySessionToken(std::optional<platform::Value::Data> token) {
        m_relaySessionToken = std::move(token);
    }
    // In wire byte order: byte 0 is the first prefix byte.
    std::uint16_t internalRelaySessionID() const { return m_internalRelaySessionID; }
    const SVXUDPLink& udpLink() const { return *m_udpLink; }

    void linkDidConnectForDeviceUniqueID(SVXLinkEventSource&, const SVXOptionalString&,
                                         const std::string&) override {}
    void linkDidDisconnectForDeviceUniqueID(SVXLinkEventSource&, const SVXOptionalString&,
                                            const std::string&) override {}
    bool linkDidReceivePacket(SVXLinkEventSource& link, platform::SVXLinkPacketBuffer& packet,
                              const SVXOptionalString& fromDeviceUniqueID,
                              const std::string& hzquuid) override;

  private:
    SVXQuarnetLink(const SVXOptionalString& deviceUniqueID, const std::string& hzquuid,
                   std::shared_ptr<platform::TransportThread> transportThread);
    void setState(SVXLinkState state);
    void sendTvlBindRequest();
    void sendTvlUnbindRequest();
    void sendRequest(std::uint16_t type, const platform::Value::Dict& attributes);
    void schedule(void (SVXQuarnetLink::*attempt)());
    void processStunPacket(platform::SVXLinkPacketBuffer& packet);
    bool takeMatchingRequest(const SVXStunMessage& message);

    std::shared_ptr<platform::TransportThread> m_transport;
    std::shared_ptr<SVXUDPLink> m_udpLink;
    CompletionHandler m_connectReadyHandler;
    std::vector<SVXInterfaceAddress> m_interfaceIPv4AddressArray;
    std::uint32_t m_sourceInterfaceIndex = 0xFFFFFFFF;
    platform::SVXSockAddrStorage m_sourceAddress;
    platform::SVXSockAddrStorage m_relayServerAddress;
    std::optional<platform::Value::Data> m_relaySessionToken;
    std::uint16_t m_internalRelaySessionID = 0;
    std::map<SVXStunTransactionID, std::uint16_t> m_stunReqToTransID;
    double m_bindStartTime = 0;
    double m_unbindStartTime = 0;
    SVXLinkState m_state = kSVXLinkStateNotReady;
    SVXLinkTraffic m_total;
    SVXLinkTraffic m_previous;
    double m_previousReportTime = 0;
};

}  // namespace svx
