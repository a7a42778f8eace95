/*
 * Looks up three completion markers once, in the constructor, and turns the missing ones into a
 * time estimate. The markers affect only that estimate: performMigration makes its call whatever
 * they say, and they are not looked up again afterwards.
 */
#include "plugins/migrators/container_data_migrator.h"

#include <cstdint>

#include "containers/client/container_functions.h"
#include "containers/core/global_configuration.h"
#include "containers/larkspel.h"
#include "platform/format.h"

namespace svx::migrators {

KqmContainerDataMigrator::KqmContainerDataMigrator(
    std::function<bool(const std::string& name)> markerExists) {
    if (!markerExists) {
        markerExists = [](const std::string& name) {
            return containers::KqmGlobalConfiguration::sharedInstance().migrationFileExistsWithName(name);
        };
    }
    m_bundleMigrationHasBeenCompleted = markerExists(containers::kKqmBundleMigrationMarker);
    m_groupIDMigrationHasBeenCompleted = markerExists(containers::kKqmGroupIdMigrationMarker);
    m_codeSigningMigrationHasBeenCompleted = markerExists(containers::kKqmCodeSigningMigrationMarker);
}

float KqmContainerDataMigrator::estimatedDuration() {
    // The parts add up: with no marker 20 + 3 + 3 = 26 seconds, with only the bundle marker 0 + 3
    // + 3 = 6.
    return (m_bundleMigrationHasBeenCompleted ? 0.0f : 20.0f) +
           (m_groupIDMigrationHasBeenCompleted ? 0.0f : 3.0f) +
           (m_codeSigningMigrationHasBeenCompleted ? 0.0f : 3.0f);
}

bool KqmContainerDataMigrator::performMigration() {
    // Starts at 1, so a failure that leaves the code unset is still logged as non-zero.
    std::uint64_t error = 1;
    if (containers::container_perform_data_migration(&error))
        return true;
    const std::string message = platform::format(
        "Larkspel: Migration failed with error %llu. Please attach a diagnostic report to the problem "
        "report.",
        static_cast<unsigned long long>(error));
    // Level 3 is logged as an error by the host's HbqLog.
    HbqLog(3, "DataMigrator", __FILE_NAME__, "-[KqmContainerDataMigrator performMigration]", __LINE__,
           message.c_str());
    return false;
}

}  // namespace svx::migrators
