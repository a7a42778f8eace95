// Network policy of the device. Linux enforces no carrier policy: SIM checks are never waived,
// as there is no SIM to check. A test stands in another policy with a subclass.
#pragma once

#include <atomic>

namespace svx::platform {

class NetworkSupport {
  public:
    NetworkSupport() = default;
    virtual ~NetworkSupport() = default;
    NetworkSupport(const NetworkSupport&) = delete;
    NetworkSupport& operator=(const NetworkSupport&) = delete;

    // The process's instance, created on first use and never destroyed.
    static NetworkSupport& shared();

    // Whether any network is accepted whatever the SIM says (SIM checks waived).
    virtual bool allowAnyNetwork() { return false; }

    // The critical-reliability mode of the network stack, on while a real-time session needs it.
    // A host has no such mode: the setting is only kept.
    virtual void setEnableCriticalReliability(bool enable) { m_criticalReliability.store(enable); }
    bool enableCriticalReliability() const { return m_criticalReliability.load(); }

    // The network state a session's end metric reports: whether a network is switched on, in use
    // and reachable. A host counts all three as its having a default route.
    virtual bool validNetworkEnabled();
    virtual bool validNetworkActive();
    virtual bool validNetworkReachable();

  private:
    std::atomic<bool> m_criticalReliability{false};
};

}  // namespace svx::platform
