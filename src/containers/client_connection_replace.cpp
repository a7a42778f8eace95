// Replacement of a container by another under a journal, and the recovery at start of the
// replacements a stopped daemon left unfinished.
#include <cerrno>
#include <cstdlib>
#include <exception>

#include "containers/client_connection.h"
#include "containers/code_signing_mapping.h"
#include "containers/container_cache.h"
#include "containers/core/errors.h"
#include "containers/core/file_manager.h"
#include "containers/core/global_configuration.h"
#include "containers/core/logging.h"
#include "containers/locks.h"
#include "containers/replace_operation.h"
#include "platform/roots.h"

namespace svx::containers {

using platform::Error;
using platform::Result;
using platform::Value;
namespace fs = std::filesystem;

namespace {

// Calls the test hook, if one is set, synchronously and in the middle of the replacement. An
// exception it throws travels the same way as one from a file operation, to the catch in
// replaceContainer.
void reachedStep(KqmReplaceStep step) {
    if (KqmReplaceOperation::stepHookForTesting) {
        KqmReplaceOperation::stepHookForTesting(step);
    }
}

// An absent UUID becomes an empty Value, so the error messages can be built even when the argument
// they complain about is missing.
Value uuidText(const std::optional<platform::UUID>& uuid) {
    return uuid ? Value(uuid->string()) : Value();
}

Value identifierValue(const std::optional<std::string>& identifier) {
    return identifier ? Value(*identifier) : Value();
}

// Compares domain and code together, since the same number in another domain, such as an errno,
// means something else.
bool isNotFound(const Error& error) {
    return error.domain() == KqmErrorDomain && error.code() == kKqmErrorNotFound;
}

// Whether `path` lies below `base` (lexically; both are the daemon's own absolute paths).
bool liesBelow(const fs::path& path, const fs::path& base) {
    // With base /a/b, the path /a/b/c gives "c" and passes, /a/x gives "../x" and fails, and /a/b
    // itself gives "." and fails. Normalising first keeps /a/b/../x from passing as something
    // below /a/b. No link is resolved here.
    const fs::path relative = path.lexically_normal().lexically_relative(base.lexically_normal());
    return !relative.empty() && *relative.begin() != ".." && relative != ".";
}

}  // namespace

// What one replacement has done so far, for the way back and the clean-up.
struct KqmClientConnection::ReplaceProgress {
    // Kept after the cache has dropped it, so that putOldContainerBack can add the same record
    // again. Null when no old container was named.
    KqmContainerCache::Record oldRecord;
    std::uint32_t oldUser = 0;
    // Set only while the old container is out of its place. This is the switch for
    // putOldContainerBack: empty means there is nothing to put back.
    std::optional<fs::path> oldURL;
    std::optional<fs::path> destURL;
    // Set, like `journalURL`, before the journal is written, so the clean-up in replaceContainer
    // also covers a write that failed halfway.
    std::optional<fs::path> stagingURL;
    std::optional<fs::path> journalURL;
};

// Checks the arguments, runs replaceLocked under the lock, and then sends the staging item and the
// journal to death row whether the replacement worked or not. After a success the staging item is
// the old container, so this clean-up is also what disposes of it. The old container is optional:
// without its UUID the new one is simply moved into the class directory.
void KqmClientConnection::replaceContainer(const std::optional<platform::UUID>& oldContainerUUID,
                                           const std::optional<platform::UUID>& newContainerUUID,
                                           std::uint32_t userIdOld, std::uint32_t userIdNew,
                                           const std::optional<std::string>& identifierOld,
                                           const std::optional<std::string>& identifierNew,
                                           std::uint64_t containerClassOld, std::uint64_t containerClassNew,
                                           bool preserveOldUUID, bool startDeletionThread,
                                           std::uint64_t* errorOut) {
    std::optional<Error> error;
    // The order of the checks decides which error is reported. The old class and user are looked
    // at only when an old UUID is given, so without one their values do not matter. Keeping the
    // old UUID without naming an old container is refused here, and replaceLocked relies on that
    // when it reads the old record's path.
    if (!newContainerUUID || !KqmIsValidContainerClass(containerClassNew)) {
        error = KQM_ERROR(kKqmErrorInvalidArguments,
                          "Can't act on an invalid object: new userId: %u, newUUID: %@, Class: %ld",
                          userIdNew, uuidText(newContainerUUID), static_cast<long>(containerClassNew));
    } else if (!oldContainerUUID) {
        if (preserveOldUUID) {
            error = KQM_ERROR(kKqmErrorInvalidArguments,
                              "Can't have a nil oldContainerUUID when preserving the UUID");
        }
    } else if (!KqmIsValidContainerClass(containerClassOld)) {
        error = KQM_ERROR(kKqmErrorInvalidArguments,
                          "Can't act on an invalid object: old userId: %u, oldUUID: %@, Class: %ld",
                          userIdOld, uuidText(oldContainerUUID), static_cast<long>(containerClassOld));
    } else if (containerClassOld != containerClassNew) {
        error = KQM_ERROR(kKqmErrorReplaceAcrossClasses,
                          "Can't replace containers of different class types: %ld and %ld",
                          static_cast<long>(containerClassOld), static_cast<long>(containerClassNew));
    } else if (userIdOld != userIdNew) {
        error = KQM_ERROR(kKqmErrorReplaceAcrossUsers,
                          "Can't replace containers of different userIds: %u and %u", userIdOld, userIdNew);
    }
    if (!error) {
        // Held until the end of this block, so the clean-up below is still under the lock and no
        // other holder sees the half-finished state.
        KqmAllIdentifiersLock lock(*m_environment.locks, true);
        // Lives outside the try block, because the catch and the clean-up need to know how far
        // replaceLocked came.
        ReplaceProgress progress;
        progress.oldUser = userIdOld;
        try {
            error =
                replaceLocked(oldContainerUUID, *newContainerUUID, userIdOld, userIdNew, identifierOld,
                              identifierNew, containerClassOld, containerClassNew, preserveOldUUID, progress);
        } catch (const std::exception& exception) {
            error = KQM_EXCEPTION_ERROR(exception);
            // An exception skips the put-back calls inside replaceLocked, so it is made up for
            // here. If the old container had not left yet, or the new one has already arrived,
            // this call does nothing.
            putOldContainerBack(progress, true);
        }
        if (progress.stagingURL) {
            // The staging item goes before the journal, so that as long as it stands in Staging
            // there is still a journal that names it. A failure here replaces an earlier error,
            // and the caller then sees the clean-up's code.
            if (auto moved = moveItemAtURLToDeathRow(*progress.stagingURL, true, false); !moved) {
                error = KQM_ERROR_WITH_UNDERLYING(kKqmErrorReplaceJournalRemovalFailed, &moved.error(),
                                                  "Failed to remove staging dir: %@",
                                                  progress.stagingURL->native());
            }
        }
        if (progress.journalURL) {
            // Only this second move passes on the caller's wish to start the deletion, when the
            // staging item has already had its turn.
            if (auto moved = moveItemAtURLToDeathRow(*progress.journalURL, false, startDeletionThread);
                !moved) {
                error = KQM_ERROR_WITH_UNDERLYING(kKqmErrorReplaceJournalRemovalFailed, &moved.error(),
                                                  "Failed to remove replace file: %@",
                                                  progress.journalURL->native());
            }
        }
    }
    // On success nothing is written, so a caller has to set the variable to its success value
    // beforehand.
    if (error && errorOut) {
        *errorOut = KqmResultCode(&*error);
    }
}

// Does the replacement in an order that can be undone: journal, old container to staging, old
// record out of the cache, new container to `dest`, new record into the cache. The caller must
// hold the lock and have checked the arguments. Each step is noted in `progress`, which stays
// meaningful after an early return or an exception. An empty result means success.
std::optional<Error> KqmClientConnection::replaceLocked(
    const std::optional<platform::UUID>& oldContainerUUID, const platform::UUID& newContainerUUID,
    std::uint32_t userIdOld, std::uint32_t userIdNew, const std::optional<std::string>& identifierOld,
    const std::optional<std::string>& identifierNew, std::uint64_t containerClassOld,
    std::uint64_t containerClassNew, bool preserveOldUUID, ReplaceProgress& progress) {
    KqmContainerCache& cache = *m_environment.cache;
    KqmGlobalConfiguration& configuration = *m_environment.configuration;
    KqmFileManager& files = *m_environment.fileManager;
    auto lookUp = [&](std::uint32_t user, const std::optional<std::string>& identifier,
                      std::uint64_t containerClass, const platform::UUID& uuid) -> KqmContainerCache::Record {
        // A missing identifier is treated as a container that does not exist, so the caller gets
        // the not-found error and not one about arguments.
        if (!identifier) {
            return nullptr;
        }
        return cache.containerForUserWithUuidString(user, containerClass, *identifier, uuid.string());
    };
    auto notFound = [&](std::uint32_t user, const platform::UUID& uuid,
                        const std::optional<std::string>& identifier, std::uint64_t containerClass) {
        return KQM_ERROR(kKqmErrorNotFound,
                         "No Container with userId: %u UUID: %@, identifier: %@, Class: %ld", user,
                         uuid.string(), identifierValue(identifier), static_cast<long>(containerClass));
    };

    if (oldContainerUUID) {
        progress.oldRecord = lookUp(userIdOld, identifierOld, containerClassOld, *oldContainerUUID);
        if (!progress.oldRecord) {
            return notFound(userIdOld, *oldContainerUUID, identifierOld, containerClassOld);
        }
    }
    KqmContainerCache::Record newRecord =
        lookUp(userIdNew, identifierNew, containerClassNew, newContainerUUID);
    if (!newRecord) {
        return notFound(userIdNew, newContainerUUID, identifierNew, containerClassNew);
    }
    const KqmContainerCache::Record& oldRecord = progress.oldRecord;
    // Two different keys can lead to the same directory. Going on would move it to staging and
    // then find nothing at the new container's path.
    if (oldRecord && oldRecord->url() == newRecord->url()) {
        return KQM_ERROR(kKqmErrorReplaceSelf, "Can't replace the same container at %@",
                         newRecord->url().native());
    }
    const fs::path newURL = newRecord->url();
    // The directory name of the new container is used again below `classDirectory`, so it has to
    // be a UUID. For example, .../4F0C.../ keeps its name in the new parent, while a directory
    // called "data" is refused.
    const std::optional<platform::UUID> directoryUUID = platform::UUID::parse(newURL.filename().native());
    if (!directoryUUID) {
        return KQM_ERROR(kKqmErrorInvalidPath, "Invalid URL (last path component not UUID): %@",
                         newURL.native());
    }
    // The replacement takes over this property from the container it replaces. Without an old one
    // it always ends up as not transient, whatever the new record said before.
    const bool transient = oldRecord ? oldRecord->transient() : false;
    fs::path dest;
    if (preserveOldUUID) {
        // The old container still occupies this path, so the check for a free destination is made
        // only in the other branch. The path becomes free when the old container moves to staging.
        dest = oldRecord->url();
    } else {
        std::optional<fs::path> classDirectory =
            configuration.containerDirectoryURLForUser(userIdNew, containerClassNew, transient);
        if (!classDirectory) {
            return KQM_ERROR(kKqmErrorReplaceMoveFailed, "Failed to replace: %@ with: %@ at: %@",
                             oldRecord ? Value(oldRecord->url().native()) : Value(), newURL.native(),
                             Value());
        }
        dest = *classDirectory / directoryUUID->string();
        if (!files.itemDoesNotExistAtURL(dest)) {
            return KQM_ERROR(kKqmErrorAlreadyExists, "Container already exists at %@", dest.native());
        }
    }

    if (oldRecord) {
        // One random name serves both the journal and the staging item, which ties them together
        // and keeps two replacements from meeting in either directory.
        const std::string operation = platform::UUID::random().string();
        progress.journalURL = configuration.replaceDirectory() / (operation + ".plist");
        progress.stagingURL = configuration.stagingDirectory() / operation;
        // The journal must be on disk before anything moves. If the daemon stopped after the move
        // without one, nothing would tell the next start where the container in staging belongs.
        if (auto written = KqmReplaceOperation::writeToDiskReplaceAt(*progress.journalURL, oldRecord->url(),
                                                                     newURL, *progress.stagingURL, dest);
            !written) {
            KQM_LOG_ERROR("Failed to write replace file: %@", written.error());
            return written.error();
        }
        reachedStep(KqmReplaceStep::JournalWritten);
        // When this move fails, `progress.oldURL` is still empty, so nothing is put back. Only the
        // clean-up of the journal and staging paths follows.
        if (auto moved = files.moveItemAtURL(oldRecord->url(), *progress.stagingURL); !moved) {
            return KQM_ERROR_WITH_UNDERLYING(kKqmErrorReplaceStagingFailed, &moved.error(),
                                             "Failed to move old %@ to staging %@", oldRecord->url().native(),
                                             progress.stagingURL->native());
        }
        // From here the old container is out of its place until the new one arrives.
        progress.oldURL = oldRecord->url();
        // Both paths are noted before the hook is called, so an exception thrown at that step
        // already leads to the old container being put back.
        progress.destURL = dest;
        reachedStep(KqmReplaceStep::OldContainerMovedAside);
        std::optional<Error> failure;
        // The old record has to leave the cache before the new one is added. Its removal goes by
        // user, class, identifier and transience, not by UUID.
        if (auto removed = cache.removeContainerForUser(userIdOld, containerClassOld, oldRecord->identifier(),
                                                        transient);
            !removed) {
            failure = KQM_ERROR_WITH_UNDERLYING(
                kKqmErrorCacheRemoveFailed, &removed.error(),
                "Failed to remove from cache id: %@, class: %ld, transient: %d", oldRecord->identifier(),
                static_cast<long>(containerClassOld), transient ? 1 : 0);
        } else if (KqmIsBundleContainerClass(containerClassOld)) {
            // Only bundle containers have code signing information to invalidate. A failure counts
            // as a failure of the whole replacement and is undone like a failed cache removal.
            if (auto invalidated =
                    m_environment.codeSigningMapping->invalidateCodeSigningInfoForIdentifierAndItsChildren(
                        oldRecord->identifier());
                !invalidated) {
                KQM_LOG_ERROR("Failed to invalidate code signing info for %@", oldRecord->identifier());
                failure = invalidated.error();
            }
        }
        if (failure) {
            // Returns the directory to its place and adds the record to the cache again, even if
            // it was the removal of that record that failed.
            putOldContainerBack(progress, false);
            return failure;
        }
    } else {
        // With nothing to replace, the identifier must be free. Not found is the only answer that
        // lets the move go on: a hit is refused as a duplicate, and another error is returned as
        // it is, because it does not prove that the identifier is free.
        Result<KqmContainerCache::Record> existing =
            cache.containerForUser(userIdNew, containerClassNew, newRecord->identifier(), false);
        if (existing) {
            return KQM_ERROR(kKqmErrorAlreadyExists,
                             "Container with identifier: %@, class: %ld, transient: %d already exists",
                             newRecord->identifier(), static_cast<long>(containerClassNew), 0);
        }
        if (!isNotFound(existing.error())) {
            return existing.error();
        }
    }

    // The decisive step. Before it, a failure leads back to the old container. After it, the new
    // one stays, even if one of the later steps fails.
    if (auto moved = files.moveItemAtURL(newURL, dest); !moved) {
        Error failure = KQM_ERROR_WITH_UNDERLYING(
            kKqmErrorReplaceMoveFailed, &moved.error(), "Failed to replace: %@ with: %@ at: %@",
            oldRecord ? Value(oldRecord->url().native()) : Value(), newURL.native(), dest.native());
        // Does nothing when there was no old container, since `oldURL` was never set.
        putOldContainerBack(progress, false);
        return failure;
    }
    // The new container stands in its place: nothing is put back from here on.
    progress.oldURL.reset();
    // Must come before setTransient, because the removal needs the transience under which the
    // record is cached now. With the new value it could miss the entry.
    if (auto removed = cache.removeContainerForUser(userIdNew, containerClassNew, newRecord->identifier(),
                                                    newRecord->transient());
        !removed) {
        return KQM_ERROR_WITH_UNDERLYING(kKqmErrorCacheRemoveFailed, &removed.error(),
                                         "Failed to remove from cache id: %@, class: %ld, transient: %d",
                                         newRecord->identifier(), static_cast<long>(containerClassNew),
                                         newRecord->transient() ? 1 : 0);
    }
    // A failure here is only logged. The directory has already moved, and the replacement goes on
    // to update the cache.
    if (!setSandboxContainerMappingForUser(userIdNew, newRecord->identifier(), containerClassNew, dest)) {
        KQM_LOG_ERROR("Failed to set container mapping in replace operation of %@, %llu",
                      newRecord->identifier(), static_cast<unsigned long long>(containerClassNew));
    }
    if (preserveOldUUID) {
        // Done before the record is added, so the cache receives it under the UUID that callers of
        // the old container already know. Together with the old path, the new content then takes
        // over the whole identity.
        newRecord->setUuid(oldRecord->uuid());
    }
    newRecord->setTransient(transient);
    if (auto added = cache.addContainerMetadata(newRecord, userIdNew, dest, transient); !added) {
        return KQM_ERROR_WITH_UNDERLYING(kKqmErrorCacheAddFailed, &added.error(),
                                         "Failed to add to cache: %@, url: %@, transient: %d",
                                         Value(newRecord->dictionary()), dest.native(), transient ? 1 : 0);
    }
    return std::nullopt;
}

// When the old container has left its place and the new one has not arrived, the old one goes
// back, and so does its record: else it stays invisible until the next start, and a lookup that
// creates would make a second, empty container for its identifier. A container that cannot be
// put back leaves the journal for the next start's recovery, which the daemon runs at once.
void KqmClientConnection::putOldContainerBack(ReplaceProgress& progress, bool afterException) {
    // All three paths are set only between the old container leaving and the new one arriving.
    // Outside that span, or in a replacement without an old container, there is nothing to do.
    if (!progress.oldURL || !progress.destURL || !progress.stagingURL) {
        return;
    }
    KqmFileManager& files = *m_environment.fileManager;
    // An occupied old path must not be overwritten, and an occupied destination means that the new
    // container did arrive. When the old UUID is preserved, both are the same path.
    if (!files.itemDoesNotExistAtURL(*progress.oldURL) || !files.itemDoesNotExistAtURL(*progress.destURL)) {
        return;
    }
    if (afterException) {
        KQM_LOG_DEBUG_IN("replaceContainer", "Recovering from exception by moving: %@ to %@",
                         progress.stagingURL->native(), progress.oldURL->native());
    } else {
        KQM_LOG_DEBUG_IN("replaceContainer", "Recovering from failed replace by moving: %@ to %@",
                         progress.stagingURL->native(), progress.oldURL->native());
    }
    if (auto moved = files.moveItemAtURL(*progress.stagingURL, *progress.oldURL); !moved) {
        (void)KQM_ERROR_WITH_UNDERLYING(kKqmErrorReplaceJournalUnreadable, &moved.error(),
                                        "Failed to recover replace move: %@ to %@",
                                        progress.stagingURL->native(), progress.oldURL->native());
        // Ends the process without unwinding, so the clean-up in replaceContainer does not run. It
        // would otherwise send the staging item, now the only copy of the old container, and its
        // journal to death row.
        std::_Exit(EXIT_FAILURE);
    }
    // Nothing of the journal is needed any more; the clean-up moves it to death row.
    const fs::path oldURL = *progress.oldURL;
    // Emptied before the cache is touched. If adding the record throws, the catch in
    // replaceContainer calls this method again, and that second call then returns at once.
    progress.oldURL.reset();
    if (progress.oldRecord) {
        if (auto added = m_environment.cache->addContainerMetadata(progress.oldRecord, progress.oldUser,
                                                                   oldURL, progress.oldRecord->transient());
            !added) {
            // Only logged, because the container itself is back in its place and the replacement
            // is already being reported as failed.
            KQM_LOG_ERROR("Failed to add to cache: %@, url: %@, transient: %d",
                          Value(progress.oldRecord->dictionary()), oldURL.native(),
                          progress.oldRecord->transient() ? 1 : 0);
        }
    }
}

// Goes through the journals one by one and moves an old container back only when its place and the
// destination are both empty and the staging item exists. For example, a stop right after the old
// container was moved aside leaves exactly that state, while a stop after the new one arrived
// leaves the destination occupied and needs no move. Each handled journal then goes to death row,
// so it is not looked at again.
Result<void> KqmClientConnection::recoverFromReplaceOperations() {
    KqmGlobalConfiguration& configuration = *m_environment.configuration;
    KqmFileManager& files = *m_environment.fileManager;
    const fs::path replace = configuration.replaceDirectory();
    Result<std::vector<fs::path>> journals = files.urlsForItemsInDirectoryAtURL(replace);
    if (!journals) {
        // No directory means that no replacement left a journal, which is not worth a message.
        // Other errors are logged, but they also end in success, so an unreadable directory does
        // not make this method fail.
        if (!(journals.error().domain() == KqmPOSIXErrorDomain && journals.error().code() == ENOENT)) {
            KQM_LOG_ERROR("Failed to get items at replace URL%@ : %@", replace.native(), journals.error());
        }
        return {};
    }
    const fs::path staging = configuration.stagingDirectory();
    const fs::path root = platform::Roots::root();
    for (const fs::path& journal : *journals) {
        Result<KqmReplaceOperation> operation = KqmReplaceOperation::readAndValidateReplaceFileAtUrl(journal);
        // A journal only ever names the daemon's own places: the old container and the destination
        // below the root, the staging directory in Staging. Anything else is not followed.
        bool valid = operation.ok();
        // `newURL` is not checked because recovery never acts on it and only prints it. The
        // staging path must be a direct child of Staging, whereas the other two may lie at any
        // depth below the root. The test of `valid` comes first, since a failed read has no
        // operation to look into.
        if (valid && (operation->stagingURL.parent_path() != staging || !liesBelow(operation->oldURL, root) ||
                      !liesBelow(operation->destURL, root))) {
            (void)KQM_ERROR(kKqmErrorReplaceJournalUnreadable,
                            "Invalid replace data: Old: %@, New: %@, Staging: %@, Dest: %@",
                            operation->oldURL.native(), operation->newURL.native(),
                            operation->stagingURL.native(), operation->destURL.native());
            valid = false;
        }
        if (valid) {
            KQM_LOG_DEBUG("Doing a replace of %@ with info: %@", journal.native(),
                          Value(operation->dictionary()));
            // Looks at the places themselves rather than at a recorded step, because the journal
            // is written once before the first move and does not say how far the replacement came.
            if (!files.itemDoesNotExistAtURL(operation->oldURL) ||
                !files.itemDoesNotExistAtURL(operation->destURL)) {
                // The old container never left, or the new one arrived: nothing to undo.
            } else if (files.itemDoesNotExistAtURL(operation->stagingURL)) {
                // Neither container is anywhere the journal knows: nothing can be put back.
                KQM_LOG_ERROR("Nothing to recover at %@ for %@", operation->stagingURL.native(),
                              journal.native());
            } else {
                KQM_LOG_DEBUG("Recovering from failed replace by moving: %@ to %@",
                              operation->stagingURL.native(), operation->oldURL.native());
                if (auto moved = files.moveItemAtURL(operation->stagingURL, operation->oldURL); !moved) {
                    // Stops the whole recovery. This journal and the ones after it stay where they
                    // are, so a later run can try them again.
                    return KQM_ERROR_WITH_UNDERLYING(kKqmErrorReplaceJournalUnreadable, &moved.error(),
                                                     "Failed to recover replace move: %@ to %@",
                                                     operation->stagingURL.native(),
                                                     operation->oldURL.native());
                }
            }
        }
        // Reached by invalid and unreadable journals too, which are thereby set aside without
        // being acted on. A journal goes only after its container has been moved back, so a stop
        // between the two merely repeats the check, and that then finds the old place occupied.
        if (auto moved = moveItemAtURLToDeathRow(journal, false, false); !moved) {
            return KQM_ERROR_WITH_UNDERLYING(kKqmErrorReplaceJournalRemovalFailed, &moved.error(),
                                             "Failed to remove replace file at %@", journal.native());
        }
    }
    return {};
}

}  // namespace svx::containers
