/*
 * Runs the negotiation time-out of one OTR token, from arming the timer to reporting that it
 * expired. Arming raises a generation number that the timer's closure carries along, and stopping
 * a running timer raises it again, so the handler can tell a late fire from the current one. The
 * handler resets the record under the owner's lock, then reports without it: first to the session
 * callback, then as a metric.
 */
#include "daemon/identity/otr_session_info.h"

#include "daemon/core/qld_logging.h"
#include "daemon/identity/otr_token.h"
#include "platform/format.h"
#include "platform/log.h"

namespace svx {

namespace {
constexpr const char* kLogCategory = "OTR";
}  // namespace

std::shared_ptr<SVXOTRSessionInfo> SVXOTRSessionInfo::initWithToken(std::string token, Owner owner) {
    // The constructor is private, so std::make_shared could not reach it.
    return std::shared_ptr<SVXOTRSessionInfo>(new SVXOTRSessionInfo(std::move(token), std::move(owner)));
}

std::shared_ptr<SVXOTRSessionInfo> SVXOTRSessionInfo::initWithToken(std::string token) {
    return initWithToken(std::move(token), Owner{});
}

SVXOTRSessionInfo::SVXOTRSessionInfo(std::string token, Owner owner)
    : m_token(std::move(token)), m_owner(std::move(owner)) {}

SVXOTRSessionInfo::~SVXOTRSessionInfo() {
    if (m_negotiationTimer)
        m_negotiationTimer->invalidate();
}

void SVXOTRSessionInfo::setNegotiationTimer() {
    removeNegotiationTimer();
    // The first arming gives 1; a second one goes to 2 in the removal and to 3 here, so a late
    // fire that carries 1 no longer matches.
    const std::uint64_t generation = ++m_timerGeneration;
    platform::Queue& queue = m_owner.timerQueue ? *m_owner.timerQueue : platform::Queue::main();
    m_negotiationTimer = platform::Timer::create(
        queue, kSVXOTRNegotiationTimeout, false,
        [weak = weak_from_this(), generation] {
            // The record owns the timer and the timer its closure, so a strong pointer here would
            // keep both alive in a cycle. Once locked, `self` holds the record until the handler
            // returns, even if a callback drops the owner's last reference.
            if (auto self = weak.lock())
                self->handleNegotiationTimeout(generation);
        },
        platform::Timer::Options{.name = platform::format("otr-timer-%@", m_token), .wakesDevice = true});
    SVX_LOG_DEFAULT(kLogCategory, "Set OTR timer %p for %@", m_negotiationTimer.get(), m_token);
}

void SVXOTRSessionInfo::removeNegotiationTimer() {
    if (!m_negotiationTimer)
        return;
    SVX_LOG_DEFAULT(kLogCategory, "Remove OTR timer %p for %@.", m_negotiationTimer.get(), m_token);
    m_negotiationTimer->invalidate();
    m_negotiationTimer.reset();
    ++m_timerGeneration;
}

void SVXOTRSessionInfo::handleNegotiationTimeout(std::uint64_t generation) {
    {
        std::unique_lock<std::mutex> lock;
        if (m_owner.recordLock)
            lock = std::unique_lock(*m_owner.recordLock);
        // Checked under the lock, because the timer may have been replaced or removed while this
        // fire waited for it.
        if (generation != m_timerGeneration || !m_negotiationTimer)
            return;
        SVX_LOG_DEFAULT(kLogCategory, "OTR timed out for %@, timer %p.", m_token, m_negotiationTimer.get());
        // The suspended flag, the negotiation count and the test callback outlive a time-out.
        m_isNegotiating = false;
        m_isReady = false;
        m_lastStartTime = 0;
        removeNegotiationTimer();
    }
    // Outside the lock: the controller takes it again to find the callback.
    if (m_owner.performOTRSessionBlock)
        m_owner.performOTRSessionBlock(kSVXOTRSessionBlockTypeTimeout, m_token);
    // The duration is the time-out's, whatever time really passed.
    const std::string topic = SVXOTRTopicFromToken(m_token).value_or("");
    // m_token is const, so it can be read here without the lock.
    const std::int64_t priority = SVXOTRPriorityFromToken(m_token);
    if (m_owner.OTRSessionNegotiation)
        m_owner.OTRSessionNegotiation(topic, priority, kSVXOTRNegotiationTimeoutDurationMilliseconds,
                                      kSVXOTRNegotiationResultTimedOut);
    else
        SVXQldLogging::sharedInstance().OTRSessionNegotiation(topic, static_cast<std::uint64_t>(priority),
                                                              kSVXOTRNegotiationTimeoutDurationMilliseconds,
                                                              kSVXOTRNegotiationResultTimedOut);
}

}  // namespace svx
