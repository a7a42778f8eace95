#include "certcollect/collector/event_logger.h"

#include <chrono>
#include <cmath>
#include <memory>
#include <thread>

#include "certcollect/collector/configuration.h"
#include "certcollect/collector/json_value.h"
#include "certcollect/collector/preferences_util.h"
#include "certcollect/collector/scheduler.h"
#include "certcollect/collector/status_writer.h"
#include "certcollect/collector/system_info.h"
#include "certcollect/fqzcore/logger.h"
#include "platform/clock.h"
#include "platform/http.h"
#include "platform/url_request.h"

namespace svx::certcollect {

using platform::Value;

namespace {

const char* eventName(unsigned event) {
    static const char* const kNames[] = {"started",           "notSendingZMVRequest", "sendingZMVRequest",
                                         "zmvRequestSuccess", "zmvRequestFailure",    "suInfoAccepted",
                                         "suInfoRejected"};
    return event < std::size(kNames) ? kNames[event] : nullptr;
}

void putIfPresent(Value::Dict& record, const char* key, const std::optional<std::string>& value) {
    if (value)
        record[key] = Value(*value);
}

Value nextRetryTime() {
    auto fireDate = BrvScheduler::sharedScheduler().lastScheduledFireDate();
    return Value(static_cast<long long>(fireDate ? fqz_epoch(fireDate->unixTime()) : -1));
}

// A setting of the wrong kind is no setting.
std::string stringSetting(const char* key, std::string fallback) {
    const Value value = BrvPreferencesUtil::objectForKey(key, kBrvNotBackedUpDomain, kBrvInternalContainer);
    const std::string* text = value.asString();
    return text != nullptr ? *text : fallback;
}

std::vector<std::pair<std::string, std::string>> headerSetting() {
    const Value value =
        BrvPreferencesUtil::objectForKey(kBrvLogHeadersKey, kBrvNotBackedUpDomain, kBrvInternalContainer);
    if (const Value::Dict* headers = value.asDict()) {
        std::vector<std::pair<std::string, std::string>> fields;
        for (const auto& [name, field] : *headers)
            if (const std::string* text = field.asString())
                fields.emplace_back(name, *text);
        return fields;
    }
    return {{"Content-Type", "application/json"}};
}

}  // namespace

std::int64_t fqz_epoch(double unixSeconds) {
    if (!std::isfinite(unixSeconds) || std::fabs(unixSeconds) > 9.0e15)
        return 0;
    return static_cast<std::int64_t>(unixSeconds);
}

// The session's delegate: a session that became invalid is dropped, the next event makes another.
class BrvEventLogger::SessionDelegate : public platform::YrxURLSessionDelegate {
  public:
    explicit SessionDelegate(BrvEventLogger& logger) : m_logger(logger) {}
    void didBecomeInvalidWithError(const std::shared_ptr<platform::YrxURLSession>& session,
                                   const std::optional<platform::Error>& error) override {
        FQZ_LOG(3, "Logger Session became invalid %@", error);
        std::lock_guard lock(m_logger.m_mutex);
        if (m_logger.m_defaultSession == session)
            m_logger.m_defaultSession.reset();
    }

