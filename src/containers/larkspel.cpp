#include "containers/larkspel.h"

#include <sys/stat.h>

#include <cerrno>

#include "containers/client_connection.h"
#include "containers/code_signing_mapping.h"
#include "containers/container_cache.h"
#include "containers/core/errors.h"
#include "containers/core/file_manager.h"
#include "containers/core/global_configuration.h"
#include "containers/core/logging.h"
#include "containers/core/property_lists.h"
#include "containers/whitelist.h"
#include "platform/clock.h"
#include "platform/device_support.h"
#include "platform/device_users.h"
#include "platform/file_operations.h"
#include "platform/roots.h"

namespace svx::containers {

using platform::Error;
using platform::Result;
using platform::Value;
namespace fs = std::filesystem;
namespace fileops = platform::fileops;

namespace {

// `path` when it is a directory reached from below `base` without a link; nothing when it is
// missing or is not. The mobile user owns its home: a link there must not turn the daemon's
// removals and moves on the daemon's own directories. The removal that follows is made from the
// directory that holds the item, reached the same way, so a swap after this look leads nowhere.
std::optional<fs::path> directoryBelow(const fs::path& path, const fs::path& base) {
    auto dir = fileops::openDirectoryByTrustedPart(path);
    if (dir) {
        return path;
    }
    if (dir.error().code() != ENOENT) {
        KQM_LOG_ERROR("%@ does not lead to a place in %@; left alone", path.native(), base.native());
    }
    return std::nullopt;
}

bool isPOSIXError(const Error& error, int errnum) {
    return error.domain() == KqmPOSIXErrorDomain && error.code() == errnum;
}

}  // namespace

KqmLarkspel::KqmLarkspel(KqmContainerEnvironment& environment, std::function<std::string()> buildVersion)
    : m_environment(environment), m_buildVersionSource(std::move(buildVersion)) {
    if (!m_buildVersionSource) {
        m_buildVersionSource = [] { return platform::DeviceSupport::shared().productBuildVersion(); };
    }
}

KqmLarkspel& KqmLarkspel::sharedInstance() {
    return *KqmContainerEnvironment::shared().larkspel;
}

std::string KqmLarkspel::getCurrentBuildVersion() {
    std::call_once(m_buildVersionOnce, [this] {
        m_buildVersion = m_buildVersionSource();
        if (m_buildVersion.empty()) {
            m_buildVersion = kKqmUnknownBuildVersion;
        }
    });
    return m_buildVersion;
}

// ---- markers

void KqmLarkspel::writeMigrationFileToDiskWithName(const std::string& name) {
    writeMigrationFileToDiskWithName(name, m_environment.configuration->libraryDirectory());
}

void KqmLarkspel::writeMigrationFileToDiskWithName(const std::string& name, const fs::path& directory) {
    const std::string version = getCurrentBuildVersion();
    const Value::Dict marker = {{kKqmMigrationVersionNumberKey, Value(version)},
                                {kKqmMigrationTimeKey, Value(Value(platform::Clock::now()).description())}};
    if (Result<void> written = Kqm_writeToURL(marker, directory / name); !written) {
        KQM_LOG_ERROR("Failed to write migration file on %@ for %@ : %@", version, name, written.error());
        return;
    }
    KQM_LOG_NOTICE("Migration successfully completed on %@ for %@", version, name);
}

// ---- start-up migration

Result<void> KqmLarkspel::performSynchronousDaemonStartupMigrationWithError() {
    if (!KqmIsConfiguredForMultiUser()) {
        migrateLegacyPerUserData();
    }
    if (std::optional<fs::path> oldBundles = oldBundleContainersLocation()) {
        KQM_LOG_NOTICE("Moving bundle containers from user to system location");
        if (Result<void> moved = m_environment.fileManager->moveItemAtURL(
                *oldBundles, m_environment.configuration->bundleDirectory());
            !moved) {
            KQM_LOG_ERROR("Failed to migrate to new bundle containers location : %@.  This is terrible.",
                          moved.error());
            return moved.error();
        }
    }
    if (Result<void> wellKnown = performWhitelistMigrationWithError(); !wellKnown) {
        KQM_LOG_ERROR("Failed to migrate whitelisted bundle containers : %@", wellKnown.error());
        return wellKnown.error();
    }
    return {};
}

void KqmLarkspel::migrateLegacyPerUserData() {
    std::shared_ptr<KqmPerUserConfiguration> user =
        m_environment.configuration->getPerUserConfigurationForUserId(kKqmMobileUserId);
    if (!user || !user->userHomeDirectory()) {
        return;
    }
    const fs::path& home = *user->userHomeDirectory();
    KqmFileManager& files = *m_environment.fileManager;
    if (std::optional<fs::path> oldLibrary = directoryBelow(*user->oldLibraryDirectoryPath(), home)) {
        if (Result<void> removed = files.removeItemAtURL(*oldLibrary); !removed) {
            KQM_LOG_ERROR("Failed to remove old Library directory: %@", removed.error());
        }
    }
    if (std::optional<fs::path> oldLogs = directoryBelow(*user->oldLoggingPath(), home)) {
        moveOldLogFiles(*oldLogs);
        if (Result<void> removed = files.removeItemAtURL(*oldLogs); !removed) {
            KQM_LOG_ERROR("Failed to remove old Log directory: %@", removed.error());
        }
    }
}

void KqmLarkspel::moveOldLogFiles(const fs::path& oldLogDirectory) {
    KqmFileManager& files = *m_environment.fileManager;
    Result<std::vector<fs::path>> items = files.urlsForItemsInDirectoryAtURL(oldLogDirectory);
    if (!items) {
        if (!isPOSIXError(items.error(), ENOENT)) {
            KQM_LOG_ERROR("Failed to get items for deletion: %@ : %@", oldLogDirectory.native(),
                          items.error());
        }
        return;
    }
    const fs::path logDirectory = m_environment.configuration->logDirectory();
    for (const fs::path& item : *items) {
        // The user wrote these: only its plain files move, and none takes the place of a log file
        // of the daemon's.
        const fs::path destination = logDirectory / item.filename();
        Result<struct stat> status = fileops::statNoFollow(item);
        if (!status || !S_ISREG(status->st_mode) || files.itemExistsAtURL(destination)) {
            KQM_LOG_ERROR("Failed to move to new logging directory from %@ : %@", item.native(),
                          Value("not a file of its own name"));
            continue;
        }
        if (Result<void> moved = files.moveItemAtURL(item, destination); !moved) {
            KQM_LOG_ERROR("Failed to move to new logging directory from %@ : %@", item.native(),
                          moved.error());
            continue;
        }
        // Swapped for something else between the look and the move: it goes again.
        if (Result<struct stat> arrived = fileops::statNoFollow(destination);
            !arrived || !S_ISREG(arrived->st_mode)) {
            (void)files.removeItemAtURL(destination);
        }
    }
    KQM_LOG_NOTICE("Migrated log files on %@", getCurrentBuildVersion());
}

std::optional<fs::path> KqmLarkspel::oldBundleContainersLocation() {
    Result<fs::path> old = platform::Roots::devicePath(kKqmOldBundleContainersDevicePath);
    if (!old) {
        return std::nullopt;
    }
    Result<struct stat> status = fileops::statNoFollow(*old);
    if (!status) {
        return std::nullopt;
    }
    const std::optional<uid_t> installer = platform::DeviceUsers::shared().hostUid(kKqmInstallerUserId);
    Result<fs::path> real = fileops::realPath(*old);
    Result<fs::path> parent = fileops::realPath(old->parent_path());
    const bool ownedByDaemon = status->st_uid == 0 || (installer && status->st_uid == *installer);
    if (!S_ISDIR(status->st_mode) || !ownedByDaemon || !real || !parent ||
        *real != *parent / old->filename()) {
        KQM_LOG_ERROR("%@ is no bundle container directory of the daemon's; left alone", old->native());
        return std::nullopt;
    }
    return *real;
}

Result<void> KqmLarkspel::performWhitelistMigrationWithError() {
    const char* function = __func__;
    for (KqmContainerClass containerClass : {kKqmContainerClassSystem, kKqmContainerClassSystemGroup}) {
        std::optional<fs::path> classDirectory = m_environment.configuration->containerDirectoryURLForUser(
            kKqmSystemContainerUserId, containerClass, false);
        Result<std::vector<KqmContainerCache::Record>> containers =
            m_environment.cache->allContainersForUser(kKqmSystemContainerUserId, containerClass, false);
        if (!containers) {
            KQM_LOG_ERROR("Failed to get list of system containers for migration: (error= %@ : %lld)",
                          containers.error().domain(), static_cast<long long>(containers.error().code()));
            return containers.error();
        }
        if (!classDirectory) {
            continue;
        }
        for (const KqmContainerCache::Record& record : *containers) {
            const KqmWhitelist& whitelist = *m_environment.whitelist;
            if (!whitelist.containerIdIsWellknown(record->identifier(), containerClass)) {
                continue;
            }
            std::optional<std::string> name =
                whitelist.wellknownContainerForId(record->identifier(), containerClass);
            if (!name) {
                continue;
            }
            const fs::path fixed = *classDirectory / *name;
            const fs::path old = record->url();
            if (old.empty() || old.lexically_normal() == fixed.lexically_normal()) {
                continue;
            }
            KQM_LOG_ERROR("Migrating well-known container %@ from %@ to %@", record->identifier(),
                          old.native(), fixed.native());
            if (Result<void> removed = m_environment.cache->removeContainerForUser(
                    kKqmSystemContainerUserId, containerClass, record->identifier(), false);
                !removed) {
                KQM_LOG_ERROR("%s: Failed to remove cache for whitelisted container %@: (error= %@: %lld)",
                              function, record->identifier(), removed.error().domain(),
                              static_cast<long long>(removed.error().code()));
                return removed.error();
            }
            if (Result<void> moved = m_environment.fileManager->moveItemAtURL(old, fixed); !moved) {
                KQM_LOG_ERROR(
                    "%s: Failed to move system container %@ from %@ to whitelisted location %@: (error= %@: "
                    "%lld)",
                    function, record->identifier(), old.native(), fixed.native(), moved.error().domain(),
                    static_cast<long long>(moved.error().code()));
                return moved.error();
            }
            record->setUrl(fixed);
            if (Result<void> added = m_environment.cache->addContainerMetadata(
                    record, kKqmSystemContainerUserId, fixed, false);
                !added) {
                KQM_LOG_ERROR("%s: Failed to update cache for whitelisted container %@: (error= %@: %lld)",
                              function, record->identifier(), added.error().domain(),
                              static_cast<long long>(added.error().code()));
                return added.error();
            }
        }
    }
    return {};
}

// ---- data migration

Result<void> KqmLarkspel::performDataMigratorMigrationWithError() {
    KQM_LOG_NOTICE("Performing Data Migration on %@", getCurrentBuildVersion());
    Result<void> acl = performInternalACLMigrationWithError();
    if (!acl) {
        KQM_LOG_ERROR("Failed to migrate ACLs on system containers : %@", acl.error());
    }
    Result<void> ownership = performBundleContainerOwnershipMigrationWithError();
    if (!ownership) {
        KQM_LOG_ERROR("Failed to migrate bundle containers to system location : %@", ownership.error());
    }
    m_environment.codeSigningMapping->performAllCodeSigningMigrationAndReconciliation();
    if (!ownership) {
        return ownership.error();
    }
    return acl;
}

Result<void> KqmLarkspel::performInternalACLMigrationWithError() {
    KqmGlobalConfiguration& configuration = *m_environment.configuration;
    if (configuration.migrationFileExistsWithName(kKqmACLMigrationMarker)) {
        return {};
    }
    KqmFileManager& files = *m_environment.fileManager;
    std::optional<Error> failed;
    if (std::optional<fs::path> system = configuration.containerDirectoryURLForUser(
            kKqmSystemContainerUserId, kKqmContainerClassSystem, false);
        system && files.itemExistsAtURL(*system)) {
        if (Result<void> standardized = files.standardizeAllSystemContainerACLsAtURL(*system);
            !standardized) {
            KQM_LOG_ERROR("Failed to set ACLs on system containers : %@", standardized.error());
            failed = standardized.error();
        }
    }
    if (std::optional<fs::path> groups = configuration.containerDirectoryURLForUser(
            kKqmSystemContainerUserId, kKqmContainerClassSystemGroup, false);
        groups && files.itemExistsAtURL(*groups)) {
        if (Result<void> standardized = files.standardizeAllSystemContainerACLsAtURL(*groups);
            !standardized) {
            KQM_LOG_ERROR("Failed to set ACLs on system group containers : %@", standardized.error());
            failed = standardized.error();
        }
    }
    if (failed) {
        return std::move(*failed);
    }
    KQM_LOG_NOTICE("Successful acl migration. Writing marker file.");
    writeMigrationFileToDiskWithName(kKqmACLMigrationMarker);
    return {};
}

Result<void> KqmLarkspel::performBundleContainerOwnershipMigrationWithError() {
    if (m_environment.configuration->migrationFileExistsWithName(kKqmBundleMigrationMarker)) {
        return {};
    }
    KQM_LOG_NOTICE("Changing ownership of bundle container content.");
    const fs::path bundles = m_environment.configuration->bundleDirectory();
    if (Result<void> owned = m_environment.fileManager->standardizeOwnershipAtURL(
            bundles, kKqmInstallerUserId, kKqmInstallerUserId);
        !owned) {
        return KQM_ERROR_WITH_UNDERLYING(kKqmErrorBundleOwnerChangeFailed, &owned.error(),
                                         "Failed to change owner of %@: %@", bundles.native(), owned.error());
    }
    KQM_LOG_NOTICE("Successful bundle migration. Writing marker file.");
    writeMigrationFileToDiskWithName(kKqmBundleMigrationMarker);
    return {};
}

}  // namespace svx::containers
