// The remaining requests of the command service: listing, info values, metadata, repair of the
// default directories, a new directory name, deletion by identifier, wiping, disk usage, moving
// shared content inside a system group container, and the retry test. Each is a short sequence
// over the cache, the file manager and the create, replace and deletion operations.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <thread>

#include "containers/client_connection.h"
#include "containers/code_signing_mapping.h"
#include "containers/container_cache.h"
#include "containers/core/errors.h"
#include "containers/core/file_manager.h"
#include "containers/core/logging.h"
#include "containers/core/property_lists.h"
#include "containers/disk_usage_cache.h"
#include "containers/locks.h"
#include "containers/shared_content_paths.h"
#include "platform/file_operations.h"
#include "platform/plist.h"

namespace svx::containers {

using platform::Error;
using platform::Result;
using platform::Value;
namespace fs = std::filesystem;

// An error logged under the name of the operation it is made for.
#define KQM_OPERATION_ERROR_FULL(function, code, underlying, log, fmt, ...)                           \
    ::svx::containers::CreateAndLogError(function, __LINE__, ::svx::containers::KqmErrorDomain, code, \
                                         underlying, nullptr, log,                                    \
                                         ::svx::platform::format(fmt __VA_OPT__(, ) __VA_ARGS__))
#define KQM_OPERATION_ERROR(function, code, fmt, ...) \
    KQM_OPERATION_ERROR_FULL(function, code, nullptr, true, fmt __VA_OPT__(, ) __VA_ARGS__)

namespace {

constexpr const char* kRetryTestIdentifier = "com.orvale.retryTest";

Value text(const std::optional<std::string>& value) {
    return value ? Value(*value) : Value();
}
Value uuidText(const std::optional<platform::UUID>& uuid) {
    return uuid ? Value(uuid->string()) : Value();
}
Value uuidData(const platform::UUID& uuid) {
    return Value::data(uuid.bytes().data(), uuid.bytes().size());
}

void report(const std::optional<Error>& error, std::uint64_t* out) {
    if (error && out) {
        *out = KqmResultCode(&*error);
    }
}

// The checks every operation addressed by an internal UUID begins with: a UUID and a valid class,
// then (under the UUID's lock, which the caller takes in between) the container of that UUID.
std::optional<Error> checkUUIDAddressed(const char* function, std::uint32_t userId,
                                        const std::optional<platform::UUID>& uuid,
                                        KqmContainerClass containerClass) {
    if (!uuid || !KqmIsValidContainerClass(containerClass)) {
        return KQM_OPERATION_ERROR(function, kKqmErrorInvalidArguments,
                                   "Can't act on an invalid object: userId: %u, UUID: %@, Class: %ld", userId,
                                   uuidText(uuid), static_cast<long>(containerClass));
    }
    return std::nullopt;
}

KqmContainerCache::Record findUUIDAddressed(const char* function, KqmContainerCache& cache,
                                            std::uint32_t userId, const platform::UUID& uuid,
                                            const std::optional<std::string>& identifier,
                                            KqmContainerClass containerClass, std::optional<Error>& error) {
    KqmContainerCache::Record record;
    if (identifier) {
        record = cache.containerForUserWithUuidString(userId, containerClass, *identifier, uuid.string());
    }
    // A container its owner replaced with a link (to another container, say) is none: nothing is
    // read or written through it. What the operation then writes goes beneath the trusted part of
    // the path again, so a swap after this look changes nothing either.
    if (record && !platform::fileops::openDirectoryByTrustedPart(record->url())) {
        record = nullptr;
    }
    if (!record) {
        error = KQM_OPERATION_ERROR(
            function, kKqmErrorNotFound, "No Container with userId: %u UUID: %@, identifier: %@, Class: %ld",
            userId, uuid.string(), text(identifier), static_cast<long>(containerClass));
    }
    return record;
}

// The UUID's lock, when one is wanted, for the life of an operation.
class OptionalUUIDLock {
  public:
    OptionalUUIDLock(KqmLocks& locks, const platform::UUID& uuid, bool forWriting, bool take) {
        if (take) {
            m_lock.emplace(locks, std::vector<std::string>{uuid.string()}, forWriting);
        }
    }

