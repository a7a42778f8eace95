// The metadata of every container of one user and one class, kept in memory: built from the class
// directory on first use, then kept current by the operations that create, replace and delete
// containers. Nothing rebuilds a class's cache while the daemon runs.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "containers/core/container_class.h"
#include "containers/metadata.h"
#include "platform/error.h"

namespace svx::containers {

class KqmGlobalConfiguration;
class KqmFileManager;

class KqmContainerCache {
  public:
    KqmContainerCache(KqmGlobalConfiguration& configuration, KqmFileManager& fileManager);
    static KqmContainerCache& sharedInstance();

    using Record = std::shared_ptr<KqmMetadata>;

    platform::Result<Record> containerForUser(std::uint32_t userId, KqmContainerClass containerClass,
                                              const std::string& identifier, bool transient);
    // The record of the identifier whose UUID is `uuidString`, live cache first; its transient flag
    // then says which cache it was found in. Nothing otherwise.
    Record containerForUserWithUuidString(std::uint32_t userId, KqmContainerClass containerClass,
                                          const std::string& identifier, const std::string& uuidString);
    platform::Result<std::vector<Record>> allContainersForUser(std::uint32_t userId,
                                                               KqmContainerClass containerClass,
                                                               bool transient);
    platform::Result<std::vector<std::string>> allContainerIdentifiersForUser(
        std::uint32_t userId, KqmContainerClass containerClass, bool transient);
    platform::Result<void> addContainerMetadata(const Record& metadata, std::uint32_t userId,
                                                const std::filesystem::path& url, bool transient);
    platform::Result<void> removeContainerForUser(std::uint32_t userId, KqmContainerClass containerClass,
                                                  const std::string& identifier, bool transient);

    // "501-Data/Application".
    static std::string cacheKey(std::uint32_t userId, KqmContainerClass containerClass);

  private:
    using ClassCache = std::map<std::string, Record, std::less<>>;
    // Called with m_cacheLock held.
    platform::Result<ClassCache*> getCacheForUserId(std::uint32_t userId, KqmContainerClass containerClass,
                                                    bool transient);
    // The same, its failure error 43 with the listing's error under it.
    platform::Result<ClassCache*> rebuiltCache(std::uint32_t userId, KqmContainerClass containerClass,
                                               bool transient);

    KqmGlobalConfiguration& m_configuration;
    KqmFileManager& m_fileManager;
    std::map<std::string, ClassCache> m_liveContainerCache;
    std::map<std::string, ClassCache> m_transientContainerCache;
    std::mutex m_cacheLock;
};

}  // namespace svx::containers
