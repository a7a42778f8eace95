// The daemon's set-up and clean-up of stale data: what a stopped daemon left in staging, the
// transient directories and orphaned class items after a boot, and the system containers a
// restore left in the user's backup directory.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "containers/client_connection.h"
#include "containers/core/errors.h"
#include "containers/core/file_manager.h"
#include "containers/core/global_configuration.h"
#include "containers/core/logging.h"
#include "containers/locks.h"
#include "containers/whitelist.h"
#include "platform/device_support.h"
#include "platform/file_operations.h"
#include "platform/file_util.h"

namespace svx::containers {

using platform::Error;
using platform::Result;
namespace fs = std::filesystem;

namespace {

// Tells an absent path apart from every other failure. The clean-ups below treat an absent
// directory as having nothing to clear and stay silent, while any other error is logged.
bool isMissing(const Error& error) {
    return error.domain() == KqmPOSIXErrorDomain && error.code() == ENOENT;
}

// Adds to the whole file name and replaces no part of it, so the result is a sibling in the same
// parent directory. "Data" becomes "Data.inprogress", and a second call on that with "failed"
// gives "Data.inprogress.failed".
fs::path withExtension(const fs::path& url, const char* extension) {
    return url.parent_path() / (url.filename().native() + "." + extension);
}

// A directory of the daemon's own: a real directory (no link) that belongs to this process's user,
// so nobody else can redirect what is moved into it.
bool isOwnDirectory(const fs::path& url) {
    // The status is taken without following a link, so a link to a directory fails S_ISDIR. A path
    // that cannot be examined counts as not our own.
    Result<struct stat> status = platform::fileops::statNoFollow(url);
    return status && S_ISDIR(status->st_mode) && status->st_uid == ::geteuid();
}

// The backup lies in the user's home, which the user may change: it is used only where no link on
// the way below the home leads elsewhere.
bool liesBelowWithoutLinks(const fs::path& url, const fs::path& home) {
    // Both paths are resolved, so a link in the home's own path does no harm: only the part below
    // it must come out unchanged. With a home /h that resolves to /r, /h/b/c must resolve to
    // /r/b/c; if b links to /x, the result is /x/c and the answer is false. A path that cannot be
    // resolved also gives false.
    Result<fs::path> realHome = platform::fileops::realPath(home);
    Result<fs::path> realURL = platform::fileops::realPath(url);
    return realHome && realURL && *realURL == *realHome / url.lexically_relative(home);
}

// System group directories that the installed system's tmpfiles lines make for a program of its
// own at their fixed place (the certificate collector's status and receipt, owned by its user):
// no container of ours, so never an orphan to clear away, or that program could not start.
bool isInstalledSystemGroupDirectory(std::string_view name) {
    return name == "systemgroup.com.orvale.nubra.brevand";
}

}  // namespace

// Keeps a restored entry that could not be installed, under the failed directory of its container.
// This is best effort: errors are only logged, and an entry that cannot be moved stays in the
// inprogress directory while the caller goes on with the next one.
void KqmClientConnection::moveFailedPathAside(const fs::path& url, const fs::path& failedDirectory,
                                              const std::string& name) {
    // Only the daemon writes here, whatever the umask: what it holds was restored system data.
    if (Result<void> made = platform::files::makeDirectory(failedDirectory, 0700, 0700); !made) {
        // There is no return here because the ownership test that follows decides: a directory
        // that could not be made fails it too.
        KQM_LOG_ERROR("Failed to create %@: %@", failedDirectory.native(), made.error());
    }
    // Both levels are checked, the directory of the container and the common one above it, since a
    // link or a foreign owner at either level could lead the move elsewhere.
    if (!isOwnDirectory(failedDirectory.parent_path()) || !isOwnDirectory(failedDirectory)) {
        KQM_LOG_ERROR("Failed to create %@: %@", failedDirectory.native(),
                      "not a directory of the daemon's own");
        return;
    }
    const fs::path target = failedDirectory / name;
    if (Result<void> moved = m_environment.fileManager->moveItemAtURL(url, target); !moved) {
        KQM_LOG_ERROR("Failed to move %@ to %@: %@", url.native(), target.native(), moved.error());
    }
}

// Installs one restored container. The name of its directory is the identifier, and its top-level
// entries replace entries of the same name in the live container one by one. Live entries that the
// backup does not have stay: a backup with "a" put over a container with "a" and "c" changes "a"
// only.
void KqmClientConnection::moveSystemContainerIntoPlace(const fs::path& url,
                                                       KqmContainerClass containerClass) {
    const std::string identifier = url.filename().native();
    // For Data.inprogress/com.example.system this gives Data.inprogress.failed/com.example.system,
    // outside the directory being enumerated, so entries set aside are not met again as containers
    // to install.
    const fs::path failedDirectory = withExtension(url.parent_path(), "failed") / identifier;
    std::uint64_t code = kKqmSuccess;
    // The container is created if there is none yet, so a backup can also bring back a system
    // container that this system has not made so far.
    std::shared_ptr<KqmMetadata> container = createOrLookupContainerForUser(
        kKqmSystemContainerUserId, identifier, true, containerClass, false, true, &code);
    // Without a live container there is no destination. The restored directory then stays where it
    // is, and the caller continues with the next container.
    if (!container || code != kKqmSuccess) {
        KQM_LOG_ERROR("Failed to create system container %@: %llu", identifier,
                      static_cast<unsigned long long>(code));
        return;
    }
    KQM_LOG_NOTICE("Restoring container for %@ at %@ to %@", identifier, url.native(),
                   container->url().native());
    Result<std::vector<fs::path>> entries = m_environment.fileManager->urlsForItemsInDirectoryAtURL(url);
    if (!entries) {
        KQM_LOG_ERROR("Failed to enumerate contents of restored system container %@ at %@: %@", identifier,
                      url.native(), entries.error());
        return;
    }
    // The target is cleared first, so a restored directory takes the place of the live one as a
    // whole and the two are not merged. An absent target has to count as removed, or entries new
    // to the container would be set aside below.
    for (const fs::path& entry : *entries) {
        const fs::path target = container->url() / entry.filename();
        if (Result<void> removed = m_environment.fileManager->removeItemAtURL(target); !removed) {
            KQM_LOG_ERROR("Failed to remove destination %@:%@: %@", identifier, target.native(),
                          removed.error());
            // The live entry could not be cleared, so it is kept and the restored one goes to the
            // failed directory. If "b" resists removal, the live "b" stays and the backup's "b"
            // ends up in Data.inprogress.failed/com.example.system/b.
            moveFailedPathAside(entry, failedDirectory, entry.filename().native());
        } else if (Result<void> moved = m_environment.fileManager->moveItemAtURL(entry, target); !moved) {
            KQM_LOG_ERROR("Failed to move file in restored system container %@:%@ to destination %@: %@",
                          identifier, entry.native(), target.native(), moved.error());
            moveFailedPathAside(entry, failedDirectory, entry.filename().native());
        }
    }
    // Runs even if some entries failed. A restored "Library" replaced the live one whole and may
    // lack the default directories or carry other access lists. An error here is logged and undoes
    // nothing.
    if (Result<void> recreated = recreateRestoredSystemContainerStructure(*container); !recreated) {
        KQM_LOG_ERROR("Error processing restored system container %@: %llu", identifier,
                      static_cast<unsigned long long>(KqmResultCode(&recreated.error())));
    }
}

// The default directories again, and the system container's ACLs over everything restored.
Result<void> KqmClientConnection::recreateRestoredSystemContainerStructure(const KqmMetadata& container) {
    // The lock is taken on the container's UUID, not on its identifier, and is held over both
    // steps until the function returns.
    KqmIdentifierLock lock(*m_environment.locks, {container.uuid().string()}, true);
    // The directories come before the ACLs, so that the ones made here receive the access lists
    // too. If they cannot be made, the ACL step is skipped and the error returned.
    if (Result<void> made =
            createSubDirectories(container.url(), container.uid(), container.containerClass());
        !made) {
        return made;
    }
    return m_environment.fileManager->standardizeACLsForSystemContainerAtURL(container.url());
}

// Installs what a restore left for the current mobile user: it renames the two backup directories,
// installs their containers one by one, and then removes the base directory. Failures are logged
// and not returned, so the daemon's start does not depend on them.
void KqmClientConnection::moveSystemContainersIntoPlace() {
    std::shared_ptr<KqmPerUserConfiguration> user =
        m_environment.configuration->getPerUserConfigurationForCurrentMobileUser();
    // Without a home directory there is nothing to measure the backup's path against in the link
    // check below.
    if (!user || !user->userHomeDirectory()) {
        return;
    }
    const std::optional<fs::path> base = user->systemContainerBackupBaseDirectory();
    const std::optional<fs::path> system = user->systemContainerBackupDirectory();
    const std::optional<fs::path> group = user->systemGroupContainerBackupDirectory();
    // No base directory means that no restore is waiting, so this ends without a message.
    if (!base || !system || !group || !m_environment.fileManager->itemExistsAtURL(*base)) {
        return;
    }
    // Checked before anything is renamed or removed, so a backup reached through a link stays as
    // it was found.
    if (!liesBelowWithoutLinks(*base, *user->userHomeDirectory())) {
        KQM_LOG_ERROR("Failed to move system containers to inprogress: %@",
                      "a symbolic link leads the backup elsewhere");
        return;
    }
    // Each backup directory is moved aside first, so that an install cut short is never taken for
    // a new backup.
    const char* function = __func__;
    // Returns the new place of the backup, or nothing if there is no such backup or it could not
    // be moved. The function's name is captured from outside because __func__ inside a lambda
    // names the lambda's own call operator.
    auto moveAside = [this, function](const fs::path& backup, bool shared) -> std::optional<fs::path> {
        if (!m_environment.fileManager->itemExistsAtURL(backup)) {
            return std::nullopt;
        }
        const fs::path inProgress = withExtension(backup, "inprogress");
        // An inprogress directory can remain from an install that was cut short, or on an internal
        // build that keeps it. If it cannot be removed, the move is still tried and its result
        // decides.
        if (Result<void> removed = m_environment.fileManager->removeItemAtURL(inProgress); !removed) {
            KQM_LOG_ERROR_IN(function, "Failed to remove existing inprogress system containers: %@",
                             removed.error());
        }
        if (Result<void> moved = m_environment.fileManager->moveItemAtURL(backup, inProgress); !moved) {
            if (shared) {
                KQM_LOG_ERROR_IN(function, "Failed to move shared system containers to inprogress: %@",
                                 moved.error());
            } else {
                KQM_LOG_ERROR_IN(function, "Failed to move system containers to inprogress: %@",
                                 moved.error());
            }
            return std::nullopt;
        }
        return inProgress;
    };
    // Both backups are renamed before either is installed. A stop during the first install thus
    // leaves neither of them under the name that the next run looks for.
    const std::optional<fs::path> systemInProgress = moveAside(*system, false);
    const std::optional<fs::path> groupInProgress = moveAside(*group, true);
    // The container class matters twice here: it chooses the wording of the error and is handed on
    // as the class in which each container is looked up or created.
    auto install = [this, function](const fs::path& inProgress, KqmContainerClass containerClass) {
        Result<std::vector<fs::path>> items =
            m_environment.fileManager->urlsForItemsInDirectoryAtURL(inProgress);
        if (!items && containerClass == kKqmContainerClassSystem) {
            KQM_LOG_ERROR_IN(function, "Couldn't find any system containers at %@: %@", inProgress.native(),
                             items.error());
        } else if (!items) {
            KQM_LOG_ERROR_IN(function, "Couldn't find any system shared containers at %@: %@",
                             inProgress.native(), items.error());
        } else {
            for (const fs::path& item : *items) {
                moveSystemContainerIntoPlace(item, containerClass);
            }
        }
    };
    if (systemInProgress) {
        KQM_LOG_NOTICE("Installing system containers");
        install(*systemInProgress, kKqmContainerClassSystem);
    }
    if (groupInProgress) {
        KQM_LOG_NOTICE("Installing system group containers");
        install(*groupInProgress, kKqmContainerClassSystemGroup);
    }
    // Internal builds keep what was restored for inspection.
    if (!platform::DeviceSupport::shared().isInternalInstall()) {
        // The inprogress and failed directories go as well, since withExtension put them beside
        // the backups.
        if (Result<void> removed = m_environment.fileManager->removeItemAtURL(*base); !removed) {
            KQM_LOG_ERROR("Failed to remove system container base dir %@: %@", base->native(),
                          removed.error());
        }
    }
}

// An item survives only if its name is a UUID or a well-known identifier of this class, and it
// also has a metadata file. "not-a-uuid" fails the first test, and a directory named by a UUID but
// without metadata fails the second. What fails goes to death row.
void KqmClientConnection::cleanupOrphanedDataForUser(std::uint32_t userId, KqmContainerClass containerClass) {
    const std::optional<fs::path> directory =
        m_environment.configuration->containerDirectoryURLForUser(userId, containerClass, false);
    if (!directory) {
        return;
    }
    Result<std::vector<fs::path>> items = m_environment.fileManager->urlsForItemsInDirectoryAtURL(*directory);
    if (!items) {
        // A class that has no directory yet has nothing to clean, so only other errors are worth a
        // line.
        if (!isMissing(items.error())) {
            KQM_LOG_ERROR("Failed to get items at %@ : %@", directory->native(), items.error());
        }
        return;
    }
    const bool internal = platform::DeviceSupport::shared().isInternalInstall();
    for (const fs::path& item : *items) {
        const std::string name = item.filename().native();
        // This must come before the tests below: the directory need not hold a container's
        // metadata file, and the lack of one would condemn it whatever its name.
        if (containerClass == kKqmContainerClassSystemGroup && isInstalledSystemGroupDirectory(name)) {
            continue;
        }
        // Stays false for the other classes, where nothing but a UUID is accepted as a directory
        // name.
        bool wellKnown = false;
        if (containerClass == kKqmContainerClassSystem) {
            wellKnown = m_environment.whitelist->systemContainerIdIsWellknown(name);
        } else if (containerClass == kKqmContainerClassSystemGroup) {
            wellKnown = m_environment.whitelist->systemGroupContainerIdIsWellknown(name);
        }
        bool orphaned = !platform::UUID::parse(name) && !wellKnown;
        if (!orphaned &&
            m_environment.fileManager->itemDoesNotExistAtURL(KqmMetadata::metadataFileURL(item))) {
            KQM_LOG_ERROR("Deleting orphaned data missing a metadata file at: %@", item.native());
            orphaned = true;
        }
        if (!orphaned) {
            continue;
        }
        // The listing has to be printed before the move, while the item is still at its path.
        if (internal) {
            KQM_LOG_ERROR(
                "***INTERNAL BUILD REQUEST: Please file a bug against the container manager with the "
                "data that follows***");
            KQM_LOG_ERROR(
                "\tSomeone is writing invalid data to a container, which has now been orphaned. Here are "
                "the invalid files:");
            m_environment.fileManager->printDirectoryStructureAtURL(item);
            KQM_LOG_ERROR("***END INTERNAL BUILD REQUEST");
        }
        (void)moveItemAtURLToDeathRow(item, true, false);
    }
}

// Clears the shared transient directories, then each valid user's transient directory and data
// classes, and last the classes that are global. A step that fails is logged and the next one
// still runs.
void KqmClientConnection::removeTransientAndOrphanedData() {
    // Its lines are the reboot clean-up's.
    const char* function = "rebootContainerManagerCleanup";
    KqmGlobalConfiguration& configuration = *m_environment.configuration;
    const fs::path shared = configuration.transientDirectory();
    if (Result<void> moved = moveItemAtURLToDeathRow(shared, true, false); !moved) {
        KQM_LOG_ERROR_IN(function, "Failed to delete shared transient URL %@ : %@", shared.native(),
                         moved.error());
    }
    const fs::path sharedBundles = configuration.transientBundleDirectory();
    if (Result<void> moved = moveItemAtURLToDeathRow(sharedBundles, true, false); !moved) {
        KQM_LOG_ERROR_IN(function, "Failed to delete shared transient bundle URL %@ : %@",
                         sharedBundles.native(), moved.error());
    }
    KqmRunBlockForAllValidUsers([this, &configuration, function](std::uint32_t userId) {
        std::shared_ptr<KqmPerUserConfiguration> user =
            configuration.getPerUserConfigurationForUserId(userId);
        // This return leaves the block for the one user only; the remaining users are still
        // visited.
        if (!user || !user->existsUserBaseDirectory()) {
            return;
        }
        if (const std::optional<fs::path> transient = user->transientDirectory()) {
            if (Result<void> moved = moveItemAtURLToDeathRow(*transient, true, false); !moved) {
                KQM_LOG_ERROR_IN(function, "Failed to delete per-user transient URL %@ : %@",
                                 transient->native(), moved.error());
            }
        }
        KqmRunBlockForEveryUserDataContainerClass([this, userId](KqmContainerClass containerClass) {
            cleanupOrphanedDataForUser(userId, containerClass);
        });
    });
    // Here the iteration supplies the user id along with the class, whereas the per-user pass
    // above uses the id of the user being visited.
    KqmRunBlockForEveryGlobalContainerClass([this](KqmContainerClass containerClass, std::uint32_t userId) {
        cleanupOrphanedDataForUser(userId, containerClass);
    });
}

// Takes every item in staging, whatever its name or age, so it must not run while a container is
// still being built there.
void KqmClientConnection::moveStagingLeftoversToDeathRow() {
    const fs::path staging = m_environment.configuration->stagingDirectory();
    Result<std::vector<fs::path>> items = m_environment.fileManager->urlsForItemsInDirectoryAtURL(staging);
    if (items) {
        // The result of each move is dropped, so one item that cannot be moved does not keep the
        // rest in staging.
        for (const fs::path& item : *items) {
            (void)moveItemAtURLToDeathRow(item, true, false);
        }
    } else if (!isMissing(items.error())) {
        KQM_LOG_ERROR_IN("containerManagerCleanup", "Failed to get items at staging URL%@ : %@",
                         staging.native(), items.error());
    }
}

}  // namespace svx::containers
