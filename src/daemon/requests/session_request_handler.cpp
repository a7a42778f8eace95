#include "daemon/requests/session_request_handler.h"

#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "daemon/accounts/account_controller.h"
#include "daemon/core/daemon.h"
#include "daemon/core/entitlements.h"
#include "daemon/sessions/session.h"
#include "daemon/sessions/session_controller.h"
#include "platform/log.h"

namespace svx {

namespace {

constexpr const char* kLogCategory = "SVXDaemon";
constexpr const char* kTransportLogCategory = "Transport";
// What the not-found warnings name as their sender.
constexpr const char* kDaemonLogName = "SVXDaemon";

using platform::Value;
using OptionalData = SVXDSession::OptionalData;

// Warnings go to the daemon's log and to the transport log.
void warn(const std::string& line) {
    SVX_LOG_ERROR(kLogCategory, "%s", line);
    SVX_LOG_ERROR(kTransportLogCategory, "%s", line);
}

std::string stringArgument(const platform::qlm::Invocation& invocation, std::size_t index) {
    const std::string* text = invocation.argument(index).asString();
    return text ? *text : std::string();
}

OptionalData dataArgument(const platform::qlm::Invocation& invocation, std::size_t index) {
    const Value::Data* data = invocation.argument(index).asData();
    return data ? OptionalData(*data) : std::nullopt;
}

bool boolArgument(const platform::qlm::Invocation& invocation, std::size_t index) {
    return invocation.argument(index).asBool().value_or(false);
}

// Client data is the client's business: the log says how much there is, not what it holds.
std::string dataSummary(const OptionalData& data) {
    return data ? platform::format("<%zu bytes>", data->size()) : std::string("(null)");
}

const char* yesNo(bool value) {
    return value ? "YES" : "NO";
}

}  // namespace

SVXSessionRequestHandler::SVXSessionRequestHandler(SVXDaemon& daemon, AccountControllerProvider accounts,
                                                   SVXDSessionController& sessions)
    : m_daemon(daemon), m_accounts(std::move(accounts)), m_sessions(sessions) {}

bool SVXSessionRequestHandler::checkEntitlement(std::string_view entitlement,
                                                std::string_view forAccountWithID,
                                                const platform::qlm::MessageContext& messageContext) {
    // Requests may run on a priority queue: only the registry's thread-safe map is read here.
    const auto service = m_accounts().threadSafeServiceWithAccountUniqueID(forAccountWithID);
    if (!service) {
        SVX_LOG_DEFAULT(kLogCategory, "No account found for ID: %@", std::string(forAccountWithID));
        platform::Log::backtrace(kLogCategory);
        return false;
    }
    return m_daemon.validateListenerForLocalObject(messageContext.localObject().lock(), entitlement,
                                                   service->identifier());
}

std::shared_ptr<SVXDSession> SVXSessionRequestHandler::sessionWithUniqueID(
    std::string_view uniqueID, const platform::qlm::MessageContext& messageContext,
    std::string_view requiredEntitlement) {
    auto session = m_sessions.sessionWithUniqueID(uniqueID);
    if (!session || !checkEntitlement(requiredEntitlement, session->accountID(), messageContext))
        return nullptr;
    return session;
}

std::string SVXSessionRequestHandler::callerListenerID(const platform::qlm::MessageContext& messageContext) {
    std::string listenerID;
    m_daemon.validateListenerForLocalObject(messageContext.localObject().lock(), [&](std::size_t index) {
        listenerID = m_daemon.listenerRecords()[index].listenerID;
    });
    return listenerID;
}

void SVXSessionRequestHandler::claimUnownedSession(SVXDSession& session,
                                                   const platform::qlm::MessageContext& messageContext) {
    if (!session.clientID().empty())
        return;
    const std::string listenerID = callerListenerID(messageContext);
    if (listenerID.empty())
        return;
    SVX_LOG_DEFAULT(kLogCategory, "Session %@ is owned by its accepting client %@", session.uniqueID(),
                    listenerID);
    session.setClientID(listenerID);
}

void SVXSessionRequestHandler::handleRequest(const platform::qlm::Invocation& invocation) {
    handleRequest(invocation, invocation.context());
}

void SVXSessionRequestHandler::setupNewSessionWithConfiguration(
    const Value& configuration, const platform::qlm::MessageContext& messageContext) {
    SVX_LOG_DEFAULT(kLogCategory, "setupNewSession configuration: %@", configuration);
    const std::string* accountIDValue = configuration[SVXSessionAccountIDKey].asString();
    const std::string accountID = accountIDValue ? *accountIDValue : std::string();
    if (!checkEntitlement(kSVXSessionEntitlement, accountID, messageContext))
        return;

    std::set<std::string> destinations;
    if (const Value::Array* list = configuration[SVXSessionDestinationsKey].asArray()) {
        for (const Value& destination : *list)
            if (const std::string* text = destination.asString())
                destinations.insert(*text);
    }
    const std::string* uniqueID = configuration[SVXSessionUniqueIDKey].asString();
    const std::optional<std::int64_t> transportType = configuration[SVXSessionTransportTypeKey].asInt();
    const std::string* clientID = configuration[SVXSessionClientID].asString();

    auto session = m_sessions.setupNewOutgoingSessionWithAccount(accountID, destinations, transportType,
                                                                 uniqueID ? *uniqueID : std::string());
    // Without a client ID named, the session is its requesting client's.
    if (session)
        session->setClientID(clientID && !clientID->empty() ? *clientID : callerListenerID(messageContext));
}

void SVXSessionRequestHandler::handleRequest(const platform::qlm::Invocation& invocation,
                                             const platform::qlm::MessageContext& messageContext) {
    const std::string& selector = invocation.selector();
    if (selector == "setupNewSessionWithConfiguration:") {
        setupNewSessionWithConfiguration(invocation.argument(0), messageContext);
        return;
    }

    // Every other request acts on one session, found for an entitled caller only; a refused
    // caller reads the same as an unknown session.
    // An empty warning stands for the one that names the unique ID.
    auto withSession = [&](const std::string& uniqueID, const char* entitlement,
                           const std::string& notFoundWarning,
                           const std::function<void(SVXDSession&)>& perform) {
        auto session = sessionWithUniqueID(uniqueID, messageContext, entitlement);
        if (!session) {
            warn(notFoundWarning.empty()
                     ? platform::format("%@ - Could not find session with uniqueID %@, ignoring...",
                                        kDaemonLogName, uniqueID)
                     : notFoundWarning);
            return;
        }
        perform(*session);
    };

    if (selector == "cleanupSession:") {
        const std::string uniqueID = stringArgument(invocation, 0);
        SVX_LOG_DEFAULT(kLogCategory, "cleanup session %@", uniqueID);
        withSession(uniqueID, kSVXSessionEntitlement, {},
                    [&](SVXDSession&) { m_sessions.cleanupSession(uniqueID); });
    } else if (selector == "sendInvitation:withOptions:") {
        const std::string uniqueID = stringArgument(invocation, 0);
        SVX_LOG_DEFAULT(kLogCategory, "sendInvitation %@", uniqueID);
        const Value::Dict* options = invocation.argument(1).asDict();
        withSession(
            uniqueID, kSVXSessionEntitlement,
            platform::format("%@ - Could not find session with uniqueID to send invitation, ignoring...",
                             kDaemonLogName),
            [&](SVXDSession& session) {
                session.sendInvitationWithOptions(options ? std::optional(*options) : std::nullopt, false);
            });
    } else if (selector == "sendInvitation:withData:declineOnError:") {
        const std::string uniqueID = stringArgument(invocation, 0);
        const OptionalData data = dataArgument(invocation, 1);
        const bool declineOnError = boolArgument(invocation, 2);
        SVX_LOG_DEFAULT(kLogCategory, "sendInvitation %@ with data %@ declineOnError %@", uniqueID,
                        dataSummary(data), yesNo(declineOnError));
        withSession(
            uniqueID, kSVXSessionPrivateEntitlement,
            platform::format(
                "%@ - Could not find session with uniqueID to send invitation with data to, ignoring...",
                kDaemonLogName),
            [&](SVXDSession& session) { session.sendInvitationWithData(data, declineOnError); });
    } else if (selector == "acceptInvitation:") {
        const std::string uniqueID = stringArgument(invocation, 0);
        SVX_LOG_DEFAULT(kLogCategory, "acceptInvitation %@", uniqueID);
        withSession(
            uniqueID, kSVXSessionEntitlement,
            platform::format("%@ - Could not find session with uniqueID to accept invitation, ignoring...",
                             kDaemonLogName),
            [&](SVXDSession& session) {
                claimUnownedSession(session, messageContext);
                session.acceptInvitation();
            });
    } else if (selector == "acceptInvitation:withData:") {
        const std::string uniqueID = stringArgument(invocation, 0);
        const OptionalData data = dataArgument(invocation, 1);
        SVX_LOG_DEFAULT(kLogCategory, "acceptInvitation %@ with data", uniqueID);
        withSession(
            uniqueID, kSVXSessionPrivateEntitlement,
            platform::format(
                "%@ - Could not find session with uniqueID to accept invitation with data with, ignoring...",
                kDaemonLogName),
            [&](SVXDSession& session) {
                claimUnownedSession(session, messageContext);
                session.acceptInvitationWithData(data);
            });
    } else if (selector == "cancelInvitation:") {
        const std::string uniqueID = stringArgument(invocation, 0);
        SVX_LOG_DEFAULT(kLogCategory, "cancelInvitation %@", uniqueID);
        withSession(
            uniqueID, kSVXSessionEntitlement,
            platform::format("%@ - Could not find session with uniqueID to cancel invitation, ignoring...",
                             kDaemonLogName),
            [](SVXDSession& session) { session.cancelInvitation(); });
    } else if (selector == "cancelInvitation:withData:") {
        const std::string uniqueID = stringArgument(invocation, 0);
        const OptionalData data = dataArgument(invocation, 1);
        SVX_LOG_DEFAULT(kLogCategory, "cancelInvitation %@ with data %@", uniqueID, dataSummary(data));
        withSession(
            uniqueID, kSVXSessionPrivateEntitlement,
            platform::format(
                "%@ - Could not find session with uniqueID to cancel invitation with data with, ignoring...",
                kDaemonLogName),
            [&](SVXDSession& session) { session.cancelInvitationWithData(data); });
    } else if (selector == "declineInvitation:") {
        const std::string uniqueID = stringArgument(invocation, 0);
        SVX_LOG_DEFAULT(kLogCategory, "declineInvitation %@", uniqueID);
        withSession(
            uniqueID, kSVXSessionEntitlement,
            platform::format("%@ - Could not find session with uniqueID to decline invitation, ignoring...",
                             kDaemonLogName),
            [](SVXDSession& session) { session.declineInvitation(); });
    } else if (selector == "declineInvitation:withData:") {
        const std::string uniqueID = stringArgument(invocation, 0);
        const OptionalData data = dataArgument(invocation, 1);
        SVX_LOG_DEFAULT(kLogCategory, "declineInvitation %@ with data %@", uniqueID, dataSummary(data));
        withSession(
            uniqueID, kSVXSessionPrivateEntitlement,
            platform::format(
                "%@ - Could not find session with uniqueID to decline invitation with data with, ignoring...",
                kDaemonLogName),
            [&](SVXDSession& session) { session.declineInvitationWithData(data); });
    } else if (selector == "endSession:") {
        const std::string uniqueID = stringArgument(invocation, 0);
        SVX_LOG_DEFAULT(kLogCategory, "endSession %@", uniqueID);
        withSession(uniqueID, kSVXSessionEntitlement,
                    platform::format("%@ - Could not find session with uniqueID to end session, ignoring...",
                                     kDaemonLogName),
                    [](SVXDSession& session) { session.endSession(); });
    } else if (selector == "endSession:withData:") {
        const std::string uniqueID = stringArgument(invocation, 0);
        const OptionalData data = dataArgument(invocation, 1);
        SVX_LOG_DEFAULT(kLogCategory, "endSessionWithData %@ (data length %d)", uniqueID,
                        static_cast<int>(data ? data->size() : 0));
        withSession(uniqueID, kSVXSessionPrivateEntitlement,
                    platform::format(
                        "%@ - Could not find session with uniqueID to end session with data, ignoring...",
                        kDaemonLogName),
                    [&](SVXDSession& session) { session.endSessionWithData(data); });
    } else if (selector == "sendSessionMessage:toSession:") {
        const OptionalData message = dataArgument(invocation, 0);
        const std::string uniqueID = stringArgument(invocation, 1);
        SVX_LOG_DEFAULT(kLogCategory, "sendSessionMessage %@ to session %@ with context %@",
                        dataSummary(message), uniqueID, messageContext.description());
        withSession(
            uniqueID, kSVXSessionPrivateEntitlement,
            platform::format("%@ - Could not find session with uniqueID to send message to, ignoring...",
                             kDaemonLogName),
            [&](SVXDSession& session) { session.sendSessionMessage(message); });
    } else if (selector == "setAudioEnabled:forSessionWithUniqueID:") {
        const bool enabled = boolArgument(invocation, 0);
        const std::string uniqueID = stringArgument(invocation, 1);
        SVX_LOG_DEFAULT(kLogCategory, "setAudioEnabled:forSessionWithUniqueID %@ %@", yesNo(enabled),
                        uniqueID);
        withSession(uniqueID, kSVXSessionEntitlement, {},
                    [&](SVXDSession& session) { session.setAudioEnabled(enabled); });
    } else if (selector == "setMuted:forSessionWithUniqueID:") {
        const bool muted = boolArgument(invocation, 0);
        const std::string uniqueID = stringArgument(invocation, 1);
        SVX_LOG_DEFAULT(kLogCategory, "setMuted:forSessionWithUniqueID %@ %@", yesNo(muted), uniqueID);
        withSession(uniqueID, kSVXSessionEntitlement, {},
                    [&](SVXDSession& session) { session.setMuted(muted); });
    } else if (selector == "setInviteTimetout:forSessionWithUniqueID:") {
        const std::optional<std::int64_t> seconds = invocation.argument(0).asInt();
        const std::string uniqueID = stringArgument(invocation, 1);
        const bool fits = seconds && *seconds >= std::numeric_limits<std::int32_t>::min() &&
                          *seconds <= std::numeric_limits<std::int32_t>::max();
        SVX_LOG_DEFAULT(kLogCategory, "setInviteTimeout:forSessionWithUniqueID %@ %d", uniqueID,
                        fits ? static_cast<int>(*seconds) : 0);
        withSession(uniqueID, kSVXSessionEntitlement, {}, [&](SVXDSession& session) {
            if (!fits) {
                warn(platform::format(
                    "%@ - Invite timeout %@ for session %@ is not a 32-bit count of seconds, ignoring...",
                    kDaemonLogName, invocation.argument(0), uniqueID));
                return;
            }
            session.setInviteTimeout(static_cast<std::int32_t>(*seconds));
        });
    } else if (selector == "acknowledgeSessionID:clientID:") {
        const std::string uniqueID = stringArgument(invocation, 0);
        const std::string clientID = stringArgument(invocation, 1);
        SVX_LOG_DEFAULT(kLogCategory, "acknowledge sessionID: %@ clientID: %@", uniqueID, clientID);
        // Only the owner may hand the session on (or the first to claim one without an owner).
        withSession(uniqueID, kSVXSessionEntitlement, {}, [&](SVXDSession& session) {
            if (session.claimForClient(callerListenerID(messageContext)))
                session.setClientID(clientID);
        });
    } else {
        SVX_LOG_DEBUG(kLogCategory, "Not a session request: %s, ignoring", invocation.contextSelector());
    }
}

}  // namespace svx
