#include "daemon/delivery/message_store_map.h"

#include "daemon/core/data_protection_class.h"
#include "daemon/delivery/message_store.h"
#include "platform/device_support.h"
#include "platform/format.h"
#include "platform/log.h"
#include "platform/system_monitor.h"
#include "platform/value.h"

namespace svx {

namespace {
constexpr const char* kLogCategory = "SVXDMessageStore";
}  // namespace

SVXDMessageStoreMap::Collaborators SVXDMessageStoreMap::sharedCollaborators() {
    return Collaborators{
        .supportsWendry = [] { return platform::DeviceSupport::shared().supportsWendry(); },
        .systemMonitor = &platform::SystemMonitor::shared(),
    };
}

SVXDMessageStoreMap::SVXDMessageStoreMap(Collaborators collaborators)
    : m_collaborators(std::move(collaborators)) {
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
