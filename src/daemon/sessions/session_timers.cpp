// SVXDSession: the three time-outs, the connectivity check, every way of ending with its reason,
// the durations and the end metric, what the clients are told as the media connection starts and
// stops, and audio and mute.
#include <cmath>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "daemon/core/entitlements.h"
#include "daemon/sessions/session.h"
#include "platform/clock.h"
#include "platform/log.h"
#include "platform/message_constants.h"
#include "platform/queue.h"
#include "platform/session_message_keys.h"

namespace svx {

namespace {

constexpr const char* kLogCategory = "SVXDSession";
// The conferencing framework whose error keys carry the media engine's detail.
constexpr const char* kLorvishServicesFramework = "LorvishServices";
constexpr const char* kLvqErrorDetailedErrorSymbol = "LvqErrorDetailedError";
constexpr const char* kLvqErrorReturnCodeSymbol = "LvqErrorReturnCode";
constexpr std::uint32_t kMetricNetworkConnection = 2;
constexpr double kMetricLinkQuality = 100;

const char* yesNo(bool value) {
    return value ? "YES" : "NO";
}

platform::Value optionalError(const std::optional<platform::Error>& error) {
    return error ? platform::Value(error->description()) : platform::Value();
}

// The key's name, looked up once it is there; none while the framework lacks it.
std::optional<std::string> conferencingErrorKey(const char* symbol) {
    static std::mutex mutex;
    static std::optional<std::string> detailed;
    static std::optional<std::string> returnCode;
    std::optional<std::string>& kept = symbol == kLvqErrorDetailedErrorSymbol ? detailed : returnCode;
    std::lock_guard lock(mutex);
    if (!kept)
        kept = platform::YrxWeakLinkSymbol(kLorvishServicesFramework, symbol);
    return kept;
}

// The error's value under the conferencing key: -1 without the key, 0 when the value is absent.
double conferencingErrorValue(const std::optional<platform::Error>& error, const char* symbol) {
    const auto key = conferencingErrorKey(symbol);
    if (!key)
        return -1;
    if (!error)
        return 0;
    auto it = error->userInfo().find(*key);
    if (it == error->userInfo().end())
        return 0;
    return static_cast<double>(it->second.asIntegral().value_or(0));
}

double secondsBetween(platform::Date from, platform::Date to) {
    return to.secondsSinceReferenceDate - from.secondsSinceReferenceDate;
}

}  // namespace

void SVXDSession::onMain(std::function<void(SVXDSession&)> work) const {
    platform::Queue::main().async([anchor = m_anchor, work = std::move(work)] { anchor->with(work); });
}

void SVXDSession::updateCriticalReliabilityState() const {
    if (m_collaborators.updateCriticalReliabilityState)
        m_collaborators.updateCriticalReliabilityState();
}

void SVXDSession::broadcast(std::string_view entitlement, const char* selector,
                            std::vector<platform::Value> arguments) const {
    if (m_collaborators.notifyClients)
        m_collaborators.notifyClients(m_serviceTopic, std::string(entitlement), selector,
                                      std::move(arguments));
}

// --- timers ---

std::shared_ptr<platform::Timer> SVXDSession::makeTimer(double seconds, const char* name,
                                                        void (SVXDSession::*fire)()) {
    return platform::Timer::create(
        platform::Queue::main(), seconds, false,
        [anchor = m_anchor, fire] { anchor->with([fire](SVXDSession& session) { (session.*fire)(); }); },
        {.name = name, .wakesDevice = true});
}

// One of the three timers: where it and its duration live, its name, its log lines and what it fires.
struct SVXDSession::TimerSlot {
    std::shared_ptr<platform::Timer> SVXDSession::*timer;
    double SVXDSession::*duration;
    const char* name;
    // Which timer the set and clear lines name.
    const char* setName;
    const char* clearName;
    void (SVXDSession::*fire)();
};

void SVXDSession::armTimer(const TimerSlot& slot) {
    onMain([&slot](SVXDSession& session) {
        auto& timer = session.*slot.timer;
        if (timer)
            timer->invalidate();
        const double seconds = session.lockedValue(session.*slot.duration);
        SVX_LOG_DEFAULT(kLogCategory, "Setting %s timeout to %f seconds", slot.setName, seconds);
        timer = session.makeTimer(seconds, slot.name, slot.fire);
    });
}

void SVXDSession::clearTimer(const TimerSlot& slot) {
    onMain([&slot](SVXDSession& session) {
        auto& timer = session.*slot.timer;
        if (!timer)
            return;
        SVX_LOG_DEFAULT(kLogCategory, "Clearing %s timeout timer", slot.clearName);
        timer->invalidate();
        timer.reset();
    });
}

const SVXDSession::TimerSlot SVXDSession::kInviteTimerSlot{&SVXDSession::m_inviteTimer,
                                                           &SVXDSession::m_inviteTimeout,
                                                           kSVXDSessionInviteTimerName,
                                                           "invite",
                                                           "invitation",
                                                           &SVXDSession::inviteTimedOut};
const SVXDSession::TimerSlot SVXDSession::kConnectionTimerSlot{&SVXDSession::m_connectionTimer,
                                                               &SVXDSession::m_connectionTimeout,
                                                               kSVXDSessionConnectionTimerName,
                                                               "connection",
                                                               "connection",
                                                               &SVXDSession::connectionTimedOut};
const SVXDSession::TimerSlot SVXDSession::kEndSessionTimerSlot{&SVXDSession::m_endSessionTimer,
                                                               &SVXDSession::m_endSessionTimeout,
                                                               kSVXDSessionEndSessionTimerName,
                                                               "end session",
                                                               "end session",
                                                               &SVXDSession::endSessionTimedOut};

void SVXDSession::setInvitationTimeoutTimer() {
    armTimer(kInviteTimerSlot);
}

void SVXDSession::clearInvitationTimeoutTimer() {
    clearTimer(kInviteTimerSlot);
}

void SVXDSession::setConnectionTimeoutTimer() {
    armTimer(kConnectionTimerSlot);
}

void SVXDSession::clearConnectionTimeoutTimer() {
    clearTimer(kConnectionTimerSlot);
}

void SVXDSession::setEndSessionTimeoutTimer() {
    armTimer(kEndSessionTimerSlot);
}

void SVXDSession::clearEndSessionTimeoutTimer() {
    clearTimer(kEndSessionTimerSlot);
}

void SVXDSession::clearAllTimers() {
    clearInvitationTimeoutTimer();
    clearConnectionTimeoutTimer();
    clearEndSessionTimeoutTimer();
}

void SVXDSession::inviteTimedOut() {
    m_inviteTimer.reset();
    SVX_LOG_DEFAULT(kLogCategory, "Session invite timed out after %f seconds", inviteTimeout());
    cancelInvitation();
    endSessionWithReason(m_isInitiator ? kSVXDSessionEndReasonInviteTimedOutOnInitiator
                                       : kSVXDSessionEndReasonInviteTimedOutOnReceiver);
}

void SVXDSession::connectionTimedOut() {
    m_connectionTimer.reset();
    SVX_LOG_DEFAULT(kLogCategory, "Session connection timed out after %f seconds",
                    lockedValue(m_connectionTimeout));
    endSessionWithReason(kSVXDSessionEndReasonConnectionTimedOut);
}

void SVXDSession::endSessionTimedOut() {
    m_endSessionTimer.reset();
    SVX_LOG_DEFAULT(kLogCategory, "End session timed out after %f seconds", lockedValue(m_endSessionTimeout));
    endSessionWithReason(m_isInitiator ? kSVXDSessionEndReasonEndedByInitiator
                                       : kSVXDSessionEndReasonEndedByReceiver);
}

void SVXDSession::setInviteTimeout(std::int32_t seconds) {
    SVX_LOG_DEFAULT(kLogCategory, "Setting invite timeout to: %d", seconds);
    {
        std::lock_guard lock(m_mutex);
        m_inviteTimeout = static_cast<double>(seconds);
    }
    // Whatever the state: a session no longer waiting gets the timer as well.
    setInvitationTimeoutTimer();
}

// --- connectivity ---

void SVXDSession::runConnectivityCheckWithCompletionBlock(std::function<void(bool success)> completion) {
    if (!completion)
        return;
    const std::optional<std::string> last = lastDestination();
    const bool towardsPairedDevice = last && isDefaultPairedDevice(*last);
    if (m_isLegacy || towardsPairedDevice) {
        completion(true);
        return;
    }
    auto failed = [completion] {
        SVX_LOG_ERROR(kLogCategory, "Failed creating local data, bailing...");
        completion(false);
    };
    if (!m_collaborators.createConnectionDataForDevice) {
        failed();
        return;
    }
    m_collaborators.createConnectionDataForDevice(
        m_uniqueID, m_participantID,
        [anchor = m_anchor, completion, failed](const OptionalData& data,
                                                const std::optional<platform::Error>& error) {
            if (!data || data->empty() || error) {
                failed();
                return;
            }
            bool alive = false;
            anchor->with([&](SVXDSession& session) {
                alive = true;
                {
                    std::lock_guard lock(session.m_mutex);
                    session.m_localBlob = *data;
                }
                if (!session.m_collaborators.processRemoteConnectionDataForDevice) {
                    completion(false);
                    return;
                }
                session.m_collaborators.processRemoteConnectionDataForDevice(
                    session.m_uniqueID, session.remoteBlob(),
                    [completion](const std::optional<platform::Error>& error) {
                        SVX_LOG_DEFAULT(kLogCategory, "Finished connectivity check with error %@",
                                        optionalError(error));
                        completion(!error);
                    });
            });
            if (!alive)
                completion(false);
        });
}

// --- ending ---

void SVXDSession::endSessionWithReason(std::uint32_t reason) {
    {
        std::lock_guard lock(m_mutex);
        m_endDate = platform::Clock::now();
    }
    clearAllTimers();
    submitQldMetricsForSVXSessionWithEndReason(reason);
    {
        std::lock_guard lock(m_mutex);
        m_reason = reason;
    }
    endSessionInternal();
}

void SVXDSession::endSessionInternal() {
    SVX_LOG_DEFAULT(kLogCategory, "Ending session");
    if (m_isLegacy) {
        std::shared_ptr<SVXSessionConnection> connection;
        {
            std::lock_guard lock(m_mutex);
            connection = m_connection;
        }
        if (connection)
            connection->stopConnection();
        cleanupSocketPairConnection();
        notifyClientsSessionStopped();
    } else {
        closeSocketToDevice(m_uniqueID);
        closeSocketToDevice(platform::kSVXDefaultPairedDeviceID);
        if (m_collaborators.stopUDPGlobalLinkForDevice)
            m_collaborators.stopUDPGlobalLinkForDevice(m_uniqueID);
    }
    {
        std::lock_guard lock(m_mutex);
        m_state = kSVXDSessionStateEnded;
    }
    updateCriticalReliabilityState();
}

void SVXDSession::notifyClientsSessionStopped() {
    std::uint32_t reason;
    {
        std::lock_guard lock(m_mutex);
        reason = m_reason;
    }
    SVX_LOG_DEFAULT(kLogCategory, "Notifying client session %@ stopped with reason %d", m_uniqueID, reason);
    {
        std::lock_guard lock(m_mutex);
        if (m_state == kSVXDSessionStateEnded) {
            SVX_LOG_DEFAULT(kLogCategory, "Session is already ended, ignoring...");
            return;
        }
        m_state = kSVXDSessionStateEnded;
    }
    broadcast(kSVXSessionEntitlement, "sessionEnded:withReason:error:",
              {platform::Value(m_uniqueID), platform::Value(static_cast<std::uint64_t>(reason)),
               platform::Value()});
    updateCriticalReliabilityState();
}

bool SVXDSession::endAllowed() const {
    if (m_state != kSVXDSessionStateEnded)
        return true;
    SVX_LOG_DEFAULT(kLogCategory, "Ignoring end of session %@, it has already ended", m_uniqueID);
    return false;
}

void SVXDSession::endSession() {
    if (!endAllowed())
        return;
    endSessionWithReason(m_isInitiator ? kSVXDSessionEndReasonEndedByInitiator
                                       : kSVXDSessionEndReasonEndedByReceiver);
}

void SVXDSession::endSessionWithData(const OptionalData& data) {
    if (!endAllowed())
        return;
    SVX_LOG_DEFAULT(kLogCategory, "Ending session with data");
    {
        std::lock_guard lock(m_mutex);
        m_state = kSVXDSessionStateEnded;
    }
    sendMessage(basePayload(data, platform::SVXDSessionMessageContext), kSVXDSessionCommandEnd);
    if (m_isLegacy) {
        endSessionWithReason(kSVXDSessionEndReasonEndedByInitiator);
        return;
    }
    // The tunnel's socket carries the END's last datagrams: it closes a little later.
    clearAllTimers();
    setEndSessionTimeoutTimer();
}

void SVXDSession::cleanupSession() {
    SVX_LOG_DEFAULT(kLogCategory, "Cleanup session: %@", description());
    {
        std::lock_guard lock(m_mutex);
        m_state = kSVXDSessionStateEnded;
    }
    if (m_isLegacy) {
        cleanupSessionConnection();
        clearAllTimers();
        cleanupSocketPairConnection();
        notifyClientsSessionStopped();
    } else {
        clearAllTimers();
        closeSocketToDevice(m_uniqueID);
        closeSocketToDevice(platform::kSVXDefaultPairedDeviceID);
        if (m_collaborators.stopUDPGlobalLinkForDevice)
            m_collaborators.stopUDPGlobalLinkForDevice(m_uniqueID);
    }
    updateCriticalReliabilityState();
}

void SVXDSession::cleanupSessionConnection() {
    std::shared_ptr<SVXSessionConnection> connection;
    {
        std::lock_guard lock(m_mutex);
        connection = std::move(m_connection);
    }
    if (!connection)
        return;
    SVX_LOG_DEFAULT(kLogCategory, "%s: session %@ connection %p", "-[SVXDSession _cleanupSessionConnection]",
                    m_uniqueID, static_cast<const void*>(connection.get()));
    connection->setDelegate({});
}

// --- durations and metric ---

double SVXDSession::sessionDuration() const {
    std::lock_guard lock(m_mutex);
    if (!m_startDate)
        return 0;
    return secondsBetween(*m_startDate, m_endDate.value_or(platform::Clock::now()));
}

double SVXDSession::connectDuration() const {
    std::lock_guard lock(m_mutex);
    if (!m_startConnectingDate)
        return 0;
    return secondsBetween(*m_startConnectingDate, m_startDate.value_or(platform::Clock::now()));
}

void SVXDSession::submitQldMetricsForSVXSessionWithEndReason(std::uint32_t reason) {
    if (!m_collaborators.submitSessionEnded)
        return;
    std::optional<platform::Error> error;
    std::shared_ptr<SVXSessionConnection> connection;
    {
        std::lock_guard lock(m_mutex);
        error = m_error;
        connection = m_connection;
    }
    SVXQldLogging::SessionEnded metric;
    metric.endedReason = reason;
    metric.genericError = error ? static_cast<std::uint32_t>(error->code()) : 0;
    metric.callDuration = sessionDuration();
    metric.isNetworkEnabled = m_collaborators.isNetworkEnabled && m_collaborators.isNetworkEnabled();
    metric.isNetworkActive = m_collaborators.isNetworkActive && m_collaborators.isNetworkActive();
    metric.isNetworkReachable = m_collaborators.isNetworkReachable && m_collaborators.isNetworkReachable();
    metric.lvqError = conferencingErrorValue(error, kLvqErrorDetailedErrorSymbol);
    metric.connectDuration = connectDuration();
    metric.remoteNetworkConnection = kMetricNetworkConnection;
    metric.localNetworkConnection = kMetricNetworkConnection;
    metric.connectionType = connection ? static_cast<std::uint32_t>(connection->connectionType()) : 0;
    metric.currentNATType = connection ? connection->natType() : 0;
    metric.isInitiator = m_isInitiator;
    metric.linkQuality = kMetricLinkQuality;
    metric.lvqReturnCode = conferencingErrorValue(error, kLvqErrorReturnCodeSymbol);
    m_collaborators.submitSessionEnded(metric);
}

// --- the media connection's reports ---

void SVXDSession::handleSendrikError(const std::optional<platform::Error>&) {
    // Taken and not kept: the end metric reports the session's own error, which stays empty.
}

void SVXDSession::connectionDidStart(SVXSessionConnection&, bool didStart,
                                     const std::optional<platform::Error>& error) {
    SVX_LOG_DEFAULT(kLogCategory, "%@ session did start %@ with error %@", m_uniqueID, yesNo(didStart),
                    optionalError(error));
    clearAllTimers();
    if (didStart) {
        broadcast(kSVXSessionEntitlement, "sessionStarted:", {platform::Value(m_uniqueID)});
        std::lock_guard lock(m_mutex);
        m_state = kSVXDSessionStateStarted;
        m_startDate = platform::Clock::now();
        return;
    }
    if (m_isLegacy)
        handleSendrikError(error);
    notifyClientsSessionStopped();
}

void SVXDSession::connectionDidStop(SVXSessionConnection&, const std::optional<platform::Error>& error) {
    SVX_LOG_DEFAULT(kLogCategory, "%@ session did stop with error %@", m_uniqueID, optionalError(error));
    SVX_LOG_DEFAULT(kLogCategory, "connection: STOP error %@", optionalError(error));
    SVX_LOG_DEFAULT(kLogCategory, "%@ session did stop", m_uniqueID);
    if (error)
        handleSendrikError(error);
    cleanupSessionConnection();
    endSessionWithReason(kSVXDSessionEndReasonEndedByReceiver);
}

// --- audio ---

void SVXDSession::setAudioEnabled(bool enabled) {
    if (!m_isLegacy)
        return;
    SVX_LOG_DEFAULT(kLogCategory, "Enabling audio ? %@", yesNo(enabled));
    std::shared_ptr<SVXSessionConnection> connection;
    {
        std::lock_guard lock(m_mutex);
        connection = m_connection;
    }
    if (connection)
        connection->setAudioEnabled(enabled);
    broadcast(kSVXSessionEntitlement, "session:audioEnabled:",
              {platform::Value(m_uniqueID), platform::Value(connection && connection->getAudioEnabled())});
}

void SVXDSession::setMuted(bool muted) {
    if (!m_isLegacy)
        return;
    SVX_LOG_DEFAULT(kLogCategory, "Muting ? %@", yesNo(muted));
    std::shared_ptr<SVXSessionConnection> connection;
    {
        std::lock_guard lock(m_mutex);
        connection = m_connection;
    }
    if (connection)
        connection->setMuted(muted);
    broadcast(kSVXSessionEntitlement, "session:muted:",
              {platform::Value(m_uniqueID), platform::Value(connection && connection->muted())});
}

}  // namespace svx
