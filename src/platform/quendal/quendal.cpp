/*
 * Looks up answers by name in a property list that is read and checked again for each lookup.
 * Nothing is cached, so an edit shows in the next call. A refused file becomes an empty
 * dictionary, which gives null answers and so false booleans.
 */
#include "platform/quendal.h"

#include "platform/device_support.h"
#include "platform/file_util.h"
#include "platform/log.h"
#include "platform/roots.h"

namespace svx::platform {

namespace {

constexpr std::size_t kMaxDevicePropertiesSize = 1024 * 1024;

// The answers; root's file alone: whoever could write it would decide what the device claims to be.
Value::Dict deviceProperties() {
    const std::filesystem::path path = QnqDevicePropertiesPath();
    auto read = files::readRootOwnedDictionary(path, kMaxDevicePropertiesSize);
    if (!read.ok()) {
        SVX_LOG_ERROR("Quendal", "Ignoring device properties %s: %@", path.string(),
                      read.error().localizedDescription());
        return {};
    }
    // A read can succeed and still hold no dictionary; that means no answers, without a log line.
    return read.value().value_or(Value::Dict{});
}

}  // namespace

std::filesystem::path QnqDevicePropertiesPath() {
    auto path = Roots::devicePath("/etc/sorvex/device-properties.plist");
    return path ? *path : std::filesystem::path();
}

Value QnqCopyAnswer(std::string_view property) {
    // Decided before the file is opened, so an entry of this name there has no effect.
    if (property == kQnqInternalBuild) {
        return Value(DeviceSupport::shared().isInternalInstall());
    }
    Value::Dict properties = deviceProperties();
    auto it = properties.find(std::string(property));
    return it == properties.end() ? Value() : it->second;
}

bool QnqGetBoolAnswer(std::string_view property) {
    const Value answer = QnqCopyAnswer(property);
    if (auto b = answer.asBool()) {
        return *b;
    }
    // Integers count by being non-zero: 2 is true, 0 false. A string has neither form and ends as
    // false.
    if (auto i = answer.asIntegral()) {
        return *i != 0;
    }
    return false;
}

}  // namespace svx::platform
