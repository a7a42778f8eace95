// The connection's cloud fallback and expiry. A message with a fallback callback that is still
// neither acknowledged nor removed once the fallback delay has passed is handed back to the
// sender's cloud path; it stays queued or in flight here and may still be delivered locally. After
// a fallback the connection is sticky: later messages fall back at the next firing, until the
// local link shows life again. A queued or in-flight message whose expiration date passed ends
// with 12. Both timers fire on the connection's queue.
#include <algorithm>
#include <cmath>
#include <map>
#include <string>
#include <vector>

#include "daemon/core/current_exception.h"
#include "daemon/core/priority_queue_controller.h"
#include "daemon/locallink/peers/utun_connection.h"
#include "platform/clock.h"
#include "platform/format.h"
#include "platform/log.h"
#include "platform/preferences.h"

namespace svx {
namespace {

// Both timers are one-shot, hold the connection weakly and work over a copy of the message lists
// before the next timer is armed. The fallback side measures a message's wait on the monotonic
// clock against fallbackTimeout(), which is computed afresh at each use because the last fallback,
// the connected state, the preference and the bag can all change it. The expiry side compares
// wall-clock dates. m_lastFallback ties the messages together: one fallback shortens the wait of
// those behind it.
constexpr const char* kLogCategory = "UTunConnection";
constexpr const char* kPreferencesDomain = "com.orvale.svx";
// The expiry timer fires this long after the earliest expiration date, and never sooner than
// kShortestExpiryTimer from now.
constexpr double kExpiryGrace = 0.5;
constexpr double kShortestExpiryTimer = 1.0;

// Read each time a delay is computed, so the switch takes effect without a restart.
bool cloudFallbackDisabled() {
    // A value that yields no boolean counts as false, so fallback stays on unless it is switched
    // off explicitly.
    return platform::Preferences::shared()
        .copyValue(SVXUTunConnection::kDisableCloudFallbackKey, kPreferencesDomain)
        .asBool()
        .value_or(false);
}

platform::Value dateValue(const std::optional<platform::Date>& date) {
    return date ? platform::Value(*date) : platform::Value();
}

}  // namespace

// --- the fallback delay and stickiness ---

double SVXUTunConnection::fallbackTimeout() {
    assertOnQueue();
    if (m_lastFallback) {
        // The wall clock can be set back, so the distance counts in both directions. With a
        // fallback at 0 s, a call at 0.3 s returns 0.1, one at 10 s returns 0, and one at 1801 s
        // clears the stickiness and goes on to the ordinary delay.
        const double elapsed = std::fabs(platform::Clock::now().secondsSinceReferenceDate -
                                         m_lastFallback->secondsSinceReferenceDate);
        if (elapsed < kFallbackStickinessStart)
            return kFallbackDelayStickinessStart;
        if (elapsed < kFallbackStickiness)
            return 0;
        clearLastFallbackWithReason("expiration");
    }
    if (cloudFallbackDisabled()) {
        SVX_LOG_DEFAULT(kLogCategory, "   **** cloud fallback disabled ****");
        return kFallbackDelayNever;
    }
    if (!isHeskelPeer())
        return isConnected() ? kFallbackDelayConnected : kFallbackDelayDisconnected;
    // The bag is the servers' word: anything but a number counts as no value.
    const auto bag = m_collaborators.messagingServerBag ? m_collaborators.messagingServerBag() : nullptr;
    const auto seconds = bag ? bag->objectForKey(kFallbackDelayBagKey).asReal() : std::nullopt;
    if (!seconds || std::isnan(*seconds))
        return 0;
    // A bag value of 5.0 gives 5 s, -1 gives kFallbackDelayNever, and a number above that ceiling
    // is cut to it. A missing value or the string "5" has already returned 0, which makes the
    // message due at the first firing.
    return *seconds < 0 ? kFallbackDelayNever : std::min(*seconds, kFallbackDelayNever);
}

void SVXUTunConnection::clearLastFallbackWithReason(const std::string& reason) {
    if (!m_lastFallback)
        return;
    SVX_LOG_DEFAULT(kLogCategory, "Clearing fallback stickiness due to: %@", reason);
    m_lastFallback.reset();
}

// True means the message can leave the waiting list. That includes a due message without a
// callback, which is neither marked nor starts the stickiness. The wait must exceed the delay:
// with a delay of 60, a message that has waited exactly 60 s is not yet due.
bool SVXUTunConnection::performFallbackIfNecessary(
    const std::shared_ptr<SVXLocalDeliveryMessage>& localMessage) {
    assertOnQueue();
    if (localMessage->didFallback() ||
        platform::Clock::monotonicNow() - localMessage->timeEnqueued() <= fallbackTimeout())
        return false;
    if (const auto& fallback = localMessage->fallbackBlock()) {
        // This changes fallbackTimeout() at once, so the messages checked after this one in the
        // same firing are measured against 0.1 s instead of 60 or 20.
        m_lastFallback = platform::Clock::now();
        // The first bytes from the other device end the stickiness.
        if (m_socketConnection)
            m_socketConnection->setNotifyWhenConnectionReceivesBytes(true);
        SVX_LOG_DEFAULT(kLogCategory,
                        "%@ performing cloud fallback for message[%u] %@ which is scheduled to expire %@",
                        description(), localMessage->messageID(), localMessage->messageUUID(),
                        dateValue(localMessage->expirationDate()));
        localMessage->setDidFallback(true);
        // The closure owns copies of the callback and both strings, so it does not depend on the
        // message once the main queue gets to it. A missing URI or device ID is passed as an empty
        // string.
        performOnMain(
            [fallback, destination = localMessage->toURI().value_or(""),
             deviceID = localMessage->toDeviceID().value_or("")] { fallback(destination, deviceID); });
    }
    return true;
}

// --- the fallback timer ---

void SVXUTunConnection::resetFallbackTimeout(double interval, bool useNextFallback) {
    // A one-shot timer that has fired is no longer armed.
    if (m_fallbackTimer && m_fallbackTimer->isValid())
        return;
    if (!useNextFallback) {
        if (!m_fallbackMessages || m_fallbackMessages->empty())
            return;
        // The interval argument is ignored here; the front message decides. Enqueued at 100 with a
        // delay of 60 and the clock at 130, it gives 100 - 130 + 60 = 30 s. An overdue message
        // gives a negative number, which the timer below raises to kShortestFallbackTimer.
        interval =
            m_fallbackMessages->front()->timeEnqueued() - platform::Clock::monotonicNow() + fallbackTimeout();
    }
    SVX_LOG_DEFAULT(kLogCategory, "%@ - messages in queue in need of fallback, setting timer for: %f",
                    description(), interval);
    if (!m_collaborators.priorityQueues)
        return;
    m_fallbackTimer = platform::Timer::create(workQueue(), std::max(interval, kShortestFallbackTimer), false,
                                              [weak = weak_from_this()] {
                                                  if (const auto self = weak.lock())
                                                      self->fallbackTimerFired();
                                              });
}

void SVXUTunConnection::dropFallbackTimer() {
    if (!m_fallbackTimer)
        return;
    m_fallbackTimer->invalidate();
    m_fallbackTimer.reset();
}

void SVXUTunConnection::fallbackTimerFired() {
    assertOnQueue();
    try {
        SVX_LOG_DEFAULT(kLogCategory, "%@ fallback timer fired, fallback queue: %lu", description(),
                        fallbackMessages().size());
        // The first message of a topic decides for the topic, for this firing.
        std::map<std::string, bool> allowedTopics;
        bool refusedWaiting = false;
        std::optional<double> oldestNotDue;
        std::vector<std::shared_ptr<SVXLocalDeliveryMessage>> fellBack;
        // A copy, so the walk does not depend on the member list; what fell back is taken out of
        // that list afterwards.
        const auto waiting = fallbackMessages();
        for (const auto& local : waiting) {
            const std::string topic = local->topic().value_or("");
            auto found = allowedTopics.find(topic);
            if (found == allowedTopics.end())
                found = allowedTopics
                            .emplace(topic, !local->deniedToSend() &&
                                                messageIsAllowedToSendMessageOnTopic(local->topic()))
                            .first;
            if (!found->second)
                refusedWaiting = true;
            else if (performFallbackIfNecessary(local))
                fellBack.push_back(local);
            else if (!oldestNotDue)
                oldestNotDue = local->timeEnqueued();
        }
        if (m_fallbackMessages) {
            std::erase_if(*m_fallbackMessages, [&](const auto& local) {
                return std::find(fellBack.begin(), fellBack.end(), local) != fellBack.end();
            });
            if (m_fallbackMessages->empty())
                m_fallbackMessages.reset();
        }
        // A message not yet due sets the next firing, and refused ones are looked at again then
        // too. Say the delay is 60 and messages were enqueued at 0 and 59.95: at 60.005 the first
        // falls back, the second has waited 0.055 s against the new 0.1 s, and the next firing
        // comes 59.95 - 60.005 + 0.1 = 0.045 s later.
        std::optional<double> next;
        if (oldestNotDue)
            next = *oldestNotDue - platform::Clock::monotonicNow() + fallbackTimeout();
        else if (refusedWaiting)
            next = kFallbackRecheckWhileRefused;
        // resetFallbackTimeout() returns early while a valid timer is held, so the old one goes
        // first. With nothing left to wait for, no timer remains.
        dropFallbackTimer();
        if (next)
            resetFallbackTimeout(*next, true);
    } catch (...) {
        // A throw skips the re-arming above. The fired timer is no longer valid, so the next call
        // of resetFallbackTimeout() can arm a new one.
        SVX_LOG_ERROR("Warning", "Exception caught handling fallback timer: %@",
                      SVXDescribeCurrentException());
    }
}

// --- the expiry timer ---

void SVXUTunConnection::resetTimeout(std::optional<platform::Date> date) {
    assertOnQueue();
    // Without a date the earliest one among the in-flight and queued messages is looked up; a
    // given date is used as it stands. Either way the timer armed before is replaced.
    if (!date) {
        const auto consider = [&](const std::shared_ptr<SVXLocalDeliveryMessage>& local) {
            if (local && local->expirationDate() && (!date || *local->expirationDate() < *date))
                date = local->expirationDate();
        };
        for (const auto& sending : sendingMessages())
            consider(sending->context());
        if (m_deliveryQueue.messages()) {
            for (const auto& queued : *m_deliveryQueue.messages())
                consider(queued);
        }
    }
    if (m_timeoutTimer) {
        m_timeoutTimer->invalidate();
        m_timeoutTimer.reset();
    }
    if (!date) {
        SVX_LOG_DEFAULT(kLogCategory, "%@ - no messages in queue, clearing timer", description());
        return;
    }
    if (!m_collaborators.priorityQueues)
        return;
    // A date 10 s ahead gives 10.5 s; one 0.2 s ahead gives 0.7, raised to 1 s. The grace puts the
    // firing past the date, because the check in timeoutTimerFired() takes only dates strictly in
    // the past.
    const double interval =
        std::max(kShortestExpiryTimer, date->secondsSinceReferenceDate -
                                           platform::Clock::now().secondsSinceReferenceDate + kExpiryGrace);
    SVX_LOG_DEFAULT(kLogCategory, "%@ - messages in queue, setting timer for: %f", description(), interval);
    m_timeoutTimer = platform::Timer::create(workQueue(), interval, false, [weak = weak_from_this()] {
        if (const auto self = weak.lock())
            self->timeoutTimerFired();
    });
}

void SVXUTunConnection::timeoutTimerFired() {
    assertOnQueue();
    try {
        SVX_LOG_DEFAULT(kLogCategory, "%@ timeout timer fired, sending queue: %lu %lu", description(),
                        sendingMessages().size(), m_deliveryQueue.count());
        const double now = platform::Clock::now().secondsSinceReferenceDate;
        const auto expired = [now](const std::shared_ptr<SVXLocalDeliveryMessage>& local) {
            return local && local->expirationDate() &&
                   local->expirationDate()->secondsSinceReferenceDate - now < 0;
        };
        // Both lists are walked as copies, because timing a message out takes it from the list it
        // is in. A queued message has no socket-pair message yet, hence the nullptr below.
        const auto sending = sendingMessages();
        for (const auto& message : sending) {
            if (const auto local = message->context(); expired(local))
                messageTimedOut(message, local);
        }
        if (m_deliveryQueue.messages()) {
            const auto queued = *m_deliveryQueue.messages();
            for (const auto& local : queued) {
                if (expired(local))
                    messageTimedOut(nullptr, local);
            }
        }
        // Looks up the earliest date among the messages that remain and arms for it, or leaves no
        // timer when none of them has a date.
        resetTimeout(std::nullopt);
    } catch (...) {
        SVX_LOG_ERROR("Warning", "Exception caught handling timeout timer: %@",
                      SVXDescribeCurrentException());
    }
}

}  // namespace svx
