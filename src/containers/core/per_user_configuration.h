// The directories of one user (above 500) of the container manager.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>

#include "containers/core/container_class.h"

namespace svx::containers {

class KqmFileManager;

class KqmPerUserConfiguration {
  public:
    // Nothing for a user id of 500 or less. A user the user database does not know gets a
    // configuration without a home directory.
    static std::shared_ptr<KqmPerUserConfiguration> initWithUserId(std::uint32_t userId,
                                                                   KqmFileManager& fileManager);

    std::uint32_t userId() const { return m_userId; }
    const std::optional<std::filesystem::path>& userHomeDirectory() const { return m_userHomeDirectory; }
    bool existsUserBaseDirectory();
    // Home plus "Containers", and home plus "Library/Caches/com.orvale.kestrind/Temp": made with
    // owner the user, mode
    // 0755, on every call. Nothing without a home directory.
    std::optional<std::filesystem::path> userBaseDirectory();
    std::optional<std::filesystem::path> transientDirectory();
    std::optional<std::filesystem::path> systemContainerBackupBaseDirectory();
    std::optional<std::filesystem::path> systemContainerBackupDirectory();
    std::optional<std::filesystem::path> systemGroupContainerBackupDirectory();
    std::optional<std::filesystem::path> oldLibraryDirectoryPath() const;
    std::optional<std::filesystem::path> oldLoggingPath() const;
    // The class directory under the user, created; nothing for a class that is not a user data class.
    std::optional<std::filesystem::path> containerDirectoryURLForContentClass(
        KqmContainerClass containerClass, bool transient);

    KqmPerUserConfiguration(std::uint32_t userId, std::optional<std::filesystem::path> home,
                            KqmFileManager& fileManager);

  private:
    std::optional<std::filesystem::path> directory(std::optional<std::filesystem::path>& stored,
                                                   const char* relative, const char* failureFormat);

    KqmFileManager& m_fileManager;
    std::recursive_mutex m_lock;
    std::uint32_t m_userId;
    std::optional<std::filesystem::path> m_userBaseDirectory;
    std::optional<std::filesystem::path> m_transientDirectory;
    std::optional<std::filesystem::path> m_systemContainerBackupBaseDirectory;
    std::optional<std::filesystem::path> m_systemContainerBackupDirectory;
    std::optional<std::filesystem::path> m_systemGroupContainerBackupDirectory;
    std::optional<std::filesystem::path> m_userHomeDirectory;
};

}  // namespace svx::containers
