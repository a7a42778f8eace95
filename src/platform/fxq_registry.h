// The I/O registry, as far as the crash-log tool asks it: the power-management unit's record of
// the last restart and the platform expert's serial number.
//
// Linux has neither. They are the property list "/etc/sorvex/registry.plist" under the root, read
// only when it is a regular file of root (or of this user) that nobody else can write: a dictionary
// whose "PMU" entry holds the record's properties and whose "FxqPlatformSerialNumber" the serial
// number. No file, no record.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/error.h"
#include "platform/value.h"

namespace svx::platform {

inline constexpr const char* kFxqRegistryDevicePath = "/etc/sorvex/registry.plist";

class FxqRegistry {
  public:
    // The properties of the first service of `serviceClass` whose properties hold every entry of
    // `match`; nothing when none does. Only the power-management service ("FxqService") is known.
    static std::optional<Value::Dict> matchingServiceProperties(std::string_view serviceClass,
                                                                const Value::Dict& match);
    // Sets one property of that service; the registry file is replaced atomically.
    static Result<void> setServiceProperty(std::string_view serviceClass, const std::string& key,
                                           Value value);
    // "FxqPlatformSerialNumber" of the platform expert device.
    static std::optional<std::string> platformSerialNumber();
};

}  // namespace svx::platform
