#include "daemon/links/interface_address.h"

#include "platform/format.h"

namespace svx {

std::optional<SVXInterfaceAddress> SVXInterfaceAddress::interfaceAddress(
    const platform::NetworkInterfaceAddress& entry, std::uint64_t eflags) {
    if (!entry.address || !entry.netmask || !entry.destination)
        return std::nullopt;
    SVXInterfaceAddress result;
    result.m_address = *entry.address;
    result.m_netmask = *entry.netmask;
    result.m_destination = *entry.destination;
    result.m_zwql = eflags & platform::kSVXInterfaceFlagDirectLink;
    result.m_expensive = eflags & platform::kSVXInterfaceFlagExpensive;
    if (!entry.name.empty()) {
        auto bssid = platform::NetworkInterfaces::bssidWithInterfaceName(entry.name);
        if (!bssid)
            return std::nullopt;
        result.m_name = entry.name;
        result.m_index = platform::NetworkInterfaces::indexOfName(entry.name);
        result.m_bssid = std::move(*bssid);
    }
    return result;
}

std::string SVXInterfaceAddress::description() const {
    return platform::format("<%@/%@/%@/%@/%@/%@/%@>", m_address.description(), m_netmask.description(),
                            m_destination.description(), m_name, platform::Value(m_bssid),
                            m_zwql ? "YES" : "NO", m_expensive ? "YES" : "NO");
}

}  // namespace svx
