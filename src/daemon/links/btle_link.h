// The Bluetooth LE link to one proximity peer. The proximity service takes one item per peer at a
// time, so the link keeps at most one packet waiting for room and tells its delegate once room is
// back after it refused or held a packet.
//
// Frame: a packet whose first byte has bit 7 set carries a 16-bit checksum (big-endian) of the
// bytes after the first, seeded with the first byte, right after that byte; any other packet goes
// as it is. A received item that cannot hold its checksum (under 3 bytes with bit 7 set, or empty)
// or whose checksum differs is dropped as corrupt.
//
// Sends come on the transport thread; setHasSpaceAvailable() and didReceiveData() come on the main
// queue and hop to it. The slot, the waiting packet, the receive buffer and the counters belong
// to the transport thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "daemon/links/hxq_packet_sending_protocol.h"
#include "daemon/links/link.h"
#include "daemon/links/link_with_identity.h"
#include "platform/link_packet_buffer.h"
#include "platform/transport_thread.h"
#include "platform/value.h"

namespace svx {

// The largest item the link takes from the service.
inline constexpr std::size_t kSVXBTLELinkMaxItem = 8192;

class SVXBTLELink final : public SVXLinkWithIdentity {
  public:
    // The manager is held weakly: it holds its links. Without a transport thread the hops run at
    // once on the caller's thread.
    static std::shared_ptr<SVXBTLELink> initWithHxqLinkManager(
        std::weak_ptr<SVXHxqPacketSendingProtocol> hxqLinkManager, const std::string& identifier,
        std::shared_ptr<platform::TransportThread> transportThread = nullptr);
    SVXBTLELink(std::weak_ptr<SVXHxqPacketSendingProtocol> hxqLinkManager, const std::string& identifier,
                std::shared_ptr<platform::TransportThread> transportThread);
    ~SVXBTLELink() override;
    SVXBTLELink(const SVXBTLELink&) = delete;
    SVXBTLELink& operator=(const SVXBTLELink&) = delete;

    // The identifier given at creation (the peer's UUID string), and that identifier as a UUID
    // (none when it is not one: such a link cannot reach the service).
    const std::string& linkID() const { return m_linkID; }
    const std::optional<platform::UUID>& peerID() const { return m_peerID; }

    bool respondsToStart() const override { return true; }
    void start() override;
    std::uint32_t headerOverhead() const override { return 2; }
    std::string linkTypeString() const override { return "BTLE"; }
    SVXLinkState state() const override { return m_state.load(); }
    SVXLinkSendResult sendPacketBuffer(platform::SVXLinkPacketBuffer* packet,
                                       const SVXOptionalString& toDeviceUniqueID,
                                       const SVXOptionalString& hzquuid) override;
    // The service's send report: with true the waiting packet goes out, or the slot frees.
    void setHasSpaceAvailable(bool hasSpaceAvailable);
    // One item from the service.
    void didReceiveData(const platform::Value::Data& data);

    std::optional<std::string> generateLinkReport(double time, bool isCurrentLink) override;
    platform::Value::Dict copyLinkStatsDict() override;

  private:
    void onTransportThread(std::function<void(SVXBTLELink&)> work);
    SVXLinkSendResult sendToManager(const std::uint8_t* bytes, std::size_t length);
    void hasSpaceAvailableNow(bool hasSpaceAvailable);
    void receiveNow(const platform::Value::Data& data);
    void resetIncomingBuffer();

    const std::string m_linkID;
    const std::optional<platform::UUID> m_peerID;
    const std::weak_ptr<SVXHxqPacketSendingProtocol> m_hxqLinkManager;
    const std::shared_ptr<platform::TransportThread> m_transportThread;
    platform::SVXLinkPacketBuffer* m_incomingPacketBuffer = nullptr;
    std::atomic<SVXLinkState> m_state{kSVXLinkStateNotReady};
    SVXLinkTraffic m_total;
    SVXLinkTraffic m_previous;
    double m_previousReportTime;
    bool m_hasSpaceAvailable = false;
    bool m_shouldSendHasSpaceAvailable = false;
    std::optional<platform::Value::Data> m_outgoingData;
};

}  // namespace svx
