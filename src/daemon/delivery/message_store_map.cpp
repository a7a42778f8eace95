#include "daemon/delivery/message_store_map.h"

#include <optional>
#include <utility>

#include "daemon/core/data_protection_class.h"
#include "daemon/delivery/message_store.h"
#include "platform/device_support.h"
#include "platform/file_stamp.h"
#include "platform/format.h"
#include "platform/log.h"
#include "platform/roots.h"
#include "platform/system_monitor.h"
#include "platform/value.h"

namespace svx {

namespace {
constexpr const char* kLogCategory = "SVXDMessageStore";
// Where DeviceSupport reads the install settings from.
constexpr const char* kInstallSettingsPath = "/etc/sorvex/install.plist";
}  // namespace

std::function<bool()> SVXDMessageStoreMap::readAgainWhenChanged(std::function<std::filesystem::path()> file,
                                                                std::function<bool()> read) {
    struct Cache {
        std::mutex mutex;
        std::optional<std::pair<std::filesystem::path, platform::FileStamp>> readAt;
        bool answer = false;
    };
    return [file = std::move(file), read = std::move(read), cache = std::make_shared<Cache>()] {
        const std::filesystem::path path = file();
        const platform::FileStamp stamp = platform::fileStamp(path);
        std::lock_guard lock(cache->mutex);
        if (!cache->readAt || cache->readAt->first != path || cache->readAt->second != stamp) {
            cache->answer = read();
            cache->readAt.emplace(path, stamp);
        }
        return cache->answer;
    };
}

SVXDMessageStoreMap::Collaborators SVXDMessageStoreMap::sharedCollaborators() {
    return Collaborators{
        // Asked on every store look-up, many times a second.
        .supportsWendry = readAgainWhenChanged(
            [] { return platform::Roots::devicePath(kInstallSettingsPath).valueOr(std::filesystem::path()); },
            [] { return platform::DeviceSupport::shared().supportsWendry(); }),
        .systemMonitor = &platform::SystemMonitor::shared(),
    };
}

SVXDMessageStoreMap::SVXDMessageStoreMap(Collaborators collaborators)
    : m_collaborators(std::move(collaborators)) {
    if (!m_collaborators.supportsWendry())
        SVX_LOG_DEFAULT(kLogCategory,
                        "No cross-device hand-over (\"SupportsWendry\" is not true in install.plist): only "
                        "class D messages are kept, and every send of class A or C fails with 18");
    for (SVXDataProtectionClass dataProtectionClass :
         {kSVXDataProtectionClassA, kSVXDataProtectionClassC, kSVXDataProtectionClassD})
        getOrCreateMessageStoreForDataProtectionClass(dataProtectionClass);
}

SVXDMessageStoreMap& SVXDMessageStoreMap::sharedInstance() {
    static SVXDMessageStoreMap* map = new SVXDMessageStoreMap(sharedCollaborators());
    return *map;
}

std::shared_ptr<SVXDMessageStore> SVXDMessageStoreMap::getOrCreateMessageStoreForDataProtectionClass(
    std::uint32_t dataProtectionClass) {
    // Without hand-over only class D messages are kept; asked on every call, outside the lock.
    if (!m_collaborators.supportsWendry() &&
        (dataProtectionClass == kSVXDataProtectionClassA || dataProtectionClass == kSVXDataProtectionClassC))
        return nullptr;
    const std::string key = SVXDataProtectionClassStringFromDataProtectionClass(dataProtectionClass);

    std::lock_guard lock(m_mutex);
    const bool underFirstLock = m_collaborators.systemMonitor->isUnderFirstDataProtectionLock();
    const bool locked = m_collaborators.systemMonitor->isUnderDataProtectionLock();
    if (auto found = m_messageStores.find(key); found != m_messageStores.end())
        return found->second;
    if (locked && dataProtectionClass == kSVXDataProtectionClassA)
        return nullptr;
    if (underFirstLock && dataProtectionClass != kSVXDataProtectionClassD)
        return nullptr;

    auto store = std::make_shared<SVXDMessageStore>();
    store->setDataProtectionClass(static_cast<SVXDataProtectionClass>(dataProtectionClass));
    // Only queued: the store's worker does the housekeeping, not this lock's holder.
    store->performInitialHousekeeping();
    m_messageStores.emplace(key, store);
    platform::Value::Dict described;
    for (const auto& [each, eachStore] : m_messageStores)
        described.emplace(each, platform::Value(platform::format("<SVXDMessageStore %p>",
                                                                 static_cast<const void*>(eachStore.get()))));
    SVX_LOG_INFO(kLogCategory, "Message store map %@", platform::Value(std::move(described)));
    return store;
}

std::vector<std::shared_ptr<SVXDMessageStore>> SVXDMessageStoreMap::messageStores() const {
    std::lock_guard lock(m_mutex);
    std::vector<std::shared_ptr<SVXDMessageStore>> stores;
    stores.reserve(m_messageStores.size());
    for (const auto& [key, store] : m_messageStores)
        stores.push_back(store);
    return stores;
}

}  // namespace svx
