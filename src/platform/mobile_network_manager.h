// The mobile network manager: what the device's radios allow right now. Our callers ask whether
// Wi-Fi is usable, how good its link is and whether the mobile network needs a SIM, and hold the
// cellular radio out of fast dormancy while identity queries run.
//
// Linux has no Wi-Fi manager to ask: Wi-Fi reads as not usable unless someone (a test) says
// otherwise with setWiFiUsable(). It has no mobile network either, so none requires a SIM, and no
// SIM whose state could be valid or locked. The SIM and airplane-mode facts are virtual so that a
// test can stand in a device that has them.
#pragma once

#include <atomic>
#include <mutex>
#include <set>
#include <string>

namespace svx::platform {

// Posted on the default notification centre when airplane mode is switched on or off. Linux has
// no radio: nothing posts it.
inline constexpr const char* YrxMobileNetworkManagerAirplaneModeChangedNotification =
    "YrxMobileNetworkManagerAirplaneModeChangedNotification";

// The link qualities of linkQualityForInterfaceType(), and the interface type of Wi-Fi.
inline constexpr int kYrxLinkQualityUnknown = 0;
inline constexpr int kYrxLinkQualityBad = 1;
inline constexpr int kYrxLinkQualityGood = 2;
inline constexpr int kYrxInterfaceTypeWiFi = 2;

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

    // The quality of the link of an interface type. Linux reports no link trouble: good.
    virtual int linkQualityForInterfaceType(int /*interfaceType*/) { return kYrxLinkQualityGood; }

    // Tokens that keep the cellular radio out of fast dormancy while any is held. Linux has no
    // cellular radio: they are only recorded. Callable from any thread.
    void addFastDormancyDisableToken(const std::string& token);
    void removeFastDormancyDisableToken(const std::string& token);
    std::set<std::string> fastDormancyDisableTokens() const;

  private:
    std::atomic<bool> m_wiFiUsable{false};
    std::atomic<bool> m_requiresSIMInserted{false};
    mutable std::mutex m_tokensMutex;
    std::set<std::string> m_fastDormancyDisableTokens;
};

}  // namespace svx::platform
