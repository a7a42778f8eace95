#include "certcollect/collector/configuration.h"

#include "platform/device_support.h"

namespace svx::certcollect {

namespace {

constexpr const char* kInstallSettings = "/etc/sorvex/install.plist";

}  // namespace

BrvConfiguration& BrvConfiguration::sharedConfiguration() {
    static BrvConfiguration configuration;
    return configuration;
}

namespace {

std::string urlSetting(const char* key, const char* fallback) {
    const platform::Value::Dict settings = platform::DeviceSupport::privateSettings(kInstallSettings);
    auto found = settings.find(key);
    if (found != settings.end())
        if (const std::string* url = found->second.asString(); url != nullptr && !url->empty())
            return *url;
    return fallback;
}

}  // namespace

std::string BrvConfiguration::federateRootURL() const {
    std::string url = urlSetting(kBrvFederateRootURLSetting, kBrvDefaultFederateRootURL);
    return url.back() == '/' ? url : url + "/";
}

std::string BrvConfiguration::statisticsURL() const {
    return urlSetting(kBrvStatisticsURLSetting, kBrvDefaultStatisticsURL);
}

}  // namespace svx::certcollect
