// The code-signing map: per identifier, what the installer (or a connecting caller) registered of
// its signed code, its child bundles and the class of its data container. It answers which groups
// and system groups an identifier may use and whether it claims a system container, and when an
// identifier's entitlements change it drops the groups and the system container it gave up. It
// lives in one file in the daemon's library directory, read once; a change of a few entries is
// appended to the change log beside it (see code_signing_change_log.h), and the file is rewritten
// whole when the log has grown past it, at start when the log holds changes, and by the
// operations that walk the whole map.
//
// Every body runs on the map's serial queue and is entered synchronously by the public operation
// of the same name; the operations that lock take the all-identifiers lock before the queue, never
// the other way round.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "containers/code_signing_change_log.h"
#include "containers/code_signing_entry.h"
#include "platform/error.h"
#include "platform/queue.h"
#include "platform/value.h"

namespace svx::containers {

class KqmClientConnection;
struct KqmContainerEnvironment;

inline constexpr const char* kKqmCodeSigningMappingFileName = "kqm_code_signing_info.plist";
inline constexpr const char* kKqmCodeSigningMappingQueueLabel = "com.orvale.Kestrin.EntitlementQueue";
// The one key of registered information the daemon reads: the code's entitlements.
inline constexpr const char* kKqmCodeSigningEntitlementsKey = "com.orvale.Kestrin.Entitlements";
inline constexpr const char* kKqmEntitlementApplicationGroups = "com.orvale.security.application-groups";
inline constexpr const char* kKqmEntitlementSystemGroups = "com.orvale.security.system-groups";
inline constexpr const char* kKqmEntitlementSystemGroupContainers =
    "com.orvale.security.system-group-containers";
inline constexpr const char* kKqmEntitlementSystemContainer = "com.orvale.security.system-container";
inline constexpr const char* kKqmSystemGroupIdentifierPrefix = "systemgroup.";
// Options of processCodeSigningInfo.
inline constexpr const char* kKqmCodeSigningOptionDataContainerClass =
    "com.orvale.Kestrin.DataContainerClass";
inline constexpr const char* kKqmCodeSigningOptionParentBundleID = "com.orvale.Kestrin.ParentBundleID";
inline constexpr const char* kKqmCodeSigningOptionPlaceholderEntitlements =
    "com.orvale.Kestrin.PlaceholderEntitlements";
inline constexpr const char* kKqmCodeSigningOptionRegByCaller = "RegByCaller";
// The largest map file read, and so written: a change that would make the file larger is refused
// (it would read as no map at the next start). It lies in a directory only the daemon writes, and
// holds every installed identifier's entitlements: far more than other files of the daemon.
inline constexpr std::size_t kKqmMaxCodeSigningMappingFileSize = 64u << 20;

class KqmCodeSigningMapping {
  public:
    using Entry = std::shared_ptr<KqmCodeSigningEntry>;
    using Mapping = std::map<std::string, Entry, std::less<>>;
    using GroupIdentifiers = std::optional<std::vector<std::string>>;
    using GroupCallback = std::function<void(const std::string& identifier, const GroupIdentifiers& groups)>;

    // `ownConnection` gives the daemon's own connection, through which dropped containers are
    // staged for deletion. Nothing is read before the first operation.
    KqmCodeSigningMapping(KqmContainerEnvironment& environment,
                          std::function<KqmClientConnection&()> ownConnection);
    static KqmCodeSigningMapping& sharedInstance();

    // Results are codes: 1 success; 0 when the map could not be read.
    std::uint64_t processCodeSigningInfo(const std::optional<platform::Value::Dict>& info,
                                         const std::optional<std::string>& identifier,
                                         const std::optional<platform::Value::Dict>& options);
    std::uint64_t processCallerRegisteredEntitlements(const platform::Value::Dict& entitlements,
                                                      const std::optional<std::string>& identifier);
    // For a client: nothing for a placeholder or invalid entry.
    std::optional<platform::Value::Dict> getCodeSigningInfoForIdentifier(const std::string& identifier);
    std::uint64_t invalidateCodeSigningInfoForAppsWithoutBundleContainer();
    // The map written, or the write's error (error 59 too when the map could not be read).
    platform::Result<void> invalidateCodeSigningInfoForIdentifierAndItsChildren(
        const std::string& identifier);
    void removeCodeSigningDictionariesForIdentifierAndItsChildren(const std::string& identifier);
    bool codeSigningInfoExistForIdentifier(const std::optional<std::string>& identifier);
    bool identifierHasCallerRegisteredEntitlements(const std::optional<std::string>& identifier);
    bool identifierHasSystemContainer(const std::string& identifier);
    KqmContainerClass dataContainerTypeForIdentifier(const std::string& identifier);
    GroupIdentifiers appGroupIdentifiersForIdentifier(const std::string& identifier);
    // Only identifiers with the "systemgroup." prefix.
    GroupIdentifiers systemGroupIdentifiersForIdentifier(const std::string& identifier);
    // On the caller's thread, not the queue: called from inside processing or under the
    // all-identifiers lock. False when the map could not be read.
    bool iterateGroupIdsWithKey(const std::string& key, const std::optional<std::string>& fallBackKey,
                                const GroupCallback& block);

