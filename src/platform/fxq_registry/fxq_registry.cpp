/*
 * Answers lookups from the registry property list and rewrites it to change one property. Nothing
 * is kept between calls: each one reads the list again through DeviceSupport::privateSettings, so
 * a lookup sees what an earlier set wrote. The lookups fold an absent entry and one of the wrong
 * type into the same empty result.
 */
#include "platform/fxq_registry.h"

#include <cerrno>

#include "platform/device_support.h"
#include "platform/file_util.h"
#include "platform/plist.h"
#include "platform/roots.h"

namespace svx::platform {

namespace {

constexpr const char* kPowerManagementEntry = "PMU";
constexpr const char* kServiceClass = "FxqService";

}  // namespace

std::optional<Value::Dict> FxqRegistry::matchingServiceProperties(std::string_view serviceClass,
                                                                  const Value::Dict& match) {
    if (serviceClass != kServiceClass) {
        return std::nullopt;
    }
    const Value::Dict registry = DeviceSupport::privateSettings(kFxqRegistryDevicePath);
    auto it = registry.find(kPowerManagementEntry);
    // A "PMU" entry that is not a dictionary counts as no record, just like a missing one.
    if (it == registry.end() || !it->second.asDict()) {
        return std::nullopt;
    }
    const Value::Dict& properties = *it->second.asDict();
    // One absent or unequal entry rejects the record, while an empty `match` accepts whatever
    // record exists.
    for (const auto& [key, wanted] : match) {
        auto found = properties.find(key);
        if (found == properties.end() || !(found->second == wanted)) {
            return std::nullopt;
        }
    }
    return properties;
}

Result<void> FxqRegistry::setServiceProperty(std::string_view serviceClass, const std::string& key,
                                             Value value) {
    if (serviceClass != kServiceClass) {
        return Error::withDescription(files::kFileErrorDomain, ENOENT, "no such registry service");
    }
    // The whole registry is loaded because the whole file is replaced below; entries left out
    // here, such as the serial number, would be lost.
    Value::Dict registry = DeviceSupport::privateSettings(kFxqRegistryDevicePath);
    Value::Dict properties;
    if (auto it = registry.find(kPowerManagementEntry); it != registry.end() && it->second.asDict()) {
        properties = *it->second.asDict();
    }
    properties[key] = std::move(value);
    registry[kPowerManagementEntry] = std::move(properties);
    auto bytes = plist::encodeBinary(Value(std::move(registry)));
    if (!bytes) {
        return bytes.error();
    }
    auto path = Roots::devicePath(kFxqRegistryDevicePath);
    if (!path) {
        return path.error();
    }
    // Mode 0644 keeps writing to the owner, which the next read requires before it accepts the
    // file.
    return files::writeAtomically(*path, *bytes, 0644);
}

std::optional<std::string> FxqRegistry::platformSerialNumber() {
    const Value::Dict registry = DeviceSupport::privateSettings(kFxqRegistryDevicePath);
    auto it = registry.find("FxqPlatformSerialNumber");
    if (it == registry.end() || !it->second.asString()) {
        return std::nullopt;
    }
    // Longer serial numbers are cut to their first 64 bytes; shorter ones come back whole.
    return it->second.asString()->substr(0, 64);
}

}  // namespace svx::platform
