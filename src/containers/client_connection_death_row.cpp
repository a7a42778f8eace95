// Deletion through death row: a container or item leaves its place in one rename, and the slow
// recursive removal runs later on gDeathrowQueue.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <exception>

#include "containers/client_connection.h"
#include "containers/code_signing_mapping.h"
#include "containers/container_cache.h"
#include "containers/core/errors.h"
#include "containers/core/file_manager.h"
#include "containers/core/global_configuration.h"
#include "containers/core/logging.h"
#include "containers/core/transactional_task.h"
#include "containers/locks.h"
#include "platform/file_operations.h"
#include "platform/roots.h"

namespace svx::containers {

using platform::Error;
using platform::Result;
using platform::Value;
namespace fs = std::filesystem;
namespace fileops = platform::fileops;

namespace {

bool isMissingItemError(const Error& error) {
    return error.domain() == KqmPOSIXErrorDomain && error.code() == ENOENT;
}

// The name an item keeps when it moves: its last component, also for a path written with a
// trailing slash.
fs::path lastComponent(const fs::path& url) {
    return url.has_filename() ? url.filename() : url.parent_path().filename();
}

// The daemon's own directories for what death row could not remove: "kestrind.XXXXXX" in the
// device's /tmp below the root.
constexpr const char* kKqmTemporaryItemsTemplate = "kestrind.XXXXXX";
constexpr std::string_view kKqmTemporaryItemsPrefix = "kestrind.";

struct KqmTemporaryItems {
    fs::path path;
    platform::qlm::UniqueFd fd;
};

// The device's /tmp below the root, made as the device has it when missing, and opened: a link
// there is never followed, what it leads to is not ours.
Result<KqmTemporaryItems> KqmTemporaryItemsDirectory() {
    Result<fs::path> tmp = platform::Roots::devicePath("/tmp");
    if (!tmp) {
        return tmp.error();
    }
    auto entry = fileops::openParentByTrustedPart(*tmp);
    if (!entry) {
        return entry.error();
    }
    auto made = fileops::makeDirectoryAt(entry->parent.get(), entry->name, 01777, *tmp);
    if (!made) {
        return made.error();
    }
    return KqmTemporaryItems{*tmp, std::move(made->fd)};
}

}  // namespace

std::optional<platform::UUID> KqmUUIDFromValue(const Value& value) {
    if (const Value::Data* bytes = value.asData(); bytes && bytes->size() == 16) {
        platform::UUID::Bytes raw{};
        std::copy(bytes->begin(), bytes->end(), raw.begin());
        return platform::UUID(raw);
    }
    return std::nullopt;
}

Result<void> KqmClientConnection::moveItemAtURLToDeathRow(const fs::path& url, bool isDir,
                                                          bool startDeletionThread) {
    Result<fs::path> unique = m_environment.fileManager->createTemporaryDirectoryInDirectoryURL(
        m_environment.configuration->deathrowDirectory());
    if (!unique) {
        return KQM_ERROR_WITH_UNDERLYING(kKqmErrorDeathrowMoveFailed, &unique.error(),
                                         "Failed to create unique directory at: %@", url.native());
    }
    // Whether the item is a directory changes nothing in a rename.
    (void)isDir;
    const fs::path target = *unique / lastComponent(url);
    if (auto moved = m_environment.fileManager->moveItemAtURL(url, target); !moved) {
        if (isMissingItemError(moved.error())) {
            return {};  // nothing to remove; the empty directory goes with the next run
        }
        return KQM_ERROR_WITH_UNDERLYING(kKqmErrorDeathrowMoveFailed, &moved.error(),
                                         "Failed to move item at: %@ to: %@", url.native(), target.native());
    }
    if (startDeletionThread) {
        deleteContainersOnDeathRowWithCompletion(nullptr);
    }
    return {};
}

void KqmClientConnection::deleteContainersOnDeathRowWithCompletion(
    std::function<void(std::uint64_t)> completion) {
    // The run outlives the request's connection: it keeps only the process's instances.
    KqmContainerEnvironment* environment = &m_environment;
    KqmRunTransactionalTask(*m_environment.deathrowQueue, [environment, completion = std::move(completion)] {
        std::optional<Error> error;
        const fs::path deathrow = environment->configuration->deathrowDirectory();
        Result<std::vector<fs::path>> items =
            environment->fileManager->urlsForItemsInDirectoryAtURL(deathrow);
        if (!items) {
            if (!isMissingItemError(items.error())) {
                error = KQM_ERROR_WITH_UNDERLYING(kKqmErrorDeletionFailed, &items.error(),
                                                  "Failed to get items for deletion: %@ : %@",
                                                  deathrow.native(), items.error());
            }
        } else {
            for (const fs::path& item : *items) {
                if (auto removed = removeItemOrMoveToTempAtURL(*environment->fileManager, item); !removed) {
                    error = KQM_ERROR_WITH_UNDERLYING(kKqmErrorDeathrowDestroyFailed, &removed.error(),
                                                      "Failed to destroy item at: %@", item.native());
                }
            }
        }
        if (completion) {
            completion(KqmResultCode(error ? &*error : nullptr));
        }
    });
}

Result<void> KqmClientConnection::removeItemOrMoveToTempAtURL(KqmFileManager& fileManager,
                                                              const fs::path& url) {
    Result<void> removed = fileManager.removeItemAtURL(url);
    if (removed || isMissingItemError(removed.error())) {
        return {};
    }
    KQM_LOG_DEBUG("Couldn't remove, so moving item to /tmp: %@ : %@", url.native(), removed.error());
    // Into a directory of our own, never "/tmp/<name>": another user may have put anything there.
    // What stays there is removed at the next start.
    fs::path target = "/tmp" / lastComponent(url);
    Result<KqmTemporaryItems> tmp = KqmTemporaryItemsDirectory();
    auto own = tmp ? fileops::makeTemporaryDirectoryAt(tmp->fd.get(), kKqmTemporaryItemsTemplate, tmp->path)
                   : Result<fileops::TemporaryDirectory>(tmp.error());
    auto source = own ? fileops::openParentByTrustedPart(url) : Result<fileops::EntryBeneath>(own.error());
    if (own && source) {
        target = tmp->path / own->name / lastComponent(url);
        if (auto moved = fileops::renameAt(source->parent.get(), source->name, own->fd.get(),
                                           lastComponent(url).string(), 0, url)) {
            return {};
        }
        (void)fileops::removeAt(tmp->fd.get(), own->name, true);
    }
    return KQM_ERROR(kKqmErrorMoveAsideFailed, "Failed to move dir: %@ to: %@", url.native(),
                     target.native());
}

void KqmClientConnection::removeTemporaryItemsLeftovers(KqmFileManager& fileManager) {
    Result<fs::path> tmp = platform::Roots::devicePath("/tmp");
    if (!tmp) {
        return;
    }
    Result<std::vector<fs::path>> items = fileManager.urlsForItemsInDirectoryAtURL(*tmp);
    if (!items) {
        return;  // no /tmp yet: nothing was left
    }
    for (const fs::path& item : *items) {
        if (item.filename().native().rfind(kKqmTemporaryItemsPrefix, 0) != 0) {
            continue;
        }
        // Only a directory of the daemon's own: /tmp is everybody's.
        auto entry = fileops::openParentByTrustedPart(item);
        struct stat st {};
        if (!entry || ::fstatat(entry->parent.get(), entry->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
            !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) {
            continue;
        }
        if (Result<void> removed = fileManager.removeItemAtURL(item); !removed) {
            KQM_LOG_ERROR("Failed to destroy item at: %@", item.native());
        }
    }
}

void KqmClientConnection::stageForDeleteContainersWithUsers(const Value::Array& users,
                                                            const Value::Array& uuids,
                                                            const Value::Array& identifiers,
                                                            const Value::Array& classes, bool useLocking,
                                                            std::uint64_t* errorOut) {
    std::optional<Error> error;
    if (uuids.size() != classes.size() || uuids.size() != identifiers.size()) {
        error =
            KQM_ERROR(kKqmErrorInvalidArguments,
                      "Can't act on an invalid input: UUIDString count: %ld, class count: %ld, ID count: %ld",
                      static_cast<long>(uuids.size()), static_cast<long>(classes.size()),
                      static_cast<long>(identifiers.size()));
    } else if (users.size() != uuids.size()) {
        // One user id is read per item: a shorter list would be read past its end.
        error = KQM_ERROR(kKqmErrorInvalidArguments,
                          "Can't act on an invalid input: userId count: %ld, UUIDString count: %ld",
                          static_cast<long>(users.size()), static_cast<long>(uuids.size()));
    }
    if (error) {
        if (errorOut) {
            *errorOut = KqmResultCode(&*error);
        }
        return;
    }
    std::optional<KqmAllIdentifiersLock> lock;
    if (useLocking) {
        lock.emplace(*m_environment.locks, true);
    }
    try {
        for (std::size_t i = 0; i < uuids.size(); ++i) {
            if (!classes[i].isNumber()) {
                (void)KQM_ERROR(kKqmErrorInvalidArguments, "Can't act on an invalid object: class: %@",
                                classes[i]);
                continue;
            }
            const std::int64_t containerClass = classes[i].asIntegral().value_or(0);
            const std::uint32_t user = static_cast<std::uint32_t>(users[i].asUInt().value_or(0));
            const std::optional<platform::UUID> uuid = KqmUUIDFromValue(uuids[i]);
            const std::string* identifier = identifiers[i].asString();
            if (!uuid || !identifier || !users[i].asUInt() || containerClass < 1 || containerClass > 13) {
                (void)KQM_ERROR(kKqmErrorInvalidArguments,
                                "Can't act on an invalid object: userId: %u, UUID: %@, ID: %@, Class: %ld",
                                user, uuid ? Value(uuid->string()) : uuids[i], identifiers[i],
                                static_cast<long>(containerClass));
                continue;
            }
            KqmContainerCache::Record record = m_environment.cache->containerForUserWithUuidString(
                user, static_cast<KqmContainerClass>(containerClass), *identifier, uuid->string());
            if (!record) {
                continue;
            }
            const fs::path target =
                m_environment.configuration->deathrowDirectory() / lastComponent(record->url());
            if (KqmIsBundleContainerClass(record->containerClass())) {
                m_environment.codeSigningMapping->removeCodeSigningDictionariesForIdentifierAndItsChildren(
                    *identifier);
            }
            if (auto moved = m_environment.fileManager->moveItemAtURL(record->url(), target); !moved) {
                KQM_LOG_DEBUG("Couldn't stage for deletion from %@ to %@: %@", record->url().native(),
                              target.native(), moved.error());
                if (auto removed = m_environment.fileManager->removeItemAtURL(record->url()); !removed) {
                    (void)KQM_ERROR_WITH_UNDERLYING(kKqmErrorDeletionFailed, &removed.error(),
                                                    "Failed to delete container at %@: %@",
                                                    record->url().native(), removed.error());
                    continue;
                }
            }
            if (!setSandboxContainerMappingForUser(user, *identifier, record->containerClass(),
                                                   std::nullopt)) {
                KQM_LOG_ERROR("Failed to remove container mapping in delete operation of %@, %llu",
                              *identifier, static_cast<unsigned long long>(record->containerClass()));
            }
            if (auto removed = m_environment.cache->removeContainerForUser(
                    user, record->containerClass(), record->identifier(), record->transient());
                !removed) {
                error = KQM_ERROR_WITH_UNDERLYING(
                    kKqmErrorCacheRemoveFailed, &removed.error(),
                    "Failed to remove from cache id: %@, class: %ld, transient: %d", record->identifier(),
                    static_cast<long>(record->containerClass()), record->transient() ? 1 : 0);
                break;
            }
        }
    } catch (const std::exception& exception) {
        error = KQM_EXCEPTION_ERROR(exception);
    }
    if (error && errorOut) {
        *errorOut = KqmResultCode(&*error);
    }
}

}  // namespace svx::containers
