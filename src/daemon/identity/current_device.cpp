#include "daemon/identity/current_device.h"

#include "platform/log.h"

namespace svx {

SVXCurrentDevice::SVXCurrentDevice(platform::Preferences& preferences) : m_preferences(preferences) {}

SVXCurrentDevice& SVXCurrentDevice::sharedInstance() {
    static SVXCurrentDevice* instance = new SVXCurrentDevice(platform::Preferences::shared());
    return *instance;
}

std::string SVXCurrentDevice::deviceIdentifier() {
    std::lock_guard lock(m_mutex);
    if (m_deviceIdentifier) {
        return *m_deviceIdentifier;
    }

    const platform::Value stored =
        m_preferences.copyValue(kSVXCurrentDeviceIdentifierKey, kSVXCurrentDevicePreferencesDomain);
    // The preferences file can be damaged or edited; only a UUID is an identifier.
    if (const std::string* text = stored.asString(); text && platform::UUID::parse(*text)) {
        m_deviceIdentifier = *text;
        return *m_deviceIdentifier;
    }
    if (!stored.isNull()) {
        SVX_LOG_ERROR("Identity", "Stored device identifier is not a UUID, replacing it: %@", stored);
    }

    std::string created = platform::UUID::random().string();
    if (auto result = m_preferences.setValue(kSVXCurrentDeviceIdentifierKey, platform::Value(created),
                                             kSVXCurrentDevicePreferencesDomain);
        !result) {
        // Still usable for this process; the next start creates another one.
        SVX_LOG_ERROR("Identity", "Could not store device identifier: %@", result.error());
    }
    SVX_LOG_DEFAULT("Identity", "Created device identifier %@", created);
    m_deviceIdentifier = std::move(created);
    return *m_deviceIdentifier;
}

}  // namespace svx
