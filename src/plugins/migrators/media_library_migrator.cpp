#include "plugins/migrators/media_library_migrator.h"

#include <unistd.h>

#include "platform/device_users.h"
#include "platform/log.h"

namespace svx::migrators {

namespace {

// The library's log: category default, level 6, with where it was written.
#define SZM_LOG(method, fmt, ...) \
    SVX_LOG_INFO("default", "%s %s:%d " fmt, __FILE_NAME__, method, __LINE__ __VA_OPT__(, ) __VA_ARGS__)

// The host runs as root, and the settings are the mobile user's own: a file (and directory) it made
// is handed over, or the media player could no longer read or change its settings.
void handOverToMobileUser(platform::Preferences& preferences) {
    auto* files = dynamic_cast<platform::FilePreferences*>(&preferences);
    const auto uid = platform::DeviceUsers::shared().hostUid(platform::DeviceUsers::kMobileId);
    if (!files || ::geteuid() != 0 || !uid)
        return;
    const gid_t gid = platform::DeviceUsers::shared().hostGid(platform::DeviceUsers::kMobileId).value_or(-1);
    const auto file = files->pathForDomain(kSzmMediaPlayerDomain);
    for (const auto& path : {file.parent_path(), file}) {
        if (::lchown(path.c_str(), *uid, gid) != 0)
            SZM_LOG("-[SzmMediaLibraryMigrator performMigration]", "Cannot hand %s to the mobile user",
                    path.native());
    }
}

}  // namespace

SzmMediaLibraryMigrator::SzmMediaLibraryMigrator(std::shared_ptr<platform::Preferences> preferences)
    : m_preferences(std::move(preferences)) {
    auto library = platform::Szq3Sarrowen::sharedLibrary();
    if (!library) {
        SZM_LOG("-[SzmMediaLibraryMigrator init]", "!!! Exception while trying to open library. %@",
                library.error());
        return;
    }
    m_library = std::move(*library);
}

platform::Preferences& SzmMediaLibraryMigrator::preferences() {
    return m_preferences ? *m_preferences : platform::Preferences::shared();
}

float SzmMediaLibraryMigrator::estimatedDuration() {
    if (!m_library)
        return 1.0f;
    auto version = m_library->currentDatabaseVersion();
    if (!version) {
        SZM_LOG("-[SzmMediaLibraryMigrator estimatedDuration]",
                "!!! Exception while trying to calculate duration. %@", version.error());
        return 0.0f;
    }
    if (*version == 0)
        return 1.0f;
    // A database newer than this release has nothing left to upgrade (the difference would wrap).
    if (*version >= platform::kSzqCurrentDatabaseVersion)
        return 0.0f;
    return static_cast<float>(platform::kSzqCurrentDatabaseVersion - *version) / 200.0f;
}

bool SzmMediaLibraryMigrator::performMigration() {
    constexpr const char* kMethod = "-[SzmMediaLibraryMigrator performMigration]";
    m_migrated = false;
    if (!m_library)
        return false;
    auto validated = m_library->validateDatabase();
    if (!validated) {
        SZM_LOG(kMethod, "!!! Exception while trying to migrate database. %@", validated.error());
        return false;
    }
    const bool result = *validated;
    auto revision = m_library->valueForDatabaseProperty(kSzmCloudDatabaseRevisionProperty);
    if (!revision) {
        SZM_LOG(kMethod, "!!! Exception while trying to migrate database. %@", revision.error());
        return result;
    }
    if (revision->asIntegral().value_or(0) != 0) {
        const auto stored =
            preferences().copyValue(kSzmShowCloudMediaRevisionKey, kSzmMediaPlayerDomain).asIntegral();
        if (!stored || *stored < 1) {
            auto changed = preferences().setMultiple({{kSzmShowCloudMediaRevisionKey, platform::Value(1)}},
                                                     {kSzmShowCloudMediaKey}, kSzmMediaPlayerDomain);
            if (!changed) {
                SZM_LOG(kMethod, "!!! Exception while trying to migrate database. %@", changed.error());
                return result;
            }
            handOverToMobileUser(preferences());
        }
    }
    m_migrated = true;
    return result;
}

}  // namespace svx::migrators
