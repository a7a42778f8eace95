#include "containers/container_cache.h"

#include "containers/core/errors.h"
#include "containers/core/file_manager.h"
#include "containers/core/global_configuration.h"
#include "containers/core/logging.h"

namespace svx::containers {

namespace fs = std::filesystem;
using platform::Result;

namespace {

const char* transientMark(bool transient) {
    return transient ? "(transient)" : "";
}

}  // namespace

KqmContainerCache::KqmContainerCache(KqmGlobalConfiguration& configuration, KqmFileManager& fileManager)
    : m_configuration(configuration), m_fileManager(fileManager) {}

KqmContainerCache& KqmContainerCache::sharedInstance() {
    static KqmContainerCache* shared =
        new KqmContainerCache(KqmGlobalConfiguration::sharedInstance(), KqmFileManager::defaultManager());
    return *shared;
}

std::string KqmContainerCache::cacheKey(std::uint32_t userId, KqmContainerClass containerClass) {
    const char* name = KqmContainerClassName(containerClass);
    return platform::format("%u-%@", userId, std::string(name ? name : ""));
}

Result<KqmContainerCache::ClassCache*> KqmContainerCache::getCacheForUserId(std::uint32_t userId,
                                                                            KqmContainerClass containerClass,
                                                                            bool transient) {
    if (!KqmIsUserIdValidForContainerClass(containerClass, userId)) {
        return KQM_ERROR(kKqmErrorCacheInvalidArguments, "Invalid cache get-userId %u for class %ld", userId,
                         static_cast<long>(containerClass));
    }
    const std::string key = cacheKey(userId, containerClass);
    auto& caches = transient ? m_transientContainerCache : m_liveContainerCache;
    if (auto it = caches.find(key); it != caches.end()) {
        return &it->second;
    }
    KQM_LOG_DEBUG("Rebuilding container class cache: %@%@", key, transientMark(transient));
    auto directory = m_configuration.containerDirectoryURLForUser(userId, containerClass, transient);
    if (!directory) {
        return KQM_ERROR(kKqmErrorCacheInvalidArguments, "Invalid cache get-userId %u for class %ld", userId,
                         static_cast<long>(containerClass));
    }
    auto items = m_fileManager.urlsForItemsInDirectoryAtURL(*directory);
    if (!items.ok()) {
        return items.error();
    }
    ClassCache cache;
    for (const fs::path& item : *items) {
        auto metadata = KqmMetadata::readAndValidateMetadataAtUrl(item, userId, true);
        if (metadata.ok()) {
            // Two containers naming one identifier: the one listed later wins.
            cache[(*metadata)->identifier()] = *metadata;
        }
    }
    return &caches.emplace(key, std::move(cache)).first->second;
}

Result<KqmContainerCache::ClassCache*> KqmContainerCache::rebuiltCache(std::uint32_t userId,
                                                                       KqmContainerClass containerClass,
                                                                       bool transient) {
    auto cache = getCacheForUserId(userId, containerClass, transient);
    if (!cache.ok()) {
        return CreateAndLogError(
            "getCacheForUserId", __LINE__, KqmErrorDomain, kKqmErrorCacheRebuildFailed, &cache.error(),
            nullptr, true,
            platform::format("Cache: %u-%@%@: Failed to rebuild", userId,
                             std::string(KqmContainerClassName(containerClass)), transientMark(transient)));
    }
    return cache;
}

Result<KqmContainerCache::Record> KqmContainerCache::containerForUser(std::uint32_t userId,
                                                                      KqmContainerClass containerClass,
                                                                      const std::string& identifier,
                                                                      bool transient) {
    const char* className = KqmContainerClassName(containerClass);
    try {
        if (!KqmIsValidContainerClass(containerClass)) {
            return KQM_ERROR(kKqmErrorCacheInvalidArguments, "Invalid Content Class: %ld",
                             static_cast<long>(containerClass));
        }
        Record record;
        {
            std::lock_guard lock(m_cacheLock);
            auto cache = rebuiltCache(userId, containerClass, transient);
            if (!cache.ok()) {
                return cache.error();
            }
            auto it = (*cache)->find(identifier);
            if (it == (*cache)->end()) {
                return KQM_ERROR_UNLOGGED(kKqmErrorNotFound, "Cache: %@%@: Container Not Found with ID: %@",
                                          std::string(className), transientMark(transient), identifier);
            }
            record = it->second;
        }
        if (record->url().empty()) {
            return KQM_ERROR(kKqmErrorCacheInvalidArguments, "Cache: %@%@: Invalid URL path string: %@",
                             std::string(className), transientMark(transient), record->url().string());
        }
        const fs::path metadataFile = KqmMetadata::metadataFileURL(record->url());
        if (!m_fileManager.itemExistsAtURL(metadataFile)) {
            return KQM_ERROR(kKqmErrorCacheInconsistent, "Cache: %@%@: INCONSISTENT-No Metadata at: %@",
                             std::string(className), transientMark(transient), metadataFile.string());
        }
        KQM_LOG_DEBUG("Cache: %@%@: Found Identifier: %@", std::string(className), transientMark(transient),
                      identifier);
        return record;
    } catch (const std::exception& exception) {
        return KQM_EXCEPTION_ERROR(exception);
    }
}

KqmContainerCache::Record KqmContainerCache::containerForUserWithUuidString(std::uint32_t userId,
                                                                            KqmContainerClass containerClass,
                                                                            const std::string& identifier,
                                                                            const std::string& uuidString) {
    for (const bool transient : {false, true}) {
        auto found = containerForUser(userId, containerClass, identifier, transient);
        if (found.ok() && (*found)->uuid().string() == uuidString) {
            (*found)->setTransient(transient);
            return *found;
        }
    }
    return nullptr;
}

Result<std::vector<KqmContainerCache::Record>> KqmContainerCache::allContainersForUser(
    std::uint32_t userId, KqmContainerClass containerClass, bool transient) {
    const char* className = KqmContainerClassName(containerClass);
    try {
        if (!KqmIsValidContainerClass(containerClass)) {
            return KQM_ERROR(kKqmErrorCacheInvalidArguments, "Invalid Content Class: %ld",
                             static_cast<long>(containerClass));
        }
        std::vector<Record> records;
        {
            std::lock_guard lock(m_cacheLock);
            auto cache = rebuiltCache(userId, containerClass, transient);
            if (!cache.ok()) {
                return cache.error();
            }
            for (const auto& [identifier, record] : **cache) {
                records.push_back(record);
            }
        }
        std::vector<Record> answer;
        for (const Record& record : records) {
            const fs::path metadataFile = KqmMetadata::metadataFileURL(record->url());
            if (record->url().empty()) {
                (void)KQM_ERROR(kKqmErrorCacheInvalidArguments, "Cache: %@%@: nil URL from %@",
                                std::string(className), transientMark(transient), record->identifier());
                continue;
            }
            if (!m_fileManager.itemExistsAtURL(metadataFile)) {
                (void)KQM_ERROR(kKqmErrorCacheInconsistent, "Cache: %@%@: INCONSISTENT-No Metadata at: %@",
                                std::string(className), transientMark(transient), metadataFile.string());
                continue;
            }
            KQM_LOG_DEBUG("Cache: %@%@: ALL Found Identifier: %@", std::string(className),
                          transientMark(transient), record->identifier());
            answer.push_back(record);
        }
        return answer;
    } catch (const std::exception& exception) {
        return KQM_EXCEPTION_ERROR(exception);
    }
}

Result<std::vector<std::string>> KqmContainerCache::allContainerIdentifiersForUser(
    std::uint32_t userId, KqmContainerClass containerClass, bool transient) {
    if (!KqmIsValidContainerClass(containerClass)) {
        return KQM_ERROR(kKqmErrorCacheInvalidArguments, "Invalid Content Class: %ld",
                         static_cast<long>(containerClass));
    }
    std::lock_guard lock(m_cacheLock);
    auto cache = rebuiltCache(userId, containerClass, transient);
    if (!cache.ok()) {
        return cache.error();
    }
    std::vector<std::string> identifiers;
    for (const auto& [identifier, record] : **cache) {
        identifiers.push_back(identifier);
    }
    return identifiers;
}

Result<void> KqmContainerCache::addContainerMetadata(const Record& metadata, std::uint32_t userId,
                                                     const fs::path& url, bool transient) {
    try {
        if (!metadata || !KqmIsValidContainerClass(metadata->containerClass())) {
            return KQM_ERROR(kKqmErrorCacheInvalidArguments, "Invalid Metadata Content Class: %lld",
                             metadata ? static_cast<long long>(metadata->containerClass()) : 0LL);
        }
        if (url.empty()) {
            return KQM_ERROR(kKqmErrorCacheInvalidArguments, "Invalid input: URL: %@", url.string());
        }
        const char* className = KqmContainerClassName(metadata->containerClass());
        {
            std::lock_guard lock(m_cacheLock);
            auto cache = rebuiltCache(userId, metadata->containerClass(), transient);
            if (!cache.ok()) {
                return cache.error();
            }
            metadata->setUrl(url);
            (**cache)[metadata->identifier()] = metadata;
        }
        KQM_LOG_DEBUG("Cache: %@%@: Added Identifier: %@", std::string(className), transientMark(transient),
                      metadata->identifier());
        return {};
    } catch (const std::exception& exception) {
        return KQM_EXCEPTION_ERROR(exception);
    }
}

Result<void> KqmContainerCache::removeContainerForUser(std::uint32_t userId, KqmContainerClass containerClass,
                                                       const std::string& identifier, bool transient) {
    if (!KqmIsValidContainerClass(containerClass)) {
        return KQM_ERROR(kKqmErrorCacheInvalidArguments, "Invalid Content Class: %ld",
                         static_cast<long>(containerClass));
    }
    const char* className = KqmContainerClassName(containerClass);
    {
        std::lock_guard lock(m_cacheLock);
        auto cache = rebuiltCache(userId, containerClass, transient);
        if (!cache.ok()) {
            return cache.error();
        }
        (*cache)->erase(identifier);
    }
    KQM_LOG_DEBUG("Cache: %@%@: Removed Identifier: %@", std::string(className), transientMark(transient),
                  identifier);
    return {};
}

}  // namespace svx::containers
