#include "certcollect/collector/session_manager.h"

#include <nlohmann/json.hpp>

#include "certcollect/collector/certificate_collection.h"
#include "certcollect/collector/daemon.h"
#include "certcollect/collector/event_logger.h"
#include "certcollect/collector/federate_request.h"
#include "certcollect/collector/preferences_util.h"
#include "certcollect/collector/scheduler.h"
#include "certcollect/collector/status_writer.h"
#include "certcollect/fqzcore/logger.h"
#include "certcollect/fqzcore/qlm_transaction_manager.h"
#include "platform/clock.h"
#include "platform/http.h"
#include "platform/text.h"

namespace svx::certcollect {

using platform::Error;
using platform::Value;

namespace {

constexpr const char* kSendOrResumeTransaction = "SessionManagerSendOrResumeTransaction";
constexpr const char* kInFlightTransaction = "BrvDSessionManagerInFlightDataTaskTransaction";
constexpr const char* kHandleResponseTransaction = "BrvDSessionManagerHandleResponseTransaction";
constexpr const char* kHandleDataTransaction = "BrvDSessionManagerHandleDataTransaction";
constexpr const char* kHandleCompletionTransaction = "BrvDSessionManagerHandleCompletionTransaction";
constexpr const char* kJSONErrorDomain = "NSCocoaErrorDomain";
constexpr std::int64_t kJSONReadCorrupt = 3840;
// How much of a reply body a log line shows.
constexpr std::size_t kBrvShownReplyLength = 4096;

// Header names are case-insensitive on the wire.
std::optional<std::string> headerValue(const Value::Dict& fields, std::string_view name) {
    for (const auto& [field, value] : fields) {
        if (!platform::equalsIgnoringCase(field, name))
            continue;
        const std::string* text = value.asString();
        if (text == nullptr || text->size() > kBrvMaxReplyHeaderLength)
            return std::nullopt;
        return *text;
    }
    return std::nullopt;
}

FqzQLMTransactionManager& transactions() {
    return FqzQLMTransactionManager::sharedInstance();
}

}  // namespace

BrvReplyHeaders BrvReplyHeaders::read(const Value::Dict& headerFields) {
    return BrvReplyHeaders{.invalidReason = headerValue(headerFields, kBrvInvalidReasonHeader),
                           .retryAfter = headerValue(headerFields, kBrvRetryAfterHeader),
                           .receipt = headerValue(headerFields, kBrvReceiptHeader)};
}

platform::Result<BrvReplyBody> BrvReplyBody::parse(const Value::Data& body) {
    if (body.size() > kBrvMaxReplyBodySize)
        return Error::withDescription(kJSONErrorDomain, kJSONReadCorrupt,
                                      "The reply body is larger than a registration server's reply");
    // Without exceptions: text that is no JSON gives a discarded value.
    const nlohmann::json json = nlohmann::json::parse(body.begin(), body.end(), nullptr, false);
    if (json.is_discarded())
        return Error::withDescription(kJSONErrorDomain, kJSONReadCorrupt, "The reply body is not valid JSON");
    BrvReplyBody parsed;
    if (json.is_object()) {
        auto found = json.find(kBrvSUInfoKey);
        if (found != json.end() && found->is_string())
            parsed.suinfo = found->get<std::string>();
    }
    parsed.shown = Value(
        json.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).substr(0, kBrvShownReplyLength));
    return parsed;
}

Value BrvHeadersForLog(const Value::Dict& headerFields) {
    Value::Dict shown;
    for (const auto& [name, value] : headerFields) {
        if (platform::equalsIgnoringCase(name, kBrvReceiptHeader)) {
            shown[name] = Value(
                platform::format("(present, %zu bytes)", value.asString() ? value.asString()->size() : 0));
            continue;
        }
        shown[name] = value;
    }
    return Value(std::move(shown));
}

std::optional<std::string> BrvSessionManager::retryInterval() const {
    std::lock_guard lock(m_mutex);
    return m_retryInterval;
}
std::optional<std::string> BrvSessionManager::hiddenFailureReason() const {
    std::lock_guard lock(m_mutex);
    return m_hiddenFailureReason;
}
std::optional<std::string> BrvSessionManager::receiptString() const {
    std::lock_guard lock(m_mutex);
    return m_receiptString;
}

