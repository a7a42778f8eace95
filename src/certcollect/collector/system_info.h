// What the device tells the collector about itself: its identifiers, its build and whether it is
// an internal build. From the install's settings and the root-owned device properties, read on
// every call; an entry the device does not give is none.
#pragma once

#include <optional>
#include <string>

#include "platform/value.h"

namespace svx::certcollect {

// Device properties the collector reads besides the platform's own.
inline constexpr const char* kFqzSerialNumberProperty = "SerialNumber";
inline constexpr const char* kFqzUniqueDeviceIDProperty = "UniqueDeviceID";
inline constexpr const char* kFqzHasSEPProperty = "HasSEP";

class FqzSystemInfo {
  public:
    static FqzSystemInfo& sharedInstance();

    bool isInternalBuild() const;
    bool hasSEP() const;
    std::optional<std::string> deviceDUID() const;
    std::optional<std::string> osVersion() const;
    std::optional<std::string> osBuildVersion() const;
    std::optional<std::string> productType() const;
    std::optional<std::string> productName() const;
    std::optional<std::string> serialNumber() const;
};

// A record that holds the device's identifiers (a request body, an event record) as a log line may
// show it: the serial number and the device ID replaced like secrets, the rest through the
// platform's redaction.
platform::Value redactedDeviceRecordForLog(const platform::Value::Dict& record);

}  // namespace svx::certcollect
