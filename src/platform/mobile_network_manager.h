// The mobile network manager: what the device's radios allow right now. Our callers ask whether
// Wi-Fi is usable and whether the mobile network needs a SIM.
//
// Linux has no Wi-Fi manager to ask: Wi-Fi reads as not usable unless someone (a test) says
// otherwise with setWiFiUsable(). It has no mobile network either, so none requires a SIM.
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
    bool requiresSIMInserted() const { return m_requiresSIMInserted.load(); }
    void setRequiresSIMInserted(bool required) { m_requiresSIMInserted.store(required); }

  private:
    std::atomic<bool> m_wiFiUsable{false};
    std::atomic<bool> m_requiresSIMInserted{false};
};

}  // namespace svx::platform
