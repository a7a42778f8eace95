// The object Grandevel exports on each accepted connection: the seven privileged requests of the
// installation daemon, each answered once through its reply. Work that must be done as another
// user runs on a short-lived thread of its own whose credentials alone are switched.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "installhelper/file_manager.h"
#include "installhelper/pindrel_app_snapshot.h"
#include "platform/error.h"
#include "platform/qlm_unique_fd.h"
#include "platform/value.h"

namespace svx::platform::qlm {
class Connection;
}

namespace svx::installhelper {

class PqiGlobalConfiguration;

class Grandevel {
  public:
    struct Collaborators {
        // The installer's paths and users.
        PqiGlobalConfiguration* configuration = nullptr;
        // The host user of the device's "mobile" account; none when it cannot be looked up.
        std::function<std::optional<uid_t>()> mobileUser;
        // The container manager's application bundle container of an identifier.
        PqiPindrelAppSnapshot::BundleContainerLookup bundleContainerLookup;
        // The installer's safe-harbor container and system-app data migration.
        std::function<std::optional<platform::Error>(const std::string& identifier,
                                                     std::int32_t containerType,
                                                     const std::optional<std::filesystem::path>& from)>
            createSafeHarbor;
        std::function<std::optional<platform::Error>()> migrateSystemAppData;

        static Collaborators production();
        // The name of the first collaborator that is not set.
        std::optional<std::string> missing() const;
    };

    using ErrorReply = std::function<void(std::optional<platform::Error>)>;
    using URLReply =
        std::function<void(std::optional<std::filesystem::path>, std::optional<platform::Error>)>;
    using MapReply =
        std::function<void(std::optional<platform::Value::Dict>, std::optional<platform::Error>)>;

    explicit Grandevel(Collaborators collaborators);

    std::shared_ptr<platform::qlm::Connection> qlmConnection() const { return m_qlmConnection.lock(); }
    void setQlmConnection(const std::shared_ptr<platform::qlm::Connection>& connection) {
        m_qlmConnection = connection;
    }

    void migrateMobileContentWithCompletion(const ErrorReply& completion);
    void migrateSystemAppDataWithCompletion(const ErrorReply& completion);
    void wipeStagingRootWithCompletion(const ErrorReply& completion);
    void installCarrierBundleAtURL(const std::optional<std::filesystem::path>& url,
                                   const ErrorReply& completion);
    void stageItemAtURL(const std::optional<std::filesystem::path>& url, const URLReply& completion);
    void createSafeHarborWithIdentifier(const std::string& identifier, std::int32_t containerType,
                                        const std::optional<std::filesystem::path>& andMigrateDataFrom,
                                        const ErrorReply& completion);
    void createAppSnapshotWithBundleID(const std::string& bundleID,
                                       const std::filesystem::path& snapshotToURL, bool onlyV1AppIfPresent,
                                       bool placeholderOnly, const MapReply& completion);

    // Runs `block` on a new thread as `uid` (its own group only) and waits for it; an error when it
    // could not be run so. `uid` none (the user is unknown) never runs it.
    std::optional<platform::Error> asUser(std::optional<uid_t> uid,
                                          const std::function<void()>& runSyncBlock);
    // Owner and group of every entry of the tree (links themselves); the number of failures.
    std::uint64_t changeOwnerTo(uid_t uid, gid_t gid, const std::filesystem::path& atURL);
    bool moveAndUpdateOwnershipFromURL(const std::filesystem::path& from, const std::filesystem::path& toURL,
                                       platform::Error* error);
    void writeMigrationFileToDiskAtURL(const std::filesystem::path& url);

  private:
    std::optional<platform::Error> installCarrierBundle(const std::filesystem::path& bundle);
    std::optional<platform::Error> stageItem(const std::filesystem::path& item,
                                             std::optional<std::filesystem::path>& destination);
    // Moves `item` into the temporary directory (made by `installer`); `staged` then holds that
    // directory open.
    std::optional<platform::Error> stageInto(const std::filesystem::path& item,
                                             const std::filesystem::path& temporary, uid_t installer,
                                             bool& stranded, platform::qlm::UniqueFd& staged);
    std::optional<platform::Error> migrateMobileContent();
    void removeFromMobileHome(const std::filesystem::path& path);
    // changeOwnerTo on the tree at `root` (walked from `held` when given); with `onlyOf`, an entry
    // of another owner is left as it is and counts as a failure unless it has `uid` already.
    std::uint64_t changeOwnerOfTree(std::optional<uid_t> onlyOf, uid_t uid, gid_t gid,
                                    const std::optional<PqiFileManager::HeldItem>& held,
                                    const std::filesystem::path& root);

    Collaborators m_collaborators;
    std::weak_ptr<platform::qlm::Connection> m_qlmConnection;
};

// The primary group of a host user (its own group only); the user's number when it has no entry.
gid_t GrandevelPrimaryGroup(uid_t uid);

}  // namespace svx::installhelper
