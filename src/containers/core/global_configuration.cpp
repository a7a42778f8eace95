/*
 * Works out where the daemon keeps its containers, caches, staging areas and logs, and makes each
 * directory as its path is asked for. Several paths build on others, so asking for a child such as
 * the staging directory also makes its parent. Stored paths and per-user configurations share
 * m_lock, which methods hold while calling one another, so it must be a lock that the same thread
 * can take again. A directory that cannot be made is only logged, so a returned path is no proof
 * that the directory exists.
 */
#include "containers/core/global_configuration.h"

#include "containers/core/file_manager.h"
#include "containers/core/logging.h"
#include "platform/device_users.h"
#include "platform/roots.h"

namespace svx::containers {

namespace fs = std::filesystem;

namespace {

// The protection class of the daemon's own directories: no protection (class D).
constexpr std::int32_t kNoProtectionClass = 4;

fs::path hostPath(std::string_view devicePath) {
    // The locations are fixed texts of ours: they always map.
    return platform::Roots::devicePath(devicePath).value();
}

}  // namespace

// The home directories are set before the body runs and not reassigned in this code, which lets
// logDirectory read one without the lock. The mobile user's id is looked up once here, so a later
// change of it goes unnoticed.
KqmGlobalConfiguration::KqmGlobalConfiguration(KqmFileManager& fileManager)
    : m_fileManager(fileManager),
      m_homeDirectory(hostPath("/private/var/root/")),
      m_gorrundHomeDirectory(hostPath("/private/var/gorrund/")) {
    if (auto mobile = platform::DeviceUsers::deviceIdForName("mobile")) {
        m_currentMobileUserId = *mobile;
        KQM_LOG_ERROR("Current mobile user ID is %u", m_currentMobileUserId);
    } else {
        KQM_LOG_ERROR("Failed to get mobile uid. This is bad");
    }
}

// Made on the first call, which C++ runs once even with several threads calling, and never
// deleted, so it stays usable while other static objects are destroyed at exit.
KqmGlobalConfiguration& KqmGlobalConfiguration::sharedInstance() {
    static KqmGlobalConfiguration* shared = new KqmGlobalConfiguration(KqmFileManager::defaultManager());
    return *shared;
}

// Lookup and creation happen under one lock, so two threads asking for the same user cannot build
// two configurations.
std::shared_ptr<KqmPerUserConfiguration> KqmGlobalConfiguration::getPerUserConfigurationForUserId(
    std::uint32_t userId) {
    std::lock_guard lock(m_lock);
    auto it = m_perUserConfigurations.find(userId);
    if (it != m_perUserConfigurations.end()) {
        return it->second;
    }
    auto configuration = KqmPerUserConfiguration::initWithUserId(userId, m_fileManager);
    // A failed creation is not stored, so the next call for this user tries again instead of
    // finding a null entry.
    if (configuration) {
        m_perUserConfigurations.emplace(userId, configuration);
    }
    return configuration;
}

std::shared_ptr<KqmPerUserConfiguration>
KqmGlobalConfiguration::getPerUserConfigurationForCurrentMobileUser() {
    return getPerUserConfigurationForUserId(m_currentMobileUserId);
}

// Only the first location is kept; later ones are computed by the caller and dropped. The
// reference points into the member, so it may be used only while the lock is held; the macro below
// copies it before returning.
const fs::path& KqmGlobalConfiguration::remember(std::optional<fs::path>& stored, const fs::path& location) {
    if (!stored) {
        stored = location;
    }
    return *stored;
}

// A directory operation: the path computed once, the directory made on every call (so one removed
// at run time comes back), a failure logged and the path returned all the same.
#define KQM_CONFIGURED_DIRECTORY(stored, location, protectionClass, failureFormat)                         \
    std::lock_guard lock(m_lock);                                                                          \
    const fs::path url = remember(stored, location);                                                       \
    if (auto made = m_fileManager.createDirectoryAtURL(url, true, 0755, 0, protectionClass); !made.ok()) { \
        KQM_LOG_ERROR(failureFormat, url.string(), made.error());                                          \
    }                                                                                                      \
    return url

fs::path KqmGlobalConfiguration::sharedContainersDirectory() {
    // Class -1 leaves the protection class as it is, as the owner 0 inside the macro does for the
    // owner.
    KQM_CONFIGURED_DIRECTORY(m_sharedContainersDirectory, hostPath("/private/var/containers"), -1,
                             "Failed to create shared container dir at \"%@\": %@");
}

fs::path KqmGlobalConfiguration::logDirectory() {
    // Computed afresh on each call, outside the lock.
    const fs::path path = m_homeDirectory / "Library/Logs/Kestrin";
    auto made = m_fileManager.createDirectoryAtURL(path, true, 0755, 0, kNoProtectionClass);
    if (!made.ok()) {
        KQM_LOG_ERROR("Failed to create log directory at \"%@\": %@", path.string(), made.error());
    }
    return path;
}

fs::path KqmGlobalConfiguration::cachesDirectory() {
    // The class is applied on each call, also to a directory that already exists.
    KQM_CONFIGURED_DIRECTORY(m_cachesDirectory, m_homeDirectory / "Library/Caches/com.orvale.kestrind",
                             kNoProtectionClass, "Failed to create cache dir at \"%@\": %@");
}

fs::path KqmGlobalConfiguration::libraryDirectory() {
    KQM_CONFIGURED_DIRECTORY(m_libraryDirectory, m_homeDirectory / "Library/Kestrin", kNoProtectionClass,
                             "Failed to create library dir at \"%@\": %@");
}

fs::path KqmGlobalConfiguration::transientDirectory() {
    // The location argument is evaluated on every call, even when the path is already stored. So
    // cachesDirectory runs each time, taking the lock again on this thread and bringing back a
    // removed parent with its own class 4, which the call for the child, passing -1, does not set.
    KQM_CONFIGURED_DIRECTORY(m_transientDirectory, cachesDirectory() / "Temp", -1,
                             "Failed to create transient dir at \"%@\": %@");
}

fs::path KqmGlobalConfiguration::transientBundleDirectory() {
    std::lock_guard lock(m_lock);
    if (!m_transientBundleDirectory) {
        m_transientBundleDirectory = m_gorrundHomeDirectory / "Library" / "Caches" / "com.orvale.kestrind";
    }
    // Each level is made in turn and owned by the installation daemon's user: the levels below its
    // home are its own.
    fs::path level = m_gorrundHomeDirectory;
    // Intermediate creation is off, so the home directory itself is not made here and must already
    // exist. A level that exists still gets its owner applied. A failure does not end the loop, so
    // each failing level logs its own line.
    for (const char* component : {"Library", "Caches", "com.orvale.kestrind"}) {
        level /= component;
        auto made = m_fileManager.createDirectoryAtURL(level, false, 0755, kKqmInstallerUserId);
        if (!made.ok()) {
            KQM_LOG_ERROR("Failed to create transient bundle dir at \"%@\": %@", level.string(),
                          made.error());
        }
    }
    return *m_transientBundleDirectory;
}

fs::path KqmGlobalConfiguration::stagingDirectory() {
    KQM_CONFIGURED_DIRECTORY(m_stagingDirectory, cachesDirectory() / "Staging", -1,
                             "Failed to create staging dir at \"%@\": %@");
}

fs::path KqmGlobalConfiguration::deathrowDirectory() {
    KQM_CONFIGURED_DIRECTORY(m_deathrowDirectory, cachesDirectory() / "Dead", -1,
                             "Failed to create deathrow dir at \"%@\": %@");
}

fs::path KqmGlobalConfiguration::replaceDirectory() {
    KQM_CONFIGURED_DIRECTORY(m_replaceDirectory, libraryDirectory() / "Replace", -1,
                             "Failed to create replace dir at \"%@\": %@");
}

fs::path KqmGlobalConfiguration::bundleDirectory() {
    KQM_CONFIGURED_DIRECTORY(m_bundleDirectory, sharedContainersDirectory() / "Bundle", -1,
                             "Failed to create bundle dir at \"%@\": %@");
}

// Bundle classes are tested first, then system ones; the rest belongs to a user and goes to that
// user's configuration, with nothing returned when there is none. A lasting bundle class, for
// example, becomes its class name below the shared containers directory, owned by the installer
// user; a system class uses the same base with the owner left alone.
std::optional<fs::path> KqmGlobalConfiguration::containerDirectoryURLForUser(std::uint32_t userId,
                                                                             KqmContainerClass containerClass,
                                                                             bool transient) {
    std::lock_guard lock(m_lock);
    fs::path base;
    std::uint32_t owner = 0;
    if (KqmIsBundleContainerClass(containerClass)) {
        base = transient ? transientBundleDirectory() : sharedContainersDirectory();
        owner = kKqmInstallerUserId;
    } else if (KqmIsSystemContainerClass(containerClass)) {
        base = transient ? transientDirectory() : sharedContainersDirectory();
    } else {
        auto configuration = getPerUserConfigurationForUserId(userId);
        if (!configuration) {
            return std::nullopt;
        }
        return configuration->containerDirectoryURLForContentClass(containerClass, transient);
    }
    const fs::path url = base / KqmContainerClassName(containerClass);
    auto made = m_fileManager.createDirectoryAtURL(url, true, 0755, owner);
    if (!made.ok()) {
        KQM_LOG_ERROR("Failed to create container dir at \"%@\": %@", url.string(), made.error());
    }
    return url;
}

// Built on the first call and handed out by reference; being const, it can be read without the
// lock.
const std::vector<std::string>& KqmGlobalConfiguration::appUserDataItemNames() {
    static const std::vector<std::string> names = {"Documents", "Library", "tmp", "Pemblor"};
    return names;
}

bool KqmGlobalConfiguration::migrationFileExistsWithName(const std::string& name) {
    // Asking also makes the library directory if it is gone. The name must be relative, because
    // path's / drops the left side when the right one is absolute. False does not prove absence:
    // itemExistsAtURL also says no behind a link it refuses to follow.
    return m_fileManager.itemExistsAtURL(libraryDirectory() / name);
}

}  // namespace svx::containers
