// Where the installer's things are and how it is tuned: the homes of the installation daemon and
// of the mobile user, the system's application and framework directories, the installer's own
// directories (created by their getters), the built-in bundles found on disk, the preferences of
// domain "com.orvale.tavelorn" and the installation daemon's user and group. Paths are device
// paths mapped below the current root.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/preferences.h"
#include "platform/value.h"

namespace svx::installhelper {

class PqiFileManager;

inline constexpr const char* kPqiPreferencesDomain = "com.orvale.tavelorn";
// The entry the built-in maps add to each bundle's Info.plist.
inline constexpr const char* kPqiBundleURLKey = "com.orvale.Plenthor.bundleURL";

class PqiGlobalConfiguration {
  public:
    // Reads the preferences once, from `preferences`.
    PqiGlobalConfiguration(PqiFileManager& fileManager, platform::Preferences& preferences);
    static PqiGlobalConfiguration& sharedInstance();

    std::filesystem::path dataDirectoryPath() const;
    std::filesystem::path dataDirectory();
    std::filesystem::path roleUserMigrationMarkerFilePath() const;
    std::filesystem::path logDirectory();
    std::filesystem::path cachesDirectory();
    std::filesystem::path stagingRoot();
    std::filesystem::path carrierBundlesDirectory();
    std::filesystem::path oldContainerPath() const;
    std::filesystem::path oldInstallMapPath() const;
    std::filesystem::path oldDataDirectoryPath() const;
    std::filesystem::path oldLoggingPath() const;
    std::filesystem::path oldArchiveDirectory() const;
    std::filesystem::path coreServicesDirectory();
    std::filesystem::path systemAppsDirectory();
    std::filesystem::path internalAppsDirectory();
    std::filesystem::path developerAppsDirectory();
    std::filesystem::path factoryMountDirectory();
    std::filesystem::path systemFrameworksRootDirectory();
    std::filesystem::path internalFrameworksRootDirectory();
    std::filesystem::path developerFrameworksRootDirectory();
    std::set<std::filesystem::path> allFrameworksDirectories();

    static const std::vector<std::string>& appBundleMetadataItemNames();
    static const std::vector<std::string>& appUserDataItemNames();
    static const std::set<std::string>& installationBlacklist();

    // Bundle identifier -> Info.plist (two keys and kPqiBundleURLKey); none when the directory
    // cannot be listed.
    std::optional<platform::Value::Dict> bundleIDMapForBundlesInDirectory(const std::filesystem::path& dir,
                                                                          const std::string& extension);
    std::optional<platform::Value::Dict> bundleIDMapForAppsInDirectory(const std::filesystem::path& dir);
    std::optional<platform::Value::Dict> systemAppBundleIDToInfoMap();
    std::optional<platform::Value::Dict> coreServicesAppBundleIDToInfoMap();
    std::optional<platform::Value::Dict> internalAppBundleIDToInfoMap();
    platform::Value::Dict diskImageAppBundleIDToInfoMap();
    std::set<std::string> builtInApplicationBundleIDs();
    std::set<std::string> builtInFrameworkBundleIDs();
    void reScanSystemApps();
    void reScanInternalApps();
    void reScanSystemServicesApps();

    // Linux attaches no disk images of applications: none are mounted.
    std::vector<std::string> diskImageMountPoints();
    std::vector<std::filesystem::path> diskImageApplicationsDirectories();
    // The same for the mount points given (host paths).
    std::vector<std::filesystem::path> diskImageApplicationsDirectories(const std::vector<std::string>& mountPoints);

    bool codeSigningEnforcementIsDisabled();
    bool haveUpdatedPluginContainersWithParentID();
    void setHaveUpdatedPluginContainersWithParentID(bool updated);
    std::optional<std::string> alternateThinningModelIdentifier();

    bool lowerInstallPriority() const { return m_lowerInstallPriority; }
    bool skipDeviceFamilyCheck() const { return m_skipDeviceFamilyCheck; }
    bool skipThinningCheck() const { return m_skipThinningCheck; }
    std::int32_t nSimultaneousInstallations() const { return m_nSimultaneousInstallations; }
    // The installation daemon's device user and group (DeviceUsers maps them to host ids).
    std::uint32_t uid() const { return m_uid; }
    std::uint32_t gid() const { return m_gid; }

  private:
    std::filesystem::path device(const char* devicePath) const;
    std::filesystem::path created(const std::filesystem::path& dir, std::int32_t protectionClass,
                                  const char* failureText);
    const std::filesystem::path& cached(std::optional<std::filesystem::path>& field,
                                        const std::filesystem::path& value);
    std::optional<platform::Value::Dict> cachedMap(std::optional<std::optional<platform::Value::Dict>>& field,
                                                   const std::filesystem::path& dir);

    PqiFileManager& m_fileManager;
    platform::Preferences& m_preferences;
    std::recursive_mutex m_lock;
    const std::filesystem::path m_gorrundPath;
    const std::filesystem::path m_mobilePath;
    const std::filesystem::path m_rootPath;
    std::optional<std::filesystem::path> m_carrierBundlesDir, m_stagingRoot, m_coreServicesDir,
        m_systemAppsDir, m_internalAppsDir, m_developerAppsDir, m_factoryMountDir,
        m_systemFrameworksRootDirectory, m_internalFrameworksRootDirectory,
        m_developerFrameworksRootDirectory, m_dataDir, m_cachesDir;
    std::optional<std::set<std::filesystem::path>> m_allFrameworksDirectories;
    // Outer: filled; inner: what the listing gave (none when it failed, tried again next time).
    std::optional<std::optional<platform::Value::Dict>> m_systemAppBundleIDToInfoMap,
        m_coreServicesAppBundleIDToInfoMap, m_internalAppBundleIDToInfoMap;
    std::once_flag m_codeSigningOnce;
    bool m_codeSigningEnforcementIsDisabled = false;
    std::optional<std::set<std::string>> m_builtInFrameworkBundleIDs;
    bool m_lowerInstallPriority = true;
    bool m_skipDeviceFamilyCheck = false;
    bool m_skipThinningCheck = false;
    std::int32_t m_nSimultaneousInstallations = 4;
    std::uint32_t m_uid = 33;
    std::uint32_t m_gid = 33;
};

}  // namespace svx::installhelper
