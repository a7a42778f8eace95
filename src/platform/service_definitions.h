// The service definitions installed with the daemon: one property-list file per service, each
// holding one definition dictionary (the keys are the daemon's service property constants).
//
// Files are read from the device path kServiceDefinitionsDevicePath under the root when that
// directory exists, otherwise from the set installed with the program
// (installedServiceDefinitionsDirectory). Every "*.plist" regular file there is read, in file-name
// order. A file that cannot be read, is larger than kServiceDefinitionMaxFileSize, is not a
// property list, or whose top object is not a dictionary is skipped with a warning naming it; the
// others still load.
//
// A read of a whole set is kept in its prepared form (kPreparedServiceDefinitionsName, one binary
// property list holding every definition with the size, modification time and inode of the file
// it came from) beside the definitions, or for the sources' set in the build tree. The next reader takes
// the definitions from it, without parsing each file, when every stamp still matches what is
// there; otherwise it reads the files. A prepared file that is malformed, made by another format
// or for other files is ignored. The install prepares the set it installs and the build the
// sources' set (prepareServiceDefinitions); a reader writes the prepared form again only for the
// device's own set, under the root, the only place it writes to.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/error.h"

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

inline constexpr const char* kPreparedServiceDefinitionsName = "services.prepared";
inline constexpr std::size_t kPreparedServiceDefinitionsMaxFileSize = 16 * 1024 * 1024;

// What tells one version of a definition file from another without reading it.
struct ServiceDefinitionFileStamp {
    std::string name;  // the file name, without directories
    std::int64_t size = 0;
    std::int64_t modifiedNanoseconds = 0;
    std::int64_t inode = 0;
    bool operator==(const ServiceDefinitionFileStamp&) const = default;
};

// A whole set: the definition of files[i] is definitions[i].
struct PreparedServiceDefinitions {
    std::vector<ServiceDefinitionFileStamp> files;
    std::vector<Value::Dict> definitions;
};

Result<Value::Data> encodePreparedServiceDefinitions(const PreparedServiceDefinitions& prepared);
// None for bytes that are not a prepared form of this format, whole and consistent.
std::optional<PreparedServiceDefinitions> decodePreparedServiceDefinitions(
    std::span<const std::uint8_t> bytes);

// Where the prepared form of the set in `directory` is kept.
std::filesystem::path preparedServiceDefinitionsPath(const std::filesystem::path& directory);

// Reads the set in `directory` and writes its prepared form at preparedServiceDefinitionsPath().
// Fails when a file of the set cannot be read.
Result<void> prepareServiceDefinitions(const std::filesystem::path& directory);

namespace testing {
// Forgets the set this process read last, so that the next read starts as a new process's would.
void forgetServiceDefinitionsReadInThisProcess();
}  // namespace testing

}  // namespace svx::platform