bool BrvSessionManager::didReceiveResponse(const std::optional<platform::YrxHTTPURLResponse>& response) {
    transactions().beginTransaction(kHandleResponseTransaction);
    BrvEventLogger& logger = BrvEventLogger::sharedLogger();
    unsigned event = kBrvEventZMVRequestSuccess;
    bool allow = true;
    {
        std::lock_guard lock(m_mutex);
        m_hiddenFailureReason.reset();
        m_responseHeaders.clear();
        if (response) {
            const BrvReplyHeaders headers = BrvReplyHeaders::read(response->headerFields);
            m_responseHeaders = response->headerFields;
            m_hiddenFailureReason = headers.invalidReason;
            m_retryInterval = headers.retryAfter;
            if (headers.invalidReason)
                logger.setHiddenErrorReason(headers.invalidReason);
            m_receiptString = headers.receipt;
            if (response->statusCode != 200) {
                logger.setServerErrorCode(response->statusCode);
                logger.setServerErrorNextRetryTime(m_retryInterval ? Value(*m_retryInterval) : Value());
                FQZ_LOG(3, "An http error occured during the network request %@", response->logDescription());
                event = kBrvEventZMVRequestFailure;
                allow = false;
            }
        }
        if (allow)
            m_serverData.emplace();
    }
    logger.logEvent(event);
    transactions().endTransaction(kHandleResponseTransaction);
    return allow;
}

void BrvSessionManager::didReceiveData(const Value::Data& data) {
    transactions().beginTransaction(kHandleDataTransaction);
    FQZ_LOG(7, "%@", std::string("URLSession:dataTask:didReceiveData:"));
    {
        std::lock_guard lock(m_mutex);
        // What is past the largest reply is not kept: the body then reads as no reply at all.
        if (m_serverData && m_serverData->size() <= kBrvMaxReplyBodySize)
            m_serverData->insert(
                m_serverData->end(), data.begin(),
                data.begin() + static_cast<std::ptrdiff_t>(
                                   std::min(data.size(), kBrvMaxReplyBodySize + 1 - m_serverData->size())));
    }
    transactions().endTransaction(kHandleDataTransaction);
}

std::optional<Error> BrvSessionManager::resultOfReply() {
    std::optional<Value::Data> data;
    Value::Dict headers;
    std::optional<std::string> reason;
    std::optional<std::string> receipt;
    {
        std::lock_guard lock(m_mutex);
        data = m_serverData;
        headers = m_responseHeaders;
        reason = m_hiddenFailureReason;
        receipt = m_receiptString;
    }
    FQZ_LOG(7, "Response headers %@", BrvHeadersForLog(headers));
    FQZ_LOG(7, "Raw response json %@",
            std::string(data->begin(), data->begin() + static_cast<std::ptrdiff_t>(
                                                           std::min(data->size(), kBrvShownReplyLength))));
    auto body = BrvReplyBody::parse(*data);
    if (!body) {
        FQZ_LOG(3, "Could not serialize JSON %@", body.error());
        return body.error();
    }
    FQZ_LOG(7, "Response body dict %@", body->shown);
    // The receipt of this build, for every parsed reply: an empty record when none came.
    Value::Dict record;
    if (receipt)
        record[BrvScheduler::sharedScheduler().osVersion()] = Value(*receipt);
    BrvPreferencesUtil::setObject(Value(std::move(record)), kBrvReceiptKey, kBrvNotBackedUpDomain,
                                  kBrvSharedContainer);
    BrvPreferencesUtil::synchronizeDomain(kBrvNotBackedUpDomain, kBrvSharedContainer, false);
    FQZ_LOG(7, "Successfully obtained SUInfo %@", body->suinfo);
    std::optional<Error> inner;
    if (body->suinfo)
        BrvCertificateCollection::processSegmentUsageInfo(*body->suinfo, &inner);
    else
        inner = Error(kBrvSessionManagerErrorDomain, kBrvSessionNoSUInfo);
    if (inner) {
        Error result(kBrvSessionManagerErrorDomain, kBrvSessionSUInfoMissingOrRejected,
                     Value::Dict{{kBrvUnderlyingErrorKey, inner->toValue()}});
        FQZ_LOG(3, "Could not parse SUInfo %@", result);
        return result;
    }
    if (reason)
        return Error(kBrvSessionManagerErrorDomain, kBrvSessionInvalidReason,
                     Value::Dict{{kBrvHiddenErrorReasonKey, Value(*reason)}});
    return std::nullopt;
}

void BrvSessionManager::didComplete(const std::optional<Error>& error) {
    transactions().beginTransaction(kHandleCompletionTransaction);
    transactions().endTransaction(kInFlightTransaction);
    FQZ_LOG(7, "%@, %@", std::string("URLSession:task:didCompleteWithError:"), error);
    std::optional<std::string> retry;
    bool haveData = false;
    {
        std::lock_guard lock(m_mutex);
        retry = m_retryInterval;
        haveData = m_serverData.has_value();
    }
    std::optional<Error> result;
    if (error || !haveData) {
        // A task that ends without an error before any reply arrived is no success: only a
        // parsed reply completes the collection.
        Value::Dict info;
        if (error)
            info[kBrvUnderlyingErrorKey] = error->toValue();
        if (retry)
            info[kBrvErrorRetryAfterKey] = Value(*retry);
        result = Error(kBrvSessionManagerErrorDomain, kBrvSessionTaskFailed, std::move(info));
        FQZ_LOG(3, "An error occured during the network request %@", error);
    } else {
        result = resultOfReply();
    }
    {
        std::lock_guard lock(m_mutex);
        m_serverData.reset();
    }
    transactions().endTransaction(kHandleCompletionTransaction);
    BrvDaemon::sharedDaemon().taskFinished(result);
}

}  // namespace svx::certcollect

