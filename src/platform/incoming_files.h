// Where files that arrive over the local link land, before their message takes them over.
#pragma once

#include <filesystem>

#include "platform/roots.h"

namespace svx::platform {

inline constexpr const char* kIncomingFilesDevicePath = "/var/mobile/Library/Sorvex/IncomingFiles";

// The host path of the incoming files folder under the current root.
inline std::filesystem::path incomingFilePath() {
    // A constant absolute path below the device's "/": it always maps.
    return Roots::devicePath(kIncomingFilesDevicePath).value();
}

}  // namespace svx::platform
