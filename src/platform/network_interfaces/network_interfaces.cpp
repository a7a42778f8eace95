#include "platform/network_interfaces.h"

#include <ifaddrs.h>
#include <linux/if_addr.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>

#include "platform/preferences.h"

namespace svx::platform {

namespace {

constexpr const char* kDomain = "com.orvale.svx";

std::string wifiInterface() {
    const Value value = Preferences::shared().copyValue("WiFiInterface", kDomain);
    const std::string* name = value.asString();
    return name ? *name : std::string();
}

bool setting(const char* key) {
    return Preferences::shared().copyValue(key, kDomain).asBool().value_or(false);
}

std::optional<SVXSockAddrWrapper> wrap(const sockaddr* address) {
    if (!address)
        return std::nullopt;
    const socklen_t length = address->sa_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
    return SVXSockAddrWrapper::fromLinux(address, length);
}

// The kernel's flags of each IPv6 address, keyed by interface index and the 16 address bytes.
std::map<std::pair<std::uint32_t, std::string>, std::uint32_t> ipv6Flags() {
    std::map<std::pair<std::uint32_t, std::string>, std::uint32_t> flags;
    const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (fd < 0)
        return flags;
    struct {
        nlmsghdr header;
        ifaddrmsg message;
    } request{};
    request.header.nlmsg_len = NLMSG_LENGTH(sizeof(ifaddrmsg));
    request.header.nlmsg_type = RTM_GETADDR;
    request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    request.message.ifa_family = AF_INET6;
    if (::send(fd, &request, request.header.nlmsg_len, 0) < 0) {
        ::close(fd);
        return flags;
    }
    alignas(nlmsghdr) char buffer[16384];
    bool done = false;
    while (!done) {
        const ssize_t received = ::recv(fd, buffer, sizeof buffer, 0);
        if (received <= 0)
            break;
        const auto total = static_cast<std::size_t>(received);
        for (std::size_t offset = 0; offset + sizeof(nlmsghdr) <= total;) {
            auto* header = reinterpret_cast<nlmsghdr*>(buffer + offset);
            if (header->nlmsg_len < sizeof(nlmsghdr) || header->nlmsg_len > total - offset)
                break;
            offset += NLMSG_ALIGN(header->nlmsg_len);
            if (header->nlmsg_type == NLMSG_DONE || header->nlmsg_type == NLMSG_ERROR) {
                done = true;
                break;
            }
            if (header->nlmsg_type != RTM_NEWADDR)
                continue;
            auto* message = static_cast<ifaddrmsg*>(NLMSG_DATA(header));
            std::uint32_t kernelFlags = message->ifa_flags;
            std::string address;
            int length = static_cast<int>(IFA_PAYLOAD(header));
            for (auto* attribute = IFA_RTA(message); RTA_OK(attribute, length);
                 attribute = RTA_NEXT(attribute, length)) {
                if (attribute->rta_type == IFA_ADDRESS && RTA_PAYLOAD(attribute) == 16)
                    address.assign(static_cast<const char*>(RTA_DATA(attribute)), 16);
                else if (attribute->rta_type == IFA_FLAGS && RTA_PAYLOAD(attribute) == 4)
                    std::memcpy(&kernelFlags, RTA_DATA(attribute), 4);
            }
            std::uint32_t mapped = 0;
            if (kernelFlags & IFA_F_TENTATIVE)
                mapped |= kSVXIPv6AddressFlagTentative;
            if (kernelFlags & IFA_F_DADFAILED)
                mapped |= kSVXIPv6AddressFlagDuplicated;
            if (kernelFlags & IFA_F_DEPRECATED)
                mapped |= kSVXIPv6AddressFlagDeprecated;
            if (kernelFlags & IFA_F_TEMPORARY)
                mapped |= kSVXIPv6AddressFlagTemporary;
            if (!address.empty())
                flags[{message->ifa_index, address}] = mapped;
        }
    }
    ::close(fd);
    return flags;
}

}  // namespace

std::optional<std::vector<NetworkInterfaceAddress>> NetworkInterfaces::copyAddresses(int& errorNumber) {
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) {
        errorNumber = errno;
        return std::nullopt;
    }
    errorNumber = 0;
    const std::string wifi = wifiInterface();
    const auto v6Flags = ipv6Flags();
    std::vector<NetworkInterfaceAddress> addresses;
    for (const ifaddrs* entry = list; entry; entry = entry->ifa_next) {
        if (!entry->ifa_addr ||
            (entry->ifa_addr->sa_family != AF_INET && entry->ifa_addr->sa_family != AF_INET6))
            continue;
        NetworkInterfaceAddress address;
        const bool isWiFi = !wifi.empty() && wifi == entry->ifa_name;
        address.name = isWiFi ? kSVXWiFiInterfaceName : entry->ifa_name;
        address.index = ::if_nametoindex(entry->ifa_name);
        address.isUp = entry->ifa_flags & IFF_UP;
        address.isLoopback = !isWiFi && (entry->ifa_flags & IFF_LOOPBACK);
        address.address = wrap(entry->ifa_addr);
        if (entry->ifa_netmask && entry->ifa_netmask->sa_family != entry->ifa_addr->sa_family)
            address.netmaskOfOtherFamily = true;
        else
            address.netmask = wrap(entry->ifa_netmask);
        // The broadcast or point-to-point peer; a stand-in without one offers its own address.
        address.destination = wrap(entry->ifa_ifu.ifu_broadaddr);
        if (!address.destination && isWiFi)
            address.destination = address.address;
        if (isWiFi) {
            if (setting("WiFiExpensive"))
                address.extendedFlags |= kSVXInterfaceFlagExpensive;
            if (setting("WiFiDirectLink"))
                address.extendedFlags |= kSVXInterfaceFlagDirectLink | kSVXInterfaceFlagAnyInterface;
        }
        if (entry->ifa_addr->sa_family == AF_INET6) {
            const auto* v6 = reinterpret_cast<const sockaddr_in6*>(entry->ifa_addr);
            const auto found =
                v6Flags.find({address.index, std::string(reinterpret_cast<const char*>(&v6->sin6_addr), 16)});
            if (found != v6Flags.end())
                address.ipv6Flags = found->second;
        }
        addresses.push_back(std::move(address));
    }
    ::freeifaddrs(list);
    return addresses;
}

std::optional<Value::Data> NetworkInterfaces::bssidWithInterfaceName(const std::string& name) {
    if (name != kSVXWiFiInterfaceName || wifiInterface().empty())
        return std::nullopt;
    const Value value = Preferences::shared().copyValue("WiFiBSSID", kDomain);
    if (const Value::Data* bssid = value.asData())
        return *bssid;
    return std::nullopt;
}

std::uint32_t NetworkInterfaces::indexOfName(const std::string& name) {
    if (name == kSVXWiFiInterfaceName) {
        const std::string wifi = wifiInterface();
        return wifi.empty() ? 0 : ::if_nametoindex(wifi.c_str());
    }
    return ::if_nametoindex(name.c_str());
}

}  // namespace svx::platform
