// For tests: a link owner that counts connects and keeps every packet it is handed.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "daemon/links/link_delegate.h"
#include "platform/link_packet_buffer.h"

namespace svx {

class SVXRecordingLinkDelegate : public SVXLinkDelegate {
  public:
    using Bytes = std::vector<std::uint8_t>;

    void linkDidConnectForDeviceUniqueID(SVXLinkEventSource&, const SVXOptionalString&,
                                         const std::string&) override {
        ++connects;
    }
    void linkDidDisconnectForDeviceUniqueID(SVXLinkEventSource&, const SVXOptionalString&,
                                            const std::string&) override {}
    bool linkDidReceivePacket(SVXLinkEventSource&, platform::SVXLinkPacketBuffer& packet,
                              const SVXOptionalString&, const std::string&) override {
        packets.emplace_back(packet.data, packet.data + packet.length);
        return true;
    }

    int connects = 0;
    std::vector<Bytes> packets;
};

}  // namespace svx
