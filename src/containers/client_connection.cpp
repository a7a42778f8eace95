#include "containers/client_connection.h"

#include <exception>

#include "containers/code_signing_mapping.h"
#include "containers/container_cache.h"
#include "containers/core/errors.h"
#include "containers/core/file_manager.h"
#include "containers/core/global_configuration.h"
#include "containers/core/logging.h"
#include "containers/daemon.h"
#include "containers/data_protection_manager.h"
#include "containers/group_manager.h"
#include "containers/larkspel.h"
#include "containers/locks.h"
#include "containers/whitelist.h"
#include "platform/application_termination.h"
#include "platform/sandbox.h"

namespace svx::containers {

using platform::Error;
using platform::Result;
namespace fs = std::filesystem;

namespace {

constexpr const char* kSharedBundleIdentifier = "com.orvale.kestrind.internal";

// The sandbox's item type for a class, and whether the mapping names the user (else user 0).
std::optional<std::pair<std::uint64_t, bool>> sandboxItemType(KqmContainerClass containerClass) {
    if (containerClass == kKqmContainerClassAppGroup) {
        return std::pair<std::uint64_t, bool>{2, true};
    }
    if (KqmIsUserDataContainerClass(containerClass)) {
        return std::pair<std::uint64_t, bool>{1, true};
    }
    if (containerClass == kKqmContainerClassSystem) {
        return std::pair<std::uint64_t, bool>{4, false};
    }
    if (containerClass == kKqmContainerClassSystemGroup) {
        return std::pair<std::uint64_t, bool>{8, false};
    }
    return std::nullopt;
}

}  // namespace

KqmContainerEnvironment& KqmContainerEnvironment::shared() {
    static KqmContainerEnvironment* environment = [] {
        auto* made = new KqmContainerEnvironment;  // lives until exit
        made->configuration = &KqmGlobalConfiguration::sharedInstance();
        made->cache = &KqmContainerCache::sharedInstance();
        made->fileManager = &KqmFileManager::defaultManager();
        made->locks = &KqmLocks::shared();
        made->whitelist = &KqmWhitelist::sharedWhitelist();
        made->codeSigningMapping =
            new KqmCodeSigningMapping(*made, &KqmClientConnection::sharedClientConnection);
        made->sandbox = &platform::Sandbox::shared();
        made->deathrowQueue =
            platform::Queue::createSerial("com.orvale.kestrind.deathrow", platform::QoS::Background);
        made->groupManager = new KqmGroupManager(*made, &KqmClientConnection::sharedClientConnection);
        made->larkspel = new KqmLarkspel(*made);
        made->dataProtectionManager = new KqmDataProtectionManager(
            *made, &KqmClientConnection::sharedClientConnection, platform::ApplicationTermination::shared(),
            [] { return std::shared_ptr<platform::Queue>(gLockStateQueue); });
        return made;
    }();
    return *environment;
}

KqmClientConnection& KqmClientConnection::sharedClientConnection() {
    static KqmClientConnection* connection = new KqmClientConnection(
        KqmContainerEnvironment::shared(), std::string(kSharedBundleIdentifier), true);
    return *connection;
}

KqmClientConnection::KqmClientConnection(KqmContainerEnvironment& environment,
                                         std::optional<std::string> bundleId, std::uint32_t clientUserId,
                                         bool allowOtherIdLookup,
                                         std::optional<platform::Value::Array> entitledWipeIdentifiers)
    : m_environment(environment),
      m_allowOtherIdLookup(allowOtherIdLookup),
      m_clientBundleIdentifier(std::move(bundleId)),
      m_clientUserId(clientUserId),
      m_entitledWipeIdentifiers(std::move(entitledWipeIdentifiers)) {}

KqmClientConnection::KqmClientConnection(KqmContainerEnvironment& environment,
                                         std::optional<std::string> bundleId, bool allowOtherIdLookup)
    : KqmClientConnection(environment, std::move(bundleId), 0, allowOtherIdLookup, std::nullopt) {}

std::shared_ptr<KqmMetadata> KqmClientConnection::createOrLookupContainerForUser(
    std::uint32_t userId, const std::optional<std::string>& identifier, bool createIfNecessary,
    KqmContainerClass containerClass, bool transient, bool useLocking, std::uint64_t* error) {
    std::optional<Error> failure;
    std::shared_ptr<KqmMetadata> record;
    if (!identifier || !KqmIsValidContainerClass(containerClass)) {
        failure = KQM_ERROR(kKqmErrorInvalidArguments,
                            "Can't act on an invalid object: userId: %u, ID: %@, class: %ld", userId,
                            identifier ? platform::Value(*identifier) : platform::Value(),
                            static_cast<long>(containerClass));
    } else if (!KqmIsUserIdValidForContainerClass(containerClass, userId)) {
        failure = KQM_ERROR(kKqmErrorInvalidArguments, "Invalid userId %u for class %ld, ID: %@", userId,
                            static_cast<long>(containerClass), *identifier);
    } else if (containerClass == kKqmContainerClassSystem && !m_allowOtherIdLookup &&
               !m_environment.codeSigningMapping->identifierHasSystemContainer(*identifier)) {
        failure = KQM_ERROR(
            kKqmErrorNotEntitled, "%@ not entitled for a system container, but %@ is trying", *identifier,
            m_clientBundleIdentifier ? platform::Value(*m_clientBundleIdentifier) : platform::Value());
    } else {
        std::optional<KqmAllIdentifiersLock> lock;
        if (useLocking) {
            lock.emplace(*m_environment.locks, true);
        }
        record =
            createOrLookupLocked(userId, *identifier, createIfNecessary, containerClass, transient, failure);
    }
    if (failure && error) {
        *error = KqmResultCode(&*failure);
    }
    return failure ? nullptr : record;
}

std::shared_ptr<KqmMetadata> KqmClientConnection::createOrLookupLocked(
    std::uint32_t userId, const std::string& identifier, bool createIfNecessary,
    KqmContainerClass containerClass, bool transient, std::optional<Error>& error) {
    std::optional<fs::path> staging;
    std::shared_ptr<KqmMetadata> result;
    try {
        Result<KqmContainerCache::Record> found =
            m_environment.cache->containerForUser(userId, containerClass, identifier, transient);
        bool create = true;
        if (found && *found) {
            if (!transient) {
                (*found)->setExisted(true);
                return *found;
            }
            // A transient container never outlives a lookup.
            const fs::path old = (*found)->url();
            if (auto moved = moveItemAtURLToDeathRow(old, true, true); !moved) {
                error = KQM_ERROR_WITH_UNDERLYING(kKqmErrorTransientRemovalFailed, &moved.error(),
                                                  "Failed to remove transient container at %@", old.native());
                return nullptr;
            }
            // Its record goes with it, so that a later lookup finds nothing rather than a record
            // whose files are gone.
            (void)m_environment.cache->removeContainerForUser(userId, containerClass, identifier, true);
        } else if (!found &&
                   !(found.error().domain() == KqmErrorDomain && found.error().code() == kKqmErrorNotFound)) {
            error = found.error();
            return nullptr;
        }
        if (!create || !createIfNecessary) {
            error = KQM_ERROR_UNLOGGED(kKqmErrorNotFound, "Container with identifier: \"%@\" Not Found",
                                       identifier);
            return nullptr;
        }
        const std::string directoryName = platform::UUID::random().string();
        staging = m_environment.configuration->stagingDirectory() / directoryName;
        if (auto made = createTopLevelContainerDirectory(*staging, containerClass, userId); !made) {
            error = KQM_ERROR_WITH_UNDERLYING(kKqmErrorStagingCreationFailed, &made.error(),
                                              "Failed to create staging dir at %@ : %@", staging->native(),
                                              made.error());
        }
        std::shared_ptr<KqmMetadata> metadata;
        if (!error) {
            metadata = std::make_shared<KqmMetadata>(userId, platform::UUID::random(), containerClass,
                                                     identifier, std::nullopt, *staging);
            metadata->setTransient(transient);
            if (auto written = metadata->writeMetadataToDisk(); !written) {
                error = written.error();
            }
        }
        if (!error && KqmIsSystemContainerClass(containerClass)) {
            if (auto acl = m_environment.fileManager->setTopLevelSystemContainerACLAtURL(*staging); !acl) {
                error = acl.error();
            }
        }
        if (!error) {
            if (auto sub = createSubDirectories(*staging, userId, containerClass); !sub) {
                error = sub.error();
            }
        }
        fs::path live;
        if (!error) {
            std::optional<fs::path> classDirectory =
                m_environment.configuration->containerDirectoryURLForUser(userId, containerClass, transient);
            std::optional<std::string> wellKnown;
            if (containerClass == kKqmContainerClassSystem) {
                wellKnown = m_environment.whitelist->wellknownSystemContainerForId(identifier);
            } else if (containerClass == kKqmContainerClassSystemGroup) {
                wellKnown = m_environment.whitelist->wellknownSystemGroupContainerForId(identifier);
            }
            live = (classDirectory ? *classDirectory : fs::path()) / (wellKnown ? *wellKnown : directoryName);
            if (!classDirectory) {
                error = KQM_ERROR(kKqmErrorStagedMoveFailed, "Failed to move staging dir: %@ to live dir: %@",
                                  staging->native(), live.native());
            } else if (auto moved = m_environment.fileManager->moveItemAtURL(*staging, live); !moved) {
                error = KQM_ERROR_WITH_UNDERLYING(kKqmErrorStagedMoveFailed, &moved.error(),
                                                  "Failed to move staging dir: %@ to live dir: %@",
                                                  staging->native(), live.native());
            } else {
                staging.reset();
            }
        }
        if (!error) {
            metadata->setUrl(live);
            metadata->setExisted(false);
            if (auto added = m_environment.cache->addContainerMetadata(metadata, userId, live, transient);
                !added) {
                error = KQM_ERROR_WITH_UNDERLYING(
                    kKqmErrorCacheAddFailed, &added.error(),
                    "Failed to add to cache for %u : %@, url: %@, transient: %d", userId,
                    platform::Value(metadata->dictionary()), live.native(), transient ? 1 : 0);
            } else {
                result = metadata;
            }
        }
    } catch (const std::exception& exception) {
        error = KQM_EXCEPTION_ERROR(exception);
    }
    if (staging) {
        if (auto removed = moveItemAtURLToDeathRow(*staging, true, true); !removed) {
            error = KQM_ERROR_WITH_UNDERLYING(kKqmErrorStagingRemovalFailed, &removed.error(),
                                              "Failed to remove staging dir: %@", staging->native());
        }
    }
    return error ? nullptr : result;
}

Result<void> KqmClientConnection::createTopLevelContainerDirectory(const fs::path& url,
                                                                   KqmContainerClass containerClass,
                                                                   std::uint32_t owner) {
    std::uint32_t posixOwner = owner;
    if (KqmIsBundleContainerClass(containerClass)) {
        posixOwner = KqmPosixOwnerForContainerClass(containerClass, owner);
    } else if (KqmIsSystemContainerClass(containerClass)) {
        posixOwner = 0;
    }
    return m_environment.fileManager->createDirectoryAtURL(url, true, 0755, posixOwner, 0);
}

Result<void> KqmClientConnection::createSubDirectories(const fs::path& url, std::uint32_t userId,
                                                       KqmContainerClass containerClass) {
    static const std::vector<std::string> kDataItems = {"Documents", "Library", "Library/Caches",
                                                        "Library/Preferences", "tmp"};
    static const std::vector<std::string> kGroupItems = {"Library", "Library/Caches"};
    const std::vector<std::string>* items = nullptr;
    if (containerClass == kKqmContainerClassAppGroup || containerClass == kKqmContainerClassSystemGroup) {
        items = &kGroupItems;
    } else if (KqmIsUserDataContainerClass(containerClass) || containerClass == kKqmContainerClassSystem) {
        items = &kDataItems;
    } else {
        return {};
    }
    const std::uint16_t mode = KqmPermissionsForContainerClass(containerClass);
    const std::uint32_t owner = KqmPosixOwnerForContainerSubdirectories(containerClass, userId);
    for (const std::string& item : *items) {
        if (auto made = createDefaultDirectory(url, item, mode, owner); !made) {
            return KQM_ERROR_WITH_UNDERLYING(kKqmErrorSubdirectoryCreationFailed, &made.error(),
                                             "Failed to create sub-dir at %@%@", (url.native() + "/"), item);
        }
    }
    return {};
}

// Below the container and never through a link: repairing a container works among what its user
// put there.
Result<void> KqmClientConnection::createDefaultDirectory(const fs::path& container, const std::string& item,
                                                         std::uint16_t mode, std::uint32_t owner) {
    return m_environment.fileManager->createDirectoryBeneathURL(container, item, mode, owner);
}

bool KqmClientConnection::setSandboxContainerMappingForUser(std::uint32_t userId,
                                                            const std::string& identifier,
                                                            KqmContainerClass containerClass,
                                                            const std::optional<fs::path>& url) {
    if (KqmIsBundleContainerClass(containerClass)) {
        return true;
    }
    std::optional<std::pair<std::uint64_t, bool>> type = sandboxItemType(containerClass);
    if (!type) {
        KQM_LOG_ERROR("Unsupported class for setting sandbox container mapping: %llu",
                      static_cast<unsigned long long>(containerClass));
        return false;
    }
    const std::uint32_t mappedUser = type->second ? userId : 0;
    const std::string path = url ? url->native() : std::string("(null)");
    if (int removed = m_environment.sandbox->sandbox_set_user_state_item(
            mappedUser, type->first, platform::SandboxUserStateItem{identifier, std::nullopt}, 0);
        removed != 0) {
        KQM_LOG_ERROR(
            "Failed to remove mapping for user: %u, itemType: %llu, identifier: %s, class: %llu, path: %s : "
            "%d",
            mappedUser, static_cast<unsigned long long>(type->first), identifier,
            static_cast<unsigned long long>(containerClass), path, removed);
        return false;
    }
    if (!url) {
        return true;
    }
    if (int set = m_environment.sandbox->sandbox_set_user_state_item(
            mappedUser, type->first, platform::SandboxUserStateItem{identifier, url->native()}, 0);
        set != 0) {
        KQM_LOG_ERROR(
            "Failed to set mapping for user: %u, itemType: %llu, identifier %s, class: %llu, path: %s : %d",
            mappedUser, static_cast<unsigned long long>(type->first), identifier,
            static_cast<unsigned long long>(containerClass), path, set);
        return false;
    }
    return true;
}

void KqmClientConnection::rebootContainerManagerSetup() {
    KQM_LOG_DEBUG("Reboot set-up");
    if (Result<void> migrated = m_environment.larkspel->performSynchronousDaemonStartupMigrationWithError();
        !migrated) {
        KQM_LOG_ERROR("Failed to perform daemon startup migration : %@", migrated.error());
    }
    moveSystemContainersIntoPlace();
}

void KqmClientConnection::containerManagerSetup() {
    KQM_LOG_DEBUG("Set-up");
    if (!recoverFromReplaceOperations()) {
        KQM_LOG_ERROR("Failed recovering from replace operations");
    }
}

// After a boot no transient container is wanted any more, and a class item without its metadata
// is nobody's container.
void KqmClientConnection::rebootContainerManagerCleanup() {
    KQM_LOG_DEBUG("Reboot clean-up");
    removeTransientAndOrphanedData();
}

// What a start finds in staging was being built when the daemon stopped: it goes to death row,
// and death row is emptied; what an earlier run could only move aside goes too.
void KqmClientConnection::containerManagerCleanup() {
    moveStagingLeftoversToDeathRow();
    removeTemporaryItemsLeftovers(*m_environment.fileManager);
    deleteContainersOnDeathRowWithCompletion(nullptr);
}

}  // namespace svx::containers
