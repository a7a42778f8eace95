// One caller of the container manager: who it is, what it may touch, and the container operations
// that run on its behalf. The command service makes one per message; the daemon's own work uses
// the shared connection.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "containers/core/container_class.h"
#include "containers/metadata.h"
#include "platform/error.h"
#include "platform/queue.h"

namespace svx::platform {
class Sandbox;
}

namespace svx::containers {

class KqmCodeSigningMapping;
class KqmContainerCache;
class KqmDataProtectionManager;
class KqmFileManager;
class KqmGlobalConfiguration;
class KqmGroupManager;
class KqmLarkspel;
class KqmLocks;
class KqmWhitelist;

// A UUID as requests carry it (16 bytes of data); nothing for anything else.
std::optional<platform::UUID> KqmUUIDFromValue(const platform::Value& value);

// What every connection's operations work with: the process's instances in the daemon, a test's
// own in tests.
struct KqmContainerEnvironment {
    KqmGlobalConfiguration* configuration = nullptr;
    KqmContainerCache* cache = nullptr;
    KqmFileManager* fileManager = nullptr;
    KqmLocks* locks = nullptr;
    const KqmWhitelist* whitelist = nullptr;
    KqmCodeSigningMapping* codeSigningMapping = nullptr;
    platform::Sandbox* sandbox = nullptr;
    // gDeathrowQueue: serial, at background priority.
    std::shared_ptr<platform::Queue> deathrowQueue;
    KqmGroupManager* groupManager = nullptr;
    KqmLarkspel* larkspel = nullptr;
    KqmDataProtectionManager* dataProtectionManager = nullptr;

    static KqmContainerEnvironment& shared();
};

class KqmClientConnection {
  public:
    static KqmClientConnection& sharedClientConnection();

    KqmClientConnection(KqmContainerEnvironment& environment, std::optional<std::string> bundleId,
                        std::uint32_t clientUserId, bool allowOtherIdLookup,
                        std::optional<platform::Value::Array> entitledWipeIdentifiers);
    // initWithBundleId:allowOtherIdLookup: (user id 0, no wipe list).
    KqmClientConnection(KqmContainerEnvironment& environment, std::optional<std::string> bundleId,
                        bool allowOtherIdLookup);

    bool allowOtherIdLookup() const { return m_allowOtherIdLookup; }
    void setAllowOtherIdLookup(bool allow) { m_allowOtherIdLookup = allow; }
    bool allowGroupIdLookup() const { return m_allowGroupIdLookup; }
    void setAllowGroupIdLookup(bool allow) { m_allowGroupIdLookup = allow; }
    const std::optional<std::string>& clientBundleIdentifier() const { return m_clientBundleIdentifier; }
    void setClientBundleIdentifier(std::optional<std::string> identifier) {
        m_clientBundleIdentifier = std::move(identifier);
    }
    std::uint32_t clientUserId() const { return m_clientUserId; }
    const std::optional<platform::Value::Array>& entitledWipeIdentifiers() const {
        return m_entitledWipeIdentifiers;
    }
    void setEntitledWipeIdentifiers(std::optional<platform::Value::Array> identifiers) {
        m_entitledWipeIdentifiers = std::move(identifiers);
    }
    KqmContainerEnvironment& environment() const { return m_environment; }

    // The container's record, or nothing with the error's code in `error` (left alone on success).
    std::shared_ptr<KqmMetadata> createOrLookupContainerForUser(
        std::uint32_t userId, const std::optional<std::string>& identifier, bool createIfNecessary,
        KqmContainerClass containerClass, bool transient, bool useLocking, std::uint64_t* error);

    bool setSandboxContainerMappingForUser(std::uint32_t userId, const std::string& identifier,
                                           KqmContainerClass containerClass,
                                           const std::optional<std::filesystem::path>& url);

    // Death row: an item moved there in a fresh "temp.XXXXXX" directory (a missing item is no
    // failure), containers staged there by UUID, and the run that empties it on gDeathrowQueue
    // inside a transaction, its completion (1 or the last error's code) called on that queue.
    platform::Result<void> moveItemAtURLToDeathRow(const std::filesystem::path& url, bool isDir,
                                                   bool startDeletionThread);
    void stageForDeleteContainersWithUsers(const platform::Value::Array& users,
                                           const platform::Value::Array& uuids,
                                           const platform::Value::Array& identifiers,
                                           const platform::Value::Array& classes, bool useLocking,
                                           std::uint64_t* error);
    void deleteContainersOnDeathRowWithCompletion(std::function<void(std::uint64_t)> completion);
    // Removes the item; one that cannot be removed goes into a fresh directory of the daemon's own
    // below the root's "/tmp".
    static platform::Result<void> removeItemOrMoveToTempAtURL(KqmFileManager& fileManager,
                                                              const std::filesystem::path& url);
    // What such moves left there: removed at every start, so that it does not stay for ever.
    static void removeTemporaryItemsLeftovers(KqmFileManager& fileManager);

    // Puts the new container in the old one's place (or, without an old one, in its class
    // directory) under a journal in the Replace directory; the error's code in `error` on failure.
    void replaceContainer(const std::optional<platform::UUID>& oldContainerUUID,
                          const std::optional<platform::UUID>& newContainerUUID, std::uint32_t userIdOld,
                          std::uint32_t userIdNew, const std::optional<std::string>& identifierOld,
                          const std::optional<std::string>& identifierNew, std::uint64_t containerClassOld,
                          std::uint64_t containerClassNew, bool preserveOldUUID, bool startDeletionThread,
                          std::uint64_t* error);
    // Ends every replacement a stopped daemon left unfinished: the old container goes back where
    // the new one never arrived, and each journal goes to death row.
    platform::Result<void> recoverFromReplaceOperations();

