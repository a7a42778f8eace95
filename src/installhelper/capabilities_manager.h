// Checks a bundle's "UIRequiredDeviceCapabilities" against the device's properties, and refuses
// identifiers on the installation blacklist. No state.
#pragma once

#include "platform/error.h"
#include "platform/value.h"

namespace svx::installhelper {

inline constexpr const char* kPqiCapabilitiesMatchKey = "CapabilitiesMatch";
inline constexpr const char* kPqiMismatchedCapabilitiesKey = "MismatchedCapabilities";
inline constexpr const char* kPqiAppBlacklistedKey = "AppBlacklisted";
inline constexpr const char* kPqiCapabilitiesBundleIdentifierOption = "DwBundleIdentifier";

class PqiCapabilitiesManager {
  public:
    static PqiCapabilitiesManager& defaultManager();

    // `capabilities`: an array (each name required true) or a map (name -> required value).
    platform::Result<platform::Value::Dict> checkCapabilities(const platform::Value& capabilities,
                                                              const platform::Value::Dict* options);
};

}  // namespace svx::installhelper
