// One batch of segments read from a device's interface and saved for sending: the batch path
// sorts them into an urgent and a regular list and drains each from `nextPacket` on. The segment
// and address pointers point into the interface's read buffers and stay valid until the interface
// is next read, which is why the interface is not read while a list still holds entries to send.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "daemon/locallink/controller/utun_segment.h"
#include "platform/ostravel.h"
#include "platform/sock_addr_wrapper.h"

namespace svx {

class SVXGenericConnection;

struct SVXDCI_OutgoingPacketList {
    static constexpr std::uint32_t kCapacity = 64;

    // Weak: a connection removed between the batch and its flush is simply absent.
    std::array<std::weak_ptr<SVXGenericConnection>, kCapacity> genericConnection;
    std::array<const platform::SVXSockAddrWrapper*, kCapacity> sources{};
    std::array<const platform::SVXSockAddrWrapper*, kCapacity> destinations{};
    std::array<std::uint8_t, kCapacity> upperProtocols{};
    std::array<const std::uint8_t*, kCapacity> bytes{};
    std::array<std::uint32_t, kCapacity> bytesLengths{};
    std::uint32_t numPackets = 0;
    std::uint32_t nextPacket = 0;

    std::uint32_t pending() const { return numPackets - nextPacket; }
    void clear() {
        for (std::uint32_t i = 0; i < numPackets; ++i)
            genericConnection[i].reset();
        numPackets = 0;
        nextPacket = 0;
    }

    // Saves the segment (read from `payload`) of `connection`, none only for a TCP reset, in the
    // urgent list or the regular one: urgent are pure TCP acknowledgements, resets without
    // connection and the packets of connections whose priority is neither 100 nor 200. Whether it
    // went to the urgent list.
    static bool savePacket(SVXDCI_OutgoingPacketList& urgent, SVXDCI_OutgoingPacketList& regular,
                           const platform::OqnIPPayload& payload, const UTunSegment& segment,
                           const std::shared_ptr<SVXGenericConnection>& connection);

    // Sends the entries from `nextPacket` on with `send` (the connection, none when it has gone,
    // the segment and its bytes; the link's result or -1 when nothing was sent). A packet the link
    // refuses as full stays at `nextPacket`; one it takes with "wait" ends the walk after it; any
    // other result moves on. True when the walk stopped before the end.
    using SendEntry =
        std::function<std::int32_t(const std::shared_ptr<SVXGenericConnection>& connection,
                                   const std::optional<UTunSegment>& segment, const std::uint8_t* bytes)>;
    bool sendFromNextPacket(const SendEntry& send);
};

}  // namespace svx