    // Start-up and first-start work of the daemon, in the order the daemon runs them.
    void rebootContainerManagerSetup();
    void containerManagerSetup();
    void rebootContainerManagerCleanup();
    void containerManagerCleanup();

    // The other requests. The operations addressed by a container's internal UUID take that UUID's
    // lock; `error` gets the failure's code (delete, wipe and the retry test always write it).
    std::optional<std::vector<std::shared_ptr<KqmMetadata>>> containersForUser(
        std::uint32_t userId, KqmContainerClass containerClass, bool transient, std::uint64_t* error);
    // A null value removes the key.
    void setInfoValue(const platform::Value& value, const platform::Value& key, std::uint32_t userId,
                      const std::optional<platform::UUID>& uuid, const std::optional<std::string>& identifier,
                      KqmContainerClass containerClass, bool useLocking, std::uint64_t* error);
    std::optional<platform::Value> infoValueForKey(const platform::Value& key, std::uint32_t userId,
                                                   const std::optional<platform::UUID>& uuid,
                                                   const std::optional<std::string>& identifier,
                                                   KqmContainerClass containerClass, bool useLocking,
                                                   std::uint64_t* error);
    std::shared_ptr<KqmMetadata> metadataForUser(std::uint32_t userId,
                                                 const std::optional<platform::UUID>& uuid,
                                                 const std::optional<std::string>& identifier,
                                                 KqmContainerClass containerClass, std::uint64_t* error);
    void recreateDefaultStructureForUser(std::uint32_t userId, const std::optional<platform::UUID>& uuid,
                                         const std::optional<std::string>& identifier,
                                         KqmContainerClass containerClass, std::uint64_t* error);
    void regenerateDirectoryUUIDForUser(std::uint32_t userId, const std::optional<platform::UUID>& uuid,
                                        const std::optional<std::string>& identifier,
                                        KqmContainerClass containerClass, std::uint64_t* error);
    void deleteContainerForUser(std::uint32_t userId, const std::optional<std::string>& identifier,
                                KqmContainerClass containerClass, bool transient, std::uint64_t* error);
    // Empty content in the same place under the same UUID; the old content goes to death row.
    void deleteDataContainerContentForUser(std::uint32_t userId, const std::optional<std::string>& identifier,
                                           KqmContainerClass containerClass, std::uint64_t* error);
    std::uint64_t diskUsageForUserId(std::uint32_t userId, const std::optional<platform::UUID>& uuid,
                                     const std::optional<std::string>& identifier,
                                     KqmContainerClass containerClass, std::uint64_t* error);
    // Ends the process (without a reply) while the container's counter says crashes remain.
    void retryTestForUser(std::uint32_t userId, std::uint64_t numCrashes, std::uint64_t* error);
    // Moves an item inside the system group container `identifier`, which the caller's entry in
    // the code-signing map must name; the destination, or nothing.
    std::optional<std::filesystem::path> stageSharedContentForIdentifier(
        const std::optional<std::string>& identifier, const std::optional<std::string>& sourceRelativePath,
        const std::optional<std::string>& destRelativePath, std::uint64_t* error);

  private:
    struct ReplaceProgress;
    std::optional<platform::Error> replaceLocked(
        const std::optional<platform::UUID>& oldContainerUUID, const platform::UUID& newContainerUUID,
        std::uint32_t userIdOld, std::uint32_t userIdNew, const std::optional<std::string>& identifierOld,
        const std::optional<std::string>& identifierNew, std::uint64_t containerClassOld,
        std::uint64_t containerClassNew, bool preserveOldUUID, ReplaceProgress& progress);
    void putOldContainerBack(ReplaceProgress& progress, bool afterException);

    std::shared_ptr<KqmMetadata> createOrLookupLocked(std::uint32_t userId, const std::string& identifier,
                                                      bool createIfNecessary,
                                                      KqmContainerClass containerClass, bool transient,
                                                      std::optional<platform::Error>& error);
    platform::Result<void> createTopLevelContainerDirectory(const std::filesystem::path& url,
                                                            KqmContainerClass containerClass,
                                                            std::uint32_t owner);
    platform::Result<void> createSubDirectories(const std::filesystem::path& url, std::uint32_t userId,
                                                KqmContainerClass containerClass);
    platform::Result<void> createDefaultDirectory(const std::filesystem::path& container,
                                                  const std::string& item, std::uint16_t mode,
                                                  std::uint32_t owner);

    // Set-up and clean-up steps.
    void moveStagingLeftoversToDeathRow();
    void removeTransientAndOrphanedData();
    void cleanupOrphanedDataForUser(std::uint32_t userId, KqmContainerClass containerClass);
    void moveSystemContainersIntoPlace();
    void moveSystemContainerIntoPlace(const std::filesystem::path& url, KqmContainerClass containerClass);
    void moveFailedPathAside(const std::filesystem::path& url, const std::filesystem::path& failedDirectory,
                             const std::string& name);
    platform::Result<void> recreateRestoredSystemContainerStructure(const KqmMetadata& container);

    KqmContainerEnvironment& m_environment;
    bool m_allowOtherIdLookup = false;
    bool m_allowGroupIdLookup = false;
    std::optional<std::string> m_clientBundleIdentifier;
    std::uint32_t m_clientUserId = 0;
    std::optional<platform::Value::Array> m_entitledWipeIdentifiers;
};

}  // namespace svx::containers
