#include "daemon/links/bt_link_environment.h"

#include "platform/device_support.h"
#include "platform/log.h"
#include "platform/preferences.h"
#include "platform/roots.h"

namespace svx {

namespace {
constexpr const char* kSettingsDomain = "com.orvale.svx";
constexpr const char* kLogCategory = "SVXBTLink";

std::filesystem::path deviceFile(std::string_view devicePath) {
    auto path = platform::Roots::devicePath(devicePath);
    return path ? *path : std::filesystem::path();
}
}  // namespace

SVXBTLinkEnvironment SVXBTLinkEnvironment::production() {
    SVXBTLinkEnvironment environment;
    environment.isInternalInstall = [] { return platform::DeviceSupport::shared().isInternalInstall(); };
    environment.boolSetting = [](std::string_view key) {
        return platform::Preferences::shared().copyValue(key, kSettingsDomain).asBool().value_or(false);
    };
    // No analytics or metrics server runs here: the figures go to the debug log.
    environment.submitAggregateMetric = [](const std::string& name, std::int64_t value) {
        SVX_LOG_DEBUG(kLogCategory, "analytics %@ += %lld", name, static_cast<long long>(value));
    };
    environment.submitQldMetric = [](std::uint32_t metricID, std::int64_t value) {
        SVX_LOG_DEBUG(kLogCategory, "metric %x = %lld", metricID, static_cast<long long>(value));
    };
    environment.serialLogPath = deviceFile("/dev/uart.log");
    environment.serialLogCopyDirectory = deviceFile("/var/mobile/Library/Logs/Sorvex/uart");
    return environment;
}

}  // namespace svx
