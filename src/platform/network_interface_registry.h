// The kernel's network interfaces as entries of the driver framework's service plane.
//
// They come from $SORVEX_SYSFS_DIR/class/net (default /sys/class/net): each interface is an entry
// of class "FxqNetworkInterface" with its "BSD Name" (the kernel's name), "Type" and "Address";
// its parent, the controller, is an entry of the class named after the interface's driver: the
// driver of its device (class/net/<name>/device/driver), or for a virtual interface, which has no
// device, the driver the kernel reports for it. An interface whose driver is unknown (loopback)
// has no parent. The controller's "NetworkInterfaceFlags" (32 bits) are a per-driver setting of
// the administrator's: the root-owned property list controllerSettingsPath(), a dictionary from
// driver names to dictionaries that may hold "NetworkInterfaceFlags".
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <set>
#include <vector>

#include "platform/error.h"
#include "platform/fostrel.h"
#include "platform/qlm_unique_fd.h"

namespace svx::platform {

inline constexpr const char* kNetworkInterfaceClass = "FxqNetworkInterface";
inline constexpr const char* kNetworkInterfaceBSDNameKey = "BSD Name";
inline constexpr const char* kNetworkInterfaceTypeKey = "Type";
inline constexpr const char* kNetworkInterfaceAddressKey = "Address";
inline constexpr const char* kNetworkInterfaceFlagsKey = "NetworkInterfaceFlags";

class NetworkInterfaceRegistry {
  public:
    // The per-driver settings: /etc/sorvex/network-controllers.plist under the root.
    static std::filesystem::path controllerSettingsPath();
    // The largest settings file read.
    static constexpr std::size_t kMaxSettingsSize = 256 * 1024;

    // With `notify`, fd() turns readable when an interface may have appeared (rtnetlink's link
    // messages); failing to subscribe to those is an error.
    static Result<std::unique_ptr<NetworkInterfaceRegistry>> create(bool notify);
    ~NetworkInterfaceRegistry();
    NetworkInterfaceRegistry(const NetworkInterfaceRegistry&) = delete;
    NetworkInterfaceRegistry& operator=(const NetworkInterfaceRegistry&) = delete;

    // The interfaces there now that were not yielded before (by interface index), in index order.
    std::vector<std::shared_ptr<fostrel::RegistryEntry>> next();
    // The notification socket; -1 without `notify`.
    int fd() const { return m_socket.get(); }
    // Reads the pending notifications (their content does not matter: next() looks again).
    void drainNotifications();

  private:
    explicit NetworkInterfaceRegistry(qlm::UniqueFd socket) : m_socket(std::move(socket)) {}
    qlm::UniqueFd m_socket;
    std::set<std::int64_t> m_yielded;
};

}  // namespace svx::platform
