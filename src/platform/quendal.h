// Device properties: answers the device gives about itself by name ("InternalBuild", capability
// names, "MultiUserMode", …).
//
// Linux has no such service: the answers are the dictionary of the property list
// $SORVEX_ROOT/etc/sorvex/device-properties.plist, trusted only when it is a regular file of root
// that neither group nor others can write (anything else is ignored with one log line: no local
// user may switch on internal-only behaviour). Read on every call. An absent answer is false.
// "InternalBuild" is the install's own switch, DeviceSupport::isInternalInstall(), so that the
// device has one.
#pragma once

#include <filesystem>
#include <string_view>

#include "platform/value.h"

namespace svx::platform {

inline constexpr const char* kQnqInternalBuild = "InternalBuild";
// Whether the device runs several users (the host's multi-user configuration).
inline constexpr const char* kQnqMultiUserMode = "MultiUserMode";

// The answer for `property`, null when there is none.
Value QnqCopyAnswer(std::string_view property);
// The answer as a boolean: false when absent or not a boolean or number.
bool QnqGetBoolAnswer(std::string_view property);
// Where the answers are read from.
std::filesystem::path QnqDevicePropertiesPath();

}  // namespace svx::platform
