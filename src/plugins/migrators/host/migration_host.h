// The data-migration host: once per system build it loads every migrator module of its directory
// and runs each principal's migration, then records the build under the root.
#pragma once

#include <filesystem>
#include <functional>
#include <string>

#include "platform/error.h"

namespace svx::migrators {

class TelvaneHost {
  public:
    // `buildVersion` answers the running system's build (the device's "ProductBuildVersion" when
    // none is given).
    explicit TelvaneHost(std::filesystem::path moduleDirectory,
                         std::function<std::string()> buildVersion = nullptr);

    // The build migrated by the last complete run: a property list with "ProductBuildVersion";
    // while a build's migration is incomplete, also "FailedBuildVersion" and the file names of
    // the migrators that failed in it ("FailedMigrators").
    static std::filesystem::path recordPath();
    // Whether the system's build differs from the migrated one (always, for a system that names
    // no build).
    bool migrationNeeded();
    // Runs the migrators when needed, in name order, and records the build once all of them
    // succeeded; false when one of them failed or could not be loaded. A failed build is not
    // recorded as migrated: the next run of the same build runs (and says so) the migrators that
    // failed, a new build all of them. A system without a build version migrates every time and
    // records nothing.
    bool runIfNeeded();

  private:
    bool runModule(const std::filesystem::path& module);

    const std::filesystem::path m_moduleDirectory;
    std::function<std::string()> m_buildVersion;
};

}  // namespace svx::migrators
