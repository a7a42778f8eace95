// Small helpers the UDP links use to compare, test, print and build socket addresses in the link
// layer's record form (port and address in network order).
#pragma once

#include <cstdint>

#include "platform/link_packet_buffer.h"

namespace svx {

// Families equal and the ports and addresses equal (16 bytes for IPv6, else the 4 IPv4 bytes); flow
// label and scope are not compared.
bool SVXSockAddrIsEqual(const platform::SVXSockAddrStorage& a, const platform::SVXSockAddrStorage& b);
// IPv4: port and address non-zero; IPv6: port non-zero and address not all zero; else NO.
bool SVXSockAddrIsSet(const platform::SVXSockAddrStorage& address);
// "%u.%u.%u.%u", most significant byte first; returns the buffer (null for a null buffer).
char* SVXIPv4AddressToString(char* buffer, std::uint32_t addressHostOrder);
// "[address]:port" for IPv6 (the first run of zero groups compressed), "a.b.c.d:port" otherwise.
// At most 47 characters; callers pass 128-byte buffers.
char* SVXSockAddrToString(char* buffer, const platform::SVXSockAddrStorage& address);
// An IPv4 record from host-order address and port. With a length given: null when it is below 16,
// else it becomes 16.
platform::SVXSockAddrStorage* SVXSockAddrInMake(std::uint32_t addressHostOrder, std::uint16_t portHostOrder,
                                                platform::SVXSockAddrStorage* out, std::uint32_t* length);

}  // namespace svx
