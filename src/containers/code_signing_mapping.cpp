#include "containers/code_signing_mapping.h"

#include <algorithm>
#include <cerrno>
#include <exception>

#include "containers/client_connection.h"
#include "containers/container_cache.h"
#include "containers/core/errors.h"
#include "containers/core/global_configuration.h"
#include "containers/core/logging.h"
#include "containers/core/property_lists.h"
#include "containers/group_manager.h"
#include "containers/locks.h"
#include "platform/file_operations.h"

namespace svx::containers {

using platform::Error;
using platform::Value;
namespace fs = std::filesystem;

namespace {

constexpr const char* kLegacyEntitlementsKey = "Entitlements";
// The log is written into the map file once it holds more than the file, or this much for a small
// map: a change then costs about twice its own bytes however large the map is.
constexpr std::size_t kChangeLogCompactionThreshold = 256u << 10;

std::size_t storedSize(const fs::path& url) {
    auto status = platform::fileops::statNoFollow(url);
    return status.ok() ? static_cast<std::size_t>(status->st_size) : 0;
}

bool optionIsTrue(const std::optional<Value::Dict>& options, const char* key) {
    if (!options) {
        return false;
    }
    auto found = options->find(key);
    return found != options->end() && found->second.asBool().value_or(false);
}

}  // namespace

KqmCodeSigningMapping::KqmCodeSigningMapping(KqmContainerEnvironment& environment,
                                             std::function<KqmClientConnection&()> ownConnection)
    : m_environment(environment), m_ownConnection(std::move(ownConnection)) {}

KqmCodeSigningMapping& KqmCodeSigningMapping::sharedInstance() {
    return *KqmContainerEnvironment::shared().codeSigningMapping;
}

platform::Queue& KqmCodeSigningMapping::queue() {
    std::call_once(m_queueOnce,
                   [this] { m_queue = platform::Queue::createSerial(kKqmCodeSigningMappingQueueLabel); });
    return *m_queue;
}

KqmCodeSigningMapping::Mapping* KqmCodeSigningMapping::mapping() {
    std::call_once(m_readOnce, [this] {
        m_codeSigningMappingDict = readCodeSigningMappingFromDisk();
        if (!m_codeSigningMappingDict) {
            KQM_LOG_ERROR_IN("init", "Unable to read mapping file from disk.  This is bad");
        }
    });
    return m_codeSigningMappingDict ? &*m_codeSigningMappingDict : nullptr;
}

KqmCodeSigningMapping::Entry KqmCodeSigningMapping::entryFor(const std::string& identifier) {
    Mapping* map = mapping();
    if (!map) {
        return nullptr;
    }
    auto found = map->find(identifier);
    return found == map->end() ? nullptr : found->second;
}

fs::path KqmCodeSigningMapping::mappingFileURL() const {
    return m_environment.configuration->libraryDirectory() / kKqmCodeSigningMappingFileName;
}

// ---- the file

std::optional<KqmCodeSigningMapping::Mapping> KqmCodeSigningMapping::readMappingFileAtURL(
    const fs::path& url) {
    platform::Result<Value::Dict> read =
        Kqm_dictionaryWithContentsOfURL(url, kKqmMaxCodeSigningMappingFileSize);
    if (!read) {
        if (read.error().domain() == KqmPOSIXErrorDomain && read.error().code() == ENOENT) {
            KQM_LOG_NOTICE("No code signing info file found.  We will create one now");
            return Mapping{};
        }
        KQM_LOG_ERROR("Failed to read code signing mapping file at %@ : %@", url.native(), read.error());
        return std::nullopt;
    }
    Mapping mapping;
    for (const auto& [identifier, stored] : *read) {
        // A value that is no entry is left out rather than taken for an empty one.
        const Value::Dict* dict = stored.asDict();
        if (!dict) {
            KQM_LOG_ERROR("Ignoring the stored %@ of %@ in %@", Value(stored.kindName()), identifier,
                          url.native());
            continue;
        }
        mapping.emplace(identifier, std::make_shared<KqmCodeSigningEntry>(
                                        KqmCodeSigningEntry::initWithSerializedDictionary(*dict)));
    }
    return mapping;
}

void KqmCodeSigningMapping::applyChanges(Mapping& map, const Changes& changes) {
    for (const auto& [identifier, entry] : changes) {
        if (entry) {
            map.insert_or_assign(identifier, entry);
        } else {
            map.erase(identifier);
        }
    }
}

std::optional<KqmCodeSigningMapping::Mapping> KqmCodeSigningMapping::readMappingWithChangeLog(
    const fs::path& url, KqmCodeSigningChangeLog& log, bool* replayed) {
    std::optional<Mapping> mapping = readMappingFileAtURL(url);
    if (!mapping) {
        return std::nullopt;
    }
    platform::Result<KqmCodeSigningChangeLog::Contents> contents = log.read(kKqmMaxCodeSigningMappingFileSize);
    if (!contents) {
        // Changes that were acknowledged may be in it: no map rather than one without them.
        KQM_LOG_ERROR("Failed to read code signing changes at %@ : %@", log.url().native(), contents.error());
        return std::nullopt;
    }
    for (const KqmCodeSigningChangeLog::Change& change : contents->changes) {
        Changes changes;
        for (const auto& [identifier, stored] : change.set) {
            if (const Value::Dict* dict = stored.asDict()) {
                changes.emplace_back(identifier, std::make_shared<KqmCodeSigningEntry>(
                                                     KqmCodeSigningEntry::initWithSerializedDictionary(*dict)));
            } else {
                KQM_LOG_ERROR("Ignoring the stored %@ of %@ in %@", Value(stored.kindName()), identifier,
                              log.url().native());
            }
        }
        for (const std::string& identifier : change.removed) {
            changes.emplace_back(identifier, nullptr);
        }
        applyChanges(*mapping, changes);
    }
    if (replayed) {
        *replayed = !contents->changes.empty();
    }
    return mapping;
}

std::optional<KqmCodeSigningMapping::Mapping> KqmCodeSigningMapping::readCodeSigningMappingAtURL(
    const fs::path& url) {
    KqmCodeSigningChangeLog log(url.parent_path());
    return readMappingWithChangeLog(url, log, nullptr);
}

std::optional<KqmCodeSigningMapping::Mapping> KqmCodeSigningMapping::readCodeSigningMappingFromDisk() {
    const fs::path url = mappingFileURL();
    m_changeLog = std::make_unique<KqmCodeSigningChangeLog>(url.parent_path());
    bool replayed = false;
    std::optional<Mapping> mapping = readMappingWithChangeLog(url, *m_changeLog, &replayed);
    // What the last run logged goes into the file now, so that the log starts empty.
    if (mapping && replayed) {
        bool tooLarge = false;
        if (std::optional<Error> error = writeMappingToDisk(*mapping, &tooLarge)) {
            KQM_LOG_ERROR("Failed to write code signing mappings with their logged changes: %@", *error);
        }
    }
    m_storedBytes = storedSize(url);
    return mapping;
}

std::optional<Error> KqmCodeSigningMapping::storeChanges(const Changes& changes, bool* tooLarge) {
    if (changes.empty()) {
        return std::nullopt;
    }
    KqmCodeSigningChangeLog::Change change;
    for (const auto& [identifier, entry] : changes) {
        if (entry) {
            change.set.insert_or_assign(identifier, entry->serializedValue());
        } else {
            change.removed.push_back(identifier);
        }
    }
    const Value::Data record = KqmCodeSigningChangeLog::record(change);
    const std::size_t logged = m_changeLog->size() + record.size();
    // Far below the reader's bound the map written whole from the file and its log stays below it
    // too; near it the map is written whole, so that the bound is checked on what it would read.
    const bool appendable = !m_wholeWriteNeeded && 2 * (m_storedBytes + logged) <= kKqmMaxCodeSigningMappingFileSize &&
                            logged <= std::max(kChangeLogCompactionThreshold, m_storedBytes);
    if (appendable) {
        platform::Result<void> appended = m_changeLog->append(record);
        if (appended) {
            return std::nullopt;
        }
        KQM_LOG_ERROR("Failed to append to %@ : %@", m_changeLog->url().native(), appended.error());
    }
    Mapping next = *mapping();
    applyChanges(next, changes);
    bool refused = false;
    std::optional<Error> error = writeMappingToDisk(next, &refused);
    if (tooLarge) {
        *tooLarge = refused;
    }
    return error;
}

Value::Dict KqmCodeSigningMapping::serializedMapping(const Mapping& mapping) {
    Value::Dict stored;
    for (const auto& [identifier, entry] : mapping) {
        stored.emplace_hint(stored.end(), identifier, entry->serializedValue());
    }
    return stored;
}

std::optional<Error> KqmCodeSigningMapping::writeCodeSigningMappingToDisk() {
    return writeMappingToDisk(*mapping(), nullptr);
}

std::optional<Error> KqmCodeSigningMapping::writeMappingToDisk(const Mapping& map, bool* tooLarge) {
    const fs::path url = mappingFileURL();
    if (auto written = Kqm_writeToURL(serializedMapping(map), url, kKqmMaxCodeSigningMappingFileSize); !written) {
        const bool refused = written.error().domain() == KqmPOSIXErrorDomain && written.error().code() == EFBIG;
        if (tooLarge) {
            *tooLarge = refused;
        }
        // A map refused whole is not taken either; one that failed to be written is, and so the
        // file lacks it until the next write whole.
        m_wholeWriteNeeded = m_wholeWriteNeeded || !refused;
        // The contents are named by their size: the whole map on one log line would be megabytes.
        return KQM_ERROR_WITH_UNDERLYING(kKqmErrorCodeSigningMapWriteFailed, &written.error(),
                                         "Failed to write entitlement mapping file at %@ : %@", url.native(),
                                         Value(std::to_string(map.size()) + " identifiers"));
    }
    m_wholeWriteNeeded = false;
    m_storedBytes = storedSize(url);
    // The file holds every change now. A log left full is replayed onto it to the same map.
    if (platform::Result<void> cleared = m_changeLog ? m_changeLog->clear() : platform::Result<void>{};
        !cleared) {
        KQM_LOG_ERROR("Failed to empty %@ : %@", m_changeLog->url().native(), cleared.error());
    }
    return std::nullopt;
}

std::optional<Error> KqmCodeSigningMapping::setCodeSigningDictionaryValues(
    const std::vector<Entry>& values, const std::vector<std::string>& identifiers) {
    if (values.size() != identifiers.size()) {
        return KQM_ERROR(kKqmErrorCodeSigningMapArrayLengths,
                         "Can't act on an invalid input: values count: %ld, IDs count: %ld",
                         static_cast<long>(values.size()), static_cast<long>(identifiers.size()));
    }
    Mapping& map = *mapping();
    // The change is stored before the map takes it: one the file could not hold is refused whole,
    // the map kept as it was.
    Changes changes;
    for (std::size_t i = 0; i < values.size(); ++i) {
        const Entry& value = values[i];
        const bool removal = !value->codeSigningInfo();
        // An identifier staged twice is compared with what it was staged as first.
        auto staged = std::find_if(changes.begin(), changes.end(),
                                   [&](const auto& change) { return change.first == identifiers[i]; });
        Entry existing;
        if (staged != changes.end()) {
            existing = staged->second;
        } else if (auto found = map.find(identifiers[i]); found != map.end()) {
            existing = found->second;
        }
        if ((!existing && removal) || (existing && *existing == *value)) {
            continue;
        }
        Entry next = removal ? nullptr : value;
        if (staged != changes.end()) {
            staged->second = std::move(next);
        } else {
            changes.emplace_back(identifiers[i], std::move(next));
        }
        KQM_LOG_DEBUG("Staging Code Signing Mapping for ID: %@ : %@", identifiers[i], *value);
    }
    if (changes.empty()) {
        return std::nullopt;
    }
    bool tooLarge = false;
    std::optional<Error> error = storeChanges(changes, &tooLarge);
    if (!tooLarge) {
        applyChanges(map, changes);
    }
    if (error) {
        KQM_LOG_ERROR("Error writing code signing mappings to disk after set : %@", *error);
        return error;
    }
    KQM_LOG_DEBUG("Wrote code signing mappings to disk after set");
    return std::nullopt;
}

Value::Dict KqmCodeSigningMapping::codeSigningInfoFromCachedInfo(Value::Dict cached) {
    if (auto legacy = cached.find(kLegacyEntitlementsKey); legacy != cached.end()) {
        cached.insert_or_assign(kKqmCodeSigningEntitlementsKey, legacy->second);
    } else {
        cached.erase(kKqmCodeSigningEntitlementsKey);
    }
    return cached;
}

// ---- group identifiers from entitlements

KqmCodeSigningMapping::GroupIdentifiers KqmCodeSigningMapping::copyApplicationGroupEntitlementForIdentifier(
    const std::string& identifier, const std::optional<Value::Dict>& entitlements,
    const std::string& groupKey) {
    if (!entitlements) {
        return std::nullopt;
    }
    auto found = entitlements->find(groupKey);
    if (found == entitlements->end() || found->second.isNull()) {
        return std::nullopt;
    }
    std::vector<std::string> groups;
    if (const Value::Array* array = found->second.asArray()) {
        groups.reserve(array->size());
        for (const Value& element : *array) {
            const std::string* group = element.asString();
            if (!group) {
                KQM_LOG_ERROR("Entitlement %@ for %@ contains non-string values; ignoring.", groupKey,
                              identifier);
                return std::nullopt;
            }
            groups.push_back(*group);
        }
    } else if (const std::string* group = found->second.asString()) {
        groups.push_back(*group);
    } else {
        KQM_LOG_ERROR("Entitlement %@ for %@ does not contain supported types; ignoring.", groupKey,
                      identifier);
        return std::nullopt;
    }
    // De-duplicated in byte order: answers then never depend on how an entitlement was written.
    std::sort(groups.begin(), groups.end());
    groups.erase(std::unique(groups.begin(), groups.end()), groups.end());
    return groups;
}

KqmCodeSigningMapping::GroupIdentifiers KqmCodeSigningMapping::groupIdentifiersWithFallback(
    const std::string& identifier, const std::optional<Value::Dict>& entitlements, const std::string& key,
    const std::optional<std::string>& fallBackKey) {
    GroupIdentifiers groups = copyApplicationGroupEntitlementForIdentifier(identifier, entitlements, key);
    if (fallBackKey && (!groups || groups->empty())) {
        groups = copyApplicationGroupEntitlementForIdentifier(identifier, entitlements, *fallBackKey);
    }
    return groups;
}

// ---- queue bodies

std::optional<Value::Dict> KqmCodeSigningMapping::onQueue_codeSigningInfoForIdentifier(
    const std::string& identifier, bool externalRequest) {
    Mapping* map = mapping();
    if (!map) {
        return std::nullopt;
    }
    if (auto found = map->find(identifier); found != map->end()) {
        const KqmCodeSigningEntry& entry = *found->second;
        if (externalRequest && (entry.isPlaceholder() || entry.isInvalid())) {
            return std::nullopt;
        }
        return entry.codeSigningInfo();
    }
    // Information of an identifier registered before the map existed lives in its bundle
    // container: it moves into the map at the first question.
    platform::Result<KqmContainerCache::Record> bundle = m_environment.cache->containerForUser(
        kKqmInstallerUserId, kKqmContainerClassApplicationBundle, identifier, false);
    if (!bundle || !*bundle || !(*bundle)->info()) {
        return std::nullopt;
    }
    const Value::Dict& info = *(*bundle)->info();
    auto cached = info.find(KqmInfoKeyCachedCodeSigningInfo);
    if (cached == info.end() || !cached->second.asDict()) {
        return std::nullopt;
    }
    KQM_LOG_NOTICE("Migrating code signing info from bundle container upon request for %@", identifier);
    auto entry = std::make_shared<KqmCodeSigningEntry>(
        codeSigningInfoFromCachedInfo(*cached->second.asDict()), kKqmContainerClassApplicationData);
    const Changes changes{{(*bundle)->identifier(), entry}};
    bool tooLarge = false;
    if (std::optional<Error> error = storeChanges(changes, &tooLarge)) {
        KQM_LOG_ERROR(
            "Failed to write code signing mapping to disk during current identifier migration of %@: %@",
            identifier, *error);
    }
    // A map the file could not hold is not kept: the information is still answered this once.
    if (!tooLarge) {
        applyChanges(*map, changes);
    }
    return entry->codeSigningInfo();
}

std::optional<Value::Dict> KqmCodeSigningMapping::onQueue_entitlementsForIdentifier(
    const std::string& identifier) {
    std::optional<Value::Dict> info = onQueue_codeSigningInfoForIdentifier(identifier, false);
    if (!info) {
        return std::nullopt;
    }
    auto found = info->find(kKqmCodeSigningEntitlementsKey);
    if (found == info->end() || !found->second.asDict()) {
        return std::nullopt;
    }
    return *found->second.asDict();
}

bool KqmCodeSigningMapping::onQueue_codeSigningInfoExistForIdentifier(const std::string& identifier) {
    // Asked at every command: an entry of the map answers without a copy of its information.
    if (Mapping* map = mapping()) {
        if (auto found = map->find(identifier); found != map->end()) {
            return found->second->codeSigningInfo().has_value();
        }
    }
    return onQueue_codeSigningInfoForIdentifier(identifier, false).has_value();
}

bool KqmCodeSigningMapping::onQueue_identifierHasCallerRegisteredEntitlements(const std::string& identifier) {
    Entry entry = entryFor(identifier);
    return entry && entry->isRegisteredByCaller();
}

bool KqmCodeSigningMapping::onQueue_identifierHasSystemContainer(const std::string& identifier) {
    std::optional<Value::Dict> entitlements = onQueue_entitlementsForIdentifier(identifier);
    if (!entitlements) {
        return false;
    }
    auto found = entitlements->find(kKqmEntitlementSystemContainer);
    return found != entitlements->end() && found->second.asBool().value_or(false);
}

KqmContainerClass KqmCodeSigningMapping::onQueue_dataContainerTypeForIdentifier(
    const std::string& identifier) {
    Entry entry = entryFor(identifier);
    return entry ? entry->dataContainerClass() : 0;
}

KqmCodeSigningMapping::GroupIdentifiers KqmCodeSigningMapping::onQueue_appGroupIdentifiersForIdentifier(
    const std::string& identifier) {
    return copyApplicationGroupEntitlementForIdentifier(
        identifier, onQueue_entitlementsForIdentifier(identifier), kKqmEntitlementApplicationGroups);
}

KqmCodeSigningMapping::GroupIdentifiers KqmCodeSigningMapping::onQueue_systemGroupIdentifiersForIdentifier(
    const std::string& identifier) {
    GroupIdentifiers groups = groupIdentifiersWithFallback(
        identifier, onQueue_entitlementsForIdentifier(identifier), kKqmEntitlementSystemGroups,
        std::string(kKqmEntitlementSystemGroupContainers));
    if (!groups) {
        return std::nullopt;
    }
    std::vector<std::string> prefixed;
    for (std::string& group : *groups) {
        if (group.starts_with(kKqmSystemGroupIdentifierPrefix)) {
            prefixed.push_back(std::move(group));
        } else {
            KQM_LOG_ERROR("System group ID %@ does not have proper prefix, ignoring.", group);
        }
    }
    return prefixed;
}

void KqmCodeSigningMapping::stageDroppedSystemContainer(const std::string& identifier) {
    platform::Result<KqmContainerCache::Record> found = m_environment.cache->containerForUser(
        kKqmSystemContainerUserId, kKqmContainerClassSystem, identifier, false);
    if (!found || !*found) {
        const Value reason = found ? Value("not found") : Value(found.error().localizedDescription());
        KQM_LOG_ERROR("Failed to retrieve system container %@: %@", identifier, reason);
        return;
    }
    KQM_LOG_ERROR("Deleting system container for ID: %@ because it is no longer in the entitlements",
                  identifier);
    if (std::uint64_t staged =
            KqmStageContainerForDeletion(m_ownConnection(), kKqmSystemContainerUserId, **found);
        staged != kKqmSuccess) {
        KQM_LOG_ERROR("Failed to destroy system container with identifier %@: %llu", identifier,
                      static_cast<unsigned long long>(staged));
    }
}

std::uint64_t KqmCodeSigningMapping::onQueue_processCodeSigningInfo(
    const std::optional<Value::Dict>& info, const std::optional<std::string>& identifier,
    const std::optional<Value::Dict>& options) {
    Mapping* map = mapping();
    if (!map) {
        return 0;
    }
    if (!identifier || identifier->empty()) {
        return kKqmErrorCodeSigningWithoutIdentifier;
    }
    const std::string& name = *identifier;
    try {
        std::vector<Entry> stagedEntries;
        std::vector<std::string> stagedIdentifiers;
        auto entry = std::make_shared<KqmCodeSigningEntry>();
        const Entry previous = entryFor(name);
        if (options) {
            if (auto found = options->find(kKqmCodeSigningOptionDataContainerClass);
                found != options->end()) {
                entry->setDataContainerClass(found->second.asUInt().value_or(0));
            }
        }
        if (previous && previous->childBundleIdentifiers()) {
            std::vector<std::string> children;
            for (const std::string& child : *previous->childBundleIdentifiers()) {
                if (map->contains(child)) {
                    children.push_back(child);
                }
            }
            entry->setChildBundleIdentifiers(std::move(children));
        }
        const std::string* parentName = nullptr;
        if (options) {
            if (auto found = options->find(kKqmCodeSigningOptionParentBundleID); found != options->end()) {
                parentName = found->second.asString();
            }
        }
        if (parentName) {
            // A copy: the map's own entry changes only once the change is stored.
            Entry stored = entryFor(*parentName);
            Entry parent = stored ? std::make_shared<KqmCodeSigningEntry>(*stored)
                                  : std::make_shared<KqmCodeSigningEntry>();
            std::vector<std::string> children =
                parent->childBundleIdentifiers().value_or(std::vector<std::string>{});
            if (std::find(children.begin(), children.end(), name) == children.end()) {
                children.push_back(name);
                parent->setChildBundleIdentifiers(children);
                KQM_LOG_DEBUG("Staging Child Bundles: %@ for parent ID: %@ by appending: %@",
                              Value(Value::Array(children.begin(), children.end())), *parentName, name);
                stagedEntries.push_back(parent);
                stagedIdentifiers.push_back(*parentName);
            }
        }
        entry->setRegisteredByCaller(optionIsTrue(options, kKqmCodeSigningOptionRegByCaller));
        entry->setPlaceholder(optionIsTrue(options, kKqmCodeSigningOptionPlaceholderEntitlements));
        entry->setCodeSigningInfo(info);
        if (!previous || !(*entry == *previous)) {
            std::optional<Value::Dict> entitlements;
            if (info) {
                if (auto found = info->find(kKqmCodeSigningEntitlementsKey);
                    found != info->end() && found->second.asDict()) {
                    entitlements = *found->second.asDict();
                }
            }
            const bool claimsSystemContainer =
                entitlements && (*entitlements)[kKqmEntitlementSystemContainer].asBool().value_or(false);
            if (onQueue_identifierHasSystemContainer(name) && !claimsSystemContainer) {
                stageDroppedSystemContainer(name);
            }
            // The group manager counts from the map as it stands, the old entry still in it.
            KqmGroupManager& groups = *m_environment.groupManager;
            GroupIdentifiers newApplicationGroups = copyApplicationGroupEntitlementForIdentifier(
                name, entitlements, kKqmEntitlementApplicationGroups);
            GroupIdentifiers oldApplicationGroups = onQueue_appGroupIdentifiersForIdentifier(name);
            if (newApplicationGroups || oldApplicationGroups) {
                groups.handleChangeFromOldGroupContainerIds(oldApplicationGroups, newApplicationGroups,
                                                            kKqmGroupTypeApplication);
            }
            GroupIdentifiers newSystemGroups =
                groupIdentifiersWithFallback(name, entitlements, kKqmEntitlementSystemGroups,
                                             std::string(kKqmEntitlementSystemGroupContainers));
            GroupIdentifiers oldSystemGroups = onQueue_systemGroupIdentifiersForIdentifier(name);
            if (newSystemGroups || oldSystemGroups) {
                groups.handleChangeFromOldGroupContainerIds(oldSystemGroups, newSystemGroups,
                                                            kKqmGroupTypeSystem);
            }
            if (!info) {
                entry = std::make_shared<KqmCodeSigningEntry>();
            }
            stagedEntries.push_back(entry);
            stagedIdentifiers.push_back(name);
        }
        if (!stagedEntries.empty()) {
            if (std::optional<Error> error =
                    setCodeSigningDictionaryValues(stagedEntries, stagedIdentifiers)) {
                return KqmResultCode(&*error);
            }
        }
        return kKqmSuccess;
    } catch (const std::exception& exception) {
        Error error = KQM_EXCEPTION_ERROR(exception);
        return KqmResultCode(&error);
    }
}

void KqmCodeSigningMapping::onQueue_removeCodeSigningDictionariesForIdentifierAndItsChildren(
    const std::string& identifier) {
    Entry entry = entryFor(identifier);
    std::vector<std::string> names =
        entry ? entry->childBundleIdentifiers().value_or(std::vector<std::string>{})
              : std::vector<std::string>{};
    names.push_back(identifier);
    for (const std::string& name : names) {
        if (std::uint64_t cleared = onQueue_processCodeSigningInfo(std::nullopt, name, std::nullopt);
            cleared != kKqmSuccess) {
            KQM_LOG_ERROR("Failed to clear entitlements for %@ : %llu", name,
                          static_cast<unsigned long long>(cleared));
        }
    }
}

std::optional<Error> KqmCodeSigningMapping::onQueue_invalidateCodeSigningInfoForAppsWithoutBundleContainer() {
    Mapping& map = *mapping();
    std::vector<Entry> orphans;
    for (const auto& [identifier, entry] : map) {
        if (entry->isRegisteredByCaller()) {
            continue;
        }
        bool found = false;
        for (KqmContainerClass bundleClass :
             {kKqmContainerClassApplicationBundle, kKqmContainerClassPluginBundle,
              kKqmContainerClassVPNPluginBundle}) {
            platform::Result<KqmContainerCache::Record> bundle =
                m_environment.cache->containerForUser(kKqmInstallerUserId, bundleClass, identifier, false);
            if (bundle && *bundle) {
                found = true;
                break;
            }
        }
        if (!found) {
            KQM_LOG_DEBUG("Invalidating the code signing info for: %@", identifier);
            orphans.push_back(entry);
        }
    }
    for (const Entry& orphan : orphans) {
        orphan->setInvalid(true);
    }
    return writeCodeSigningMappingToDisk();
}

std::optional<Error> KqmCodeSigningMapping::onQueue_invalidateCodeSigningInfoForIdentifierAndItsChildren(
    const std::string& identifier) {
    Changes invalidated;
    if (Entry entry = entryFor(identifier)) {
        entry->setInvalid(true);
        invalidated.emplace_back(identifier, entry);
        KQM_LOG_DEBUG("Invalidating code signing info for %@", identifier);
        for (const std::string& child :
             entry->childBundleIdentifiers().value_or(std::vector<std::string>{})) {
            if (Entry childEntry = entryFor(child)) {
                childEntry->setInvalid(true);
                invalidated.emplace_back(child, childEntry);
                KQM_LOG_DEBUG("Invalidating code signing info for %@ child: %@", identifier, child);
            }
        }
    }
    // The entries are the map's own, already changed: what is stored is only them.
    return storeChanges(invalidated, nullptr);
}

// ---- public operations

std::uint64_t KqmCodeSigningMapping::processCodeSigningInfo(const std::optional<Value::Dict>& info,
                                                            const std::optional<std::string>& identifier,
                                                            const std::optional<Value::Dict>& options) {
    KqmAllIdentifiersLock lock(*m_environment.locks, true);
    std::uint64_t result = 0;
    queue().sync([&] { result = onQueue_processCodeSigningInfo(info, identifier, options); });
    return result;
}

std::uint64_t KqmCodeSigningMapping::processCallerRegisteredEntitlements(
    const Value::Dict& entitlements, const std::optional<std::string>& identifier) {
    return processCodeSigningInfo(Value::Dict{{kKqmCodeSigningEntitlementsKey, Value(entitlements)}},
                                  identifier, Value::Dict{{kKqmCodeSigningOptionRegByCaller, Value(true)}});
}

std::optional<Value::Dict> KqmCodeSigningMapping::getCodeSigningInfoForIdentifier(
    const std::string& identifier) {
    KqmAllIdentifiersLock lock(*m_environment.locks, true);
    std::optional<Value::Dict> info;
    queue().sync([&] { info = onQueue_codeSigningInfoForIdentifier(identifier, true); });
    return info;
}

std::uint64_t KqmCodeSigningMapping::invalidateCodeSigningInfoForAppsWithoutBundleContainer() {
    KqmAllIdentifiersLock lock(*m_environment.locks, true);
    std::uint64_t result = 0;
    queue().sync([&] {
        if (mapping()) {
            std::optional<Error> error = onQueue_invalidateCodeSigningInfoForAppsWithoutBundleContainer();
            result = error ? KqmResultCode(&*error) : std::uint64_t{kKqmSuccess};
        }
    });
    return result;
}

platform::Result<void> KqmCodeSigningMapping::invalidateCodeSigningInfoForIdentifierAndItsChildren(
    const std::string& identifier) {
    std::optional<Error> failed;
    bool present = false;
    queue().sync([&] {
        if ((present = mapping() != nullptr)) {
            failed = onQueue_invalidateCodeSigningInfoForIdentifierAndItsChildren(identifier);
        }
    });
    if (!present) {
        // Nothing can be written without a map: the caller sees a failed write.
        return KQM_ERROR(kKqmErrorCodeSigningMapWriteFailed,
                         "Unable to read mapping file from disk.  This is bad");
    }
    if (failed) {
        return std::move(*failed);
    }
    return {};
}

void KqmCodeSigningMapping::removeCodeSigningDictionariesForIdentifierAndItsChildren(
    const std::string& identifier) {
    queue().sync([&] { onQueue_removeCodeSigningDictionariesForIdentifierAndItsChildren(identifier); });
}

bool KqmCodeSigningMapping::codeSigningInfoExistForIdentifier(const std::optional<std::string>& identifier) {
    bool exists = false;
    if (identifier) {
        queue().sync([&] { exists = onQueue_codeSigningInfoExistForIdentifier(*identifier); });
    }
    return exists;
}

bool KqmCodeSigningMapping::identifierHasCallerRegisteredEntitlements(
    const std::optional<std::string>& identifier) {
    bool registered = false;
    if (identifier) {
        queue().sync([&] { registered = onQueue_identifierHasCallerRegisteredEntitlements(*identifier); });
    }
    return registered;
}

bool KqmCodeSigningMapping::identifierHasSystemContainer(const std::string& identifier) {
    bool has = false;
    queue().sync([&] { has = onQueue_identifierHasSystemContainer(identifier); });
    return has;
}

KqmContainerClass KqmCodeSigningMapping::dataContainerTypeForIdentifier(const std::string& identifier) {
    KqmContainerClass type = 0;
    queue().sync([&] { type = onQueue_dataContainerTypeForIdentifier(identifier); });
    return type;
}

KqmCodeSigningMapping::GroupIdentifiers KqmCodeSigningMapping::appGroupIdentifiersForIdentifier(
    const std::string& identifier) {
    GroupIdentifiers groups;
    queue().sync([&] { groups = onQueue_appGroupIdentifiersForIdentifier(identifier); });
    return groups;
}

KqmCodeSigningMapping::GroupIdentifiers KqmCodeSigningMapping::systemGroupIdentifiersForIdentifier(
    const std::string& identifier) {
    GroupIdentifiers groups;
    queue().sync([&] { groups = onQueue_systemGroupIdentifiersForIdentifier(identifier); });
    return groups;
}

bool KqmCodeSigningMapping::iterateGroupIdsWithKey(const std::string& key,
                                                   const std::optional<std::string>& fallBackKey,
                                                   const GroupCallback& block) {
    Mapping* map = mapping();
    if (!map) {
        return false;
    }
    for (const auto& [identifier, entry] : *map) {
        // Every identifier of the map has its entry: its entitlements are the entry's.
        std::optional<Value::Dict> entitlements;
        if (const auto& info = entry->codeSigningInfo()) {
            if (auto found = info->find(kKqmCodeSigningEntitlementsKey);
                found != info->end() && found->second.asDict()) {
                entitlements = *found->second.asDict();
            }
        }
        block(identifier, groupIdentifiersWithFallback(identifier, entitlements, key, fallBackKey));
    }
    return true;
}

}  // namespace svx::containers