  private:
    BrvEventLogger& m_logger;
};

BrvEventLogger::BrvEventLogger() : m_delegate(std::make_shared<SessionDelegate>(*this)) {
    reset();
}
BrvEventLogger::~BrvEventLogger() = default;

std::shared_ptr<platform::YrxURLSession> BrvEventLogger::defaultSession() {
    std::lock_guard lock(m_mutex);
    if (!m_defaultSession)
        m_defaultSession = platform::YrxURLSession::create(
            {.discretionary = false,
             .caCertificateFile = BrvConfiguration::sharedConfiguration().caCertificateFile()},
            m_delegate);
    return m_defaultSession;
}

bool BrvEventLogger::waitForDeliveries(double seconds) {
    std::shared_ptr<platform::YrxURLSession> session;
    {
        std::lock_guard lock(m_mutex);
        session = m_defaultSession;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (session && !session->allTasks().empty()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

BrvEventLogger& BrvEventLogger::sharedLogger() {
    static BrvEventLogger logger;
    return logger;
}

void BrvEventLogger::reset() {
    std::lock_guard lock(m_mutex);
    m_hasPCRT = m_hasSIK = m_hasSigningKey = m_hasSigningAttestation = m_hasRequestSignature = false;
}

bool BrvEventLogger::shouldLog() {
    return FqzSystemInfo::sharedInstance().isInternalBuild();
}

Value::Dict BrvEventLogger::recordForEvent(unsigned event) {
    const FqzSystemInfo& info = FqzSystemInfo::sharedInstance();
    Value::Dict record;
    putIfPresent(record, "osVersion", info.osVersion());
    putIfPresent(record, "serialNumber", info.serialNumber());
    putIfPresent(record, "DUID", info.deviceDUID());
    putIfPresent(record, "buildVersion", info.osBuildVersion());
    putIfPresent(record, "productVersion", info.productType());
    record["retryCount"] =
        Value(static_cast<long long>(BrvScheduler::sharedScheduler().currentRetryAttempt()));
    record["timestamp"] = Value(static_cast<long long>(fqz_epoch(platform::Clock::now().unixTime())));
    const char* name = eventName(event);
    if (name == nullptr)
        return record;
    record["eventName"] = Value(name);
    const std::optional<std::string> reason = hiddenErrorReason();
    switch (event) {
        case kBrvEventStarted:
            record["brvComplete"] = Value(BrvStatusWriter::tessivarComplete() ? 1 : 0);
            record["nextRetryTime"] = nextRetryTime();
            break;
        case kBrvEventNotSendingZMVRequest:
            record["hasPCRT"] = Value(hasPCRT() ? 1 : 0);
            record["hasSIK"] = Value(hasSIK() ? 1 : 0);
            record["hasSigningKey"] = Value(hasSigningKey() ? 1 : 0);
            record["hasSigningAttestation"] = Value(hasSigningAttestation() ? 1 : 0);
            record["hasRequestSignature"] = Value(hasRequestSignature() ? 1 : 0);
            record["nextRetryTime"] = nextRetryTime();
            break;
        case kBrvEventZMVRequestSuccess:
            putIfPresent(record, "hiddenErrorReason", reason);
            break;
        case kBrvEventZMVRequestFailure:
            record["errorCode"] = Value(static_cast<long long>(serverErrorCode()));
            if (Value retry = serverErrorNextRetryTime(); !retry.isNull())
                record["nextRetryTime"] = retry;
            putIfPresent(record, "hiddenErrorReason", reason);
            break;
        case kBrvEventSUInfoRejected:
            record["errorCode"] = Value(static_cast<long long>(suInfoStatus()));
            break;
        default:
            break;
    }
    return record;
}

void BrvEventLogger::logEvent(unsigned event) {
    if (!shouldLog())
        return;
    const Value::Dict fields = recordForEvent(event);
    const Value shown = redactedDeviceRecordForLog(fields);
    const Value record(fields);
    FQZ_LOG(7, "Logging event to stats server %@", shown);
    const std::optional<std::string> json = compactJSON(record);
    if (!json)
        return;
    platform::YrxURLRequest request{
        .url = stringSetting(kBrvLogURLKey, BrvConfiguration::sharedConfiguration().statisticsURL()),
        .method = stringSetting(kBrvLogMethodKey, "POST"),
        .headerFields = headerSetting(),
        .body = Value::Data(json->begin(), json->end())};
    FQZ_LOG(6, "Sending logs %@ %@", request.url, shown);
    // Best effort: the reply is not read and nothing is retried.
    if (auto task = defaultSession()->dataTaskWithRequest(std::move(request)))
        task->resume();
}

}  // namespace svx::certcollect
