#include "tools/netif/dremmick.h"

#include <algorithm>
#include <cstdio>

#include "platform/format.h"
#include "platform/log.h"
#include "platform/network_interface_registry.h"

namespace svx::netif {

namespace {
using platform::NetworkServicePrimaryRank;
using platform::SystemConfigurationPreferences;

// Class names of the driver framework are at most this long, their end included.
constexpr std::size_t kMaxClassNameLength = 128;

std::string errorText(const platform::Error& error) {
    return SystemConfigurationPreferences::errorString(error.code());
}
}  // namespace

Dremmick::Output Dremmick::Output::standard() {
    return {[](const std::string& text) {
                std::fputs(text.c_str(), stdout);
                std::fflush(stdout);
            },
            [](const std::string& message) {
                // The log ends each message itself.
                std::string_view line = message;
                if (line.ends_with('\n'))
                    line.remove_suffix(1);
                platform::Log::write(platform::LogLevel::Fault, "Dremmick", line);
            }};
}

Dremmick::Dremmick(Output output) : m_output(std::move(output)) {}

void Dremmick::log(const std::string& line) {
    if (m_useSyslog)
        m_output.systemLog(line);
    else
        m_output.standardOutput(line);
}

void Dremmick::printUsage() {
    m_output.standardOutput(
        "options:\n\t[-i <interface>]\n\t[-c <controller>]\n\t[-p] persistent host detection\n"
        "\t[-s] route logging to syslog\n\t[-x] register qlm\n");
}

bool Dremmick::parseArguments(const std::vector<std::string>& arguments) {
    enum class Reading { Nothing, Interfaces, Controllers } reading = Reading::Nothing;
    for (const std::string& argument : arguments) {
        if (argument == "-i") {
            reading = Reading::Interfaces;
        } else if (argument == "-c") {
            reading = Reading::Controllers;
        } else if (argument == "-p") {
            m_persist = true;
            log("Will persist\n");
        } else if (argument == "-x") {
            m_launchEvents = true;
            log("QLM support\n");
        } else if (argument == "-s") {
            m_output.standardOutput("Routing debug output to syslog\n");
            log("Routing debug output to syslog\n");
            m_useSyslog = true;
        } else if (reading == Reading::Interfaces) {
            if (!m_interfaces)
                m_interfaces.emplace();
            m_interfaces->push_back(argument);
            log(platform::format("Looking for interface %s\n", argument));
        } else if (reading == Reading::Controllers) {
            if (!m_controllers)
                m_controllers.emplace();
            m_controllers->push_back(argument);
            log(platform::format("Looking for controller %s\n", argument));
        } else {
            printUsage();
            return false;
        }
    }
    return true;
}

NetworkServicePrimaryRank Dremmick::primaryRank(const platform::fostrel::RegistryEntry& controller) {
    const auto flags = controller.property(platform::kNetworkInterfaceFlagsKey).asIntegral();
    if (flags && (static_cast<std::uint64_t>(*flags) & kNetworkInterfaceFlagNeverPrimary) != 0)
        return NetworkServicePrimaryRank::Never;
    return NetworkServicePrimaryRank::Default;
}

void Dremmick::foundInterfaces(
    SystemConfigurationPreferences& preferences,
    const std::vector<std::shared_ptr<platform::fostrel::RegistryEntry>>& interfaces) {
    for (const auto& interface : interfaces) {
        const auto& parent = interface->parent();
        if (!parent)
            continue;
        std::string controllerName = parent->className();
        if (controllerName.empty())
            continue;
        if (controllerName.size() >= kMaxClassNameLength)
            controllerName.resize(kMaxClassNameLength - 1);
        if (m_controllers) {
            bool conforms = false;
            for (const std::string& name : *m_controllers) {
                if (parent->conformsTo(name)) {
                    log(platform::format("found %s controller \n", name));
                    conforms = true;
                    break;
                }
            }
            if (!conforms)
                continue;
        }
        const NetworkServicePrimaryRank rank = primaryRank(*parent);
        const std::string* bsdName = interface->property(platform::kNetworkInterfaceBSDNameKey).asString();
        if (bsdName == nullptr)
            continue;
        if (m_interfaces) {
            if (std::find(m_interfaces->begin(), m_interfaces->end(), *bsdName) == m_interfaces->end())
                continue;
            log(platform::format("found %s interface\n", *bsdName));
        }
        const std::string* type = interface->property(platform::kNetworkInterfaceTypeKey).asString();
        const std::string* address = interface->property(platform::kNetworkInterfaceAddressKey).asString();
        const platform::NetworkInterfaceConfiguration configuration{*bsdName, type ? *type : "Other",
                                                                    address ? *address : std::string()};
        const std::int64_t status = configure(preferences, configuration, rank);
        if (status != 0)
            log(SystemConfigurationPreferences::errorString(status) + "\n");
        log(platform::format("%s: enabled %s\n", controllerName, *bsdName));
    }
}

std::int64_t Dremmick::configure(SystemConfigurationPreferences& preferences,
                                 const platform::NetworkInterfaceConfiguration& interface,
                                 NetworkServicePrimaryRank rank) {
    if (interface.name.empty() || interface.name.size() > platform::NetworkConfiguration::kMaxStringLength)
        return kStatusCreationFailed;
    if (auto locked = preferences.lock(true); !locked) {
        // Another writer committed since this session read: read again and retry once.
        preferences.synchronize();
        if (auto again = preferences.lock(true); !again)
            return again.error().code();
    }
    std::int64_t status = configureLocked(preferences, interface, rank);
    if (auto unlocked = preferences.unlock(); !unlocked)
        status = unlocked.error().code();
    return status;
}

std::int64_t Dremmick::configureLocked(SystemConfigurationPreferences& preferences,
                                       const platform::NetworkInterfaceConfiguration& interface,
                                       NetworkServicePrimaryRank rank) {
    auto sets = preferences.copyAllSets();
    if (!sets)
        return sets.error().code();
    if (sets->empty()) {
        auto set = preferences.createSet();
        if (!set || !preferences.setCurrentSet(*set) || !preferences.setSetName(*set, kAutomaticSetName))
            return kStatusCreationFailed;
        sets = preferences.copyAllSets();
        if (!sets)
            sets = std::vector<std::string>{*set};
    }

    auto services = preferences.copyAllServices();
    if (!services)
        return services.error().code();
    std::optional<std::string> service;
    for (const std::string& id : *services) {
        auto existing = preferences.serviceInterface(id);
        if (existing && existing->name == interface.name) {
            service = id;
            break;
        }
    }
    log(platform::format("Found existing service %s.\n", service ? *service : std::string("NULL")));
    if (!service) {
        log("No existing service found. Creating new service.\n");
        auto created = preferences.createService(interface);
        if (!created || !preferences.establishDefaultConfiguration(*created))
            return kStatusCreationFailed;
        service = *created;
    }

    log(platform::format("Setting Primary rank to %d.\n", static_cast<int>(rank)));
    if (auto ranked = preferences.setPrimaryRank(*service, rank); !ranked)
        log(ranked.error().code() != 0
                ? platform::format("PqzNetworkServiceSetPrimaryRank: %s\n", errorText(ranked.error()))
                : std::string("PqzNetworkServiceSetPrimaryRank: Failed but no error.\n"));

    for (const std::string& set : *sets) {
        auto added = preferences.addServiceToSet(set, *service);
        if (!added)
            log(platform::format("PqzNetworkSetAddService: %s\n", errorText(added.error())));
        else if (!*added)
            log("PqzNetworkSetAddService: Failed but no error.  Probably already in the set.\n");
    }

    if (auto committed = preferences.commit(); !committed)
        return committed.error().code();
    if (auto applied = preferences.apply(); !applied)
        return applied.error().code();
    return 0;
}

}  // namespace svx::netif