    // The map a stored file holds with the changes logged beside it replayed: nothing when it
    // exists and cannot be read as one, an empty map when there is no file.
    static std::optional<Mapping> readCodeSigningMappingAtURL(const std::filesystem::path& url);
    // Its stored form.
    static platform::Value::Dict serializedMapping(const Mapping& mapping);
    std::filesystem::path mappingFileURL() const;

    // What older systems kept elsewhere moves into the map (once each), then application group
    // containers no entry names are staged for deletion; under the all-identifiers lock. Failures
    // are logged only.
    void performAllCodeSigningMigrationAndReconciliation();

  private:
    platform::Queue& queue();
    // The map, read at first use; nullptr when the file could not be read.
    Mapping* mapping();
    Entry entryFor(const std::string& identifier);

    // Identifiers with their new entries; nullptr for one removed.
    using Changes = std::vector<std::pair<std::string, Entry>>;
    static void applyChanges(Mapping& map, const Changes& changes);
    static std::optional<Mapping> readMappingFileAtURL(const std::filesystem::path& url);
    static std::optional<Mapping> readMappingWithChangeLog(const std::filesystem::path& url,
                                                           KqmCodeSigningChangeLog& log, bool* replayed);
    std::optional<Mapping> readCodeSigningMappingFromDisk();
    // Stores a change of the map in memory (not yet made to it): one record appended to the
    // change log, or the map as it will be written whole. `tooLarge` as for writeMappingToDisk.
    std::optional<platform::Error> storeChanges(const Changes& changes, bool* tooLarge);
    std::optional<platform::Error> writeCodeSigningMappingToDisk();
    // Writes `map` (the map itself, or the map a change would make); `tooLarge`, when given, tells
    // a map refused for passing the reader's bound, which is then no map to keep.
    std::optional<platform::Error> writeMappingToDisk(const Mapping& map, bool* tooLarge);
    std::optional<platform::Error> setCodeSigningDictionaryValues(
        const std::vector<Entry>& values, const std::vector<std::string>& identifiers);
    static GroupIdentifiers copyApplicationGroupEntitlementForIdentifier(
        const std::string& identifier, const std::optional<platform::Value::Dict>& entitlements,
        const std::string& groupKey);
    static GroupIdentifiers groupIdentifiersWithFallback(
        const std::string& identifier, const std::optional<platform::Value::Dict>& entitlements,
        const std::string& key, const std::optional<std::string>& fallBackKey);
    void stageDroppedSystemContainer(const std::string& identifier);

    std::uint64_t onQueue_processCodeSigningInfo(const std::optional<platform::Value::Dict>& info,
                                                 const std::optional<std::string>& identifier,
                                                 const std::optional<platform::Value::Dict>& options);
    std::optional<platform::Value::Dict> onQueue_codeSigningInfoForIdentifier(const std::string& identifier,
                                                                              bool externalRequest);
    std::optional<platform::Value::Dict> onQueue_entitlementsForIdentifier(const std::string& identifier);
    std::optional<platform::Error> onQueue_invalidateCodeSigningInfoForAppsWithoutBundleContainer();
    std::optional<platform::Error> onQueue_invalidateCodeSigningInfoForIdentifierAndItsChildren(
        const std::string& identifier);
    void onQueue_removeCodeSigningDictionariesForIdentifierAndItsChildren(const std::string& identifier);
    bool onQueue_codeSigningInfoExistForIdentifier(const std::string& identifier);
    bool onQueue_identifierHasCallerRegisteredEntitlements(const std::string& identifier);
    bool onQueue_identifierHasSystemContainer(const std::string& identifier);
    KqmContainerClass onQueue_dataContainerTypeForIdentifier(const std::string& identifier);
    GroupIdentifiers onQueue_appGroupIdentifiersForIdentifier(const std::string& identifier);
    GroupIdentifiers onQueue_systemGroupIdentifiersForIdentifier(const std::string& identifier);

    // The migrations, on the map's queue (see code_signing_mapping_migration.cpp).
    void migrateAppGroupIdsFromDataContainersToFile();
    void migrateDataFromLegacyEntitlementsFileToCodeSigningFile();
    void migrateCachedCodeSigningInfoFromBundleContainersToMapping();
    // Off the map's queue: stages every system container no entry claims. Nothing calls it yet.
    void reconcileSystemContainers();
    // A bundle container's cached information as the map keeps it: its "Entitlements" under the
    // map's entitlements key.
    static platform::Value::Dict codeSigningInfoFromCachedInfo(platform::Value::Dict cached);

    KqmContainerEnvironment& m_environment;
    std::function<KqmClientConnection&()> m_ownConnection;
    // Made at first use, so that a map never used makes no queue.
    std::once_flag m_queueOnce;
    std::shared_ptr<platform::Queue> m_queue;
    std::once_flag m_readOnce;
    // codeSigningMappingDict; nothing when the file could not be read.
    std::optional<Mapping> m_codeSigningMappingDict;
    // Made with the map, beside its file.
    std::unique_ptr<KqmCodeSigningChangeLog> m_changeLog;
    // The size of the map file as last written whole (what the log is weighed against).
    std::size_t m_storedBytes = 0;
    // A change the map took failed to be stored: the next one writes the map whole.
    bool m_wholeWriteNeeded = false;
};

}  // namespace svx::containers
