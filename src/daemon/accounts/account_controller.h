// The account registry: the daemon's accounts, loaded from their stored records at start-up.
#pragma once

namespace svx {

class SVXDAccountController {
  public:
    SVXDAccountController() = default;
    SVXDAccountController(const SVXDAccountController&) = delete;
    SVXDAccountController& operator=(const SVXDAccountController&) = delete;

    static SVXDAccountController& sharedInstance();

    // Builds the accounts from their stored records. Called once by the daemon's start-up.
    void loadStoredAccounts();
};

}  // namespace svx
