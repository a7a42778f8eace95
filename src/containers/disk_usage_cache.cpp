/*
 * Keeps a byte count as one value in a container's info, so that a later request can read it
 * instead of counting again. cachedUsage() and storeUsage() use the same key through the same
 * connection, and neither checks the class: that question belongs to isCachedForClass(), which
 * accepts bundle classes only. Failures end in the log and are not passed on as errors.
 */
#include "containers/disk_usage_cache.h"

#include "containers/client_connection.h"
#include "containers/core/errors.h"
#include "containers/core/logging.h"
#include "containers/metadata.h"

namespace svx::containers {

using platform::Value;

bool KqmDiskUsageCache::isCachedForClass(KqmContainerClass containerClass) {
    return KqmIsBundleContainerClass(containerClass);
}

std::optional<std::uint64_t> KqmDiskUsageCache::cachedUsage(std::uint32_t userId, const platform::UUID& uuid,
                                                            const std::string& identifier,
                                                            KqmContainerClass containerClass) {
    std::uint64_t error = kKqmSuccess;
    std::optional<Value> value = m_connection.infoValueForKey(Value(KqmInfoKeyStaticDiskUsage), userId, uuid,
                                                              identifier, containerClass, false, &error);
    // A missing value is the normal state before the first count is stored, so it is not logged.
    // Other errors are, and without a value they too end as nothing, which a caller can treat as
    // not counted yet.
    if (error != kKqmSuccess && error != kKqmErrorNoInfoValue) {
        KQM_LOG_ERROR_IN("diskUsageForUserId",
                         "Error looking up info value for userId: %u, identifier: %@, Class: %llu: %llu",
                         userId, identifier, static_cast<unsigned long long>(containerClass),
                         static_cast<unsigned long long>(error));
    }
    if (!value) {
        return std::nullopt;
    }
    return value->asUInt();
}

void KqmDiskUsageCache::storeUsage(std::uint64_t bytes, std::uint32_t userId, const platform::UUID& uuid,
                                   const std::string& identifier, KqmContainerClass containerClass) {
    std::uint64_t error = kKqmSuccess;
    m_connection.setInfoValue(Value(static_cast<unsigned long long>(bytes)), Value(KqmInfoKeyStaticDiskUsage),
                              userId, uuid, identifier, containerClass, false, &error);
    if (error != kKqmSuccess) {
        // The casts match %llu, since uint64_t may be unsigned long.
        KQM_LOG_ERROR_IN("diskUsageForUserId",
                         "Error setting info value for userId: %u, identifier: %@, Class: %llu: %llu", userId,
                         identifier, static_cast<unsigned long long>(containerClass),
                         static_cast<unsigned long long>(error));
    }
}

}  // namespace svx::containers
