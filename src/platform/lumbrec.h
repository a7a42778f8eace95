// The geographic services' defaults: integer settings by key, read from the domain
// "com.orvale.Lumbrec" of the preferences under the root's /Library/Preferences. Each call reads
// the stored file again, so a change takes effect without a restart.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

namespace svx::platform {

inline constexpr const char* kLumbrecDefaultsDomain = "com.orvale.Lumbrec";

// The directory of the defaults' file under the current root.
std::filesystem::path LqoDefaultsDirectory();

// The value stored under `key` when it is an integer (a real with no fraction counts), else
// `defaultValue`.
std::int64_t LqoGetDefaultInteger(std::string_view key, std::int64_t defaultValue);

}  // namespace svx::platform
