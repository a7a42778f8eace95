#include "platform/sarrowen.h"

#include <sys/stat.h>

#include <cerrno>
#include <optional>

#include "platform/file_util.h"
#include "platform/plist.h"
#include "platform/roots.h"

namespace svx::platform {

namespace {

constexpr const char* kVersionKey = "DatabaseVersion";
constexpr const char* kPropertiesKey = "Properties";

Error libraryError(std::string description) {
    return Error::withDescription(kSzqErrorDomain, 1, std::move(description));
}

}  // namespace

std::filesystem::path Szq3Sarrowen::libraryPath() {
    return Roots::devicePath("/var/mobile/Media/Sarrowen/Library.plist").valueOr(std::filesystem::path());
}

Result<std::shared_ptr<Szq3Sarrowen>> Szq3Sarrowen::sharedLibrary() {
    auto library = std::make_shared<Szq3Sarrowen>();
    if (auto contents = library->read(); !contents)
        return contents.error();
    return library;
}

Result<std::optional<Value::Dict>> Szq3Sarrowen::read() {
    struct stat st {};
    if (::lstat(libraryPath().c_str(), &st) != 0 && errno == ENOENT)
        return std::optional<Value::Dict>();
    auto read = plist::readDictionaryFile(libraryPath(), kSzqMaxLibraryFileSize);
    if (!read)
        return libraryError("The media library cannot be read: " + read.error().localizedDescription());
    const Value::Dict& dict = *read;
    const auto version = dict.find(kVersionKey);
    if (version != dict.end() && (!version->second.asIntegral() || *version->second.asIntegral() < 0 ||
                                  *version->second.asIntegral() > UINT32_MAX))
        return libraryError("The media library's database version is not a version");
    const auto properties = dict.find(kPropertiesKey);
    if (properties != dict.end() && !properties->second.asDict())
        return libraryError("The media library's properties are not a dictionary");
    return std::optional<Value::Dict>(dict);
}

Result<std::uint32_t> Szq3Sarrowen::currentDatabaseVersion() {
    auto dict = read();
    if (!dict)
        return dict.error();
    if (!*dict)
        return 0u;
    const auto version = (*dict)->find(kVersionKey);
    return version == (*dict)->end() ? 0u : static_cast<std::uint32_t>(*version->second.asIntegral());
}

Result<Value> Szq3Sarrowen::valueForDatabaseProperty(std::string_view property) {
    auto dict = read();
    if (!dict)
        return dict.error();
    if (!*dict)
        return Value();
    const auto properties = (*dict)->find(kPropertiesKey);
    return properties == (*dict)->end() ? Value() : properties->second[property];
}

Result<bool> Szq3Sarrowen::validateDatabase() {
    auto read = this->read();
    if (!read)
        return read.error();
    // No library: nothing to validate, and none is made.
    if (!*read)
        return false;
    Value::Dict& dict = **read;
    const auto version = dict.find(kVersionKey);
    if (version != dict.end() && *version->second.asIntegral() >= kSzqCurrentDatabaseVersion)
        return true;
    dict[kVersionKey] = Value(static_cast<unsigned long long>(kSzqCurrentDatabaseVersion));
    if (auto written = plist::writeDictionaryFile(libraryPath(), std::move(dict), 0644); !written)
        return written.error();
    return true;
}

}  // namespace svx::platform
