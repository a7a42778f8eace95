// The local-link controller's pairing-manager delegate: added and updated paired devices reach the
// controller, which then protects the default paired device's control channel.
#pragma once

#include "daemon/pairing/pairing_manager.h"

namespace svx {

class SVXUTunController;

class SVXUTunControllerPairingDelegate : public SVXPairingManagerDelegate {
  public:
    // The controller owns the delegate, which the pairing manager holds weakly.
    explicit SVXUTunControllerPairingDelegate(SVXUTunController& controller) : m_controller(controller) {}

    void didAddPairedDevice(const platform::Value& device) override;
    void didUpdatePairedDevice(const platform::Value& device) override;

  private:
    SVXUTunController& m_controller;
};

}  // namespace svx
