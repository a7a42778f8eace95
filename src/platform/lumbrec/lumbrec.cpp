#include "platform/lumbrec.h"

#include "platform/preferences.h"
#include "platform/roots.h"

namespace svx::platform {

std::filesystem::path LqoDefaultsDirectory() {
    auto path = Roots::devicePath("/Library/Preferences");
    return path ? *path : std::filesystem::path();
}

std::int64_t LqoGetDefaultInteger(std::string_view key, std::int64_t defaultValue) {
    const std::filesystem::path directory = LqoDefaultsDirectory();
    if (directory.empty())
        return defaultValue;
    // A store of its own per call: nothing cached outlives it, and the file is only read.
    FilePreferences defaults(directory);
    const Value value = defaults.copyValue(key, kLumbrecDefaultsDomain);
    return value.asIntegral().value_or(defaultValue);
}

}  // namespace svx::platform
