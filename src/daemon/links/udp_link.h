// The link over one UDP socket of one IP version on the Wi-Fi network. It adds no framing: one
// packet buffer leaves as one datagram and every datagram received reaches the delegate as one
// packet buffer. The link manager gives it its destination; the global, quick relay and relay
// links own one each as their transport and address every packet themselves.
//
// Everything but the identity, time-stamp and delegate accessors runs on the transport thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "daemon/links/interface_address.h"
#include "daemon/links/link.h"
#include "platform/log_limiter.h"
#include "daemon/links/link_with_identity.h"
#include "platform/sock_addr_wrapper.h"
#include "platform/transport_thread.h"
#include "platform/udp_socket.h"

namespace svx {

class SVXUDPLink : public SVXLinkWithIdentity {
  public:
    // The transport thread receives on the socket; without one the link only sends.
    SVXUDPLink(const SVXOptionalString& deviceUniqueID, const std::string& hzquuid,
               std::shared_ptr<platform::TransportThread> transportThread = nullptr);
    ~SVXUDPLink() override;

    SVXLinkSendResult sendPacketBuffer(platform::SVXLinkPacketBuffer* packet,
                                       const SVXOptionalString& toDeviceUniqueID,
                                       const SVXOptionalString& hzquuid) override;
    // Sends to the given destination.
    virtual SVXLinkSendResult sendPacketBufferToDestination(platform::SVXLinkPacketBuffer* packet,
                                                            const platform::SVXSockAddrWrapper& destination,
                                                            const SVXOptionalString& toDeviceID);
    // Sends from the given local interface (its index and address) to the destination.
    SVXLinkSendResult sendPacketBufferFromSourceInterface(platform::SVXLinkPacketBuffer* packet,
                                                          std::uint32_t interfaceIndex,
                                                          const platform::SVXSockAddrWrapper& sourceAddress,
                                                          const platform::SVXSockAddrWrapper& destination,
                                                          const SVXOptionalString& toDeviceID);
    std::optional<std::string> generateLinkReport(double time, bool isCurrentLink) override;
    platform::Value::Dict copyLinkStatsDict() override;
    std::string linkTypeString() const override { return "InfraWiFi"; }
    SVXLinkState state() const override;
    // 28 for IPv4, 48 for IPv6, 255 while it has no socket family.
    std::uint32_t headerOverhead() const override;
    bool respondsToInvalidate() const override { return true; }
    // Closes the socket; the state stays.
    void invalidate() override;
    bool isInvalidated() const;

    void setPort(std::uint16_t port);
    std::uint16_t port() const { return m_port; }
    int socket() const { return m_socket; }
    const std::optional<platform::SVXSockAddrWrapper>& localAddress() const { return m_localAddress; }
    const std::optional<platform::SVXSockAddrWrapper>& destinationAddress() const {
        return m_destinationAddress;
    }
    double lastDestinationSent() const { return m_lastDestinationSent.load(); }
    void setLastDestinationSent(double time) { m_lastDestinationSent.store(time); }
    double lastDestinationReceived() const { return m_lastDestinationReceived.load(); }

    // IP version 0 (IPv4) or 1 (IPv6): makes, configures and binds the socket (once per link) and
    // registers it for reading; the usable local interfaces, or none (then the state is 1).
    virtual std::optional<std::vector<SVXInterfaceAddress>> newSocketWithIPVersion(int ipVersion,
                                                                                   bool wantsZwql);
    // A fresh list for the socket's IP version, direct-link wish and bound port; none when no
    // address qualifies.
    std::optional<std::vector<SVXInterfaceAddress>> copyCurrentNetworkInterfaces() const;
    // Sets (connecting the socket unless fixed) or clears the destination, and tells the delegate.
    virtual bool setDestinationAddress(const std::optional<platform::SVXSockAddrWrapper>& destination,
                                       bool isFixedDestination,
                                       const std::optional<platform::SVXSockAddrWrapper>& fromAddress);
    // Fixed destinations of several devices on one socket: a datagram belongs to its source's device.
    virtual bool setDestinationAddressToDeviceIDMap(
        const std::map<platform::SVXSockAddrWrapper, std::string>& destinationToDeviceID);
    // With it on, datagrams are taken only from the destination or from the address the paired
    // device advertised over the Bluetooth pipe: anyone on the network can reach an unconnected
    // socket. The global and relay links leave it off and check their sources themselves.
    void setAcceptsOnlyKnownSources(bool acceptsOnlyKnownSources) {
        m_acceptsOnlyKnownSources = acceptsOnlyKnownSources;
    }
    void setAdvertisedPeerAddress(const std::optional<platform::SVXSockAddrWrapper>& address) {
        m_advertisedPeerAddress = address;
    }
    const std::optional<platform::SVXSockAddrWrapper>& advertisedPeerAddress() const {
        return m_advertisedPeerAddress;
    }
    // Whether a datagram from that source is taken.
    bool acceptsSource(const platform::SVXSockAddrStorage& source) const;
    // Datagrams dropped because they were larger than the receive room.
    std::uint64_t oversizedDatagrams() const { return m_oversizedDatagrams; }
    // Connects again after a network change and checks the local address is the expected one.
    void reconnectWithLocalAddress(const std::optional<platform::SVXSockAddrWrapper>& localAddress);

