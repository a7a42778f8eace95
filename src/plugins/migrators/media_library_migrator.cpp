/*
 * Opens the shared media library at construction, then estimates how long its upgrade takes and
 * carries it out. Steps that touch the library or the player's settings pass through asMobileUser,
 * which uses a thread of m_user or runs inline when there is none. A library that cannot be opened
 * leaves m_library null: the estimate is then 1.0 and the migration returns false.
 * performMigration clears m_migrated and migrate sets it as its last step, so the progress reads
 * 1.0 only after a run that reached its end.
 */
#include "plugins/migrators/media_library_migrator.h"

#include <unistd.h>

#include <cstring>

#include "platform/device_users.h"
#include "platform/log.h"
#include "platform/thread_identity.h"

namespace svx::migrators {

namespace {

// The library's log: category default, level 6, with where it was written.
#define SZM_LOG(method, fmt, ...) \
    SVX_LOG_INFO("default", "%s %s:%d " fmt, __FILE_NAME__, method, __LINE__ __VA_OPT__(, ) __VA_ARGS__)

}  // namespace

SzmMediaLibraryMigrator::User SzmMediaLibraryMigrator::mobileUserWhenRoot() {
    if (::geteuid() != 0)
        return std::nullopt;
    // An unknown mobile user is never taken for root: the work then runs as no user at all.
    const uid_t uid = platform::DeviceUsers::shared()
                          .hostUid(platform::DeviceUsers::kMobileId)
                          .value_or(static_cast<uid_t>(-2));
    return std::make_pair(uid, platform::primaryGroupOf(uid));
}

SzmMediaLibraryMigrator::SzmMediaLibraryMigrator(std::shared_ptr<platform::Preferences> preferences, User asUser)
    : m_preferences(std::move(preferences)), m_user(asUser) {
    constexpr const char* kMethod = "-[SzmMediaLibraryMigrator init]";
    platform::Result<std::shared_ptr<platform::Szq3Sarrowen>> library = platform::Error();
    if (!asMobileUser(kMethod, [&] { library = platform::Szq3Sarrowen::sharedLibrary(); }))
        return;
    if (!library) {
        SZM_LOG(kMethod, "!!! Exception while trying to open library. %@", library.error());
        return;
    }
    m_library = std::move(*library);
}

bool SzmMediaLibraryMigrator::asMobileUser(const char* method, const std::function<void()>& work) {
    if (!m_user) {
        work();
        return true;
    }
    // The callers' lambdas write to locals by reference and the callers read them straight
    // afterwards, so the work must have ended when this call returns.
    const auto failed = platform::runOnThreadAsUser(m_user->first, m_user->second, work);
    if (failed) {
        SZM_LOG(method, "!!! Cannot act as the mobile user %u: %s", static_cast<unsigned>(m_user->first),
                std::strerror(failed->errnum));
        return false;
    }
    return true;
}

platform::Preferences& SzmMediaLibraryMigrator::preferences() {
    return m_preferences ? *m_preferences : platform::Preferences::shared();
}

float SzmMediaLibraryMigrator::estimatedDuration() {
    if (!m_library)
        return 1.0f;
    platform::Result<std::uint32_t> version = platform::Error();
    // 0.0 stands both for a failed switch of user and, below, for a version that cannot be read.
    if (!asMobileUser("-[SzmMediaLibraryMigrator estimatedDuration]",
                      [&] { version = m_library->currentDatabaseVersion(); }))
        return 0.0f;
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
    // Two hundred versions count as one second: a database 2000 versions behind gives 2000 / 200 =
    // 10.0.
    return static_cast<float>(platform::kSzqCurrentDatabaseVersion - *version) / 200.0f;
}

bool SzmMediaLibraryMigrator::performMigration() {
    constexpr const char* kMethod = "-[SzmMediaLibraryMigrator performMigration]";
    // Cleared first, so that a failed second run does not keep the 1.0 of an earlier one.
    m_migrated = false;
    if (!m_library)
        return false;
    bool result = false;
    if (!asMobileUser(kMethod, [&] { result = migrate(); }))
        return false;
    return result;
}

bool SzmMediaLibraryMigrator::migrate() {
    constexpr const char* kMethod = "-[SzmMediaLibraryMigrator performMigration]";
    auto validated = m_library->validateDatabase();
    if (!validated) {
        SZM_LOG(kMethod, "!!! Exception while trying to migrate database. %@", validated.error());
        return false;
    }
    // Kept from here on as the return value: trouble with the cloud setting is logged and leaves
    // m_migrated false, but does not change the validation's answer.
    const bool result = *validated;
    auto revision = m_library->valueForDatabaseProperty(kSzmCloudDatabaseRevisionProperty);
    if (!revision) {
        SZM_LOG(kMethod, "!!! Exception while trying to migrate database. %@", revision.error());
        return result;
    }
    // A revision without an integral value counts as 0, and the settings then stay as they are.
    if (revision->asIntegral().value_or(0) != 0) {
        const auto stored =
            preferences().copyValue(kSzmShowCloudMediaRevisionKey, kSzmMediaPlayerDomain).asIntegral();
        // A stored revision of 2 stays, and the user's choice with it; none or 0 becomes 1 and the
        // choice is removed, so a second run changes nothing here.
        if (!stored || *stored < 1) {
            auto changed = preferences().setMultiple({{kSzmShowCloudMediaRevisionKey, platform::Value(1)}},
                                                     {kSzmShowCloudMediaKey}, kSzmMediaPlayerDomain);
            if (!changed) {
                SZM_LOG(kMethod, "!!! Exception while trying to migrate database. %@", changed.error());
                return result;
            }
        }
    }
    m_migrated = true;
    return result;
}

}  // namespace svx::migrators
