// One batch of segments read from a device's interface and saved for sending: the batch path
// sorts them into an urgent and a regular list and drains each from `nextPacket` on. The segment
// and address pointers point into the interface's read buffers and stay valid until the interface
// is next read, which is why the interface is not read while a list still holds entries to send.
#pragma once

#include <array>
#include <cstdint>
#include <memory>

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
};

}  // namespace svx
