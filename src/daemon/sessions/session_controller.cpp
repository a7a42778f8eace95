#include "daemon/sessions/session_controller.h"

#include <algorithm>
#include <cctype>
#include <utility>
#include <vector>

#include "platform/log.h"
#include "platform/text.h"

namespace svx {

namespace {

constexpr const char* kLogCategory = "SessionController";

using platform::equalsIgnoringCase;

}  // namespace

SVXDSessionController::SVXDSessionController(SessionFactory factory) : m_factory(std::move(factory)) {
    if (!m_factory) {
        m_factory = [](const std::string& accountID, const std::set<std::string>& destinations,
                       std::int32_t transportType, const std::string& uniqueID, bool isInitiator) {
            return std::make_shared<SVXDSession>(accountID, destinations, transportType, uniqueID,
                                                 isInitiator);
        };
    }
}

SVXDSessionController& SVXDSessionController::sharedInstance() {
    static SVXDSessionController* instance = new SVXDSessionController();
    return *instance;
}

std::shared_ptr<SVXDSession> SVXDSessionController::sessionWithUniqueID(std::string_view uniqueID) const {
    if (uniqueID.empty()) {
        SVX_LOG_ERROR(kLogCategory, "%@ - No unique ID provided to lookup session, bailing...", kLogCategory);
        return nullptr;
    }
    std::lock_guard lock(m_mutex);
    auto it = m_sessions.find(uniqueID);
    return it == m_sessions.end() ? nullptr : it->second;
}

std::shared_ptr<SVXDSession> SVXDSessionController::setupNewOutgoingSessionWithAccount(
    const std::string& accountID, const std::set<std::string>& destinations,
    std::optional<std::int64_t> transportType, const std::string& uniqueID) {
    if (accountID.empty()) {
        SVX_LOG_ERROR(kLogCategory, "Missing accountID for outgoing session, bailing...");
        return nullptr;
    }
    if (destinations.empty()) {
        SVX_LOG_ERROR(kLogCategory, "Missing destinations for outgoing session, bailing...");
        return nullptr;
    }
    if (!transportType) {
        SVX_LOG_ERROR(kLogCategory, "Missing transport type for outgoing session, bailing...");
        return nullptr;
    }
    if (uniqueID.empty()) {
        SVX_LOG_ERROR(kLogCategory, "Missing uniqueID for outgoing session, bailing...");
        return nullptr;
    }
    std::lock_guard lock(m_mutex);
    if (m_sessions.contains(uniqueID)) {
        SVX_LOG_ERROR(kLogCategory, "Already have an existing session with uniqueID %@, bailing...",
                      uniqueID);
        return nullptr;
    }
    auto session =
        m_factory(accountID, destinations, static_cast<std::int32_t>(*transportType), uniqueID, true);
    if (!session) {
        SVX_LOG_ERROR(kLogCategory, "Failed to create outgoing session.");
        return nullptr;
    }
    m_sessions.emplace(uniqueID, session);
    return session;
}

void SVXDSessionController::cleanupSession(const std::string& uniqueID) {
    SVX_LOG_DEFAULT(kLogCategory, "Cleaning up session %@", uniqueID);
    std::shared_ptr<SVXDSession> session;
    {
        std::lock_guard lock(m_mutex);
        auto it = m_sessions.find(uniqueID);
        if (it == m_sessions.end())
            return;
        session = std::move(it->second);
        m_sessions.erase(it);
    }
    session->cleanupSession();
}

void SVXDSessionController::cleanupSessionsForClient(const std::string& listenerID) {
    if (listenerID.empty())
        return;
    SVX_LOG_DEFAULT(kLogCategory, "Cleaning up session(s) for client ID: %@ because it died", listenerID);
    std::vector<std::shared_ptr<SVXDSession>> collected;
    {
        std::lock_guard lock(m_mutex);
        for (auto it = m_sessions.begin(); it != m_sessions.end();) {
            if (equalsIgnoringCase(it->second->clientID(), listenerID)) {
                SVX_LOG_DEFAULT(kLogCategory, "Cleaning up session: %@ for client ID: %@", it->first,
                                listenerID);
                collected.push_back(std::move(it->second));
                it = m_sessions.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (const auto& session : collected) {
        session->endSession();
        session->cleanupSession();
    }
}

std::size_t SVXDSessionController::sessionCount() const {
    std::lock_guard lock(m_mutex);
    return m_sessions.size();
}

void SVXDSessionController::processIncomingInvitationWithPayload(
    const platform::Value::Dict& payload, const std::string& topic,
    const std::optional<platform::Value::Data>& fromToken, const std::string& fromID,
    const std::string& toID) {
    SVX_LOG_DEFAULT(kLogCategory,
                    "Incoming invitation on topic %@ from %@ (token %s) to %@, %zu payload key(s)", topic,
                    fromID, fromToken ? "present" : "absent", toID, payload.size());
}

}  // namespace svx
