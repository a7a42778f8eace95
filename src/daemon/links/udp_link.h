// The link over a UDP socket on the local (infrastructure) Wi-Fi network.
//
// Its least form: it keeps its identifiers, port and destination, but opens no socket yet, so it
// stays "not ready" and answers every send with 7 (no socket). The link manager files, chooses
// and sends through it as through any link; the socket work comes with the link kinds.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "daemon/links/link.h"
#include "platform/sock_addr_wrapper.h"

namespace svx {

class SVXUDPLink : public SVXLink {
  public:
    SVXUDPLink(const SVXOptionalString& deviceUniqueID, const std::string& hzquuid);

    SVXLinkSendResult sendPacketBuffer(platform::SVXLinkPacketBuffer* packet,
                                       const SVXOptionalString& toDeviceUniqueID,
                                       const SVXOptionalString& hzquuid) override;
    // Sends to the given destination.
    virtual SVXLinkSendResult sendPacketBufferToDestination(platform::SVXLinkPacketBuffer* packet,
                                                            const platform::SVXSockAddrWrapper& destination,
                                                            const SVXOptionalString& toDeviceID);
    std::optional<std::string> generateLinkReport(double, bool) override { return std::nullopt; }
    platform::Value::Dict copyLinkStatsDict() override;
    std::string hzquuid() const override;
    void setHzquuid(const std::string& hzquuid) override;
    SVXOptionalString deviceUniqueID() const override;
    void setDeviceUniqueID(const SVXOptionalString& deviceUniqueID) override;
    std::string linkTypeString() const override { return "InfraWiFi"; }
    SVXLinkState state() const override;
    // 28 for IPv4, 48 for IPv6, 255 while it has no family.
    std::uint32_t headerOverhead() const override;
    std::shared_ptr<SVXLinkDelegate> delegate() const override;
    void setDelegate(std::weak_ptr<SVXLinkDelegate> delegate) override;
    bool respondsToInvalidate() const override { return true; }
    void invalidate() override;
    bool isInvalidated() const;

    void setPort(std::uint16_t port);
    // IP version 0 (IPv4) or 1 (IPv6): records the family; the usable local interfaces (none yet).
    virtual std::optional<std::vector<platform::SVXSockAddrWrapper>> newSocketWithIPVersion(int ipVersion,
                                                                                            bool wantsZwql);
    // Keeps the destination and tells the delegate the link connected; NO without a socket.
    virtual bool setDestinationAddress(const std::optional<platform::SVXSockAddrWrapper>& destination,
                                       bool isFixedDestination,
                                       const std::optional<platform::SVXSockAddrWrapper>& fromAddress);
    virtual bool setDestinationAddressToDeviceIDMap(
        const std::map<platform::SVXSockAddrWrapper, std::string>& destinationToDeviceID);

  protected:
    void setState(SVXLinkState state);
    void setAddressFamily(std::uint8_t family);

  private:
    mutable std::mutex m_lock;
    SVXOptionalString m_deviceUniqueID;
    std::string m_hzquuid;
    std::weak_ptr<SVXLinkDelegate> m_delegate;
    SVXLinkState m_state = kSVXLinkStateNotReady;
    std::uint8_t m_family = 0;
    std::uint16_t m_port = 0;
    bool m_invalidated = false;
    std::map<platform::SVXSockAddrWrapper, std::string> m_destinationToDeviceID;
};

}  // namespace svx
