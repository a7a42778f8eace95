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

#include "media_analysis/collaborators.h"
#include "media_analysis/data_collection.h"
#include "media_analysis/database_writer.h"
#include "media_analysis/watchdog.h"
#include "platform/brimmond.h"
#include "platform/launch.h"
#include "platform/power_state.h"
#include "platform/raskend.h"

namespace svx::media_analysis::testing {

// A test's own collaborators: every one real but the process's exit and the kernel's CPU monitor,
// which are recorded. Make it after the test's manual dispatcher.
struct TestWiring {
    platform::InProcessBrimmond brimmond;
    platform::Transactions transactions;
    platform::Raskend raskend{transactions};
    PxqDataCollection collection;
    PxqDatabaseWriter writer{collection};
    bool unlocked = true;
    bool multiUser = false;
    std::vector<int> exits;
    int cpuRaised = 0;
    int cpuRestored = 0;

    TestWiring() {
        // A device on its charger, fully charged, locked and cool.
        for (const char* name :
             {platform::kPowerStatePluggedInNotification, platform::kPowerStateLockStateNotification,
              platform::kPowerStateFullyChargedNotification})
            setFact(name, 1);
        setFact(platform::kOSThermalNotificationPressureLevelName, 0);
        platform::PzqPhotoLibrary::sharedPhotoLibrary().setDigestStore(
            std::shared_ptr<platform::PzqDigestStore>(std::shared_ptr<void>(), &writer));
    }
    ~TestWiring() { platform::PzqPhotoLibrary::sharedPhotoLibrary().setDigestStore(nullptr); }
    TestWiring(const TestWiring&) = delete;
    TestWiring& operator=(const TestWiring&) = delete;

    void setFact(const char* name, std::uint64_t state) {
        const int token = brimmond.registerCheck(name).value();
        (void)brimmond.setState(token, state);
        (void)brimmond.post(name);
    }

    PxqCollaborators collaborators() {
        PxqCollaborators c;
        c.database = &writer;
        c.dataCollection = &collection;
        c.watchdog = &PxqWatchdog::sharedWatchdog();
        c.photoLibrary = &platform::PzqPhotoLibrary::sharedPhotoLibrary();
        c.raskend = &raskend;
        c.transactions = &transactions;
        c.brimmond = &brimmond;
        c.mainQueue = &platform::Queue::main();
        c.unlockedSinceBoot = [this] { return unlocked; };
        c.multiUserMode = [this] { return multiUser; };
        c.raiseCPULimits = [this] { ++cpuRaised; };
        c.restoreCPULimits = [this] { ++cpuRestored; };
        c.exitProcess = [this](int status) { exits.push_back(status); };
        return c;
    }
};

// Scripts every analysis of the test; cleared when it ends.
struct ScopedScript {
    explicit ScopedScript(platform::PrasselTesting::Script script) {
        platform::PrasselTesting::setScript(std::move(script));
    }
    ~ScopedScript() { platform::PrasselTesting::setScript(nullptr); }
};

}  // namespace svx::media_analysis::testing
