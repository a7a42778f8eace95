// One local interface address as the links hand it around: the address (for the local UDP link's
// addresses also its bound port), netmask, destination, interface name and index, the Wi-Fi
// network's BSSID, and the direct-link and expensive marks. A value; only `external` changes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "platform/network_interfaces.h"
#include "platform/sock_addr_wrapper.h"
#include "platform/value.h"

namespace svx {

// Room that `getTransmittableBytes` may need: prefix and flags, three records of at most 128
// bytes, a name of at most 254 bytes with its length and terminator, a BSSID of at most 255 bytes
// with its length.
inline constexpr std::size_t kSVXInterfaceAddressMaxTransmittableLength = 2 + 3 * 128 + 256 + 256;

class SVXInterfaceAddress {
  public:
    // From an entry of the interface list, the flags byte (bit 0 direct link, bit 1 expensive)
    // and the BSSID. None unless the entry has an address, a netmask and a destination. A named
    // entry gets its interface index here and, when no BSSID is given, the one looked up by its
    // name (none when there is none); an unnamed one has no name, index or BSSID.
    static std::optional<SVXInterfaceAddress> initWithInterfaceAddress(
        const platform::NetworkInterfaceAddress& entry, std::uint8_t bflags,
        const std::optional<platform::Value::Data>& bssid);
    // From an entry of the interface list and its extended flags (0x100000 the direct-link mark,
    // 0x4000 the expensive mark). None unless the entry has an address, a netmask and a
    // destination, and its interface has a BSSID.
    static std::optional<SVXInterfaceAddress> interfaceAddress(const platform::NetworkInterfaceAddress& entry,
                                                               std::uint64_t eflags);

    // Writes the byte form with `prefix` in front into `bytes` (room for
    // kSVXInterfaceAddressMaxTransmittableLength) and returns its length. A name beyond 254 bytes
    // or a BSSID beyond 255 bytes is cut there, as the one-byte lengths require.
    std::int32_t getTransmittableBytes(std::uint8_t* bytes, std::uint8_t prefix) const;
    // Reads the byte form from the byte after the prefix; `length` counts the bytes from there.
    // None when a length runs past the end, a record is malformed or the address, netmask or
    // destination is missing. With a local interface name, an IPv6 address takes that
    // interface's index as its scope. No BSSID is looked up for what a peer sent.
    static std::optional<SVXInterfaceAddress> interfaceAddressWithTransmittedBytes(
        const std::uint8_t* bytes, std::int32_t length, const std::optional<std::string>& localInterfaceName);

    const platform::SVXSockAddrWrapper& address() const { return m_address; }
    const std::optional<platform::SVXSockAddrWrapper>& external() const { return m_external; }
    void setExternal(const std::optional<platform::SVXSockAddrWrapper>& external) { m_external = external; }
    const platform::SVXSockAddrWrapper& netmask() const { return m_netmask; }
    const platform::SVXSockAddrWrapper& destination() const { return m_destination; }
    const std::string& name() const { return m_name; }
    std::uint32_t index() const { return m_index; }
    const platform::Value::Data& bssid() const { return m_bssid; }
    bool isZwql() const { return m_zwql; }
    bool isExpensive() const { return m_expensive; }
    // 0 for IPv4, 1 otherwise.
    int IPVersion() const { return m_address.family() == platform::kSVXAddressFamilyIPv4 ? 0 : 1; }
    // "<address/netmask/destination/name/bssid/Zwql/Expensive>".
    std::string description() const;

  private:
    platform::SVXSockAddrWrapper m_address;
    std::optional<platform::SVXSockAddrWrapper> m_external;
    platform::SVXSockAddrWrapper m_netmask;
    platform::SVXSockAddrWrapper m_destination;
    std::string m_name;
    std::uint32_t m_index = 0;
    platform::Value::Data m_bssid;
    bool m_zwql = false;
    bool m_expensive = false;
};

}  // namespace svx
