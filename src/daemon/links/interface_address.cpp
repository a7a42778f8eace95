/*
 * Builds interface addresses from the host's interface entries or from bytes received from a peer,
 * and writes them out in that byte form. Both ways in end in initWithInterfaceAddress, which
 * refuses an incomplete entry. The form is a flags byte, three socket address records, the name
 * and the BSSID, each field after the flags led by a length byte. The writer puts a prefix byte in
 * front, while the reader expects to start at the flags, so the prefix must be taken off in
 * between.
 */
#include "daemon/links/interface_address.h"

#include <algorithm>
#include <cstring>

#include "platform/format.h"

namespace svx {

namespace {
constexpr std::uint8_t kFlagZwql = 0x01;
constexpr std::uint8_t kFlagExpensive = 0x02;
// One less than a length byte can hold, because the announced length includes the terminating 0:
// 254 + 1 = 255.
constexpr std::size_t kMaxNameLength = 254;
constexpr std::size_t kMaxBSSIDLength = 255;

// Writes one record of the byte form, or a single 0 for none; returns the bytes written.
std::size_t putRecord(std::uint8_t* out, const std::optional<platform::SVXSockAddrWrapper>& wrapper) {
    // The length is also the record's own first byte, which is how takeRecord finds the end
    // without a separate count.
    const std::size_t length = wrapper ? wrapper->length() : 0;
    if (length == 0) {
        out[0] = 0;
        return 1;
    }
    std::memcpy(out, wrapper->record().bytes, length);
    return length;
}

// Reads the length byte at `pos` and the record it announces. False when the record runs past the
// end or the byte after it (the next field's length) does not exist, or the record is longer than
// a socket address can be; `record` stays empty for a 0 length.
bool takeRecord(const std::uint8_t* p, std::size_t n, std::size_t& pos,
                std::optional<platform::SVXSockAddrStorage>& record) {
    if (pos >= n)
        return false;
    const std::size_t k = p[pos];
    if (k == 0) {
        pos += 1;
        return true;
    }
    // The extra 1 demands a byte after the record. With n = 20 and pos = 1, a record of 16 passes
    // (18 needed) and one of 19 fails (21 needed).
    if (k > platform::kSVXSockAddrStorageSize || n < pos + k + 1)
        return false;
    platform::SVXSockAddrStorage storage;
    std::memcpy(storage.bytes, p + pos, k);
    record = storage;
    pos += k;
    return true;
}
}  // namespace

std::optional<SVXInterfaceAddress> SVXInterfaceAddress::initWithInterfaceAddress(
    const platform::NetworkInterfaceAddress& entry, std::uint8_t bflags,
    const std::optional<platform::Value::Data>& bssid) {
    // All three addresses are required. A record sent as a single 0 is read without error but
    // leaves its field empty, so the entry is refused here.
    if (!entry.address || !entry.netmask || !entry.destination)
        return std::nullopt;
    SVXInterfaceAddress result;
    result.m_address = *entry.address;
    result.m_netmask = *entry.netmask;
    result.m_destination = *entry.destination;
    result.m_zwql = bflags & kFlagZwql;
    result.m_expensive = bflags & kFlagExpensive;
    if (!entry.name.empty()) {
        result.m_name = entry.name;
        result.m_index = platform::NetworkInterfaces::indexOfName(entry.name);
        // A BSSID from the wire is taken as it is, even when empty; without one it is looked up by
        // interface name, and a failed lookup refuses the whole address. An entry with no name
        // skips both and keeps no BSSID.
        if (bssid) {
            result.m_bssid = *bssid;
        } else {
            auto found = platform::NetworkInterfaces::bssidWithInterfaceName(entry.name);
            if (!found)
                return std::nullopt;
            result.m_bssid = std::move(*found);
        }
    }
    return result;
}

std::optional<SVXInterfaceAddress> SVXInterfaceAddress::interfaceAddress(
    const platform::NetworkInterfaceAddress& entry, std::uint64_t eflags) {
    const std::uint8_t bflags = ((eflags & platform::kSVXInterfaceFlagDirectLink) ? kFlagZwql : 0) |
                                ((eflags & platform::kSVXInterfaceFlagExpensive) ? kFlagExpensive : 0);
    return initWithInterfaceAddress(entry, bflags, std::nullopt);
}

// The caller provides the room, as nothing is checked here: up to 514 bytes plus the three
// records, from 2 leading bytes, 256 for the name and 256 for the BSSID. Longer names and BSSIDs
// are cut. Returns the bytes written, prefix included.
std::int32_t SVXInterfaceAddress::getTransmittableBytes(std::uint8_t* bytes, std::uint8_t prefix) const {
    bytes[0] = prefix;
    bytes[1] = static_cast<std::uint8_t>((m_zwql ? kFlagZwql : 0) | (m_expensive ? kFlagExpensive : 0));
    std::size_t pos = 2;
    pos += putRecord(bytes + pos, m_address);
    pos += putRecord(bytes + pos, m_netmask);
    pos += putRecord(bytes + pos, m_destination);
    const std::size_t nameLength = std::min(m_name.size(), kMaxNameLength);
    // The name "en0" goes out as 4, e, n, 0 and a zero byte.
    bytes[pos++] = static_cast<std::uint8_t>(nameLength + 1);
    std::memcpy(bytes + pos, m_name.data(), nameLength);
    pos += nameLength;
    bytes[pos++] = 0;
    const std::size_t bssidLength = std::min(m_bssid.size(), kMaxBSSIDLength);
    bytes[pos++] = static_cast<std::uint8_t>(bssidLength);
    // An empty vector may have a null data pointer, which memcpy must not be given even for zero
    // bytes.
    if (bssidLength > 0)
        std::memcpy(bytes + pos, m_bssid.data(), bssidLength);
    pos += bssidLength;
    return static_cast<std::int32_t>(pos);
}

std::optional<SVXInterfaceAddress> SVXInterfaceAddress::interfaceAddressWithTransmittedBytes(
    const std::uint8_t* p, std::int32_t length, const std::optional<std::string>& localInterfaceName) {
    // Also turns away negative lengths, which would become huge in the unsigned conversion below.
    if (!p || length < 2)
        return std::nullopt;
    const std::size_t n = static_cast<std::size_t>(length);
    const std::uint8_t flags = p[0];
    std::size_t pos = 1;
    std::optional<platform::SVXSockAddrStorage> address, netmask, destination;
    if (!takeRecord(p, n, pos, address) || !takeRecord(p, n, pos, netmask) ||
        !takeRecord(p, n, pos, destination))
        return std::nullopt;
    // The name: at most the announced bytes, up to the first 0 (the sender's terminator is not
    // relied on).
    if (pos >= n)
        return std::nullopt;
    const std::size_t k = p[pos];
    if (n < pos + k + 2)
        return std::nullopt;
    platform::NetworkInterfaceAddress entry;
    if (k > 0) {
        const auto* name = reinterpret_cast<const char*>(p + pos + 1);
        entry.name.assign(name, strnlen(name, k));
        pos += k + 1;
    } else {
        pos += 2;
    }
    // Needed for the empty-name branch: its step of 2 can land exactly on the end, while a
    // non-empty name has already been checked to leave one more byte.
    if (pos >= n)
        return std::nullopt;
    const std::size_t b = p[pos];
    // Bytes beyond the BSSID are accepted and ignored.
    if (n < pos + b + 1)
        return std::nullopt;
    const platform::Value::Data bssid(p + pos + 1, p + pos + 1 + b);
    // Address and destination must hold every field of their family; a netmask may be shorter.
    if (address)
        entry.address = platform::SVXSockAddrWrapper::wrapperWithRecord(*address);
    if (netmask)
        entry.netmask = platform::SVXSockAddrWrapper::wrapperWithNetmaskRecord(*netmask);
    if (destination)
        entry.destination = platform::SVXSockAddrWrapper::wrapperWithRecord(*destination);
    // An IPv6 scope is an interface index that means something on its own host only, so the
    // sender's is replaced by the index of the local interface.
    if (entry.address && localInterfaceName && entry.address->family() == platform::kSVXAddressFamilyIPv6)
        entry.address->setScopeID(platform::NetworkInterfaces::indexOfName(*localInterfaceName));
    return initWithInterfaceAddress(entry, flags, bssid);
}

std::string SVXInterfaceAddress::description() const {
    return platform::format("<%@/%@/%@/%@/%@/%@/%@>", m_address.description(), m_netmask.description(),
                            m_destination.description(), m_name, platform::Value(m_bssid),
                            m_zwql ? "YES" : "NO", m_expensive ? "YES" : "NO");
}

}  // namespace svx
