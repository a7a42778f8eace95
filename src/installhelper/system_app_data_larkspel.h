// Moves the user data of built-in applications from their old plain directories into their data
// containers, and removes an old directory once nothing is left in it. No state: one object per run.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "platform/error.h"

namespace svx::installhelper {

class PqiExecutableBundle;

// The application's bundle identifier on its old directory: UTF-8 and one terminating zero byte.
inline constexpr const char* kPqiContainerBundleIdAttributeName = "com.orvale.gorrund.container_bundle_id";

class PqiSystemAppDataLarkspel {
  public:
    // True always; a failure to list the old container directory is left in the slot.
    bool performMigrationWithError(platform::Error* error);

  private:
    bool migrateAppsWithError(platform::Error* error);
    bool migrateContainer(const std::filesystem::path& container, platform::Error* error);
    // None when the attribute is absent or unreadable; `unreadable` tells the two apart.
    std::optional<std::string> containerBundleIdentifierForOldContainer(
        const std::filesystem::path& container, bool* unreadable);
    bool migrateBundleDataInContainer(const std::filesystem::path& container, PqiExecutableBundle& bundle,
                                      platform::Error* error);
    bool migrateBundleDataItem(const std::string& item, const std::filesystem::path& from,
                               const std::filesystem::path& to, platform::Error* error);
};

}  // namespace svx::installhelper
