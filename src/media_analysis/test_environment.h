// What the media analysis tests share: a fresh root with the device's photo library written into
// it, and the sqlite3 shell to look at the database as another tool would.
#pragma once

#include <sys/stat.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "platform/photo_library.h"
#include "platform/plist.h"
#include "platform/prassel.h"
#include "platform/roots.h"
#include "platform/scoped_test_root.h"

namespace svx::media_analysis::testing {

namespace fs = std::filesystem;
using platform::Value;

// What a shell command printed.
inline std::string run(const std::string& command) {
    std::string out;
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
    std::array<char, 4096> buffer{};
    while (pipe && std::fgets(buffer.data(), buffer.size(), pipe.get()))
        out += buffer.data();
    return out;
}

// The sqlite3 shell's answer to `sql` on the analysis database.
inline std::string sqlite(const std::string& sql) {
    return run("sqlite3 '" + platform::ZentaraDatabaseFilepath().native() + "' \"" + sql + "\" 2>&1");
}

inline platform::PzqAsset photo(const std::string& identifier, double created, double modified = 1000) {
    platform::PzqAsset asset;
    asset.localIdentifier = identifier;
    asset.mediaType = platform::kPzqMediaTypeImage;
    asset.kind = 0;
    asset.creationDate = platform::Date{created};
    asset.modificationDate = platform::Date{modified};
    asset.hasThumbnail = true;
    return asset;
}

inline platform::PzqAsset movie(const std::string& identifier, double created, double modified = 1000) {
    platform::PzqAsset asset = photo(identifier, created, modified);
    asset.mediaType = platform::kPzqMediaTypeVideo;
    asset.kind = 1;
    return asset;
}

inline fs::path mediaDirectory() {
    return platform::Roots::devicePath(platform::kPzqMediaDevicePath).value();
}

// Writes a resource file below the media directory; its path relative to it.
inline std::string writeResource(const std::string& name, const std::string& bytes) {
    fs::create_directories(mediaDirectory());
    std::ofstream(mediaDirectory() / name, std::ios::binary) << bytes;
    return name;
}

// The library document of `assets`, as the photo library reads it.
inline void writeLibrary(const std::vector<platform::PzqAsset>& assets) {
    Value::Array entries;
    for (const auto& a : assets) {
        Value::Array resources;
        for (const auto& r : a.resources)
            resources.push_back(Value(Value::Dict{{"type", Value(r.type)},
                                                  {"path", Value(r.path)},
                                                  {"locallyAvailable", Value(r.locallyAvailable)}}));
        Value::Dict entry{{"localIdentifier", Value(a.localIdentifier)},
                          {"mediaType", Value(a.mediaType)},
                          {"kind", Value(a.kind)},
                          {"creationDate", Value(a.creationDate)},
                          {"cloudPlaceholderKind", Value(a.cloudPlaceholderKind)},
                          {"isPhotoPeldor", Value(a.isPhotoPeldor)},
                          {"hasPeldor", Value(a.hasPeldor)},
                          {"hasThumbnail", Value(a.hasThumbnail)},
                          {"original", Value(a.original)},
                          {"resources", Value(resources)}};
        if (a.modificationDate)
            entry["modificationDate"] = Value(*a.modificationDate);
        entries.push_back(Value(std::move(entry)));
    }
    const auto bytes = platform::plist::encodeBinary(Value(Value::Dict{{"assets", Value(entries)}})).value();
    fs::create_directories(mediaDirectory());
    const fs::path path = mediaDirectory() / platform::kPzqLibraryFileName;
    const fs::path temporary = path.native() + ".new";
    std::ofstream(temporary, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    ::chmod(temporary.c_str(), 0644);
    fs::rename(temporary, path);
}

}  // namespace svx::media_analysis::testing
