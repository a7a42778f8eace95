// The link to a peer over the network by UDP without a relay. Each side describes its IPv4
// addresses and port in a small connection-data blob that the callers exchange over another
// channel; each side pairs its local addresses with the peer's and checks every pair with STUN
// binding requests, the side that is not the initiator nominates the first working pair, and the
// chosen pair's addresses carry link packets over the inner UDP link.
//
// Its operations, inner link and pair table run on the transport thread; the 0.5 s passes are
// timed on the main queue and handed back to the transport thread; completions run on the main queue.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "daemon/links/link.h"
#include "platform/log_limiter.h"
#include "daemon/links/link_with_identity.h"
#include "daemon/links/sock_addr_pair_table.h"
#include "daemon/links/stun_message.h"
#include "daemon/links/udp_link.h"
#include "platform/error.h"
#include "platform/transport_thread.h"

namespace svx {

inline constexpr const char* kSVXUDPGlobalLinkErrorDomain = "UDPGlobalLink";

class SVXUDPGlobalLink : public SVXLinkWithIdentity, public SVXLinkDelegate {
  public:
    using DataReadyHandler =
        std::function<void(std::optional<platform::Value::Data>, std::optional<platform::Error>)>;
    using CompletionHandler = std::function<void(std::optional<platform::Error>)>;

    static std::shared_ptr<SVXUDPGlobalLink> create(
        const SVXOptionalString& deviceUniqueID, const std::string& hzquuid,
        std::shared_ptr<platform::TransportThread> transportThread);
    ~SVXUDPGlobalLink() override;

    // Builds this side's blob (state 0 only; then 2).
    void createConnectionData(const std::string& localPartyID, DataReadyHandler dataReadyHandler);
    // Forms the pairs from the peer's blob and starts the checks (state 2 only).
    void processRemoteConnectionData(const std::optional<platform::Value::Data>& data,
                                     CompletionHandler completionHandler);
    // The initiator looks for the pair the peer nominated; the other side nominates.
    void startConnectionForDevice(const SVXOptionalString& deviceID, bool isInitiator,
                                  const SVXOptionalString& remotePartyID);

    SVXLinkSendResult sendPacketBuffer(platform::SVXLinkPacketBuffer* packet,
                                       const SVXOptionalString& toDeviceUniqueID,
                                       const SVXOptionalString& hzquuid) override;
    std::optional<std::string> generateLinkReport(double time, bool isCurrentLink) override;
    platform::Value::Dict copyLinkStatsDict() override;
    std::string linkTypeString() const override { return "UDPGlobal"; }
    SVXLinkState state() const override { return m_state; }
    // 28 for an IPv4 source address, 48 for IPv6, 255 before one is chosen.
    std::uint32_t headerOverhead() const override;
    bool respondsToInvalidate() const override { return true; }
    void invalidate() override;
    bool remoteHostAwake() const { return true; }

    const std::string& localPartyID() const { return m_localPartyID; }
    void setLocalPartyID(const std::string& id) { m_localPartyID = id; }
    const std::string& remotePartyID() const { return m_remotePartyID; }
    void setRemotePartyID(const std::string& id) { m_remotePartyID = id; }
    const SVXUDPLink& udpLink() const { return *m_udpLink; }
    const SVXSockAddrPairTable& sockAddrPairTable() const { return m_table; }

    // The inner link's events.
    void linkDidConnectForDeviceUniqueID(SVXLinkEventSource&, const SVXOptionalString&,
                                         const std::string&) override {}
    void linkDidDisconnectForDeviceUniqueID(SVXLinkEventSource&, const SVXOptionalString&,
                                            const std::string&) override {}
    bool linkDidReceivePacket(SVXLinkEventSource& link, platform::SVXLinkPacketBuffer& packet,
                              const SVXOptionalString& fromDeviceUniqueID,
                              const std::string& hzquuid) override;

