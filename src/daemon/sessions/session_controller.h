// The session controller: the real-time sessions of the daemon's clients.
#pragma once

#include <string>

namespace svx {

class SVXDSessionController {
  public:
    SVXDSessionController() = default;
    SVXDSessionController(const SVXDSessionController&) = delete;
    SVXDSessionController& operator=(const SVXDSessionController&) = delete;

    static SVXDSessionController& sharedInstance();

    // Ends and forgets every session of the client with that listener ID.
    void cleanupSessionsForClient(const std::string& listenerID);
};

}  // namespace svx
