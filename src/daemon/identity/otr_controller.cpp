#include "daemon/identity/otr_controller.h"

#include "daemon/core/daemon_housekeeping.h"
#include "platform/log.h"

namespace svx {

namespace {
constexpr const char* kLogCategory = "OTR";
}  // namespace

SVXOTRController::SVXOTRController(StartNegotiation start) : m_start(std::move(start)) {}

SVXOTRController& SVXOTRController::sharedInstance() {
    static SVXOTRController* instance = new SVXOTRController();
    return *instance;
}

void SVXOTRController::suspendSessionNegotiation(const std::string& token) {
    std::lock_guard lock(m_lock);
    m_sessions[token].suspended = true;
}

void SVXOTRController::setSessionNegotiating(const std::string& token, bool negotiating) {
    std::lock_guard lock(m_lock);
    m_sessions[token].negotiating = negotiating;
}

void SVXOTRController::setSessionReady(const std::string& token, bool ready) {
    std::lock_guard lock(m_lock);
    m_sessions[token].ready = ready;
}

void SVXOTRController::sessionNegotiationStarted(const std::string& token) {
    std::lock_guard lock(m_lock);
    if (auto it = m_sessions.find(token); it != m_sessions.end())
        it->second.suspended = false;
}

void SVXOTRController::resumeSessionNegotiation() {
    std::vector<std::string> tokens;
    {
        std::lock_guard lock(m_lock);
        for (const auto& [token, session] : m_sessions) {
            if (session.negotiating || session.ready || !session.suspended)
                continue;
            SVX_LOG_DEFAULT(kLogCategory, "Resume suspended OTR session negotiation for %@.", token);
            tokens.push_back(token);
        }
    }
    // Started outside the lock: a start may call back into the controller.
    for (const auto& token : tokens)
        if (m_start)
            m_start(kSVXDefaultPairedDeviceID, token, true);
}

std::vector<std::string> SVXOTRController::suspendedTokens() const {
    std::lock_guard lock(m_lock);
    std::vector<std::string> tokens;
    for (const auto& [token, session] : m_sessions)
        if (session.suspended)
            tokens.push_back(token);
    return tokens;
}

}  // namespace svx
