// The session controller: the real-time sessions of the daemon's clients.
#pragma once

namespace svx {

class SVXDSessionController {
  public:
    SVXDSessionController() = default;
    SVXDSessionController(const SVXDSessionController&) = delete;
    SVXDSessionController& operator=(const SVXDSessionController&) = delete;

    static SVXDSessionController& sharedInstance();
};

}  // namespace svx
