// Publishes each paired device's state bits (connected, nearby, ...) as the state of a system
// notification of its own, so other processes read them without asking the daemon.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "platform/brimmond.h"

namespace svx {

// The notification of a device is this prefix followed by its unique ID.
inline constexpr const char* kSVXDeviceStateNotifyTokenPrefix = "com.orvale.svx.device-state.";

class SVXDevicePropertiesStateNotifier {
  public:
    explicit SVXDevicePropertiesStateNotifier(platform::Brimmond& brimmond);
    SVXDevicePropertiesStateNotifier(const SVXDevicePropertiesStateNotifier&) = delete;
    SVXDevicePropertiesStateNotifier& operator=(const SVXDevicePropertiesStateNotifier&) = delete;

    // On the process's brimmond.
    static SVXDevicePropertiesStateNotifier& sharedInstance();

    // Sets the bits of `property` to those of `state` for the device and publishes (and posts)
    // the device's bits. A call without a unique ID is ignored with a log line. Any thread.
    void setState(std::uint64_t state, std::uint64_t property, const std::string& deviceUniqueID);
    // The device's bits as last published (0 for a device never set).
    std::uint64_t stateForDevice(const std::string& deviceUniqueID) const;

  private:
    platform::Brimmond& m_brimmond;
    mutable std::mutex m_mutex;
    struct Device {
        std::uint64_t bits = 0;
        int token = -1;
    };
    std::map<std::string, Device> m_devices;
};

}  // namespace svx
