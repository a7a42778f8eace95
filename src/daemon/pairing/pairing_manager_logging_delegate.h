// A pairing-manager delegate that only leaves a trace of each change in its owner's log category:
// for owners that follow the paired devices by other means and are told of changes all the same.
#pragma once

#include <string>
#include <utility>

#include "daemon/pairing/pairing_manager.h"
#include "platform/log.h"

namespace svx {

class SVXPairingManagerLoggingDelegate final : public SVXPairingManagerDelegate {
  public:
    explicit SVXPairingManagerLoggingDelegate(std::string logCategory)
        : m_logCategory(std::move(logCategory)) {}

    void didAddPairedDevice(const platform::Value& device) override { trace("added", device); }
    void didRemovePairedDevice(const platform::Value& device) override { trace("removed", device); }
    void didUpdatePairedDevice(const platform::Value& device) override { trace("updated", device); }

  private:
    void trace(const char* what, const platform::Value& device) const {
        SVX_LOG_DEFAULT(m_logCategory, "Paired device %s: %@", what,
                        device[platform::SVXDevicePropertyLinkUUID]);
    }

    const std::string m_logCategory;
};

}  // namespace svx
