// What a Bluetooth pipe link needs from around it for its diagnostics: the install kind, its
// switches, the metric counters, the serial log and the diagnostic log collection. The process's
// form reads the real settings; a test replaces what it watches.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace svx {

struct SVXBTLinkEnvironment {
    // Stream bytes are printed in corruption lines only on internal installs.
    std::function<bool()> isInternalInstall;
    // A boolean of the daemon's settings domain, read at each use (missing: false).
    std::function<bool(std::string_view key)> boolSetting;
    // Adds `value` to the analytics counter of that name.
    std::function<void(const std::string& name, std::int64_t value)> submitAggregateMetric;
    // Submits one simple metric to the metrics server.
    std::function<void(std::uint32_t metricID, std::int64_t value)> submitQldMetric;
    // The diagnostic log collection (component, reason, two numbers); empty when the platform has
    // none, and then nothing is collected.
    std::function<void(const std::string& component, const std::string& reason, int, int)> collectLogs;
    // Kernel trace points (none on Linux).
    std::function<void(std::uint32_t code)> trace;
    // The serial log and the private directory its copies go to.
    std::filesystem::path serialLogPath;
    std::filesystem::path serialLogCopyDirectory;

    static SVXBTLinkEnvironment production();
};

}  // namespace svx
