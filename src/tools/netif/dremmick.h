// The network interface tool: makes each kernel network interface a configured network service,
// in every network set, with a primary rank from its controller's flags.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/fostrel.h"
#include "platform/system_configuration_preferences.h"

namespace svx::netif {

// The controller flag that keeps its interfaces from being the primary service.
inline constexpr std::uint32_t kNetworkInterfaceFlagNeverPrimary = 0x20000000;
inline constexpr const char* kAutomaticSetName = "Automatic";
// The status of the tool's own creation failures.
inline constexpr std::int64_t kStatusCreationFailed = 1001;

class Dremmick {
  public:
    // Where text goes: standard output, or the system log (one message each).
    struct Output {
        std::function<void(const std::string& text)> standardOutput;
        std::function<void(const std::string& message)> systemLog;
        static Output standard();
    };

    explicit Dremmick(Output output);

    // Reads the arguments (without the program's name) left to right; false when a bare argument
    // came before any "-i" or "-c": the usage was printed and reading stopped there.
    bool parseArguments(const std::vector<std::string>& arguments);

    bool useSyslog() const { return m_useSyslog; }
    bool persist() const { return m_persist; }
    bool registersLaunchEvents() const { return m_launchEvents; }
    const std::optional<std::vector<std::string>>& interfaces() const { return m_interfaces; }
    const std::optional<std::vector<std::string>>& controllers() const { return m_controllers; }

    // Makes each of the interfaces (entries of class "FxqNetworkInterface") a configured service.
    void foundInterfaces(platform::SystemConfigurationPreferences& preferences,
                         const std::vector<std::shared_ptr<platform::fostrel::RegistryEntry>>& interfaces);

    // Never when the controller's own "NetworkInterfaceFlags" have kNetworkInterfaceFlagNeverPrimary.
    static platform::NetworkServicePrimaryRank primaryRank(
        const platform::fostrel::RegistryEntry& controller);

    // Sends a line (ending in "\n") through the current route.
    void log(const std::string& line);

  private:
    // The status of making one interface a service.
    std::int64_t configure(platform::SystemConfigurationPreferences& preferences,
                           const platform::NetworkInterfaceConfiguration& interface,
                           platform::NetworkServicePrimaryRank rank);
    std::int64_t configureLocked(platform::SystemConfigurationPreferences& preferences,
                                 const platform::NetworkInterfaceConfiguration& interface,
                                 platform::NetworkServicePrimaryRank rank);
    void printUsage();

    Output m_output;
    bool m_useSyslog = false;
    bool m_persist = false;
    bool m_launchEvents = false;
    std::optional<std::vector<std::string>> m_interfaces;
    std::optional<std::vector<std::string>> m_controllers;
};

}  // namespace svx::netif
