// The current-device record: who this device is to its peers and servers.
#pragma once

#include <mutex>
#include <optional>
#include <string>

#include "platform/preferences.h"

namespace svx {

// Where the device's unique ID is kept.
inline constexpr const char* kSVXCurrentDevicePreferencesDomain = "com.orvale.svx";
inline constexpr const char* kSVXCurrentDeviceIdentifierKey = "SVXCurrentDeviceIdentifier";

class SVXCurrentDevice {
  public:
    explicit SVXCurrentDevice(platform::Preferences& preferences);
    SVXCurrentDevice(const SVXCurrentDevice&) = delete;
    SVXCurrentDevice& operator=(const SVXCurrentDevice&) = delete;

    // Uses Preferences::shared().
    static SVXCurrentDevice& sharedInstance();

    // The device's unique ID (an upper-case UUID string), created and stored on first use.
    std::string deviceIdentifier();

  private:
    platform::Preferences& m_preferences;
    std::mutex m_mutex;
    std::optional<std::string> m_deviceIdentifier;  // guarded by m_mutex
};

}  // namespace svx
