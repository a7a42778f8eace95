// The service definitions installed with the daemon: one property-list file per service, each
// holding one definition dictionary (the keys are the daemon's service property constants).
//
// Files are read from the device path kServiceDefinitionsDevicePath under the root when that
// directory exists, otherwise from the set installed with the program
// (installedServiceDefinitionsDirectory). Every "*.plist" regular file there is read, in file-name
// order. A file that cannot be read, is larger than kServiceDefinitionMaxFileSize, is not a
// property list, or whose top object is not a dictionary is skipped with a warning naming it; the
// others still load.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <vector>

#include "platform/value.h"

namespace svx::platform {

inline constexpr const char* kServiceDefinitionsDevicePath = "/System/Library/Sorvex/Services";
inline constexpr std::size_t kServiceDefinitionMaxFileSize = 1024 * 1024;

// The definition dictionaries of the installed services, in file-name order.
std::vector<Value::Dict> SVXServiceDictionaries();

// The directory SVXServiceDictionaries() reads; none when neither exists.
std::optional<std::filesystem::path> serviceDefinitionsDirectory();

// The set installed with the program at `executable`: the directory the install puts beside it
// (SVX_SERVICES_RELATIVE_DIR from the executable's directory, "../share/sorvex/services"), so that
// any prefix and a staged tree work; a program of the build tree that has none there reads the
// source tree's data/services (SVX_SERVICES_SOURCE_DIR). None when neither is there.
std::optional<std::filesystem::path> installedServiceDefinitionsDirectory(
    const std::filesystem::path& executable);

// The definition dictionaries of the files in `directory`, with the same rules.
std::vector<Value::Dict> serviceDictionariesInDirectory(const std::filesystem::path& directory);

}  // namespace svx::platform
