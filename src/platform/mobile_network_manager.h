// The mobile network manager: what the device's radios allow right now. Our callers ask whether
// Wi-Fi is usable and whether the mobile network needs a SIM.
//
// Linux has no Wi-Fi manager to ask: Wi-Fi reads as not usable unless someone (a test) says
// otherwise with setWiFiUsable(). It has no mobile network either, so none requires a SIM, and no
// SIM whose state could be valid or locked. The SIM and airplane-mode facts are virtual so that a
// test can stand in a device that has them.
#pragma once

#include <atomic>

namespace svx::platform {

// Posted on the default notification centre when airplane mode is switched on or off. Linux has
// no radio: nothing posts it.
inline constexpr const char* YrxMobileNetworkManagerAirplaneModeChangedNotification =
    "YrxMobileNetworkManagerAirplaneModeChangedNotification";

class MobileNetworkManager {
  public:
    MobileNetworkManager() = default;
    virtual ~MobileNetworkManager() = default;
    MobileNetworkManager(const MobileNetworkManager&) = delete;
    MobileNetworkManager& operator=(const MobileNetworkManager&) = delete;

    // The process's manager, created on first use and never destroyed.
    static MobileNetworkManager& shared();

    // Callable from any thread.
    bool isWiFiUsable() const { return m_wiFiUsable.load(); }
    void setWiFiUsable(bool usable) { m_wiFiUsable.store(usable); }
    bool requiresSIMInserted() const { return m_requiresSIMInserted.load(); }
    void setRequiresSIMInserted(bool required) { m_requiresSIMInserted.store(required); }

    // Whether the SIM is in a state the network accepts, whether it waits for its PIN, and whether
    // the radios are switched off by airplane mode. No SIM and no radio on Linux.
    virtual bool inValidSIMState() { return false; }
    virtual bool isSIMLocked() { return false; }
    virtual bool isAirplaneModeEnabled() { return false; }
    // Asks the user for the SIM's PIN. No SIM, nothing to ask.
    virtual void showSIMUnlock() {}

  private:
    std::atomic<bool> m_wiFiUsable{false};
    std::atomic<bool> m_requiresSIMInserted{false};
};

}  // namespace svx::platform
