/*
 * Decides whether and how far a container's protection class is to change, and records the result.
 * A request passes argument, lookup and class checks, and one for the class already recorded
 * succeeds without further work. Otherwise a change operation walks the container; its completion
 * block lets go of the termination assertion, records the class and then answers the caller. That
 * may happen before the request returns or later on the lock-state queue, so the manager must
 * outlive the operations it starts.
 */
#include "containers/data_protection_manager.h"

#include "containers/application_termination_assertion.h"
#include "containers/client_connection.h"
#include "containers/container_cache.h"
#include "containers/core/errors.h"
#include "containers/core/logging.h"
#include "containers/data_protection_change_operation.h"
#include "containers/locks.h"
#include "containers/metadata.h"
#include "platform/application_termination.h"

namespace svx::containers {

using platform::Error;
using platform::Value;

namespace {

// The class a container is taken to have while its info records none.
constexpr std::int32_t kKqmDefaultContainerProtectionClass = 3;

// Falls back to 3 when there is no info, no such key or a value that is not integral. A request
// for 3 on such a container therefore ends at once as already done.
std::int32_t recordedProtectionClass(const KqmMetadata& container) {
    if (const std::optional<Value::Dict>& info = container.info()) {
        if (auto found = info->find(KqmDataClassProtectionKey); found != info->end()) {
            if (std::optional<std::int64_t> value = found->second.asIntegral()) {
                return static_cast<std::int32_t>(*value);
            }
        }
    }
    return kKqmDefaultContainerProtectionClass;
}

// Records `protectionClass` in the info of the container `uuid` names: under that container's lock
// for writing, the cached record gets a copy of its info with the value set, its metadata file is
// written and the record is stored in the cache again. 1 or the failure's code.
std::uint64_t recordProtectionClass(KqmContainerEnvironment& environment, const KqmMetadata& container,
                                    std::int32_t protectionClass) {
    const std::string uuid = container.uuid().string();
    // Spans the lookup, the change, the file and the cache, so that no other holder of this lock
    // changes the info between reading and storing it.
    KqmIdentifierLock lock(*environment.locks, {uuid}, true);
    // Fetched afresh, since `container` is the copy made at the time of the request and its info
    // may have aged during a wait for an unlock.
    KqmContainerCache::Record record = environment.cache->containerForUserWithUuidString(
        container.uid(), container.containerClass(), container.identifier(), uuid);
    if (!record) {
        Error error = KQM_ERROR(
            kKqmErrorNotFound, "No Container with userId: %u UUID: %@, identifier: %@, Class: %ld",
            container.uid(), uuid, container.identifier(), static_cast<long>(container.containerClass()));
        return KqmResultCode(&error);
    }
    // Starts from the info already there, so its other keys survive; a record without info gets a
    // dictionary with this one key.
    Value::Dict info = record->info().value_or(Value::Dict{});
    info.insert_or_assign(KqmDataClassProtectionKey, Value(static_cast<long long>(protectionClass)));
    record->setInfo(std::move(info));
    if (platform::Result<void> written = record->writeMetadataToDisk(); !written) {
        return KqmResultCode(&written.error());
    }
    if (platform::Result<void> added = environment.cache->addContainerMetadata(
            record, record->uid(), record->url(), record->transient());
        !added) {
        Error error = KQM_ERROR_WITH_UNDERLYING(
            kKqmErrorCacheAddFailed, &added.error(), "Failed to add to cache: %@, url: %@, transient: %d",
            Value(record->dictionary()), record->url().native(), record->transient() ? 1 : 0);
        return KqmResultCode(&error);
    }
    return kKqmSuccess;
}

}  // namespace

KqmDataProtectionManager& KqmDataProtectionManager::defaultManager() {
    return *KqmContainerEnvironment::shared().dataProtectionManager;
}

// The connection and the queue come through functions that are called per change, not here, so
// neither has to exist when the manager is made.
KqmDataProtectionManager::KqmDataProtectionManager(
    KqmContainerEnvironment& environment, std::function<KqmClientConnection&()> ownConnection,
    platform::ApplicationTermination& applicationTermination,
    std::function<std::shared_ptr<platform::Queue>()> lockStateQueue)
    : m_environment(environment),
      m_ownConnection(std::move(ownConnection)),
      m_applicationTermination(applicationTermination),
      m_lockStateQueue(std::move(lockStateQueue)) {}

void KqmDataProtectionManager::setDataProtectionOnDataContainerForUser(
    std::uint32_t userId, const std::optional<std::string>& identifier, KqmContainerClass containerClass,
    std::int32_t dataProtectionClass, bool isSecondOrThirdPartyApp, bool retryIfLocked,
    Completion completion) {
    // Holds `completion` by reference, so it may be used only until the completion is moved into
    // the operation's block below.
    auto fail = [&completion](const Error& error) {
        if (completion) {
            completion(KqmResultCode(&error));
        }
    };
    if (!identifier || !KqmIsUserDataContainerClass(containerClass)) {
        fail(KQM_ERROR(kKqmErrorInvalidArguments,
                       "Can't act on an invalid object: userId: %u, ID: %@, class: %ld", userId,
                       identifier ? Value(*identifier) : Value(), static_cast<long>(containerClass)));
        return;
    }
    platform::Result<KqmContainerCache::Record> found =
        m_environment.cache->containerForUser(userId, containerClass, *identifier, false);
    if (!found || !*found) {
        fail(KQM_ERROR_WITH_UNDERLYING(kKqmErrorNotFound, found ? nullptr : &found.error(),
                                       "No Container with userId: %u, identifier: %@, Class: %ld", userId,
                                       *identifier, static_cast<long>(containerClass)));
        return;
    }
    // Also settles how far the change goes. From 3 to 1 is stronger (1 < 3) and sets directories
    // and files; from 1 to 3 sets directories only. From a recorded 0 to 1 files are set too,
    // though 1 is not below 0.
    const std::int32_t currentClass = recordedProtectionClass(**found);
    // Tested before the rules on allowed classes, so asking for 2 where 2 is recorded succeeds,
    // while elsewhere 2 is refused.
    if (dataProtectionClass == currentClass) {
        if (completion) {
            completion(kKqmSuccess);
        }
        return;
    }
    if (dataProtectionClass == 2) {
        fail(
            KQM_ERROR(kKqmErrorInvalidValue, "Data protection class %d is not allowed", dataProtectionClass));
        return;
    }
    // Compared unsigned, so that a negative class is refused too.
    const auto asUnsigned = static_cast<std::uint32_t>(dataProtectionClass);
    // Class 4, for one, is refused here but let through for other applications.
    if (isSecondOrThirdPartyApp && asUnsigned != 0 && asUnsigned != 1 && asUnsigned != 3) {
        fail(KQM_ERROR(kKqmErrorInvalidValue,
                       "Data protection class %d is invalid for 2nd and 3rd party apps",
                       dataProtectionClass));
        return;
    }
    // A stronger class changes files too, never weakening one; a weaker one only the directories,
    // whose class new files inherit.
    const std::int32_t changeType =
        dataProtectionClass < currentClass || (currentClass == 0 && dataProtectionClass <= 2)
            ? kKqmProtectionChangeDirectories | kKqmProtectionChangeFiles |
                  kKqmProtectionChangeKeepStrongerFiles
            : kKqmProtectionChangeDirectories;
    // The container as the cache knew it now: a later change of the record does not hide a
    // replacement from the operation.
    auto container = std::make_shared<KqmMetadata>(**found);
    KqmClientConnection& own = m_ownConnection();
    auto operation = KqmDataProtectionChangeOperation::dataProtectionChangeOperationWithContainerMetadata(
        container, dataProtectionClass, retryIfLocked, changeType, own, m_lockStateQueue());
    // A shared holder, since both blocks need the same assertion: the retry block fills it and the
    // completion empties it. It stays empty when the first attempt settles the matter.
    auto assertion = std::make_shared<std::unique_ptr<KqmApplicationTerminationAssertion>>();
    // Called as the first retry starts, not when the wait begins, so no assertion is held during
    // the first wait. Once taken it lasts until the completion, through further waits too. The
    // identifier is copied because the caller's may be gone by then.
    operation->setRetryStartBlock([this, assertion, identifier = *identifier] {
        *assertion = KqmApplicationTerminationAssertion::initWithBundleIdentifier(
            m_applicationTermination, identifier, kKqmTerminationReasonInstallation);
    });
    operation->setCompletionBlock([this, assertion, container, dataProtectionClass, retryIfLocked,
                                   completion = std::move(completion)](bool wasLocked,
                                                                       const std::optional<Error>& error) {
        std::uint64_t result = kKqmSuccess;
        if (error) {
            KQM_LOG_ERROR_IN("setDataProtectionOnDataContainerForUser",
                             "Failed to set data protection on container with identifier %@ at %@ to %d: %@",
                             container->identifier(), container->url().native(), dataProtectionClass, *error);
            result = KqmResultCode(&*error);
        }
        // The operation queues a retry in this case unless it has no lock-state queue, so a null
        // queue is what leads here.
        if (wasLocked && retryIfLocked) {
            KQM_LOG_ERROR_IN("setDataProtectionOnDataContainerForUser",
                             "Unexpectedly got completion block called with wasLocked");
        }
        if (*assertion) {
            (*assertion)->invalidate();
            assertion->reset();
        }
        // A failure to record is logged but doesn't alter `result`: the change on disk is done,
        // and the caller still gets success.
        if (!error && !wasLocked) {
            if (const std::uint64_t recorded =
                    recordProtectionClass(m_environment, *container, dataProtectionClass);
                recorded != kKqmSuccess) {
                KQM_LOG_ERROR_IN("setDataProtectionOnDataContainerForUser",
                                 "Failed to set protection class info for %@ at %@ to %d : %llu",
                                 container->identifier(), container->url().native(), dataProtectionClass,
                                 static_cast<unsigned long long>(recorded));
            }
        }
        if (completion) {
            completion(result);
        }
    });
    // Has to follow the setting of both blocks, because the first attempt runs, and may complete,
    // inside this call. Afterwards only a queued retry keeps the operation alive.
    operation->performChangeOperation();
}

}  // namespace svx::containers
