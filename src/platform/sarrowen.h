// The shared media library: its database version and database properties, and the validation that
// brings an older database up to the current version.
//
// Linux has no media library: the library is a property list under the root that production and
// tests share, "/var/mobile/Media/Sarrowen/Library.plist", a dictionary with "DatabaseVersion" (an
// unsigned integer) and "Properties" (a dictionary). A missing file is no library: version 0, no
// properties, and a validation that answers false and makes none; a file that cannot be read or
// is not such a dictionary makes every call fail (the library's exception). The file is the mobile
// user's: a program with more rights reaches it only with that user's (on a thread of that user).
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

#include "platform/error.h"
#include "platform/value.h"

namespace svx::platform {

inline constexpr const char* kSzqErrorDomain = "SzqErrorDomain";
// The database version this release writes.
inline constexpr std::uint32_t kSzqCurrentDatabaseVersion = 1350060;
inline constexpr std::size_t kSzqMaxLibraryFileSize = 1024 * 1024;

class Szq3Sarrowen {
  public:
    static Result<std::shared_ptr<Szq3Sarrowen>> sharedLibrary();
    static std::filesystem::path libraryPath();

    Result<std::uint32_t> currentDatabaseVersion();
    Result<Value> valueForDatabaseProperty(std::string_view property);
    // Upgrades an older database to kSzqCurrentDatabaseVersion; true once it is current, false
    // when there is no library.
    Result<bool> validateDatabase();

  private:
    // None when there is no library.
    Result<std::optional<Value::Dict>> read();
};

}  // namespace svx::platform
