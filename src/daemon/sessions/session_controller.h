// The session controller: the real-time sessions of the daemon's clients, kept by unique ID from
// their creation until they are cleaned up, and ended when their client goes away.
//
// Client requests may reach the controller on the main queue or on a priority queue, so the map is
// guarded by the controller's own lock; sessions are called outside it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "daemon/sessions/session.h"

namespace svx {

class SVXDSessionController {
  public:
    // Makes a session object (account unique ID, destinations, transport type, unique ID,
    // is-initiator). Tests substitute their own; the default makes an SVXDSession.
    using SessionFactory = std::function<std::shared_ptr<SVXDSession>(
        const std::string& accountID, const std::set<std::string>& destinations, std::int32_t transportType,
        const std::string& uniqueID, bool isInitiator)>;

    explicit SVXDSessionController(SessionFactory factory = {});
    SVXDSessionController(const SVXDSessionController&) = delete;
    SVXDSessionController& operator=(const SVXDSessionController&) = delete;

    static SVXDSessionController& sharedInstance();

    // The session registered under the unique ID; none (with a warning) for an empty ID.
    std::shared_ptr<SVXDSession> sessionWithUniqueID(std::string_view uniqueID) const;
    // Creates an outgoing session and registers it under `uniqueID`. None, with a warning, for an
    // empty account ID, no destinations, no transport type, an empty unique ID or one in use.
    std::shared_ptr<SVXDSession> setupNewOutgoingSessionWithAccount(const std::string& accountID,
                                                                    const std::set<std::string>& destinations,
                                                                    std::optional<std::int64_t> transportType,
                                                                    const std::string& uniqueID);
    // An invitation (command 232) from `fromID` (with its push token, when known) to our `toID` on
    // `topic`. Only recorded in the log until incoming sessions are built.
    void processIncomingInvitationWithPayload(const platform::Value::Dict& payload, const std::string& topic,
                                              const std::optional<platform::Value::Data>& fromToken,
                                              const std::string& fromID, const std::string& toID);
    // Tells the session under the unique ID to clean up and forgets it.
    void cleanupSession(const std::string& uniqueID);
    // Ends and forgets every session of the client with that listener ID (letter case ignored).
    void cleanupSessionsForClient(const std::string& listenerID);

    std::size_t sessionCount() const;

  private:
    SessionFactory m_factory;
    mutable std::mutex m_mutex;
    std::map<std::string, std::shared_ptr<SVXDSession>, std::less<>> m_sessions;
};

}  // namespace svx
