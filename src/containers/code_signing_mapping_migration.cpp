// The code-signing map's migrations: group identifiers from the info of data containers, the
// legacy entitlements file, and the code-signing information cached in bundle containers. Each
// writes the map before it clears the old place, and marks itself done only after both.
#include <set>

#include "containers/client_connection.h"
#include "containers/code_signing_mapping.h"
#include "containers/container_cache.h"
#include "containers/core/errors.h"
#include "containers/core/file_manager.h"
#include "containers/core/global_configuration.h"
#include "containers/core/logging.h"
#include "containers/group_manager.h"
#include "containers/larkspel.h"
#include "containers/legacy_entitlements_file.h"
#include "containers/locks.h"

namespace svx::containers {

using platform::Error;
using platform::Value;
namespace fs = std::filesystem;

namespace {

// Removes `key` from the info of the container, found by its UUID, and stores the record; the
// caller holds the all-identifiers lock. 1, or the failure's code.
std::uint64_t removeInfoValue(KqmContainerEnvironment& environment, const std::string& key,
                              std::uint32_t userId, const KqmMetadata& container) {
    KqmContainerCache::Record record = environment.cache->containerForUserWithUuidString(
        userId, container.containerClass(), container.identifier(), container.uuid().string());
    if (!record) {
        Error error = KQM_ERROR(
            kKqmErrorNotFound, "No Container with userId: %u UUID: %@, identifier: %@, Class: %ld", userId,
            container.uuid().string(), container.identifier(), static_cast<long>(container.containerClass()));
        return KqmResultCode(&error);
    }
    Value::Dict info = record->info().value_or(Value::Dict{});
    info.erase(key);
    record->setInfo(std::move(info));
    if (platform::Result<void> written = record->writeMetadataToDisk(); !written) {
        return KqmResultCode(&written.error());
    }
    if (platform::Result<void> added =
            environment.cache->addContainerMetadata(record, userId, record->url(), record->transient());
        !added) {
        Error error = KQM_ERROR_WITH_UNDERLYING(
            kKqmErrorCacheAddFailed, &added.error(), "Failed to add to cache: %@, url: %@, transient: %d",
            Value(record->dictionary()), record->url().native(), record->transient() ? 1 : 0);
        return KqmResultCode(&error);
    }
    return kKqmSuccess;
}

KqmContainerClass dataContainerClassForBundleClass(KqmContainerClass bundleClass) {
    switch (bundleClass) {
        case kKqmContainerClassApplicationBundle:
            return kKqmContainerClassApplicationData;
        case kKqmContainerClassPluginBundle:
            return kKqmContainerClassPluginData;
        case kKqmContainerClassVPNPluginBundle:
            return kKqmContainerClassVPNPluginData;
        default:
            return kKqmContainerClassUndefined;
    }
}

}  // namespace

void KqmCodeSigningMapping::performAllCodeSigningMigrationAndReconciliation() {
    KqmAllIdentifiersLock lock(*m_environment.locks, true);
    // On the map's queue, so that the queries that take no lock never see the map half changed.
    queue().sync([this] {
        if (!mapping()) {
            return;
        }
        migrateAppGroupIdsFromDataContainersToFile();
        migrateDataFromLegacyEntitlementsFileToCodeSigningFile();
        migrateCachedCodeSigningInfoFromBundleContainersToMapping();
    });
    m_environment.groupManager->reconcileGroupContainersOfType(kKqmGroupTypeApplication);
}

void KqmCodeSigningMapping::migrateAppGroupIdsFromDataContainersToFile() {
    if (m_environment.configuration->migrationFileExistsWithName(kKqmGroupIdMigrationMarker)) {
        return;
    }
    KQM_LOG_NOTICE("Performing group ID migration");
    Mapping& map = *mapping();
    // Added to the map only when every class could be listed.
    Mapping added;
    std::vector<KqmContainerCache::Record> migrated;
    for (KqmContainerClass dataClass :
         {kKqmContainerClassApplicationData, kKqmContainerClassPluginData, kKqmContainerClassVPNPluginData}) {
        platform::Result<std::vector<KqmContainerCache::Record>> containers =
            m_environment.cache->allContainersForUser(kKqmMobileUserId, dataClass, false);
        if (!containers) {
            KQM_LOG_ERROR("Failed to fetch list of containers for userId: 501, class %ld : %@",
                          static_cast<long>(dataClass), containers.error());
            return;
        }
        for (const KqmContainerCache::Record& container : *containers) {
            if (!container->info()) {
                continue;
            }
            auto groups = container->info()->find(KqmInfoKeyGroupContainerIDs);
            if (groups == container->info()->end()) {
                continue;
            }
            const std::string& identifier = container->identifier();
            KQM_LOG_DEBUG("Data container for userId: 501, identifier %@ references container IDs: %@",
                          identifier, groups->second);
            if (!map.contains(identifier) && !added.contains(identifier)) {
                KQM_LOG_NOTICE("Migrating app group entitlements for %@", identifier);
                auto entry = std::make_shared<KqmCodeSigningEntry>(
                    Value::Dict{{kKqmCodeSigningEntitlementsKey,
                                 Value(Value::Dict{{kKqmEntitlementApplicationGroups, groups->second}})}},
                    dataClass);
                entry->setInvalid(true);
                added.emplace(identifier, std::move(entry));
            } else {
                KQM_LOG_NOTICE(
                    "Deleting app group entitlements for %@ because we already have them in mapping",
                    identifier);
            }
            migrated.push_back(container);
        }
    }
    if (!added.empty()) {
        map.merge(added);
        if (std::optional<Error> error = writeCodeSigningMappingToDisk()) {
            KQM_LOG_ERROR("Failed to write code signing mapping to disk following group id migration: %@",
                          *error);
            return;
        }
    }
    for (const KqmContainerCache::Record& container : migrated) {
        if (std::uint64_t cleared =
                removeInfoValue(m_environment, KqmInfoKeyGroupContainerIDs, kKqmMobileUserId, *container);
            cleared != kKqmSuccess) {
            KQM_LOG_ERROR("Failed to clear group id metadata for %@ at %@ : %llu", container->identifier(),
                          container->url().native(), static_cast<unsigned long long>(cleared));
        }
    }
    m_environment.larkspel->writeMigrationFileToDiskWithName(kKqmGroupIdMigrationMarker);
    KQM_LOG_NOTICE("Group ID migration completed");
}

void KqmCodeSigningMapping::migrateDataFromLegacyEntitlementsFileToCodeSigningFile() {
    const fs::path legacy = m_environment.configuration->libraryDirectory() / kKqmLegacyEntitlementsFileName;
    if (m_environment.fileManager->itemDoesNotExistAtURL(legacy)) {
        return;
    }
    KQM_LOG_NOTICE("Performing legacy entitlement migration");
    platform::Result<KqmLegacyEntitlementsFile> file = KqmLegacyEntitlementsFile::readAtURL(legacy);
    if (!file) {
        KQM_LOG_ERROR("Entitlement File exists at %@, but we unexpectedly cant read it", legacy.native());
        return;
    }
    Mapping& map = *mapping();
    bool changed = false;
    for (const KqmLegacyEntitlementsFile::Entry& legacyEntry : file->entries()) {
        const std::string& identifier = legacyEntry.identifier;
        if (auto existing = map.find(identifier); existing != map.end() && !existing->second->isInvalid()) {
            KQM_LOG_NOTICE("Already have code signing info for %@.  No need to migrate legacy entitlements.",
                           identifier);
            continue;
        }
        KQM_LOG_NOTICE("Migrating legacy entitlements for %@", identifier);
        auto entry = std::make_shared<KqmCodeSigningEntry>(
            Value::Dict{{kKqmCodeSigningEntitlementsKey, Value(legacyEntry.entitlements)}},
            kKqmContainerClassUndefined);
        entry->setChildBundleIdentifiers(legacyEntry.childBundleIdentifiers);
        entry->setPlaceholder(legacyEntry.placeholder);
        entry->setRegisteredByCaller(legacyEntry.registeredByCaller);
        entry->setInvalid(!legacyEntry.registeredByCaller);
        map.insert_or_assign(identifier, std::move(entry));
        changed = true;
    }
    if (changed) {
        if (std::optional<Error> error = writeCodeSigningMappingToDisk()) {
            KQM_LOG_ERROR("Failed to write code signing mapping to disk following legacy migration: %@",
                          *error);
            return;
        }
    }
    if (platform::Result<void> removed = m_environment.fileManager->removeItemAtURL(legacy); !removed) {
        KQM_LOG_ERROR("Failed to remove legacy file at %@: %@", legacy.native(), removed.error());
    }
    KQM_LOG_NOTICE("Legacy entitlement migration completed");
}

void KqmCodeSigningMapping::migrateCachedCodeSigningInfoFromBundleContainersToMapping() {
    if (m_environment.configuration->migrationFileExistsWithName(kKqmCodeSigningMigrationMarker)) {
        return;
    }
    KQM_LOG_NOTICE("Performing code signing migration");
    Mapping& map = *mapping();
    std::vector<KqmContainerCache::Record> migrated;
    bool changed = false;
    for (KqmContainerClass bundleClass :
         {kKqmContainerClassApplicationBundle, kKqmContainerClassPluginBundle,
          kKqmContainerClassVPNPluginBundle, kKqmContainerClassFrameworkBundle}) {
        platform::Result<std::vector<KqmContainerCache::Record>> containers =
            m_environment.cache->allContainersForUser(kKqmInstallerUserId, bundleClass, false);
        if (!containers) {
            KQM_LOG_ERROR("Failed to fetch list of containers for class %llu : %@",
                          static_cast<unsigned long long>(bundleClass), containers.error());
            continue;
        }
        for (const KqmContainerCache::Record& container : *containers) {
            if (!container->info()) {
                continue;
            }
            auto cached = container->info()->find(KqmInfoKeyCachedCodeSigningInfo);
            if (cached == container->info()->end() || !cached->second.asDict()) {
                continue;
            }
            const std::string& identifier = container->identifier();
            if (auto existing = map.find(identifier);
                existing != map.end() && !existing->second->isInvalid()) {
                KQM_LOG_NOTICE(
                    "Deleting cached code signing info for %@ because we already have it in mapping",
                    identifier);
            } else {
                KQM_LOG_NOTICE("Migrating code signing info for %@", identifier);
                map.insert_or_assign(identifier, std::make_shared<KqmCodeSigningEntry>(
                                                     codeSigningInfoFromCachedInfo(*cached->second.asDict()),
                                                     dataContainerClassForBundleClass(bundleClass)));
                changed = true;
            }
            migrated.push_back(container);
        }
    }
    if (changed) {
        if (std::optional<Error> error = writeCodeSigningMappingToDisk()) {
            KQM_LOG_ERROR("Failed to write code signing mapping to disk following code signing migration: %@",
                          *error);
            return;
        }
    }
    for (const KqmContainerCache::Record& container : migrated) {
        if (std::uint64_t cleared = removeInfoValue(m_environment, KqmInfoKeyCachedCodeSigningInfo,
                                                    kKqmInstallerUserId, *container);
            cleared != kKqmSuccess) {
            KQM_LOG_ERROR("Error setting info value for identifier: %@, Class: %llu: %llu",
                          container->identifier(),
                          static_cast<unsigned long long>(container->containerClass()),
                          static_cast<unsigned long long>(cleared));
        }
    }
    m_environment.larkspel->writeMigrationFileToDiskWithName(kKqmCodeSigningMigrationMarker);
    KQM_LOG_NOTICE("Code Signing migration completed");
}

void KqmCodeSigningMapping::reconcileSystemContainers() {
    std::set<std::string, std::less<>> claimed;
    std::vector<std::string> identifiers;
    queue().sync([&] {
        if (Mapping* map = mapping()) {
            for (const auto& [identifier, entry] : *map) {
                identifiers.push_back(identifier);
            }
        }
    });
    for (const std::string& identifier : identifiers) {
        if (identifierHasSystemContainer(identifier)) {
            KQM_LOG_ERROR("System container exists for identifier %@", identifier);
            claimed.insert(identifier);
        }
    }
    platform::Result<std::vector<KqmContainerCache::Record>> containers =
        m_environment.cache->allContainersForUser(kKqmSystemContainerUserId, kKqmContainerClassSystem, false);
    if (!containers) {
        KQM_LOG_ERROR("Failed to fetch system container list: %@", containers.error());
        return;
    }
    for (const KqmContainerCache::Record& container : *containers) {
        if (claimed.contains(container->identifier())) {
            continue;
        }
        KQM_LOG_ERROR("Removing system container with identifier %@", container->identifier());
        const platform::UUID::Bytes& uuid = container->uuid().bytes();
        std::uint64_t error = kKqmSuccess;
        m_ownConnection().stageForDeleteContainersWithUsers(
            {Value(static_cast<unsigned long long>(kKqmSystemContainerUserId))},
            {Value::data(uuid.data(), uuid.size())}, {Value(container->identifier())},
            {Value(static_cast<unsigned long long>(container->containerClass()))}, false, &error);
        if (error != kKqmSuccess) {
            KQM_LOG_ERROR("Failed to destroy system container with identifier %@: %llu",
                          container->identifier(), static_cast<unsigned long long>(error));
        }
    }
}

}  // namespace svx::containers
