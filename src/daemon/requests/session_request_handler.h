// The client requests on real-time sessions: each checks that the caller may act for the session's
// account (the session entitlement, or the private one for requests that carry client data and for
// in-session messages, held for the account's service), then hands the request to the session
// controller or to the session. No request answers the client; results travel as session
// callbacks.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "platform/qlm_invocation.h"
#include "platform/qlm_message_context.h"
#include "platform/value.h"
#include "protocol/daemon_protocol.h"

namespace svx {

class SVXDaemon;
class SVXDAccountController;
class SVXDSession;
class SVXDSessionController;

// Keys of a new session's configuration (shared with the client library).
inline constexpr const char* SVXSessionAccountIDKey = "SVXSessionAccountID";
inline constexpr const char* SVXSessionDestinationsKey = "SVXSessionDestinations";
inline constexpr const char* SVXSessionUniqueIDKey = "SVXSessionUniqueID";
inline constexpr const char* SVXSessionTransportTypeKey = "SVXSessionTransportType";
inline constexpr const char* SVXSessionClientID = "SVXSessionClientID";

class SVXSessionRequestHandler : public SVXDaemonRequestHandler {
  public:
    // The registry is asked for on each use, so that installing the handler creates none before
    // the daemon's start-up does. All must outlive the handler.
    using AccountControllerProvider = std::function<SVXDAccountController&()>;
    SVXSessionRequestHandler(SVXDaemon& daemon, AccountControllerProvider accounts,
                             SVXDSessionController& sessions);

    void handleRequest(const platform::qlm::Invocation& invocation) override;
    // The same for a caller named by `messageContext` (for callers that build the call themselves).
    void handleRequest(const platform::qlm::Invocation& invocation,
                       const platform::qlm::MessageContext& messageContext);

    // Whether the caller is a known listener holding `entitlement` for the service of the account
    // with that unique ID. An unknown account is logged with a backtrace.
    bool checkEntitlement(std::string_view entitlement, std::string_view forAccountWithID,
                          const platform::qlm::MessageContext& messageContext);
    // The session under the unique ID when the caller passes checkEntitlement for its account.
    std::shared_ptr<SVXDSession> sessionWithUniqueID(std::string_view uniqueID,
                                                     const platform::qlm::MessageContext& messageContext,
                                                     std::string_view requiredEntitlement);

  private:
    // An incoming session that no client acknowledged belongs to the client that accepts it: the
    // one its device socket is handed to.
    void claimUnownedSession(SVXDSession& session, const platform::qlm::MessageContext& messageContext);
    // The listener ID of the request's client; empty for an unknown one.
    std::string callerListenerID(const platform::qlm::MessageContext& messageContext);
    void setupNewSessionWithConfiguration(const platform::Value& configuration,
                                          const platform::qlm::MessageContext& messageContext);

    SVXDaemon& m_daemon;
    AccountControllerProvider m_accounts;
    SVXDSessionController& m_sessions;
};

}  // namespace svx
