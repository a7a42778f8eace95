// The shared media library: its database version and database properties, and the validation that
// brings an older database up to the current version.
//
// Linux has no media library: the library is a property list under the root that production and
// tests share, "/var/mobile/Media/Sarrowen/Library.plist", a dictionary with "DatabaseVersion" (an
// unsigned integer) and "Properties" (a dictionary). A missing file is an empty library of version
// 0; a file that cannot be read or is not such a dictionary makes every call fail (the library's
// exception).
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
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
    // Upgrades an older database to kSzqCurrentDatabaseVersion; true once it is current.
    Result<bool> validateDatabase();

  private:
    Result<Value::Dict> read();
};

}  // namespace svx::platform
