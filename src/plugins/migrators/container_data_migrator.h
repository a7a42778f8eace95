// The container manager's migrator: estimates the daemon's data migration from the start-up
// migrations' markers, then has the daemon run it.
#pragma once

#include <functional>

#include "plugins/migrators/telvane.h"

namespace svx::migrators {

class KqmContainerDataMigrator final : public Telvane {
  public:
    // `markerExists` answers whether the daemon left the named marker (in its library directory
    // when none is given).
    explicit KqmContainerDataMigrator(std::function<bool(const std::string& name)> markerExists = nullptr);

    std::string dataClassName() override { return "KqmContainerDataMigrator"; }
    float estimatedDuration() override;
    bool performMigration() override;
    float migrationProgress() override { return -1.0f; }

    bool bundleMigrationHasBeenCompleted() const { return m_bundleMigrationHasBeenCompleted; }
    bool groupIDMigrationHasBeenCompleted() const { return m_groupIDMigrationHasBeenCompleted; }
    bool codeSigningMigrationHasBeenCompleted() const { return m_codeSigningMigrationHasBeenCompleted; }

  private:
    bool m_bundleMigrationHasBeenCompleted = false;
    bool m_groupIDMigrationHasBeenCompleted = false;
    bool m_codeSigningMigrationHasBeenCompleted = false;
};

}  // namespace svx::migrators
