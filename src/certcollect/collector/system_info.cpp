#include "certcollect/collector/system_info.h"

#include "platform/device_support.h"
#include "platform/quendal.h"
#include "platform/redaction.h"

namespace svx::certcollect {

namespace {

std::optional<std::string> nonEmpty(std::string text) {
    if (text.empty())
        return std::nullopt;
    return text;
}

std::optional<std::string> stringProperty(const char* name) {
    const platform::Value answer = platform::QnqCopyAnswer(name);
    if (const std::string* text = answer.asString(); text != nullptr && !text->empty())
        return *text;
    return std::nullopt;
}

}  // namespace

FqzSystemInfo& FqzSystemInfo::sharedInstance() {
    static FqzSystemInfo instance;
    return instance;
}

bool FqzSystemInfo::isInternalBuild() const {
    return platform::QnqGetBoolAnswer(platform::kQnqInternalBuild);
}
bool FqzSystemInfo::hasSEP() const {
    return platform::QnqGetBoolAnswer(kFqzHasSEPProperty);
}
std::optional<std::string> FqzSystemInfo::deviceDUID() const {
    return stringProperty(kFqzUniqueDeviceIDProperty);
}
std::optional<std::string> FqzSystemInfo::serialNumber() const {
    return stringProperty(kFqzSerialNumberProperty);
}

std::optional<std::string> FqzSystemInfo::osVersion() const {
    return nonEmpty(platform::DeviceSupport::shared().productVersion());
}
std::optional<std::string> FqzSystemInfo::osBuildVersion() const {
    return nonEmpty(platform::DeviceSupport::shared().productBuildVersion());
}
std::optional<std::string> FqzSystemInfo::productType() const {
    return nonEmpty(platform::DeviceSupport::shared().model());
}
std::optional<std::string> FqzSystemInfo::productName() const {
    return nonEmpty(platform::DeviceSupport::shared().productName());
}

platform::Value redactedDeviceRecordForLog(const platform::Value::Dict& record) {
    platform::Value::Dict shown = record;
    // The request body's names and the event record's.
    for (const char* key : {"serial-number", "duid", "serialNumber", "DUID"})
        if (auto it = shown.find(key); it != shown.end())
            it->second = platform::Value(platform::kRedactedText);
    return platform::redactedForLog(shown);
}

}  // namespace svx::certcollect
