// The device's interface addresses as the links see them. The interface that serves as Wi-Fi is
// named by the setting "WiFiInterface" (a Linux interface name) and is reported under the device's
// Wi-Fi name "en0", never as a loopback interface (a loopback interface may stand in for the radio);
// its expensive and direct-link marks ("WiFiExpensive", "WiFiDirectLink") and BSSID ("WiFiBSSID",
// bytes) come from the settings too, all in the domain "com.orvale.svx". IPv6 address flags come
// from the kernel's address list.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/sock_addr_wrapper.h"
#include "platform/value.h"

namespace svx::platform {

inline constexpr const char* kSVXWiFiInterfaceName = "en0";
// Extended interface flags.
inline constexpr std::uint64_t kSVXInterfaceFlagExpensive = 0x4000;
inline constexpr std::uint64_t kSVXInterfaceFlagAnyInterface = 0x20000;
inline constexpr std::uint64_t kSVXInterfaceFlagDirectLink = 0x100000;
// IPv6 address flags.
inline constexpr std::uint32_t kSVXIPv6AddressFlagTentative = 0x02;
inline constexpr std::uint32_t kSVXIPv6AddressFlagDuplicated = 0x04;
inline constexpr std::uint32_t kSVXIPv6AddressFlagDetached = 0x08;
inline constexpr std::uint32_t kSVXIPv6AddressFlagDeprecated = 0x10;
inline constexpr std::uint32_t kSVXIPv6AddressFlagTemporary = 0x80;

struct NetworkInterfaceAddress {
    std::string name;
    std::uint32_t index = 0;
    bool isUp = false;
    bool isLoopback = false;
    std::optional<SVXSockAddrWrapper> address;
    std::optional<SVXSockAddrWrapper> netmask;
    // The entry had a netmask of another family than its address.
    bool netmaskOfOtherFamily = false;
    std::optional<SVXSockAddrWrapper> destination;
    std::uint64_t extendedFlags = 0;
    std::uint32_t ipv6Flags = 0;
};

class NetworkInterfaces {
  public:
    // Every interface address in the system's order; none (with the error number) when the list
    // cannot be read.
    static std::optional<std::vector<NetworkInterfaceAddress>> copyAddresses(int& errorNumber);
    // The BSSID of the Wi-Fi network the interface is associated with; none when unknown.
    static std::optional<Value::Data> bssidWithInterfaceName(const std::string& name);
    // The interface index of that name here; 0 when unknown.
    static std::uint32_t indexOfName(const std::string& name);
};

}  // namespace svx::platform
