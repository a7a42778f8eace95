// The mobile network manager: what the device's radios allow right now. Our callers ask only
// whether Wi-Fi is usable.
//
// Linux has no Wi-Fi manager to ask: Wi-Fi reads as not usable unless someone (a test) says
// otherwise with setWiFiUsable().
#pragma once

#include <atomic>

namespace svx::platform {

class MobileNetworkManager {
  public:
    MobileNetworkManager() = default;
    MobileNetworkManager(const MobileNetworkManager&) = delete;
    MobileNetworkManager& operator=(const MobileNetworkManager&) = delete;

    // The process's manager, created on first use and never destroyed.
    static MobileNetworkManager& shared();

    // Callable from any thread.
    bool isWiFiUsable() const { return m_wiFiUsable.load(); }
    void setWiFiUsable(bool usable) { m_wiFiUsable.store(usable); }

  private:
    std::atomic<bool> m_wiFiUsable{false};
};

}  // namespace svx::platform
