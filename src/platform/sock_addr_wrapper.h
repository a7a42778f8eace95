// A socket address in the link layer's own record form: byte 0 the record's length, byte 1 the
// family (2 IPv4, 30 IPv6), bytes 2-3 the port big-endian, then the address (IPv4: bytes 4-7;
// IPv6: flow information 4-7, address 8-23, scope 24-27). Links and tables keep this form; it is
// turned into a Linux address only at the socket calls.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/link_packet_buffer.h"

namespace svx::platform {

inline constexpr std::uint8_t kSVXAddressFamilyIPv4 = 2;
inline constexpr std::uint8_t kSVXAddressFamilyIPv6 = 30;

class SVXSockAddrWrapper {
  public:
    SVXSockAddrWrapper() = default;
    // The record as given; none when its family is neither 2 nor 30 or its length does not fit.
    static std::optional<SVXSockAddrWrapper> wrapperWithRecord(const SVXSockAddrStorage& record);
    // A netmask's record, which may stop short of its family's full size: kept with its own length
    // byte. None for a family other than 2 or 30 or a record under 2 bytes.
    static std::optional<SVXSockAddrWrapper> wrapperWithNetmaskRecord(const SVXSockAddrStorage& record);
    // A numeric IPv4 or IPv6 address with the port in host order; the interface name gives an
    // IPv6 address its scope. None for text that is no numeric address.
    static std::optional<SVXSockAddrWrapper> wrapperWithAddressString(std::string_view address,
                                                                      std::uint16_t portHostOrder,
                                                                      std::string_view interfaceName = {});
    // The same address with another port (host order).
    static SVXSockAddrWrapper wrapperWithWrapper(const SVXSockAddrWrapper& wrapper,
                                                 std::uint16_t portHostOrder);
    // From a Linux address (AF_INET, AF_INET6); none for any other family or a short length.
    static std::optional<SVXSockAddrWrapper> fromLinux(const sockaddr* address, socklen_t length);

    // The Linux form for a socket call; returns its length (0 for an empty wrapper).
    socklen_t toLinux(sockaddr_storage& out) const;

    const SVXSockAddrStorage& record() const { return m_record; }
    // Bytes of the record as its length byte gives them.
    std::uint8_t length() const { return m_record.bytes[0]; }
    // Sets an IPv6 record's scope identifier; an IPv4 record is left alone.
    void setScopeID(std::uint32_t scope);
    std::uint8_t family() const { return m_record.family(); }
    std::uint16_t port() const;
    // The numeric address without the port; empty for an empty wrapper.
    std::string addressString() const;
    // "address:port" ("[address]:port" for IPv6).
    std::string description() const;

    // Agrees with operator==: equal wrappers hash alike.
    std::uint32_t hash() const;

    bool operator==(const SVXSockAddrWrapper& other) const;
    bool operator<(const SVXSockAddrWrapper& other) const;

  private:
    std::size_t recordLength() const;
    SVXSockAddrStorage m_record;
};

}  // namespace svx::platform
