/*
 * Applies a protection class to the directories and files of a container's standard items.
 * performChangeOperation runs an attempt, which locks the container, looks it up again and walks
 * the items that exist through changeItems. An EPERM from the walk comes back as a wish to retry,
 * not as an error; the operation then queues itself on the lock-state queue or, if it can't wait,
 * completes with a device-locked error. Both blocks have to be set before performChangeOperation,
 * as the first attempt runs within that call.
 */
#include "containers/data_protection_change_operation.h"

#include <cerrno>
#include <cstring>
#include <exception>

#include "containers/client_connection.h"
#include "containers/core/errors.h"
#include "containers/core/file_manager.h"
#include "containers/core/global_configuration.h"
#include "containers/core/logging.h"
#include "containers/core/transactional_task.h"
#include "containers/locks.h"
#include "platform/file_operations.h"
#include "platform/key_bag.h"

namespace svx::containers {

namespace fs = std::filesystem;
namespace fileops = platform::fileops;
using platform::Error;
using platform::Result;
using platform::Value;

namespace {

// A file that never had a class set reads as none on Linux; on the device every file carries one,
// class C unless set otherwise, so that is what it is taken to have.
constexpr std::int32_t kKqmUnrecordedFileClass = 3;

bool isPOSIXError(const Error& error, int errnum) {
    return error.domain() == KqmPOSIXErrorDomain && error.code() == errnum;
}

}  // namespace

// A shared_ptr has to own the operation: to wait for an unlock, performChangeOperation calls
// shared_from_this, which throws std::bad_weak_ptr for an object held any other way.
std::shared_ptr<KqmDataProtectionChangeOperation>
KqmDataProtectionChangeOperation::dataProtectionChangeOperationWithContainerMetadata(
    std::shared_ptr<KqmMetadata> metadata, std::int32_t settingClass, bool retryingIfLocked,
    std::int32_t changeType, KqmClientConnection& ownConnection,
    std::shared_ptr<platform::Queue> lockStateQueue) {
    return std::make_shared<KqmDataProtectionChangeOperation>(std::move(metadata), settingClass,
                                                              retryingIfLocked, changeType, ownConnection,
                                                              std::move(lockStateQueue));
}

// The connection is kept by reference and used again in later attempts, so it must outlive an
// operation that waits in the queue. The metadata must not be null; it is dereferenced without a
// check.
KqmDataProtectionChangeOperation::KqmDataProtectionChangeOperation(
    std::shared_ptr<KqmMetadata> metadata, std::int32_t newClass, bool retryingIfLocked,
    std::int32_t changeType, KqmClientConnection& ownConnection,
    std::shared_ptr<platform::Queue> lockStateQueue)
    : m_dataContainerMetadata(std::move(metadata)),
      m_newDataProtectionClass(newClass),
      m_retryIfLocked(retryingIfLocked),
      m_operationType(changeType),
      m_ownConnection(ownConnection),
      m_lockStateQueue(std::move(lockStateQueue)) {}

// Ends in one completion call or in a queued retry, not both. The completion gets (false, no
// error) after success, (false, error) after a failure, and (true, kKqmErrorDeviceLocked) when the
// device was locked and no retry was asked for or there is no queue to wait on.
void KqmDataProtectionChangeOperation::performChangeOperation() {
    const KqmMetadata& container = *m_dataContainerMetadata;
    bool needToRetry = false;
    std::optional<Error> error;
    if (Result<void> attempt = runChangeOperationNeedToRetry(&needToRetry); !attempt) {
        needToRetry = false;
        error = attempt.error();
        KQM_LOG_NOTICE(
            "Operation to update protection classes for user: %u, id: %@, containerClass: %llu to class %d "
            "failed "
            "with error %@",
            container.uid(), container.identifier(),
            static_cast<unsigned long long>(container.containerClass()), m_newDataProtectionClass, *error);
    }
    if (needToRetry && m_retryIfLocked && m_lockStateQueue) {
        KQM_LOG_NOTICE(
            "Retrying container protection update to %d on next unlock for user: %u, id: %@, "
            "containerClass: %llu",
            m_newDataProtectionClass, container.uid(), container.identifier(),
            static_cast<unsigned long long>(container.containerClass()));
        // The queued task is all that holds the operation while it waits for an unlock.
        KqmRunTransactionalTask(*m_lockStateQueue, [self = shared_from_this()] {
            // Runs before the first retry only. If the device is locked again by then, the nested
            // performChangeOperation queues another task, and m_retried keeps the block from a
            // second run.
            if (!self->m_retried && self->m_retryStartBlock) {
                self->m_retryStartBlock();
            }
            self->m_retried = true;
            self->performChangeOperation();
        });
        return;
    }
    if (needToRetry) {
        error = KQM_ERROR(
            kKqmErrorDeviceLocked,
            "Tried to update user: %u, id: %@, containerClass: %llu to protection class %d, but was "
            "locked and didn't retry",
            container.uid(), container.identifier(),
            static_cast<unsigned long long>(container.containerClass()), m_newDataProtectionClass);
    }
    if (m_completionBlock) {
        m_completionBlock(needToRetry, error);
    }
}

// Asks for a retry only after an EPERM, and then returns success, because performChangeOperation
// drops the wish to retry as soon as it sees an error.
Result<void> KqmDataProtectionChangeOperation::runChangeOperationNeedToRetry(bool* needToRetry) {
    *needToRetry = false;
    const KqmMetadata& container = *m_dataContainerMetadata;
    KqmContainerEnvironment& environment = m_ownConnection.environment();
    try {
        // Held, not for writing, across the lookup and the whole walk. It is released on return,
        // before performChangeOperation calls the completion, which in the data protection manager
        // takes the same container's lock for writing.
        KqmIdentifierLock lock(*environment.locks, {container.uuid().string()}, false);
        std::uint64_t code = kKqmSuccess;
        std::shared_ptr<KqmMetadata> current = m_ownConnection.createOrLookupContainerForUser(
            container.uid(), container.identifier(), false, container.containerClass(), false, false, &code);
        if (!current) {
            return KQM_ERROR(
                kKqmErrorNotFound,
                "Failed to lookup container to set data protection for userId: %u, identifier: %@, "
                "Class: %llu",
                container.uid(), container.identifier(),
                static_cast<unsigned long long>(container.containerClass()));
        }
        // The items below are built from the path in the operation's own metadata, which may have
        // aged during a wait, so a container now found elsewhere must not be walked under the old
        // path.
        if (current->url() != container.url()) {
            return KQM_ERROR(
                kKqmErrorInvalidPath,
                "Cancelling data protection operation because container path changed on disk. This "
                "indicates the app may have been updated and changed its protection level.");
        }
        std::vector<fs::path> items;
        for (const std::string& name : KqmGlobalConfiguration::appUserDataItemNames()) {
            fs::path item = container.url() / name;
            if (environment.fileManager->itemExistsAtURL(item)) {
                items.push_back(std::move(item));
            }
        }
        // Nothing to change counts as success, so the manager still records the new class.
        if (items.empty()) {
            return {};
        }
        Result<void> changed = changeItems(items);
        // What the platform answers while the device is locked: try again after the next unlock.
        if (!changed && isPOSIXError(changed.error(), EPERM)) {
            *needToRetry = true;
            return {};
        }
        return changed;
    } catch (const std::exception& exception) {
        // Keeps an exception from bypassing the completion; a retry runs as a queued task, where
        // the operation's caller could not catch it.
        return KQM_EXCEPTION_ERROR(exception);
    }
}

// Stops at the first error it doesn't tolerate and leaves the changes made so far. A later attempt
// starts over from the first item: files that got their class are passed over, while directories
// are set again.
Result<void> KqmDataProtectionChangeOperation::changeItems(const std::vector<fs::path>& items) {
    KqmFileManager& fileManager = *m_ownConnection.environment().fileManager;
    const std::int32_t newClass = m_newDataProtectionClass;
    // Class 0 is given to directories only; files get 3 in its place.
    const std::int32_t fileClass = newClass == 0 ? 3 : newClass;
    const bool setDirectories = (m_operationType & kKqmProtectionChangeDirectories) != 0;
    const bool setFiles = (m_operationType & kKqmProtectionChangeFiles) != 0;
    const bool keepStronger = (m_operationType & kKqmProtectionChangeKeepStrongerFiles) != 0;
    const char* function = "_runChangeOperationNeedToRetry";
    // Read once for the whole walk: from a file per read, it cost as much as the changes it guards.
    const std::int32_t deviceLockState = platform::KeyBag::TqbGetDeviceLockState();
    // Whether an item without a class changes: then most items of a fresh tree are set in one
    // call that also tells whether they had one. Directories change unless they have class 2.
    const bool unrecordedFileChanges = !(kKqmUnrecordedFileClass == 2 || kKqmUnrecordedFileClass == fileClass ||
                                         (keepStronger && kKqmUnrecordedFileClass < fileClass));
    std::optional<Error> failure;
    auto visit = [&](const fileops::WalkEntry& entry) {
        using K = fileops::WalkKind;
        Result<void> set;
        switch (entry.kind) {
            case K::Directory:
            case K::Default:
            case K::Symlink:
            case K::DanglingSymlink:
                return true;
            // Comes after the directory's contents have been visited, so a walk that stops early
            // leaves the directories above the failing item with their old class.
            case K::DirectoryPost:
                if (!setDirectories) {
                    return true;
                }
                // Unlike files, directories are not tested for an equal or stronger class: a new
                // class of 3 changes a directory of class 1 even with the keep-stronger bit set.
                set = fileManager.setDataProtectionClassOfItemAt(
                    entry.parentFd, entry.name, entry.path, newClass, deviceLockState,
                    [&](std::int32_t current) {
                        if (current == 2) {
                            return false;
                        }
                        KQM_LOG_DEBUG_IN(function, "Setting protection class of %s to %d",
                                         entry.path.native(), newClass);
                        return true;
                    },
                    true);
                break;
            case K::File:
                if (!setFiles) {
                    return true;
                }
                set = fileManager.setDataProtectionClassOfItemAt(
                    entry.parentFd, entry.name, entry.path, fileClass, deviceLockState,
                    [&](std::int32_t current) {
                        // Has to agree with unrecordedFileChanges, which settles the same question
                        // ahead of the walk. For class 1 both say change, as 3 is neither 2 nor 1
                        // nor below 1; for class 3 both say leave.
                        if (current == fileops::kNoProtectionClassRecorded) {
                            current = kKqmUnrecordedFileClass;
                        }
                        // With the keep-stronger bit and a target of 3, files of class 1, 2 and 3
                        // stay and one of class 4 becomes 3. With a target of 1, a file of class 2
                        // still stays.
                        if (current == 2 || current == fileClass || (keepStronger && current < fileClass)) {
                            return false;
                        }
                        KQM_LOG_DEBUG_IN(function, "Setting protection class of %s to %d",
                                         entry.path.native(), fileClass);
                        return true;
                    },
                    unrecordedFileChanges);
                break;
            default:
                // An entry the walk reports an error for is logged and passed over; it neither
                // stops the walk nor fails the operation.
                KQM_LOG_ERROR_IN(function, "FTS returned error for %s : %s", entry.path.native(),
                                 std::strerror(entry.errnum));
                return true;
        }
        if (set) {
            return true;
        }
        // EBADF costs only this item its class. Other errors end the walk, among them EPERM, which
        // has to reach runChangeOperationNeedToRetry to cause a retry.
        if (isPOSIXError(set.error(), EBADF)) {
            KQM_LOG_ERROR_IN(function, "Ignoring failure to set protection class to %d on %@ (mode 0%o): %@",
                             entry.kind == K::File ? fileClass : newClass, entry.path.native(),
                             static_cast<unsigned>(entry.status.st_mode), set.error());
            return true;
        }
        failure = set.error();
        return false;
    };
    for (const fs::path& item : items) {
        // From the directory that holds the item, reached without a link: a container whose owner
        // swaps it for a link to another one meanwhile never leads the walk there.
        auto start = fileops::openParentByTrustedPart(item);
        Result<bool> walked = start ? fileops::walkTreeAt(start->parent.get(), start->name, item, visit)
                                    : Result<bool>(start.error());
        if (!walked) {
            Value::Array urls;
            for (const fs::path& each : items) {
                urls.emplace_back(each.native());
            }
            const int e = static_cast<int>(walked.error().code());
            return KQM_POSIX_ERROR_IN(function, e, "fts_open failed for %@ : %s", Value(std::move(urls)),
                                      std::strerror(e));
        }
        // A failed set isn't reported through `walked`, so it is looked for here, before the next
        // item is started.
        if (failure) {
            return *failure;
        }
    }
    return {};
}

}  // namespace svx::containers
