/*
 * Decides from a small record file whether the current build still needs migrating, then loads the
 * modules in path order and runs each one's migrator. runIfNeeded reads the record, narrows the
 * list to earlier failures when the record belongs to this build, and writes back either the
 * finished build or the names that failed. runModule handles one module from loading to result,
 * and a failure there does not stop the others. HbqLog is a C entry point that passes messages on
 * to the platform log.
 */
#include "plugins/migrators/host/migration_host.h"

#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/device_support.h"
#include "platform/file_util.h"
#include "platform/log.h"
#include "platform/plist.h"
#include "platform/roots.h"
#include "platform/trusted_module.h"
#include "plugins/migrators/telvane.h"

namespace svx::migrators {

namespace {

constexpr const char* kCategory = "DataMigrator";
constexpr const char* kBuildKey = "ProductBuildVersion";
// Set while a build's migration is not complete: that build and the migrators that failed in it.
constexpr const char* kFailedBuildKey = "FailedBuildVersion";
constexpr const char* kFailedMigratorsKey = "FailedMigrators";
constexpr std::size_t kMaxRecordSize = 64 * 1024;

// A record that cannot be read counts as empty, so the build is then taken as not migrated.
platform::Value::Dict readRecord() {
    return platform::plist::readDictionaryFile(TelvaneHost::recordPath(), kMaxRecordSize)
        .valueOr(platform::Value::Dict{});
}

// Missing and non-string values both give an empty string, so callers must rule out an empty build
// before comparing.
std::string stringIn(const platform::Value::Dict& record, const char* key) {
    const auto found = record.find(key);
    return found != record.end() && found->second.asString() ? *found->second.asString() : std::string();
}

// The migrators that failed in `build` at the last run, when that run was of this build.
std::optional<std::vector<std::string>> failedInBuild(const platform::Value::Dict& record,
                                                      const std::string& build) {
    const auto found = record.find(kFailedMigratorsKey);
    // The empty-build test comes first because a record without the failed-build key would
    // otherwise match it. None makes the caller run every module, while a list limits it to the
    // names inside.
    if (build.empty() || stringIn(record, kFailedBuildKey) != build || found == record.end() ||
        !found->second.asArray())
        return std::nullopt;
    std::vector<std::string> names;
    for (const platform::Value& name : *found->second.asArray())
        if (name.asString())
            names.push_back(*name.asString());
    return names;
}

}  // namespace

TelvaneHost::TelvaneHost(std::filesystem::path moduleDirectory, std::function<std::string()> buildVersion)
    : m_moduleDirectory(std::move(moduleDirectory)), m_buildVersion(std::move(buildVersion)) {
    if (!m_buildVersion)
        m_buildVersion = [] { return platform::DeviceSupport::shared().productBuildVersion(); };
}

std::filesystem::path TelvaneHost::recordPath() {
    return platform::Roots::devicePath("/var/db/datamigration/LastBuildVersion.plist")
        .valueOr(std::filesystem::path());
}

bool TelvaneHost::migrationNeeded() {
    const std::string build = m_buildVersion();
    // An empty build must be tested apart: it would equal the empty string read from a record
    // without the key.
    return build.empty() || stringIn(readRecord(), kBuildKey) != build;
}

bool TelvaneHost::runIfNeeded() {
    const std::string build = m_buildVersion();
    // Kept for the failure path, which changes only the two failure keys and so preserves the last
    // build that was fully migrated.
    platform::Value::Dict record = readRecord();
    if (!build.empty() && stringIn(record, kBuildKey) == build) {
        SVX_LOG_INFO(kCategory, "Build %@ already migrated", build);
        return true;
    }
    if (build.empty())
        SVX_LOG_ERROR(kCategory, "The install names no ProductBuildVersion: migrating without recording it");
    std::vector<std::filesystem::path> modules;
    std::error_code error;
    // With the error argument, a directory that cannot be opened gives an empty range and sets
    // error instead of throwing.
    for (const auto& entry : std::filesystem::directory_iterator(m_moduleDirectory, error)) {
        if (entry.path().extension() == ".so")
            modules.push_back(entry.path());
    }
    if (error)
        SVX_LOG_ERROR(kCategory, "Cannot list the migrators in %@: %@", m_moduleDirectory.string(),
                      error.message());
    // Directory order is unspecified; sorting makes the run order repeatable.
    std::sort(modules.begin(), modules.end());
    // A build whose migration failed at the last start runs again the migrators that failed then;
    // those that succeeded did their work for this build.
    if (const auto failed = failedInBuild(record, build)) {
        std::string names;
        for (const std::string& name : *failed)
            names += (names.empty() ? "" : ", ") + name;
        SVX_LOG_DEFAULT(kCategory, "Migrating build %@ again: %@ failed at the last start", build, names);
        // Keeps only modules named in the record: with a.so, b.so and c.so present and b.so
        // recorded, only b.so runs. Names are compared without the directory, as they are stored.
        std::erase_if(modules, [&](const std::filesystem::path& module) {
            return std::find(failed->begin(), failed->end(), module.filename().string()) == failed->end();
        });
    }
    std::vector<platform::Value> failedNow;
    for (const auto& module : modules)
        if (!runModule(module))
            failedNow.emplace_back(module.filename().string());
    // A listing error counts as a failure even when no module failed, since an unlisted directory
    // would otherwise pass as a finished migration.
    const bool allSucceeded = !error && failedNow.empty();
    if (build.empty())
        return allSucceeded;
    if (!allSucceeded) {
        // Not recorded as migrated: the next start runs what failed again (all, when the directory
        // could not be listed).
        if (error)
            record.erase(kFailedMigratorsKey);
        else
            record.insert_or_assign(kFailedMigratorsKey, platform::Value(std::move(failedNow)));
        // Ties the failed names to this build; under another build failedInBuild ignores them and
        // every module runs.
        record.insert_or_assign(kFailedBuildKey, platform::Value(build));
        SVX_LOG_ERROR(kCategory,
                      "Build %@ is not migrated: the failed migrations run again at the next start", build);
    } else {
        // Replaces the whole record, which also drops the failure keys of earlier runs.
        record = {{kBuildKey, platform::Value(build)}};
    }
    // Reached after success and failure alike, but not without a build name. A failed write is
    // only logged and does not change the result.
    auto written = platform::plist::writeDictionaryFile(recordPath(), record, 0644);
    if (!written)
        SVX_LOG_ERROR(kCategory, "Cannot record build %@: %@", build, written.error());
    return allSucceeded;
}

// False covers three cases: the module does not load, it has no principal function, or its
// migration reports failure. The caller records the file name for each of them alike.
bool TelvaneHost::runModule(const std::filesystem::path& module) {
    auto handle = platform::loadTrustedModule(module, ::geteuid(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        SVX_LOG_ERROR(kCategory, "%@", handle.error());
        return false;
    }
    auto create = reinterpret_cast<TelvanePrincipalFunction>(::dlsym(handle->get(), kTelvanePrincipalSymbol));
    if (!create) {
        SVX_LOG_ERROR(kCategory, "%@ has no principal class", module.string());
        return false;
    }
    // Declared after handle, so it is destroyed first, while the module that holds its code and
    // destructor is still loaded.
    std::unique_ptr<Telvane> migrator(create());
    const std::string name = migrator->dataClassName();
    SVX_LOG_DEFAULT(kCategory, "Migrating %@ (about %f s)", name,
                    static_cast<double>(migrator->estimatedDuration()));
    const bool succeeded = migrator->performMigration();
    SVX_LOG_DEFAULT(kCategory, "Migration of %@ %s (progress %f)", name, succeeded ? "succeeded" : "failed",
                    static_cast<double>(migrator->migrationProgress()));
    return succeeded;
}

}  // namespace svx::migrators

// Null strings are replaced before formatting, because %s needs a valid pointer.
extern "C" __attribute__((visibility("default"))) void HbqLog(int level, const char* category,
                                                              const char* file, const char* function,
                                                              int line, const char* message) {
    using svx::platform::LogLevel;
    // Up to 3 is Error, 4 and 5 are Default, 6 is Info, and 7 or more is Debug. The order of the
    // tests matters only for readability, as the ranges do not overlap.
    const LogLevel mapped = level <= 3   ? LogLevel::Error
                            : level >= 7 ? LogLevel::Debug
                            : level == 6 ? LogLevel::Info
                                         : LogLevel::Default;
    // Tested first, so a message that would be dropped is never formatted.
    if (svx::platform::Log::shouldLog(mapped))
        svx::platform::Log::write(mapped, category ? category : "DataMigrator",
                                  svx::platform::format("%s:%d %s %s", file ? file : "", line,
                                                        function ? function : "", message ? message : ""));
}
