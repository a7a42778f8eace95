#include "containers/core/per_user_configuration.h"

#include "containers/core/file_manager.h"
#include "containers/core/logging.h"
#include "platform/device_users.h"
#include "platform/file_operations.h"

namespace svx::containers {

namespace fs = std::filesystem;

std::shared_ptr<KqmPerUserConfiguration> KqmPerUserConfiguration::initWithUserId(
    std::uint32_t userId, KqmFileManager& fileManager) {
    if (userId <= 500) {
        KQM_LOG_ERROR("userId: %u must be in range", userId);
        return nullptr;
    }
    std::optional<fs::path> home;
    if (auto found = platform::DeviceUsers::homeDirectory(userId)) {
        // Canonical when it exists, so that paths compare with resolved ones; as named otherwise.
        auto real = platform::fileops::realPath(*found);
        home = real.ok() ? *real : *found;
    } else {
        KQM_LOG_ERROR("Failed to getpwuid for uid: %u", userId);
    }
    return std::make_shared<KqmPerUserConfiguration>(userId, std::move(home), fileManager);
}

KqmPerUserConfiguration::KqmPerUserConfiguration(std::uint32_t userId, std::optional<fs::path> home,
                                                 KqmFileManager& fileManager)
    : m_fileManager(fileManager), m_userId(userId), m_userHomeDirectory(std::move(home)) {}

bool KqmPerUserConfiguration::existsUserBaseDirectory() {
    return m_userHomeDirectory && m_fileManager.itemExistsAtURL(*m_userHomeDirectory);
}

#define KQM_USER_DIRECTORY(stored, relative, failureFormat)                                          \
    std::lock_guard lock(m_lock);                                                                    \
    if (!m_userHomeDirectory) {                                                                      \
        return std::nullopt;                                                                         \
    }                                                                                                \
    if (!stored) {                                                                                   \
        stored = *m_userHomeDirectory / relative;                                                    \
    }                                                                                                \
    if (auto made = m_fileManager.createDirectoryAtURL(*stored, true, 0755, m_userId); !made.ok()) { \
        KQM_LOG_ERROR(failureFormat, stored->string(), made.error());                                \
    }                                                                                                \
    return stored

std::optional<fs::path> KqmPerUserConfiguration::userBaseDirectory() {
    KQM_USER_DIRECTORY(m_userBaseDirectory, "Containers", "Failed to create user base dir at \"%@\": %@");
}

std::optional<fs::path> KqmPerUserConfiguration::transientDirectory() {
    KQM_USER_DIRECTORY(m_transientDirectory, "Library/Caches/com.orvale.kestrind/Temp",
                       "Failed to create transient dir at \"%@\": %@");
}

std::optional<fs::path> KqmPerUserConfiguration::systemContainerBackupBaseDirectory() {
    std::lock_guard lock(m_lock);
    if (m_userHomeDirectory && !m_systemContainerBackupBaseDirectory) {
        m_systemContainerBackupBaseDirectory = *m_userHomeDirectory / "Library/Backup/SystemContainers";
    }
    return m_systemContainerBackupBaseDirectory;
}

std::optional<fs::path> KqmPerUserConfiguration::systemContainerBackupDirectory() {
    std::lock_guard lock(m_lock);
    if (!m_systemContainerBackupDirectory) {
        if (auto base = systemContainerBackupBaseDirectory()) {
            m_systemContainerBackupDirectory = *base / "Data";
        }
    }
    return m_systemContainerBackupDirectory;
}

std::optional<fs::path> KqmPerUserConfiguration::systemGroupContainerBackupDirectory() {
    std::lock_guard lock(m_lock);
    if (!m_systemGroupContainerBackupDirectory) {
        if (auto base = systemContainerBackupBaseDirectory()) {
            m_systemGroupContainerBackupDirectory = *base / "Shared";
        }
    }
    return m_systemGroupContainerBackupDirectory;
}

std::optional<fs::path> KqmPerUserConfiguration::oldLibraryDirectoryPath() const {
    if (!m_userHomeDirectory) {
        return std::nullopt;
    }
    return *m_userHomeDirectory / "Library/Kestrin";
}

std::optional<fs::path> KqmPerUserConfiguration::oldLoggingPath() const {
    if (!m_userHomeDirectory) {
        return std::nullopt;
    }
    return *m_userHomeDirectory / "Library/Logs/Kestrin";
}

std::optional<fs::path> KqmPerUserConfiguration::containerDirectoryURLForContentClass(
    KqmContainerClass containerClass, bool transient) {
    std::lock_guard lock(m_lock);
    if (!KqmIsUserDataContainerClass(containerClass)) {
        KQM_LOG_ERROR("Invalid class for a per user container directory: %llu", containerClass);
        return std::nullopt;
    }
    auto base = transient ? transientDirectory() : userBaseDirectory();
    if (!base) {
        return std::nullopt;
    }
    const fs::path url = *base / KqmContainerClassName(containerClass);
    if (auto made = m_fileManager.createDirectoryAtURL(url, true, 0755, m_userId); !made.ok()) {
        KQM_LOG_ERROR("Failed to create container dir at \"%@\": %@", url.string(), made.error());
    }
    return url;
}

}  // namespace svx::containers
