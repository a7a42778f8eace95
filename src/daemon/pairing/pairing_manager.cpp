#include "daemon/pairing/pairing_manager.h"

#include <algorithm>
#include <cctype>

#include "platform/log.h"
#include "platform/redaction.h"

namespace svx {

SVXPairingManager& SVXPairingManager::sharedInstance() {
    static SVXPairingManager* instance = new SVXPairingManager();
    return *instance;
}

namespace {

bool equalIgnoringCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

bool hasData(const platform::Value::Dict& properties, const char* key) {
    auto it = properties.find(key);
    return it != properties.end() && it->second.asData() && !it->second.asData()->empty();
}

}  // namespace

void SVXPairingManager::setPairedDeviceRecords(std::vector<PairedDeviceRecord> records) {
    std::lock_guard lock(m_mutex);
    m_records = std::move(records);
}

const SVXPairingManager::PairedDeviceRecord* SVXPairingManager::activeRecordLocked() const {
    for (const auto& record : m_records)
        if (record.isActive && !record.uniqueID.empty())
            return &record;
    return nullptr;
}

std::optional<std::string> SVXPairingManager::pairedDeviceUniqueID() const {
    std::lock_guard lock(m_mutex);
    const PairedDeviceRecord* active = activeRecordLocked();
    return active ? std::optional(active->uniqueID) : std::nullopt;
}

std::set<std::string> SVXPairingManager::allPairedUniqueIDs() const {
    std::lock_guard lock(m_mutex);
    std::set<std::string> ids;
    for (const auto& record : m_records)
        if (!record.uniqueID.empty())
            ids.insert(record.uniqueID);
    return ids;
}

bool SVXPairingManager::isPaired() const {
    // Fully paired: the device has its Bluetooth UUID, its class D key and a unique ID.
    std::lock_guard lock(m_mutex);
    const PairedDeviceRecord* active = activeRecordLocked();
    return active && active->bluetoothUUID && !active->bluetoothUUID->empty() &&
           hasData(active->properties, SVXDevicePropertyEncryptionKey);
}

bool SVXPairingManager::isCurrentDevicePairedOrPairing() const {
    std::lock_guard lock(m_mutex);
    return activeRecordLocked() != nullptr;
}

std::optional<platform::Value::Dict> SVXPairingManager::pairedDevice() const {
    if (!isPaired())
        return std::nullopt;
    std::lock_guard lock(m_mutex);
    const PairedDeviceRecord* active = activeRecordLocked();
    return active ? std::optional(active->properties) : std::nullopt;
}

std::optional<std::string> SVXPairingManager::pairedDeviceUUIDString() const {
    std::lock_guard lock(m_mutex);
    const PairedDeviceRecord* active = activeRecordLocked();
    return active ? active->bluetoothUUID : std::nullopt;
}

std::uint64_t SVXPairingManager::pairedDevicePairingProtocolVersion() const {
    return 0;
}

std::uint64_t SVXPairingManager::pairedDeviceMinCompatibilityVersion() const {
    return 0;
}

std::uint64_t SVXPairingManager::pairedDeviceMaxCompatibilityVersion() const {
    return 0;
}

platform::Value::Dict SVXPairingManager::pairedDevicePrivateData() const {
    return {};
}

std::shared_ptr<const SVXPairedDevice> SVXPairingManager::pairedDeviceForUniqueID(
    std::string_view uniqueID) const {
    std::lock_guard lock(m_mutex);
    for (const auto& record : m_records)
        if (!record.uniqueID.empty() && equalIgnoringCase(record.uniqueID, uniqueID))
            return std::make_shared<const SVXPairedDevice>(record.uniqueID, record.properties);
    return nullptr;
}
// --- device keys ---
std::optional<platform::Value::Data> SVXPairingManager::activeDeviceKey(const char* key) const {
    std::lock_guard lock(m_mutex);
    const PairedDeviceRecord* active = activeRecordLocked();
    if (!active || !hasData(active->properties, key))
        return std::nullopt;
    return *active->properties.at(key).asData();
}

std::optional<platform::Value::Data> SVXPairingManager::pairedDevicePublicKey() const {
    return activeDeviceKey(SVXDevicePropertyEncryptionKey);
}

std::optional<platform::Value::Data> SVXPairingManager::pairedDevicePublicClassAKey() const {
    return activeDeviceKey(SVXDevicePropertyEncryptionClassAKey);
}

std::optional<platform::Value::Data> SVXPairingManager::pairedDevicePublicClassCKey() const {
    return activeDeviceKey(SVXDevicePropertyEncryptionClassCKey);
}

bool SVXPairingManager::setPairedDeviceInfo(const platform::Value& info) {
    SVX_LOG_DEFAULT("WatchPairing", "Received paired device info: %@", platform::redactedForLog(info));
    const platform::Value::Dict* payload = info.asDict();
    if (!payload || payload->empty()) {
        SVX_LOG_ERROR("WatchPairing", "%s: received invalid paired device info: %@", __func__,
                      platform::redactedForLog(info));
        return false;
    }
    std::lock_guard lock(m_mutex);
    PairedDeviceRecord* active = nullptr;
    for (auto& record : m_records)
        if (&record == activeRecordLocked())
            active = &record;
    if (!active) {
        SVX_LOG_ERROR("WatchPairing",
                      "%s: invoked when SVXPairingManager did not know about a paired device.", __func__);
        return false;
    }
    for (const char* key : {SVXDevicePropertyEncryptionKey, SVXDevicePropertyEncryptionClassAKey,
                            SVXDevicePropertyEncryptionClassCKey})
        if (auto it = payload->find(key); it != payload->end() && it->second.asData())
            active->properties[key] = it->second;
    return true;
}
// --- end device keys ---

void SVXPairingManager::addDelegate(const std::shared_ptr<SVXPairingManagerDelegate>& delegate) {
    if (!delegate)
        return;
    std::lock_guard lock(m_mutex);
    std::erase_if(m_delegates, [](const auto& weak) { return weak.expired(); });
    for (const auto& weak : m_delegates)
        if (weak.lock() == delegate)
            return;
    m_delegates.push_back(delegate);
}

void SVXPairingManager::removeDelegate(const SVXPairingManagerDelegate* delegate) {
    std::lock_guard lock(m_mutex);
    std::erase_if(m_delegates, [&](const auto& weak) {
        auto strong = weak.lock();
        return !strong || strong.get() == delegate;
    });
}

void SVXPairingManager::deviceEvent(DeviceEvent event, const platform::Value& device) {
    std::vector<std::shared_ptr<SVXPairingManagerDelegate>> delegates;
    {
        std::lock_guard lock(m_mutex);
        for (const auto& weak : m_delegates)
            if (auto strong = weak.lock())
                delegates.push_back(std::move(strong));
    }
    for (const auto& delegate : delegates) {
        switch (event) {
            case DeviceEvent::Added:
                delegate->didAddPairedDevice(device);
                break;
            case DeviceEvent::Removed:
                delegate->didRemovePairedDevice(device);
                break;
            case DeviceEvent::Updated:
                delegate->didUpdatePairedDevice(device);
                break;
            case DeviceEvent::ProtocolUpdated:
                delegate->didUpdateProtocolForPairedDevice(device);
                break;
        }
    }
}

}  // namespace svx
