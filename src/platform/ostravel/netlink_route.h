// The few rtnetlink requests a virtual interface needs, written by hand: each sends one request to
// the kernel and waits for its acknowledgement. False with errno set on failure.
#pragma once

#include <netinet/in.h>

#include <cstdint>

namespace svx::platform {

class NetlinkRoute {
  public:
    static bool setLinkUp(std::uint32_t index);
    static bool setLinkMTU(std::uint32_t index, std::uint32_t mtu);
    // No address of the kernel's own making (no automatic link-local address, and so no duplicate
    // address detection for one).
    static bool setNoAddressGeneration(std::uint32_t index);
    // The address with its prefix, without duplicate address detection; returns once packets to it
    // are delivered locally (ETIMEDOUT if the kernel does not get there within 5 s).
    static bool addIPv6Address(std::uint32_t index, const in6_addr& address, std::uint8_t prefixLength);
    static bool addIPv4Address(std::uint32_t index, const in_addr& address, std::uint8_t prefixLength);
};

}  // namespace svx::platform