    // Whether this is an internal install (then each destination's address is kept in the settings
    // as "remoteInfraWiFiIPAddress" for diagnostics); the device's own answer unless replaced.
    void setInternalInstallQuery(std::function<bool()> isInternalInstall) {
        m_isInternalInstall = std::move(isInternalInstall);
    }

    // The result a failed system send gives.
    static SVXLinkSendResult sendResultForError(platform::SocketError error);

  protected:
    void setState(SVXLinkState state);

  private:
    static std::optional<std::vector<SVXInterfaceAddress>> createNetworkInterfaceArray(int ipVersion,
                                                                                       bool wantsZwql,
                                                                                       std::uint16_t port);
    void processIncomingPacket();
    SVXLinkSendResult finishSend(const platform::SocketStatus& status, std::size_t length);
    SVXLinkSendResult sendBytes(const std::uint8_t* bytes, std::size_t length);
    SVXLinkSendResult sendBytesToDestination(const std::uint8_t* bytes, std::size_t length,
                                             const platform::SVXSockAddrStorage* destination);
    SVXLinkSendResult sendBytesFromLocalAddress(const std::uint8_t* bytes, std::size_t length,
                                                std::uint32_t interfaceIndex,
                                                const platform::SVXSockAddrStorage* localAddress,
                                                const platform::SVXSockAddrStorage* destination);
    bool isConnectedSocket() const { return m_destinationAddress.has_value() && !m_hasFixedDestination; }
    bool refusesDevice(const SVXOptionalString& hzquuid) const;
    void tellConnected();

    std::shared_ptr<platform::TransportThread> m_transport;
    std::function<bool()> m_isInternalInstall;

    int m_socket = -1;
    std::uint8_t m_family = 0;
    std::optional<platform::SVXSockAddrWrapper> m_localAddress;
    std::optional<platform::SVXSockAddrWrapper> m_destinationAddress;
    bool m_hasFixedDestination = false;
    std::map<platform::SVXSockAddrWrapper, std::string> m_destinationToDeviceID;
    bool m_acceptsOnlyKnownSources = false;
    std::optional<platform::SVXSockAddrWrapper> m_advertisedPeerAddress;
    std::uint64_t m_oversizedDatagrams = 0;
    platform::LogLimiter m_oversizedLog;
    platform::LogLimiter m_unknownSourceLog;
    platform::LogLimiter m_unmatchedSourceLog;
    std::uint16_t m_port = 0;
    bool m_wantsZwql = false;
    bool m_needToConnect = false;
    bool m_hasTemporaryError = false;
    std::atomic<bool> m_invalidated{false};
    std::atomic<double> m_lastDestinationSent{0};
    std::atomic<double> m_lastDestinationReceived{0};
    platform::SVXLinkPacketBuffer* m_incomingPacketBuffer = nullptr;
    std::atomic<SVXLinkState> m_state{kSVXLinkStateNotReady};

    std::uint64_t m_totalBytesSent = 0;
    std::uint64_t m_totalPacketsSent = 0;
    std::uint64_t m_totalBytesReceived = 0;
    std::uint64_t m_totalPacketsReceived = 0;
    std::uint64_t m_previousBytesSent = 0;
    std::uint64_t m_previousPacketsSent = 0;
    std::uint64_t m_previousBytesReceived = 0;
    std::uint64_t m_previousPacketsReceived = 0;
    double m_previousReportTime = 0;
};

}  // namespace svx
