// The disk usage of a bundle container, kept in its info under
// "com.orvale.Plenthor.StaticDiskUsage": a bundle does not change after installation, so it is
// counted once. Read and written through the connection's info operations without their lock: the
// caller holds the container's lock for writing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "containers/core/container_class.h"
#include "platform/value.h"

namespace svx::containers {

class KqmClientConnection;

class KqmDiskUsageCache {
  public:
    explicit KqmDiskUsageCache(KqmClientConnection& connection) : m_connection(connection) {}

    static bool isCachedForClass(KqmContainerClass containerClass);
    // The stored count; nothing when there is none (or it cannot be read, which is logged).
    std::optional<std::uint64_t> cachedUsage(std::uint32_t userId, const platform::UUID& uuid,
                                             const std::string& identifier, KqmContainerClass containerClass);
    // A failure is logged and changes nothing for the caller.
    void storeUsage(std::uint64_t bytes, std::uint32_t userId, const platform::UUID& uuid,
                    const std::string& identifier, KqmContainerClass containerClass);

  private:
    KqmClientConnection& m_connection;
};

}  // namespace svx::containers
