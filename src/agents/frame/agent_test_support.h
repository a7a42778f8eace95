// For the agents' tests: an environment whose exit only records the status, and registry entries
// that grant this test's user entitlements.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "agents/frame/agent_daemon.h"
#include "platform/mobile_network_manager.h"
#include "platform/notification_center.h"
#include "platform/plist.h"
#include "platform/qlm_entitlement_registry.h"
#include "platform/roots.h"
#include "platform/system_monitor.h"

namespace svx::agents::testing {

// The process's platform objects, but an exit that records its status instead of ending the test.
struct RecordingEnvironment {
    std::optional<int> exitStatus;
    platform::SystemMonitor systemMonitor;
    platform::MobileNetworkManager networkManager;
    platform::NotificationCenter notificationCenter;

    SVXAgentEnvironment environment() {
        return SVXAgentEnvironment{.systemMonitor = &systemMonitor,
                                   .networkManager = &networkManager,
                                   .notificationCenter = &notificationCenter,
                                   .exitProcess = [this](int status) {
                                       if (!exitStatus)
                                           exitStatus = status;
                                   }};
    }
};

// Grants every program of this test's user `entitlements` in the registry under the current root
// (root-owned files that no one else may write: the tests run as root).
inline void grantThisUser(const platform::Value::Dict& entitlements,
                          const std::string& entryName = "test-user") {
    namespace fs = std::filesystem;
    const fs::path directory =
        platform::Roots::devicePath(platform::qlm::kEntitlementRegistryDevicePath).value();
    fs::create_directories(directory);
    for (fs::path p = directory; p != platform::Roots::root() && p.has_parent_path(); p = p.parent_path())
        ::chmod(p.c_str(), 0755);
    const platform::Value entry(
        platform::Value::Dict{{"user", platform::Value(static_cast<std::int64_t>(::geteuid()))},
                              {"entitlements", platform::Value(entitlements)}});
    const auto bytes = platform::plist::encodeBinary(entry).value();
    const fs::path path = directory / (entryName + ".plist");
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    ::chmod(path.c_str(), 0644);
    platform::qlm::EntitlementRegistry::sharedInstance().reload();
}

}  // namespace svx::agents::testing
