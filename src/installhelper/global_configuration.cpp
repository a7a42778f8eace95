#include "installhelper/global_configuration.h"

#include <unistd.h>

#include <cstring>

#include "installhelper/errors.h"
#include "installhelper/file_manager.h"
#include "installhelper/logging.h"
#include "installhelper/mount_table.h"
#include "installhelper/root_preferences.h"
#include "installhelper/utilities.h"
#include "platform/file_operations.h"
#include "platform/roots.h"

namespace svx::installhelper {

namespace fs = std::filesystem;
using platform::Value;

namespace {

constexpr std::int32_t kInstallerProtectionClass = 4;

bool storedEquals(platform::Preferences& preferences, const char* key, bool expected) {
    const Value value = preferences.copyValue(key, kPqiPreferencesDomain);
    // Only a stored boolean counts: a number is not one.
    return value.kind() == Value::Kind::Bool && *value.asBool() == expected;
}

}  // namespace

PqiGlobalConfiguration::PqiGlobalConfiguration(PqiFileManager& fileManager,
                                               platform::Preferences& preferences)
    : m_fileManager(fileManager),
      m_preferences(preferences),
      m_gorrundPath(device("/private/var/gorrund/")),
      m_mobilePath(device("/private/var/mobile/")),
      m_rootPath(device("/")) {
    if (storedEquals(preferences, "LowerInstallPriority", false)) {
        PQI_LOG_NOTICE("Not running installation at background priority because of a set default");
        m_lowerInstallPriority = false;
    }
    if (storedEquals(preferences, "SkipDeviceFamilyCheck", true)) {
        PQI_LOG_NOTICE("Skipping device family check because of a set default");
        m_skipDeviceFamilyCheck = true;
    }
    if (storedEquals(preferences, "SkipThinningCheck", true)) {
        PQI_LOG_NOTICE("Skipping device thinning check because of a set default");
        m_skipThinningCheck = true;
    }
    const Value simultaneous = preferences.copyValue("SimultaneousInstallsNumber", kPqiPreferencesDomain);
    if (simultaneous.isNumber()) {
        auto integral = simultaneous.asIntegral();
        const long value =
            static_cast<long>(integral ? *integral : static_cast<std::int64_t>(*simultaneous.asReal()));
        PQI_LOG_NOTICE("Setting simultaneous installations allowed to %ld", value);
        m_nSimultaneousInstallations = static_cast<std::int32_t>(value);
    }
}

PqiGlobalConfiguration& PqiGlobalConfiguration::sharedInstance() {
    // Run as root (as the helper service runs it), the installer's tuning is root's own: a file
    // that another user could write would decide what root checks and how much it runs at once.
    static PqiGlobalConfiguration* shared = new PqiGlobalConfiguration(
        PqiFileManager::defaultManager(),
        ::geteuid() == 0 ? *new PqiRootOwnedPreferences() : platform::Preferences::shared());
    return *shared;
}

fs::path PqiGlobalConfiguration::device(const char* devicePath) const {
    // "/private/var" is the device's real "/var": the root keeps one of them.
    std::string path = devicePath;
    if (path.rfind("/private/var/", 0) == 0) {
        path.erase(0, 8);
    }
    auto mapped = platform::Roots::devicePath(path);
    // Never the host's own path: without a root, the place the root names, where nothing can be.
    return mapped ? *mapped : platform::Roots::root() / fs::path(path).relative_path();
}

fs::path PqiGlobalConfiguration::created(const fs::path& dir, std::int32_t protectionClass,
                                         const char* failureText) {
    // As root, in homes that other users own, the directories are made from the root down without
    // following a link, and the class is set on what was made.
    const fs::path top = platform::Roots::root();
    auto relative = platform::fileops::pathBeneath(top, dir);
    if (::geteuid() == 0 && top.is_absolute() && relative) {
        auto made = [&]() -> platform::Result<void> {
            auto start = platform::fileops::openTrustedDirectory(top);
            auto opened = start ? platform::fileops::makeDirectoriesBeneath(start->get(), *relative, 0755)
                                : platform::Result<platform::fileops::OpenedDirectory>(start.error());
            if (!opened) {
                const int e = static_cast<int>(opened.error().code());
                return PQI_POSIX_ERROR(e, "mkpath_np of %@ failed: %s", dir.string(), std::string(std::strerror(e)));
            }
            if (protectionClass != -1) {
                if (auto set = platform::fileops::setProtectionClass(opened->fd.get(), protectionClass); !set) {
                    const int e = static_cast<int>(set.error().code());
                    return PQI_POSIX_ERROR(e, "Failed to setclass(%d) on directory %@: %s", protectionClass,
                                           dir.string(), std::string(std::strerror(e)));
                }
            }
            return {};
        }();
        if (!made) {
            PQI_LOG_ERROR_IN("PqiGlobalConfiguration", "%s \"%@\": %@", failureText, dir.string(), made.error());
        }
        return dir;
    }
    if (auto made = m_fileManager.createDirectoryAtURL(dir, true, 0755, protectionClass); !made.ok()) {
        PQI_LOG_ERROR_IN("PqiGlobalConfiguration", "%s \"%@\": %@", failureText, dir.string(), made.error());
    }
    return dir;
}

const fs::path& PqiGlobalConfiguration::cached(std::optional<fs::path>& field, const fs::path& value) {
    std::lock_guard lock(m_lock);
    if (!field) {
        field = value;
    }
    return *field;
}

fs::path PqiGlobalConfiguration::dataDirectoryPath() const {
    return m_gorrundPath / "Library/Plenthor";
}

fs::path PqiGlobalConfiguration::dataDirectory() {
    const fs::path dir = cached(m_dataDir, dataDirectoryPath());
    return created(dir, kInstallerProtectionClass, "Failed to create data dir at");
}

fs::path PqiGlobalConfiguration::roleUserMigrationMarkerFilePath() const {
    return dataDirectoryPath() / "RoleUserMigration.plist";
}

fs::path PqiGlobalConfiguration::logDirectory() {
    return created(m_gorrundPath / "Library/Logs/Plenthor", kInstallerProtectionClass,
                   "Failed to create log directory at");
}

fs::path PqiGlobalConfiguration::cachesDirectory() {
    const fs::path dir = cached(m_cachesDir, m_gorrundPath / "Library/Caches");
    return created(dir, -1, "Failed to create caches directory at");
}

fs::path PqiGlobalConfiguration::stagingRoot() {
    const fs::path dir = cached(m_stagingRoot, cachesDirectory() / "com.orvale.mobile.gorrund.staging");
    return created(dir, kInstallerProtectionClass, "Failed to create staging root at");
}

fs::path PqiGlobalConfiguration::carrierBundlesDirectory() {
    const fs::path dir = cached(m_carrierBundlesDir, m_mobilePath / "Library/Carrier Bundles");
    return created(dir, -1, "Failed to create carrier bundles directory at");
}

fs::path PqiGlobalConfiguration::oldContainerPath() const {
    return m_mobilePath / "Applications";
}
fs::path PqiGlobalConfiguration::oldInstallMapPath() const {
    return m_mobilePath / "Library/Caches/com.orvale.tavelorn.plist";
}
fs::path PqiGlobalConfiguration::oldDataDirectoryPath() const {
    return m_mobilePath / "Library/Plenthor";
}
fs::path PqiGlobalConfiguration::oldLoggingPath() const {
    return m_mobilePath / "Library/Logs/Plenthor";
}
fs::path PqiGlobalConfiguration::oldArchiveDirectory() const {
    return m_mobilePath / "Media/ApplicationArchives";
}
fs::path PqiGlobalConfiguration::coreServicesDirectory() {
    return cached(m_coreServicesDir, m_rootPath / "System/Library/SystemServices");
}
fs::path PqiGlobalConfiguration::systemAppsDirectory() {
    return cached(m_systemAppsDir, m_rootPath / "Applications");
}
fs::path PqiGlobalConfiguration::internalAppsDirectory() {
    return cached(m_internalAppsDir, m_rootPath / "OrvaleInternal/Applications");
}
fs::path PqiGlobalConfiguration::developerAppsDirectory() {
    return cached(m_developerAppsDir, m_rootPath / "Developer/Applications");
}
fs::path PqiGlobalConfiguration::factoryMountDirectory() {
    return cached(m_factoryMountDir, device("/private/var/factory_mount/"));
}
fs::path PqiGlobalConfiguration::systemFrameworksRootDirectory() {
    return cached(m_systemFrameworksRootDirectory, m_rootPath / "System/Library");
}
fs::path PqiGlobalConfiguration::internalFrameworksRootDirectory() {
    return cached(m_internalFrameworksRootDirectory, m_rootPath / "OrvaleInternal");
}
fs::path PqiGlobalConfiguration::developerFrameworksRootDirectory() {
    return cached(m_developerFrameworksRootDirectory, m_rootPath / "Developer");
}

std::set<fs::path> PqiGlobalConfiguration::allFrameworksDirectories() {
    std::lock_guard lock(m_lock);
    if (!m_allFrameworksDirectories) {
        m_allFrameworksDirectories =
            std::set<fs::path>{systemFrameworksRootDirectory() / "Frameworks",
                               systemFrameworksRootDirectory() / "PrivateLibraries",
                               internalFrameworksRootDirectory() / "Frameworks",
                               internalFrameworksRootDirectory() / "PrivateLibraries"};
    }
    return *m_allFrameworksDirectories;
}

const std::vector<std::string>& PqiGlobalConfiguration::appBundleMetadataItemNames() {
    static const std::vector<std::string> names{"Manifest.plist", "jorvelArtwork", "jorvelMetadata.plist",
                                                "GeoJSON"};
    return names;
}

const std::vector<std::string>& PqiGlobalConfiguration::appUserDataItemNames() {
    static const std::vector<std::string> names{"Documents", "Library", "tmp", "Pemblor"};
    return names;
}

const std::set<std::string>& PqiGlobalConfiguration::installationBlacklist() {
    static const std::set<std::string> blacklist{"com.orvale.Halvic6Updater"};
    return blacklist;
}

std::optional<Value::Dict> PqiGlobalConfiguration::bundleIDMapForBundlesInDirectory(
    const fs::path& dir, const std::string& extension) {
    auto items = m_fileManager.urlsForItemsInDirectoryAtURL(dir, true);
    if (!items.ok()) {
        if (!(items.error().domain() == PqiPOSIXErrorDomain && items.error().code() == 2)) {
            PQI_LOG_ERROR("Failed to search for apps in %@ : %@", dir.string(), items.error());
        }
        return std::nullopt;
    }
    Value::Dict result;
    for (const PqiDirectoryItem& item : *items) {
        const std::string itemExtension = item.url.extension().string();
        if (itemExtension.size() < 2 || itemExtension.substr(1) != extension) {
            continue;
        }
        auto info =
            PqiLoadInfoPlist(item.url, std::vector<std::string>{"DwBundleIdentifier", "DwBundleVersion"});
        if (!info) {
            PQI_LOG_DEBUG("Failed to load Info.plist from bundle %@", item.url.string());
            continue;
        }
        auto identifier = info->find("DwBundleIdentifier");
        if (identifier == info->end() || !identifier->second.asString()) {
            PQI_LOG_DEBUG("Bundle at %@ is missing its bundle identifier", item.url.string());
            continue;
        }
        const std::string key = *identifier->second.asString();
        (*info)[kPqiBundleURLKey] = Value(item.url.string());
        result[key] = Value(std::move(*info));
    }
    return result;
}

std::optional<Value::Dict> PqiGlobalConfiguration::bundleIDMapForAppsInDirectory(const fs::path& dir) {
    return bundleIDMapForBundlesInDirectory(dir, "app");
}

std::optional<Value::Dict> PqiGlobalConfiguration::cachedMap(std::optional<std::optional<Value::Dict>>& field,
                                                             const fs::path& dir) {
    std::lock_guard lock(m_lock);
    // A directory that could not be listed is tried again on the next call.
    if (!field || !*field) {
        field = bundleIDMapForAppsInDirectory(dir);
    }
    return *field;
}

std::optional<Value::Dict> PqiGlobalConfiguration::systemAppBundleIDToInfoMap() {
    return cachedMap(m_systemAppBundleIDToInfoMap, systemAppsDirectory());
}
std::optional<Value::Dict> PqiGlobalConfiguration::coreServicesAppBundleIDToInfoMap() {
    return cachedMap(m_coreServicesAppBundleIDToInfoMap, coreServicesDirectory());
}
std::optional<Value::Dict> PqiGlobalConfiguration::internalAppBundleIDToInfoMap() {
    return cachedMap(m_internalAppBundleIDToInfoMap, internalAppsDirectory());
}

Value::Dict PqiGlobalConfiguration::diskImageAppBundleIDToInfoMap() {
    Value::Dict merged;
    for (const fs::path& dir : diskImageApplicationsDirectories()) {
        if (auto map = bundleIDMapForAppsInDirectory(dir)) {
            for (auto& [identifier, info] : *map) {
                merged[identifier] = std::move(info);
            }
        }
    }
    return merged;
}

std::set<std::string> PqiGlobalConfiguration::builtInApplicationBundleIDs() {
    std::set<std::string> identifiers;
    for (const auto& map : {systemAppBundleIDToInfoMap(), internalAppBundleIDToInfoMap(),
                            std::optional<Value::Dict>(diskImageAppBundleIDToInfoMap())}) {
        if (map) {
            for (const auto& entry : *map) {
                identifiers.insert(entry.first);
            }
        }
    }
    return identifiers;
}

std::set<std::string> PqiGlobalConfiguration::builtInFrameworkBundleIDs() {
    std::lock_guard lock(m_lock);
    if (!m_builtInFrameworkBundleIDs) {
        std::set<std::string> identifiers;
        for (const fs::path& dir : allFrameworksDirectories()) {
            if (auto map = bundleIDMapForBundlesInDirectory(dir, "framework")) {
                for (const auto& entry : *map) {
                    identifiers.insert(entry.first);
                }
            }
        }
        m_builtInFrameworkBundleIDs = std::move(identifiers);
    }
    return *m_builtInFrameworkBundleIDs;
}

void PqiGlobalConfiguration::reScanSystemApps() {
    std::lock_guard lock(m_lock);
    m_systemAppBundleIDToInfoMap.reset();
    m_builtInFrameworkBundleIDs.reset();
}

void PqiGlobalConfiguration::reScanInternalApps() {
    std::lock_guard lock(m_lock);
    m_internalAppBundleIDToInfoMap.reset();
    m_builtInFrameworkBundleIDs.reset();
}

void PqiGlobalConfiguration::reScanSystemServicesApps() {
    std::lock_guard lock(m_lock);
    m_coreServicesAppBundleIDToInfoMap.reset();
}

std::vector<std::string> PqiGlobalConfiguration::diskImageMountPoints() {
    // Disk images are loop devices here; only those mounted below the root are the device's.
    return PqiLoopDeviceMountPoints("/proc/self/mountinfo", platform::Roots::root());
}

std::vector<fs::path> PqiGlobalConfiguration::diskImageApplicationsDirectories() {
    return diskImageApplicationsDirectories(diskImageMountPoints());
}

std::vector<fs::path> PqiGlobalConfiguration::diskImageApplicationsDirectories(
    const std::vector<std::string>& mountPoints) {
    std::vector<fs::path> dirs;
    // Mount points are host paths below the root: the debug mount is told by its device path.
    const fs::path debugMount = platform::Roots::devicePath("/private/var/debug_mount").valueOr(fs::path());
    for (const std::string& mountPoint : mountPoints) {
        const fs::path relative = fs::path(mountPoint).lexically_normal().lexically_relative(debugMount);
        const bool debug = !debugMount.empty() && !relative.empty() && *relative.begin() != "..";
        if (mountPoint.rfind("/private/var/debug_mount", 0) != 0 && !debug) {
            dirs.push_back(fs::path(mountPoint) / "Applications");
        }
    }
    const fs::path developer = developerAppsDirectory();
    if (std::find(dirs.begin(), dirs.end(), developer) == dirs.end()) {
        dirs.push_back(developer);
    }
    std::vector<std::string> names;
    for (const fs::path& dir : dirs) {
        names.push_back(dir.string());
    }
    PQI_LOG_DEBUG("returning: %@", Value(Value::Array(names.begin(), names.end())));
    return dirs;
}

bool PqiGlobalConfiguration::codeSigningEnforcementIsDisabled() {
    std::call_once(m_codeSigningOnce, [this] {
        if (storedEquals(m_preferences, "FakeCodeSigningNotDisabled", true)) {
            PQI_LOG_NOTICE("Pref set to ignore code signing enforcement boot-args");
            m_codeSigningEnforcementIsDisabled = false;
            return;
        }
        // Linux keeps no code-signing status of a process: the call counts as failed, so
        // enforcement is on.
        m_codeSigningEnforcementIsDisabled = false;
    });
    return m_codeSigningEnforcementIsDisabled;
}

bool PqiGlobalConfiguration::haveUpdatedPluginContainersWithParentID() {
    const Value value = m_preferences.copyValue("UpdatedPluginContainersWithParentIDWithSafeHarborFix",
                                                kPqiPreferencesDomain);
    if (value.isNull()) {
        return false;
    }
    return !(value.kind() == Value::Kind::Bool && !*value.asBool());
}

void PqiGlobalConfiguration::setHaveUpdatedPluginContainersWithParentID(bool updated) {
    if (auto set = m_preferences.setValue("UpdatedPluginContainersWithParentIDWithSafeHarborFix",
                                          Value(updated), kPqiPreferencesDomain);
        !set.ok()) {
        PQI_LOG_ERROR("Failed to store %@: %@",
                      std::string("UpdatedPluginContainersWithParentIDWithSafeHarborFix"), set.error());
    }
    (void)m_preferences.synchronize(kPqiPreferencesDomain);
}

std::optional<std::string> PqiGlobalConfiguration::alternateThinningModelIdentifier() {
    const Value value = m_preferences.copyValue("ThinnedAppVariantID", "com.orvale.jorvelstored");
    if (const std::string* text = value.asString()) {
        return *text;
    }
    return std::nullopt;
}

}  // namespace svx::installhelper
