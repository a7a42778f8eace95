#include "daemon/pairing/device_properties_state_notifier.h"

#include "platform/log.h"

namespace svx {

namespace {
constexpr const char* kLogCategory = "DeviceState";
}  // namespace

SVXDevicePropertiesStateNotifier::SVXDevicePropertiesStateNotifier(platform::Brimmond& brimmond)
    : m_brimmond(brimmond) {}

SVXDevicePropertiesStateNotifier& SVXDevicePropertiesStateNotifier::sharedInstance() {
    static SVXDevicePropertiesStateNotifier* instance =
        new SVXDevicePropertiesStateNotifier(platform::Brimmond::shared());
    return *instance;
}

void SVXDevicePropertiesStateNotifier::setState(std::uint64_t state, std::uint64_t property,
                                                const std::string& deviceUniqueID) {
    if (deviceUniqueID.empty()) {
        SVX_LOG_ERROR(kLogCategory, "No device unique ID to set state %llu for property %llu, ignoring...",
                      static_cast<unsigned long long>(state), static_cast<unsigned long long>(property));
        return;
    }
    const std::string name = kSVXDeviceStateNotifyTokenPrefix + deviceUniqueID;
    std::lock_guard lock(m_mutex);
    Device& device = m_devices[deviceUniqueID];
    device.bits = (device.bits & ~property) | (state & property);
    if (device.token < 0) {
        auto token = m_brimmond.registerCheck(name);
        if (!token) {
            SVX_LOG_ERROR(kLogCategory, "Could not register %@: %@", name, token.error());
            return;
        }
        device.token = *token;
    }
    if (auto set = m_brimmond.setState(device.token, device.bits); !set) {
        SVX_LOG_ERROR(kLogCategory, "Could not publish the state of %@: %@", deviceUniqueID, set.error());
        return;
    }
    if (auto posted = m_brimmond.post(name); !posted)
        SVX_LOG_ERROR(kLogCategory, "Could not post %@: %@", name, posted.error());
}

std::uint64_t SVXDevicePropertiesStateNotifier::stateForDevice(const std::string& deviceUniqueID) const {
    std::lock_guard lock(m_mutex);
    auto it = m_devices.find(deviceUniqueID);
    return it == m_devices.end() ? 0 : it->second.bits;
}

}  // namespace svx
