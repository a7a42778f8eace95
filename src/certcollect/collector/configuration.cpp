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

std::optional<std::string> textSetting(const char* key) {
    const platform::Value::Dict settings = platform::DeviceSupport::privateSettings(kInstallSettings);
    auto found = settings.find(key);
    if (found != settings.end())
        if (const std::string* text = found->second.asString(); text != nullptr && !text->empty())
            return *text;
    return std::nullopt;
}

std::string urlSetting(const char* key, const char* fallback) {
    return textSetting(key).value_or(fallback);
}

}  // namespace

std::string BrvConfiguration::federateRootURL() const {
    std::string url = urlSetting(kBrvFederateRootURLSetting, kBrvDefaultFederateRootURL);
    return url.back() == '/' ? url : url + "/";
}

std::string BrvConfiguration::statisticsURL() const {
    return urlSetting(kBrvStatisticsURLSetting, kBrvDefaultStatisticsURL);
}

std::optional<std::string> BrvConfiguration::caCertificateFile() const {
    return textSetting(kBrvCAFileSetting);
}

}  // namespace svx::certcollect
