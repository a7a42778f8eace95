#include "daemon/pairing/pairing_manager.h"

#include <algorithm>

namespace svx {

// There is no paired-device repository yet: the device is paired with nothing.

SVXPairingManager& SVXPairingManager::sharedInstance() {
    static SVXPairingManager* instance = new SVXPairingManager();
    return *instance;
}

std::optional<std::string> SVXPairingManager::pairedDeviceUniqueID() const {
    return std::nullopt;
}

std::set<std::string> SVXPairingManager::allPairedUniqueIDs() const {
    return {};
}

bool SVXPairingManager::isPaired() const {
    return false;
}

bool SVXPairingManager::isCurrentDevicePairedOrPairing() const {
    return false;
}

std::optional<platform::Value::Dict> SVXPairingManager::pairedDevice() const {
    return std::nullopt;
}

std::optional<std::string> SVXPairingManager::pairedDeviceUUIDString() const {
    return std::nullopt;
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

std::shared_ptr<const SVXPairedDevice> SVXPairingManager::pairedDeviceForUniqueID(std::string_view) const {
    return nullptr;
}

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
