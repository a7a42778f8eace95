#include "platform/network_interface_registry.h"

// <net/if.h> first: the kernel's headers leave out what it declares when it came before them.
#include <net/if.h>
#include <net/if_arp.h>

#include <linux/ethtool.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <string>

#include "platform/file_util.h"
#include "platform/log.h"
#include "platform/power_state.h"
#include "platform/roots.h"

namespace svx::platform {

namespace {
namespace fs = std::filesystem;
constexpr const char* kLogCategory = "NetworkInterfaces";

// The first line of a small attribute file of sysfs.
std::optional<std::string> attribute(const fs::path& path) {
    std::ifstream in(path);
    std::string line;
    if (!in || !std::getline(in, line) || line.size() > 256)
        return std::nullopt;
    return line;
}

// The driver the kernel names for an interface without a device of its own.
std::optional<std::string> reportedDriver(const std::string& name) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return std::nullopt;
    ethtool_drvinfo info{};
    info.cmd = ETHTOOL_GDRVINFO;
    ifreq request{};
    std::memcpy(request.ifr_name, name.data(), name.size());
    request.ifr_data = reinterpret_cast<char*>(&info);
    const int result = ::ioctl(fd, SIOCETHTOOL, &request);
    ::close(fd);
    if (result != 0)
        return std::nullopt;
    std::string driver(info.driver, ::strnlen(info.driver, sizeof info.driver));
    if (driver.empty())
        return std::nullopt;
    return driver;
}

std::optional<std::string> driverOf(const fs::path& interfaceDir, const std::string& name) {
    std::error_code ec;
    const fs::path link = fs::read_symlink(interfaceDir / "device" / "driver", ec);
    if (!ec && !link.filename().empty())
        return link.filename().string();
    return reportedDriver(name);
}

std::string typeOf(const fs::path& interfaceDir) {
    std::error_code ec;
    if (fs::exists(interfaceDir / "wireless", ec) || fs::exists(interfaceDir / "phy80211", ec))
        return "IEEE80211";
    return attribute(interfaceDir / "type") == std::to_string(ARPHRD_ETHER) ? "Ethernet" : "Other";
}

// The administrator's flags per driver; empty (logged) when the file is absent or not trusted.
std::map<std::string, std::uint32_t> controllerFlags() {
    std::map<std::string, std::uint32_t> flags;
    const fs::path path = NetworkInterfaceRegistry::controllerSettingsPath();
    auto settings = files::readRootOwnedDictionary(path, NetworkInterfaceRegistry::kMaxSettingsSize);
    if (!settings) {
        SVX_LOG_ERROR(kLogCategory, "Ignoring %s: %@", path.string(),
                      settings.error().localizedDescription());
        return flags;
    }
    if (!*settings)
        return flags;
    for (const auto& [driver, value] : **settings) {
        const Value& given = value[kNetworkInterfaceFlagsKey];
        const auto number = given.asIntegral();
        if (number && *number >= 0 && *number <= 0xffffffff)
            flags[driver] = static_cast<std::uint32_t>(*number);
        else if (value.asDict() == nullptr || !given.isNull())
            SVX_LOG_ERROR(kLogCategory, "Ignoring the flags of %s in %s: not a 32-bit number", driver,
                          path.string());
    }
    return flags;
}
}  // namespace

fs::path NetworkInterfaceRegistry::controllerSettingsPath() {
    return Roots::devicePath("/etc/sorvex/network-controllers.plist").value();
}

Result<std::unique_ptr<NetworkInterfaceRegistry>> NetworkInterfaceRegistry::create(bool notify) {
    qlm::UniqueFd socket;
    if (notify) {
        socket = qlm::UniqueFd(::socket(AF_NETLINK, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, NETLINK_ROUTE));
        sockaddr_nl address{};
        address.nl_family = AF_NETLINK;
        address.nl_groups = RTMGRP_LINK;
        if (socket.get() < 0 ||
            ::bind(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
            return Error::withDescription(
                files::kFileErrorDomain, errno,
                std::string("Cannot watch network interfaces: ") + std::strerror(errno));
    }
    return std::unique_ptr<NetworkInterfaceRegistry>(new NetworkInterfaceRegistry(std::move(socket)));
}

NetworkInterfaceRegistry::~NetworkInterfaceRegistry() = default;

std::vector<std::shared_ptr<fostrel::RegistryEntry>> NetworkInterfaceRegistry::next() {
    struct Found {
        std::int64_t index;
        std::string name;
        fs::path dir;
    };
    std::vector<Found> found;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(PowerState::sysfsBase() / "class" / "net", ec)) {
        const std::string name = entry.path().filename().string();
        // The names are the kernel's, but they name files and go into a fixed-size request.
        if (!files::isPlainPathComponent(name) || name.size() >= IFNAMSIZ)
            continue;
        const auto index = attribute(entry.path() / "ifindex");
        char* end = nullptr;
        const long long number = index ? std::strtoll(index->c_str(), &end, 10) : 0;
        if (!index || end == index->c_str() || *end != '\0' || number <= 0 || m_yielded.contains(number))
            continue;
        found.push_back({number, name, entry.path()});
    }
    std::sort(found.begin(), found.end(), [](const Found& a, const Found& b) { return a.index < b.index; });

    std::vector<std::shared_ptr<fostrel::RegistryEntry>> entries;
    if (found.empty())
        return entries;
    const auto flags = controllerFlags();
    for (const Found& interface : found) {
        m_yielded.insert(interface.index);
        std::shared_ptr<fostrel::RegistryEntry> controller;
        if (auto driver = driverOf(interface.dir, interface.name)) {
            Value::Dict properties;
            if (const auto it = flags.find(*driver); it != flags.end())
                properties[kNetworkInterfaceFlagsKey] = Value(static_cast<std::int64_t>(it->second));
            controller = std::make_shared<fostrel::RegistryEntry>(std::vector<std::string>{*driver},
                                                                  std::move(properties));
        }
        Value::Dict properties{{kNetworkInterfaceBSDNameKey, Value(interface.name)},
                               {kNetworkInterfaceTypeKey, Value(typeOf(interface.dir))}};
        if (auto address = attribute(interface.dir / "address"))
            properties[kNetworkInterfaceAddressKey] = Value(*address);
        entries.push_back(std::make_shared<fostrel::RegistryEntry>(
            std::vector<std::string>{kNetworkInterfaceClass}, std::move(properties), std::move(controller)));
    }
    return entries;
}

void NetworkInterfaceRegistry::drainNotifications() {
    if (m_socket.get() < 0)
        return;
    std::array<char, 8192> buffer;
    for (;;) {
        const ssize_t n = ::recv(m_socket.get(), buffer.data(), buffer.size(), 0);
        if (n < 0 && errno == EINTR)
            continue;
        // ENOBUFS: messages were lost, which next() makes good by looking at every interface.
        if (n < 0 && errno == ENOBUFS)
            continue;
        if (n <= 0)
            return;
    }
}

}  // namespace svx::platform
