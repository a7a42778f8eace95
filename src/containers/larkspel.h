// The migrations that bring what an older system left behind into the present layout: the start-up
// migration of the first set-up after a boot (the mobile user's old directories, the old bundle
// location, the well-known system containers' fixed places) and the data migration the container
// data migrator asks for (system container ACLs, bundle ownership, the code-signing migrations).
// Steps that must run once leave a marker file in the daemon's library directory; only a marker's
// presence counts, and nothing removes one.
#pragma once

#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "platform/error.h"

namespace svx::containers {

struct KqmContainerEnvironment;

inline constexpr const char* kKqmBundleMigrationMarker = "kqm_bundle_migration_complete.plist";
inline constexpr const char* kKqmACLMigrationMarker = "kqm_acl2_migration_complete.plist";
inline constexpr const char* kKqmGroupIdMigrationMarker = "kqm_group_id_migration_complete.plist";
inline constexpr const char* kKqmCodeSigningMigrationMarker = "kqm_code_signing_migration_complete.plist";
inline constexpr const char* kKqmMigrationVersionNumberKey = "KqmMigrationVersionNumber";
inline constexpr const char* kKqmMigrationTimeKey = "KqmMigrationTime";
inline constexpr const char* kKqmUnknownBuildVersion = "Unknown";
// Where the bundle containers lived before they moved to the shared containers directory.
inline constexpr const char* kKqmOldBundleContainersDevicePath = "/private/var/mobile/Containers/Bundle";

class KqmLarkspel {
  public:
    // `buildVersion` answers the system's build version (empty when it has none); the device's
    // "ProductBuildVersion" when not given.
    explicit KqmLarkspel(KqmContainerEnvironment& environment,
                         std::function<std::string()> buildVersion = nullptr);
    static KqmLarkspel& sharedInstance();

    platform::Result<void> performSynchronousDaemonStartupMigrationWithError();
    platform::Result<void> performDataMigratorMigrationWithError();
    // Failures are logged only: the step that writes the marker runs again next time.
    void writeMigrationFileToDiskWithName(const std::string& name);
    void writeMigrationFileToDiskWithName(const std::string& name, const std::filesystem::path& directory);

  private:
    // Read once and kept; "Unknown" when the system has none.
    std::string getCurrentBuildVersion();
    platform::Result<void> performBundleContainerOwnershipMigrationWithError();
    platform::Result<void> performWhitelistMigrationWithError();
    platform::Result<void> performInternalACLMigrationWithError();
    // The mobile user's old library and log directories; every failure is only logged.
    void migrateLegacyPerUserData();
    void moveOldLogFiles(const std::filesystem::path& oldLogDirectory);
    // The old bundle location, when a daemon made it: a real directory of root or of the
    // installer, at its own place below the mobile user's home.
    std::optional<std::filesystem::path> oldBundleContainersLocation();

    KqmContainerEnvironment& m_environment;
    std::function<std::string()> m_buildVersionSource;
    std::once_flag m_buildVersionOnce;
    std::string m_buildVersion;
};

}  // namespace svx::containers
