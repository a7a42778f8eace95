#include "certcollect/collector/scheduler.h"

#include <cmath>
#include <mutex>

#include "certcollect/collector/preferences_util.h"
#include "certcollect/collector/session_manager.h"
#include "certcollect/collector/system_info.h"
#include "certcollect/collector/transaction_manager_certificate_collection.h"
#include "certcollect/fqzcore/logger.h"
#include "platform/clock.h"

namespace svx::certcollect {

using platform::Value;

namespace {

std::mutex g_sharedMutex;
std::shared_ptr<BrvScheduler> g_shared;

// A retry-after header is text ("900"); a stored or test value may be a number.
std::optional<double> secondsOf(const Value& retryAfter) {
    if (auto number = retryAfter.asReal())
        return *number;
    if (const std::string* text = retryAfter.asString()) {
        try {
            std::size_t used = 0;
            const double seconds = std::stod(*text, &used);
            if (used == text->size() && std::isfinite(seconds))
                return seconds;
        } catch (...) {
        }
    }
    return std::nullopt;
}

}  // namespace

BrvScheduler::BrvScheduler(std::string build)
    : m_build(std::move(build)),
      m_syncQueue(platform::Queue::createSerial(kBrvSchedulerQueueName, platform::QoS::Utility)) {
    if (!lastScheduledFireDate())
        writeNextAttemptDate(platform::Clock::now());
}

BrvScheduler& BrvScheduler::sharedScheduler() {
    std::lock_guard lock(g_sharedMutex);
    if (!g_shared)
        g_shared =
            std::make_shared<BrvScheduler>(FqzSystemInfo::sharedInstance().osBuildVersion().value_or(""));
    return *g_shared;
}

void BrvScheduler::setSharedForTesting(std::shared_ptr<BrvScheduler> scheduler) {
    std::lock_guard lock(g_sharedMutex);
    g_shared = std::move(scheduler);
}

void BrvScheduler::reset() {
    BrvPreferencesUtil::removeKey(kBrvAttemptIndexKey, kBrvNotBackedUpDomain, kBrvInternalContainer);
    BrvPreferencesUtil::removeKey(kBrvLastScheduledFireDateKey, kBrvNotBackedUpDomain, kBrvInternalContainer);
}

Value BrvScheduler::entryForBuild(const char* key) {
    Value entry;
    m_syncQueue->sync([&] {
        BrvPreferencesUtil::synchronizeDomain(kBrvNotBackedUpDomain, kBrvInternalContainer, false);
        const Value record =
            BrvPreferencesUtil::objectForKey(key, kBrvNotBackedUpDomain, kBrvInternalContainer);
        entry = record[m_build];
    });
    return entry;
}

std::int64_t BrvScheduler::currentRetryAttempt() {
    // A count that is no whole number, or a negative one, is no count.
    const auto attempt = entryForBuild(kBrvAttemptIndexKey).asIntegral();
    return attempt && *attempt >= 0 ? *attempt : 0;
}

std::optional<platform::Date> BrvScheduler::lastScheduledFireDate() {
    return entryForBuild(kBrvLastScheduledFireDateKey).asDate();
}

void BrvScheduler::writeNextAttemptDate(platform::Date date) {
    FQZ_LOG(7, "Writing to defaults next fire date %@", date);
    BrvPreferencesUtil::setObject(Value(Value::Dict{{m_build, Value(date)}}), kBrvLastScheduledFireDateKey,
                                  kBrvNotBackedUpDomain, kBrvInternalContainer);
}

void BrvScheduler::writeLastAttempt(const Value& retryAfter) {
    std::int64_t attempt = currentRetryAttempt();
    m_syncQueue->sync([&] {
        double delay = 0;
        if (auto seconds = retryAfter.isNull() ? std::nullopt : secondsOf(retryAfter)) {
            delay = *seconds < 1.0 ? kBrvShortestRetrySeconds : std::min(*seconds, kBrvMaxServerDelaySeconds);
        } else {
            ++attempt;
            delay = kBrvRetryBaseSeconds * std::pow(3.0, static_cast<double>(attempt));
            if (!(delay < kBrvMaxRetrySeconds))
                delay = kBrvMaxRetrySeconds;
        }
        FQZ_LOG(7, "Writing to defaults attempt %li", attempt);
        BrvPreferencesUtil::setObject(Value(Value::Dict{{m_build, Value(static_cast<long long>(attempt))}}),
                                      kBrvAttemptIndexKey, kBrvNotBackedUpDomain, kBrvInternalContainer);
        BrvPreferencesUtil::synchronizeDomain(kBrvNotBackedUpDomain, kBrvInternalContainer, false);
        writeNextAttemptDate(platform::Date{platform::Clock::now().secondsSinceReferenceDate + delay});
    });
}

void BrvScheduler::scheduleRetry() {
    double delay = kBrvMaxRetrySeconds;
    if (auto fireDate = lastScheduledFireDate()) {
        delay = std::max(
            1.0, fireDate->secondsSinceReferenceDate - platform::Clock::now().secondsSinceReferenceDate);
    } else {
        FQZ_LOG(3, "No next fire date: retrying in %f seconds", delay);
    }
    scheduleRetryAfter(delay);
}

void BrvScheduler::cancelRetry() {
    FqzQLMTransactionManagerCertificateCollection::cancelRetryQLMActivity();
}

void BrvScheduler::scheduleRetryAfter(double seconds) {
    FqzQLMTransactionManagerCertificateCollection::scheduleRetryQLMActivityWithTimeInterval(
        seconds, &performTimerAction);
    FQZ_LOG(6, "Retrying in %f seconds", seconds);
}

void BrvScheduler::performTimerAction() {
    FQZ_LOG(7, "performTimerAction");
    BrvSessionManager::sendOrResumeFederateRequest();
}

}  // namespace svx::certcollect