    // The 16-bit stamp (1/1024 s, wrapping every 64 s) of a monotonic time.
    static std::uint16_t timeStamp(double monotonicTime);
    // The addresses a blob lists; none with the error it gives (8003, 8004).
    static std::optional<std::vector<platform::SVXSockAddrStorage>> addressesOfConnectionData(
        const platform::Value::Data& data, std::optional<platform::Error>& error);
    // The blob's second byte holds the address count in its high nibble; this bit of the low nibble
    // says a key follows the addresses. Each side publishes a random key in its blob (which travels
    // over the callers' own protected channel), and the checks sent to a side carry the
    // message-integrity attribute keyed by that side's key, as do its answers. A blob without the
    // bit is an older peer's, whose checks carry none; readers that predate the key ignore it.
    static constexpr std::uint8_t kConnectionDataIntegrityKeyFlag = 0x01;
    static constexpr std::size_t kIntegrityKeyLength = 16;
    using IntegrityKey = std::array<std::uint8_t, kIntegrityKeyLength>;
    // The key a valid blob carries, if any.
    static std::optional<IntegrityKey> integrityKeyOfConnectionData(const platform::Value::Data& data);

  private:
    SVXUDPGlobalLink(const SVXOptionalString& deviceUniqueID, const std::string& hzquuid,
                     std::shared_ptr<platform::TransportThread> transportThread);
    void sendConnectionCheckRequest();
    void sendNominateRequest();
    // Runs the pass again in 0.5 s, holding the link weakly.
    void schedule(void (SVXUDPGlobalLink::*pass)());
    void complete(std::optional<platform::Error> error);
    void processStunPacket(platform::SVXLinkPacketBuffer& packet, const std::string& fromDevice,
                           double arrivalTime);
    // `keyed`: the request carried a valid message integrity, so the answer carries one too.
    void processStunBindingRequest(const SVXStunMessage& message, const std::string& fromDevice,
                                   const platform::SVXLinkPacketBuffer& packet, double arrivalTime,
                                   bool keyed);
    std::span<const std::uint8_t> remoteIntegrityKey() const {
        return m_remoteIntegrityKey ? std::span<const std::uint8_t>(*m_remoteIntegrityKey)
                                    : std::span<const std::uint8_t>();
    }
    void processStunBindingResponse(const SVXStunMessage& message,
                                    const platform::SVXLinkPacketBuffer& packet, double arrivalTime);
    void updateLinkTransportAddress(std::uint32_t interfaceIndex, const platform::SVXSockAddrStorage& local,
                                    const platform::SVXSockAddrStorage& remote);

    std::shared_ptr<platform::TransportThread> m_transport;
    std::shared_ptr<SVXUDPLink> m_udpLink;
    DataReadyHandler m_dataReadyHandler;
    CompletionHandler m_completionHandler;
    std::vector<platform::SVXSockAddrWrapper> m_remoteAddressArray;
    SVXSockAddrPairTable m_table;
    std::uint32_t m_sourceInterfaceIndex = 0;
    platform::SVXSockAddrStorage m_sourceAddress;
    platform::SVXSockAddrStorage m_destinationAddress;
    double m_connectionRequestStartTime = 0;
    double m_nominateRequestStartTime = 0;
    bool m_isInvalidated = false;
    bool m_notifyReachableDone = false;
    std::string m_localPartyID;
    std::string m_remotePartyID;
    SVXLinkState m_state = kSVXLinkStateNotReady;
    SVXLinkTraffic m_total;
    SVXLinkTraffic m_previous;
    double m_previousReportTime = 0;
    IntegrityKey m_localIntegrityKey{};
    std::optional<IntegrityKey> m_remoteIntegrityKey;
    platform::LogLimiter m_forgedCheckLog;
    platform::LogLimiter m_strangerDataLog;
    platform::LogLimiter m_strangerNominationLog;
    platform::LogLimiter m_strangerResponseLog;
};

}  // namespace svx
