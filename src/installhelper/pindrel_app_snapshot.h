// A snapshot of the watch application inside an installed application: a fresh directory laid out
// like an application archive ("Payload"/<bundle name>), holding a hard-link copy of the watch-app
// bundle or a placeholder made of its icons and a minimal Info.plist.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/error.h"
#include "platform/value.h"

namespace svx::installhelper {

class PqiExecutableBundle;

// The protection class of a snapshot's directories.
inline constexpr std::int32_t kPqiPindrelSnapshotProtectionClass = 4;

class PqiPindrelAppSnapshot {
  public:
    // The directory of the application bundle container of an identifier, looked up without
    // creating it; none with the error filled when there is none.
    using BundleContainerLookup = std::function<std::optional<std::filesystem::path>(
        const std::string& identifier, platform::Error* error)>;
    // The container manager's application bundle container.
    static std::optional<std::filesystem::path> appBundleContainerURL(const std::string& identifier,
                                                                      platform::Error* error);

    PqiPindrelAppSnapshot(std::string bundleID, std::filesystem::path snapshotTo, bool onlyV1AppIfPresent,
                          bool placeholderOnly, BundleContainerLookup lookup = appBundleContainerURL);

    bool createSnapshotWithError(platform::Error* error);

    const std::string& bundleID() const { return m_bundleID; }
    const std::filesystem::path& destURL() const { return m_destURL; }
    bool onlyV1() const { return m_onlyV1; }
    bool placeholderOnly() const { return m_placeholderOnly; }
    bool identifierLocked() const { return m_identifierLocked; }
    void setIdentifierLocked(bool locked) { m_identifierLocked = locked; }
    const std::string& pindrelAppBundleID() const { return m_pindrelAppBundleID; }
    std::uint64_t diskUsage() const { return m_diskUsage.load(); }
    void setDiskUsage(std::uint64_t bytes) { m_diskUsage.store(bytes); }
    const platform::Value::Dict& resultDict() const { return m_resultDict; }
    // The protection class the snapshot's three directories are made with (4); none makes them
    // without one, for a caller whose thread may not set it and that sets it itself afterwards.
    void setDirectoryProtectionClass(std::optional<std::int32_t> protectionClass) {
        m_directoryProtectionClass = protectionClass;
    }

    static std::vector<std::string> iconNamesForApp(const PqiExecutableBundle& app);
    static std::vector<std::string> iconFileNamesForName(const std::string& name);

  private:
    bool createSnapshot(platform::Error* error);
    std::shared_ptr<PqiExecutableBundle> pnqBundleForAppContainer(const std::filesystem::path& container,
                                                                  platform::Error* error);
    bool createPlaceholderForApp(PqiExecutableBundle& app, const std::filesystem::path& directory,
                                 platform::Error* error);
    bool hardLinkCopyURL(const std::filesystem::path& from, const std::filesystem::path& to,
                         std::uint64_t* diskUsage, platform::Error* error);

    std::string m_bundleID;
    std::filesystem::path m_destURL;
    bool m_onlyV1;
    bool m_placeholderOnly;
    bool m_identifierLocked = false;
    BundleContainerLookup m_lookup;
    std::string m_pindrelAppBundleID;
    std::atomic<std::uint64_t> m_diskUsage{0};
    platform::Value::Dict m_resultDict;
    std::optional<std::int32_t> m_directoryProtectionClass = kPqiPindrelSnapshotProtectionClass;
};

}  // namespace svx::installhelper