// --- The session: one serial delegate queue and the task in flight.

namespace svx::certcollect {

struct BrvSessionManager::Session {
    std::shared_ptr<platform::Queue> delegateQueue =
        platform::Queue::createSerial("com.orvale.nubra.brevand.session", platform::QoS::Utility);
    std::mutex mutex;
    std::shared_ptr<platform::YrxRemoteURLConnection> task;  // guarded by mutex
};

BrvSessionManager::BrvSessionManager() = default;

BrvSessionManager& BrvSessionManager::sharedManager() {
    static BrvSessionManager* manager = new BrvSessionManager();
    return *manager;
}

std::shared_ptr<BrvSessionManager::Session> BrvSessionManager::daemonSession() {
    std::lock_guard lock(m_mutex);
    if (!m_session)
        m_session = std::make_shared<Session>();
    return m_session;
}

void BrvSessionManager::sendOrResumeFederateRequest() {
    platform::Queue::main().async([] { sharedManager().sendOrResume(); });
}

void BrvSessionManager::sendOrResumeFederateRequestNow() {
    FQZ_LOG(6, "Forcing a Federate Request immediately");
    BrvScheduler& scheduler = BrvScheduler::sharedScheduler();
    scheduler.reset();
    scheduler.writeNextAttemptDate(platform::Clock::now());
    sendOrResumeFederateRequest();
}

void BrvSessionManager::cancelFederateRequestWithCompletion(std::function<void()> completion) {
    auto session = sharedManager().daemonSession();
    std::shared_ptr<platform::YrxRemoteURLConnection> task;
    {
        std::lock_guard lock(session->mutex);
        task = session->task;
    }
    if (task) {
        FQZ_LOG(6, "Force cancelling old task : %@", task->request().logDescription());
        task->cancel();
    }
    if (completion)
        completion();
}

void BrvSessionManager::sendOrResume() {
    transactions().beginTransaction(kSendOrResumeTransaction);
    auto session = daemonSession();
    {
        std::lock_guard lock(session->mutex);
        if (session->task) {
            FQZ_LOG(6, "Previously queued ZMV request was already running - nothing to do.");
            transactions().endTransaction(kSendOrResumeTransaction);
            return;
        }
    }
    BrvFederateRequest federate;
    std::optional<Error> error;
    std::optional<platform::YrxURLRequest> request = federate.buildRequest(&error);
    if (!request) {
        FQZ_LOG(3, "The request could not be constructed.");
        transactions().endTransaction(kSendOrResumeTransaction);
        BrvDaemon::sharedDaemon().taskFinished(error);
        return;
    }
    std::weak_ptr<Session> weak = session;
    auto task = std::make_shared<platform::YrxRemoteURLConnection>(
        std::move(*request),
        [this, weak](const std::optional<platform::YrxHTTPURLResponse>& response, std::int64_t,
                     const Value::Data& data, const std::optional<Error>& error) {
            if (auto s = weak.lock()) {
                std::lock_guard lock(s->mutex);
                s->task.reset();
            }
            // The delegate's steps, in their order: response, data, completion.
            std::optional<Error> ended = error;
            if (response || !error) {
                if (didReceiveResponse(response)) {
                    if (!data.empty())
                        didReceiveData(data);
                } else {
                    ended = Error::withDescription("NSURLErrorDomain", -999, "cancelled");
                }
            }
            didComplete(ended);
        },
        platform::YrxRemoteURLConnection::Configuration{.completionQueue = session->delegateQueue.get()});
    {
        std::lock_guard lock(session->mutex);
        session->task = task;
    }
    transactions().beginTransaction(kInFlightTransaction);
    task->load();
    BrvEventLogger::sharedLogger().logEvent(kBrvEventSendingZMVRequest);
    transactions().endTransaction(kSendOrResumeTransaction);
}

void BrvSessionManager::dropSession(const std::shared_ptr<Session>& session) {
    std::lock_guard lock(m_mutex);
    if (m_session == session)
        m_session.reset();
}

void BrvSessionManager::didBecomeInvalid(const std::optional<Error>& error) {
    FQZ_LOG(3, "Federate Session became invalid %@", error);
    dropSession(daemonSession());
    sendOrResumeFederateRequest();
}

}  // namespace svx::certcollect
