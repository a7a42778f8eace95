// The OTR controller: the protected sessions with the paired device, one per OTR token, and when
// their negotiation starts again.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace svx {

class SVXOTRController {
  public:
    // Starts the negotiation of `token` with the device of that unique ID; `reset` drops what
    // was negotiated before.
    using StartNegotiation =
        std::function<void(const std::string& deviceUniqueID, const std::string& token, bool reset)>;

    // Without a starter a resumed negotiation is only logged (no session engine yet).
    explicit SVXOTRController(StartNegotiation start = {});
    SVXOTRController(const SVXOTRController&) = delete;
    SVXOTRController& operator=(const SVXOTRController&) = delete;

    static SVXOTRController& sharedInstance();

    // Holds the negotiation of `token` until it is resumed (the keys it needs are missing).
    void suspendSessionNegotiation(const std::string& token);
    // A session's negotiation is under way or done; either keeps a resume from starting it.
    void setSessionNegotiating(const std::string& token, bool negotiating);
    void setSessionReady(const std::string& token, bool ready);
    // A start clears the suspension.
    void sessionNegotiationStarted(const std::string& token);

    // Every suspended session that is neither negotiating nor ready starts again with the
    // default paired device, with reset. The sessions stay suspended until their start clears it.
    void resumeSessionNegotiation();

    // The suspended tokens, in order.
    std::vector<std::string> suspendedTokens() const;

  private:
    struct Session {
        bool negotiating = false;
        bool ready = false;
        bool suspended = false;
    };

    StartNegotiation m_start;
    mutable std::mutex m_lock;
    std::map<std::string, Session> m_sessions;  // by OTR token
};

}  // namespace svx
