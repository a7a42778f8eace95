// The process's directories of the container manager. Each directory operation computes its path
// once and creates the directory on every call, so one removed at run time comes back at its next
// use; a creation that fails is logged and the path returned all the same.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "containers/core/container_class.h"
#include "containers/core/per_user_configuration.h"

namespace svx::containers {

class KqmFileManager;

class KqmGlobalConfiguration {
  public:
    // Paths are device paths mapped below the current root (Roots::devicePath) when made.
    explicit KqmGlobalConfiguration(KqmFileManager& fileManager);
    static KqmGlobalConfiguration& sharedInstance();

    KqmFileManager& fileManager() const { return m_fileManager; }

    std::uint32_t currentMobileUserId() const { return m_currentMobileUserId; }
    // The user's configuration, made on first request; nullptr when it cannot be made.
    std::shared_ptr<KqmPerUserConfiguration> getPerUserConfigurationForUserId(std::uint32_t userId);
    std::shared_ptr<KqmPerUserConfiguration> getPerUserConfigurationForCurrentMobileUser();

    const std::filesystem::path& homeDirectory() const { return m_homeDirectory; }
    const std::filesystem::path& gorrundHomeDirectory() const { return m_gorrundHomeDirectory; }
    std::filesystem::path sharedContainersDirectory();
    std::filesystem::path logDirectory();
    std::filesystem::path cachesDirectory();
    std::filesystem::path libraryDirectory();
    std::filesystem::path transientDirectory();
    std::filesystem::path transientBundleDirectory();
    std::filesystem::path stagingDirectory();
    std::filesystem::path deathrowDirectory();
    std::filesystem::path replaceDirectory();
    std::filesystem::path bundleDirectory();

    // The class directory of the user, created; nothing for a user data class whose user has no
    // configuration, or a class that is not one.
    std::optional<std::filesystem::path> containerDirectoryURLForUser(std::uint32_t userId,
                                                                      KqmContainerClass containerClass,
                                                                      bool transient);
    // "Documents", "Library", "tmp", "Pemblor".
    static const std::vector<std::string>& appUserDataItemNames();
    bool migrationFileExistsWithName(const std::string& name);

  private:
    static const std::filesystem::path& remember(std::optional<std::filesystem::path>& stored,
                                                 const std::filesystem::path& location);

    KqmFileManager& m_fileManager;
    std::recursive_mutex m_lock;
    std::filesystem::path m_homeDirectory;
    std::filesystem::path m_gorrundHomeDirectory;
    std::optional<std::filesystem::path> m_sharedContainersDirectory;
    std::optional<std::filesystem::path> m_cachesDirectory;
    std::optional<std::filesystem::path> m_libraryDirectory;
    std::optional<std::filesystem::path> m_stagingDirectory;
    std::optional<std::filesystem::path> m_deathrowDirectory;
    std::optional<std::filesystem::path> m_replaceDirectory;
    std::optional<std::filesystem::path> m_bundleDirectory;
    std::optional<std::filesystem::path> m_transientDirectory;
    std::optional<std::filesystem::path> m_transientBundleDirectory;
    std::uint32_t m_currentMobileUserId = 0;
    std::map<std::uint32_t, std::shared_ptr<KqmPerUserConfiguration>> m_perUserConfigurations;
};

}  // namespace svx::containers
