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

    // The build recorded by the last run: a property list with "ProductBuildVersion".
    static std::filesystem::path recordPath();
    // Whether the system's build differs from the recorded one.
    bool migrationNeeded();
    // Runs the migrators when needed, in name order, and records the build; false when one of
    // them failed or could not be loaded (the build is recorded all the same: a migrator does not
    // retry).
    bool runIfNeeded();

  private:
    bool runModule(const std::filesystem::path& module);

    const std::filesystem::path m_moduleDirectory;
    std::function<std::string()> m_buildVersion;
};

}  // namespace svx::migrators
