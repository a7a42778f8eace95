#include "daemon/locallink/controller/dci_outgoing_packet_list.h"

#include "daemon/links/link.h"
#include "daemon/locallink/controller/generic_connection.h"

namespace svx {

bool SVXDCI_OutgoingPacketList::savePacket(SVXDCI_OutgoingPacketList& urgent,
                                           SVXDCI_OutgoingPacketList& regular,
                                           const platform::OqnIPPayload& payload, const UTunSegment& segment,
                                           const std::shared_ptr<SVXGenericConnection>& connection) {
    const bool isUrgent = (segment.protocol == 6 && segment.payloadLength() == 0) || !connection ||
                          (connection->priority() != 200 && connection->priority() != 100);
    SVXDCI_OutgoingPacketList& list = isUrgent ? urgent : regular;
    const std::uint32_t n = list.numPackets;
    if (n >= kCapacity)
        return isUrgent;
    list.genericConnection[n] = connection;
    list.sources[n] = &payload.source;
    list.destinations[n] = &payload.destination;
    list.upperProtocols[n] = payload.upperProtocol;
    list.bytes[n] = payload.bytes;
    list.bytesLengths[n] = payload.length;
    list.numPackets = n + 1;
    return isUrgent;
}

bool SVXDCI_OutgoingPacketList::sendFromNextPacket(const SendEntry& send) {
    while (nextPacket < numPackets) {
        const std::uint32_t n = nextPacket;
        const std::int32_t result =
            send(genericConnection[n].lock(), UTunSegment::read(upperProtocols[n], bytes[n], bytesLengths[n]),
                 bytes[n]);
        if (result == kSVXLinkSendResultBufferFull)
            return true;  // stays saved and is encapsulated again at the next flush
        genericConnection[n].reset();
        nextPacket = n + 1;
        if (result == kSVXLinkSendResultSuccessWait)
            return true;
    }
    return false;
}

}  // namespace svx