  private:
    std::optional<KqmIdentifierLock> m_lock;
};

// An operation addressed by a container's UUID: the UUID and class checked, the UUID's lock taken
// (when wanted), the container found, then `work` on its record. An exception in a guarded one
// becomes error 40, its lock released.
template <class Work>
std::optional<Error> onUUIDAddressed(const char* function, KqmContainerEnvironment& environment,
                                     std::uint32_t userId, const std::optional<platform::UUID>& uuid,
                                     const std::optional<std::string>& identifier,
                                     KqmContainerClass containerClass, bool forWriting, bool useLocking,
                                     bool guarded, Work&& work) {
    if (std::optional<Error> invalid = checkUUIDAddressed(function, userId, uuid, containerClass)) {
        return invalid;
    }
    const auto run = [&]() -> std::optional<Error> {
        OptionalUUIDLock lock(*environment.locks, *uuid, forWriting, useLocking);
        std::optional<Error> failure;
        if (KqmContainerCache::Record record = findUUIDAddressed(function, *environment.cache, userId, *uuid,
                                                                 identifier, containerClass, failure)) {
            return work(record);
        }
        return failure;
    };
    if (!guarded) {
        return run();
    }
    try {
        return run();
    } catch (const std::exception& exception) {
        return KqmErrorForException(function, __LINE__, exception);
    }
}

// The record stored in the cache again, at `url`.
std::optional<Error> addToCache(const char* function, KqmContainerCache& cache,
                                const KqmContainerCache::Record& record, std::uint32_t userId,
                                const fs::path& url) {
    if (auto added = cache.addContainerMetadata(record, userId, url, record->transient()); !added) {
        return KQM_OPERATION_ERROR_FULL(function, kKqmErrorCacheAddFailed, &added.error(), true,
                                        "Failed to add to cache: %@, url: %@, transient: %d",
                                        Value(record->dictionary()), url.native(),
                                        record->transient() ? 1 : 0);
    }
    return std::nullopt;
}

}  // namespace

namespace operations {

// The steps after the request's own checks, under the group container's lock.
std::optional<Error> stageSharedContentForIdentifier(KqmClientConnection& connection,
                                                     const std::string& identifier,
                                                     const std::string& sourceRelativePath,
                                                     const std::string& destRelativePath,
                                                     std::optional<fs::path>& result) {
    KqmContainerEnvironment& environment = connection.environment();
    std::optional<std::vector<std::string>> groups;
    if (connection.clientBundleIdentifier()) {
        groups = environment.codeSigningMapping->systemGroupIdentifiersForIdentifier(
            *connection.clientBundleIdentifier());
    }
    if (!groups || std::find(groups->begin(), groups->end(), identifier) == groups->end()) {
        return KQM_ERROR(kKqmErrorNotEntitled, "%@ not entitled for system group container %@",
                         text(connection.clientBundleIdentifier()), identifier);
    }
    Result<KqmContainerCache::Record> found = environment.cache->containerForUser(
        kKqmSystemContainerUserId, kKqmContainerClassSystemGroup, identifier, false);
    if (!found || !*found) {
        return KQM_ERROR(kKqmErrorNotFound, "System group container with identifier %@ not found: %@",
                         identifier, found ? Value() : Value(found.error().localizedDescription()));
    }
    const KqmContainerCache::Record& group = *found;
    OptionalUUIDLock lock(*environment.locks, group->uuid(), true, true);
    const fs::path container = group->url();
    KqmFileManager& files = *environment.fileManager;
    const std::optional<fs::path> source =
        KqmSharedContentPaths::resolve(files, container, sourceRelativePath);
    if (!source) {
        return KQM_ERROR(kKqmErrorInvalidPath, "Invalid source URL %@ for %@ at %@",
                         container.native() + "/" + sourceRelativePath, identifier, container.native());
    }
    const std::optional<fs::path> dest = KqmSharedContentPaths::resolve(files, container, destRelativePath);
    if (!dest) {
        return KQM_ERROR(kKqmErrorInvalidPath, "Invalid dest URL %@ for %@ at %@",
                         container.native() + "/" + destRelativePath, identifier, container.native());
    }
    if (auto acl = files.standardizeACLsAtURL(*source, false); !acl) {
        return KQM_ERROR_WITH_UNDERLYING(kKqmErrorACLFailed, &acl.error(),
                                         "Failed to standardize ACLs for %@ at %@: %@", identifier,
                                         source->native(), acl.error());
    }
    if (auto moved = files.moveItemAtURL(*source, *dest); !moved) {
        return KQM_ERROR_WITH_UNDERLYING(kKqmErrorSharedItemMoveFailed, &moved.error(),
                                         "Failed move for %@ from %@ to: %@: %@", identifier,
                                         source->native(), dest->native(), moved.error());
    }
    result = dest;
    return std::nullopt;
}

}  // namespace operations

std::optional<std::vector<std::shared_ptr<KqmMetadata>>> KqmClientConnection::containersForUser(
    std::uint32_t userId, KqmContainerClass containerClass, bool transient, std::uint64_t* error) {
    if (!KqmIsValidContainerClass(containerClass)) {
        Error invalid =
            KQM_ERROR(kKqmErrorInvalidArguments, "Can't act on an invalid container-userId: %u, class: %ld",
                      userId, static_cast<long>(containerClass));
        report(invalid, error);
        return std::nullopt;
    }
    KqmAllIdentifiersLock lock(*m_environment.locks, false);
    Result<std::vector<KqmContainerCache::Record>> all =
        m_environment.cache->allContainersForUser(userId, containerClass, transient);
    if (!all) {
        report(all.error(), error);
        return std::nullopt;
    }
    return std::move(*all);
}

void KqmClientConnection::setInfoValue(const Value& value, const Value& key, std::uint32_t userId,
                                       const std::optional<platform::UUID>& uuid,
                                       const std::optional<std::string>& identifier,
                                       KqmContainerClass containerClass, bool useLocking,
                                       std::uint64_t* error) {
    const char* function = __func__;
    report(onUUIDAddressed(
               function, m_environment, userId, uuid, identifier, containerClass, true, useLocking, true,
               [&](const KqmContainerCache::Record& record) -> std::optional<Error> {
                   if (!key.asString()) {
                       return KQM_OPERATION_ERROR(function, kKqmErrorInvalidValue,
                                                  "Can't set info value for a nil or non-string key: %@",
                                                  key);
                   }
                   const std::optional<Value::Dict> before = record->info();
                   Value::Dict info = before.value_or(Value::Dict{});
                   if (value.isNull()) {
                       info.erase(*key.asString());
                   } else {
                       info.insert_or_assign(*key.asString(), value);
                   }
                   record->setInfo(std::move(info));
                   // A record too large for the reader would lose the container at the next start.
                   if (auto encoded = platform::plist::encodeBinary(Value(record->dictionary()));
                       !encoded || encoded->size() > kKqmMaxPropertyListFileSize) {
                       record->setInfo(before);
                       return KQM_OPERATION_ERROR(
                           function, kKqmErrorInvalidValue,
                           "Info value for key %@ makes the metadata larger than %zu bytes", key,
                           kKqmMaxPropertyListFileSize);
                   }
                   if (auto written = record->writeMetadataToDisk(); !written) {
                       // Memory keeps what the file holds.
                       record->setInfo(before);
                       return written.error();
                   }
                   return addToCache(function, *m_environment.cache, record, userId, record->url());
               }),
           error);
}

std::optional<Value> KqmClientConnection::infoValueForKey(const Value& key, std::uint32_t userId,
                                                          const std::optional<platform::UUID>& uuid,
                                                          const std::optional<std::string>& identifier,
                                                          KqmContainerClass containerClass, bool useLocking,
                                                          std::uint64_t* error) {
    const char* function = __func__;
    std::optional<Value> found;
    report(onUUIDAddressed(
               function, m_environment, userId, uuid, identifier, containerClass, false, useLocking, false,
               [&](const KqmContainerCache::Record& record) -> std::optional<Error> {
                   if (!key.asString()) {
                       return KQM_OPERATION_ERROR(function, kKqmErrorInvalidValue,
                                                  "Can't get info value for a nil or non-string key: %@",
                                                  key);
                   }
                   const std::optional<Value::Dict>& info = record->info();
                   if (!info || !info->contains(*key.asString())) {
                       return KQM_OPERATION_ERROR_FULL(function, kKqmErrorNoInfoValue, nullptr, false,
                                                       "Didn't find info value for key: %@", key);
                   }
                   found = info->at(*key.asString());
                   return std::nullopt;
               }),
           error);
    return found;
}

std::shared_ptr<KqmMetadata> KqmClientConnection::metadataForUser(
    std::uint32_t userId, const std::optional<platform::UUID>& uuid,
    const std::optional<std::string>& identifier, KqmContainerClass containerClass, std::uint64_t* error) {
    KqmContainerCache::Record found;
    std::optional<Error> failure =
        onUUIDAddressed(__func__, m_environment, userId, uuid, identifier, containerClass, false, true, true,
                        [&](const KqmContainerCache::Record& record) {
                            found = record;
                            return std::optional<Error>();
                        });
    report(failure, error);
    return failure ? nullptr : found;
}

void KqmClientConnection::recreateDefaultStructureForUser(std::uint32_t userId,
                                                          const std::optional<platform::UUID>& uuid,
                                                          const std::optional<std::string>& identifier,
                                                          KqmContainerClass containerClass,
                                                          std::uint64_t* error) {
    report(onUUIDAddressed(
               __func__, m_environment, userId, uuid, identifier, containerClass, true, true, true,
               [&](const KqmContainerCache::Record& record) -> std::optional<Error> {
                   if (auto made = createSubDirectories(record->url(), userId, containerClass); !made) {
                       return made.error();
                   }
                   if (KqmIsSystemContainerClass(containerClass)) {
                       if (auto acl = m_environment.fileManager->standardizeACLsForSystemContainerAtURL(
                               record->url());
                           !acl) {
                           return acl.error();
                       }
                   }
                   return std::nullopt;
               }),
           error);
}

void KqmClientConnection::regenerateDirectoryUUIDForUser(std::uint32_t userId,
                                                         const std::optional<platform::UUID>& uuid,
                                                         const std::optional<std::string>& identifier,
                                                         KqmContainerClass containerClass,
                                                         std::uint64_t* error) {
    const char* function = __func__;
    report(
        onUUIDAddressed(
            function, m_environment, userId, uuid, identifier, containerClass, true, true, true,
            [&](const KqmContainerCache::Record& record) -> std::optional<Error> {
                const fs::path old = record->url();
                const fs::path moved = old.parent_path() / platform::UUID::random().string();
                if (auto renamed = m_environment.fileManager->moveItemAtURL(old, moved); !renamed) {
                    return KQM_OPERATION_ERROR_FULL(
                        function, kKqmErrorDirectoryUUIDMoveFailed, &renamed.error(), true,
                        "Failed to move dir: %@ to new UUID dir: %@", old.native(), moved.native());
                }
                if (!setSandboxContainerMappingForUser(userId, record->identifier(), containerClass, moved)) {
                    KQM_LOG_ERROR_IN(function,
                                     "Failed to set container mapping in regenerate operation of %@, %llu",
                                     record->identifier(), static_cast<unsigned long long>(containerClass));
                }
                return addToCache(function, *m_environment.cache, record, userId, moved);
            }),
        error);
}

void KqmClientConnection::deleteContainerForUser(std::uint32_t userId,
                                                 const std::optional<std::string>& identifier,
                                                 KqmContainerClass containerClass, bool transient,
                                                 std::uint64_t* error) {
    std::uint64_t code = kKqmSuccess;
    try {
        std::shared_ptr<KqmMetadata> record =
            createOrLookupContainerForUser(userId, identifier, false, containerClass, transient, true, &code);
        if (record) {
            stageForDeleteContainersWithUsers(
                {Value(static_cast<unsigned long long>(record->uid()))}, {uuidData(record->uuid())},
                {Value(record->identifier())},
                {Value(static_cast<unsigned long long>(record->containerClass()))}, true, &code);
        } else {
            KQM_LOG_ERROR(
                "Failed to lookup existing container to delete-identifier: %@, class: %ld, transient: %d",
                text(identifier), static_cast<long>(containerClass), transient ? 1 : 0);
        }
    } catch (const std::exception& exception) {
        Error failure = KQM_EXCEPTION_ERROR(exception);
        code = KqmResultCode(&failure);
    }
    if (error) {
        *error = code;
    }
}

void KqmClientConnection::deleteDataContainerContentForUser(std::uint32_t userId,
                                                            const std::optional<std::string>& identifier,
                                                            KqmContainerClass containerClass,
                                                            std::uint64_t* error) {
    std::uint64_t code = kKqmSuccess;
    try {
        if (!identifier) {
            KQM_LOG_ERROR("Can't wipe container with nil identifier: %@, userId: %u", text(identifier),
                          userId);
            code = kKqmErrorCodeSigningWithoutIdentifier;
        } else if (!KqmIsUserDataContainerClass(containerClass)) {
            KQM_LOG_ERROR("Can't wipe container non-data container of type: %llu, identifier: %@, userId: %u",
                          static_cast<unsigned long long>(containerClass), *identifier, userId);
            code = kKqmErrorInvalidArguments;
        } else if (!m_allowOtherIdLookup && containerClass != kKqmContainerClassPluginData) {
            KQM_LOG_ERROR("Can't wipe container with of type: %llu, identifier: %@, userId: %u",
                          static_cast<unsigned long long>(containerClass), *identifier, userId);
            code = kKqmErrorInvalidArguments;
        } else if (!m_allowOtherIdLookup &&
                   !(m_entitledWipeIdentifiers &&
                     std::find(m_entitledWipeIdentifiers->begin(), m_entitledWipeIdentifiers->end(),
                               Value(*identifier)) != m_entitledWipeIdentifiers->end())) {
            KQM_LOG_ERROR("Not entitled to wipe container with identifier: %@", *identifier);
            code = kKqmErrorNotEntitled;
        } else if (std::shared_ptr<KqmMetadata> existing = createOrLookupContainerForUser(
                       userId, identifier, false, containerClass, false, true, &code);
                   !existing) {
            KQM_LOG_ERROR("Failed to lookup existing container to wipe-identifier: %@", *identifier);
        } else if (std::shared_ptr<KqmMetadata> fresh = createOrLookupContainerForUser(
                       userId, identifier, true, containerClass, true, true, &code);
                   !fresh) {
            KQM_LOG_ERROR("Failed to create transient container for wipe-identifier: %@", *identifier);
        } else {
            replaceContainer(existing->uuid(), fresh->uuid(), userId, userId, identifier, identifier,
                             containerClass, containerClass, true, true, &code);
            if (code != kKqmSuccess) {
                KQM_LOG_ERROR("Failed replace operation during delete all content");
            } else {
                // The replacement keeps the old UUID in memory only; the file says it too, so that a
                // restart finds the container under the UUID its clients hold.
                KqmAllIdentifiersLock lock(*m_environment.locks, true);
                Result<KqmContainerCache::Record> placed =
                    m_environment.cache->containerForUser(userId, containerClass, *identifier, false);
                if (placed && *placed && (*placed)->uuid() == existing->uuid()) {
                    if (auto written = (*placed)->writeMetadataToDisk(); !written) {
                        code = KqmResultCode(&written.error());
                    }
                }
            }
        }
    } catch (const std::exception& exception) {
        Error failure = KQM_EXCEPTION_ERROR(exception);
        code = KqmResultCode(&failure);
    }
    if (error) {
        *error = code;
    }
}

std::uint64_t KqmClientConnection::diskUsageForUserId(std::uint32_t userId,
                                                      const std::optional<platform::UUID>& uuid,
                                                      const std::optional<std::string>& identifier,
                                                      KqmContainerClass containerClass,
                                                      std::uint64_t* error) {
    std::uint64_t bytes = 0;
    std::optional<Error> failure = onUUIDAddressed(
        __func__, m_environment, userId, uuid, identifier, containerClass, true, true, true,
        [&](const KqmContainerCache::Record& record) -> std::optional<Error> {
            KqmDiskUsageCache cache(*this);
            const bool cached = KqmDiskUsageCache::isCachedForClass(containerClass);
            if (std::optional<std::uint64_t> stored =
                    cached ? cache.cachedUsage(userId, *uuid, record->identifier(), containerClass)
                           : std::nullopt) {
                bytes = *stored;
                return std::nullopt;
            }
            bytes = m_environment.fileManager->diskUsageForURL(record->url());
            if (cached) {
                cache.storeUsage(bytes, userId, *uuid, record->identifier(), containerClass);
            }
            return std::nullopt;
        });
    report(failure, error);
    return failure ? 0 : bytes;
}

void KqmClientConnection::retryTestForUser(std::uint32_t userId, std::uint64_t numCrashes,
                                           std::uint64_t* error) {
    std::uint64_t code = kKqmSuccess;
    try {
        std::shared_ptr<KqmMetadata> record =
            createOrLookupContainerForUser(userId, std::string(kRetryTestIdentifier), true,
                                           kKqmContainerClassApplicationData, false, true, &code);
        if (!record) {
            KQM_LOG_ERROR("Failed to create or lookup lookup existing container for retry test: %@",
                          Value(kRetryTestIdentifier));
        } else {
            std::uint64_t remaining = numCrashes;
            if (const std::optional<Value::Dict>& info = record->info()) {
                if (auto stored = info->find(KqmInfoKeyCrashCounter); stored != info->end()) {
                    // A stored 0 (a test whose container outlived it) or anything but a count ends
                    // the test: counting down from it would never reach 0.
                    const std::uint64_t counter = stored->second.asUInt().value_or(0);
                    remaining = counter == 0 ? 0 : counter - 1;
                }
            }
            KQM_LOG_ERROR("Crashes Remaining in retry test: %llu",
                          static_cast<unsigned long long>(remaining));
            setInfoValue(Value(static_cast<unsigned long long>(remaining)), Value(KqmInfoKeyCrashCounter),
                         userId, record->uuid(), record->identifier(), kKqmContainerClassApplicationData,
                         true, &code);
            // Without a stored count the next start would count from the request again, for ever.
            if (remaining != 0 && code == kKqmSuccess) {
                KQM_LOG_ERROR("Crashing");
                std::this_thread::sleep_for(std::chrono::seconds(2));
                std::fflush(nullptr);
                std::_Exit(EXIT_SUCCESS);
            }
            if (code != kKqmSuccess) {
                if (error) {
                    *error = code;
                }
                return;
            }
            code = kKqmSuccess;
            stageForDeleteContainersWithUsers(
                {Value(static_cast<unsigned long long>(record->uid()))}, {uuidData(record->uuid())},
                {Value(record->identifier())},
                {Value(static_cast<unsigned long long>(record->containerClass()))}, true, &code);
            if (code == kKqmSuccess) {
                KQM_LOG_ERROR("Returning Successfully");
            } else {
                KQM_LOG_ERROR("Failed to delete retry container at : %@", record->url().native());
            }
        }
    } catch (const std::exception& exception) {
        Error failure = KQM_EXCEPTION_ERROR(exception);
        code = KqmResultCode(&failure);
    }
    if (error) {
        *error = code;
    }
}

std::optional<fs::path> KqmClientConnection::stageSharedContentForIdentifier(
    const std::optional<std::string>& identifier, const std::optional<std::string>& sourceRelativePath,
    const std::optional<std::string>& destRelativePath, std::uint64_t* error) {
    std::optional<Error> failure =
        KqmSharedContentPaths::checkRequest(identifier, sourceRelativePath, destRelativePath);
    std::optional<fs::path> result;
    if (failure) {
        report(failure, error);
        return result;
    }
    try {
        failure = operations::stageSharedContentForIdentifier(*this, *identifier, *sourceRelativePath,
                                                              *destRelativePath, result);
    } catch (const std::exception& exception) {
        failure = KQM_EXCEPTION_ERROR(exception);
        result.reset();
    }
    report(failure, error);
    return result;
}

}  // namespace svx::containers
