#include "certcollect/collector/session_manager.h"

#include <nlohmann/json.hpp>

#include <future>

#include "certcollect/collector/certificate_collection.h"
#include "certcollect/collector/configuration.h"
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
        return Error::withDescription(kBrvReplyErrorDomain, kBrvReplyNotJSON,
                                      "The reply body is larger than a registration server's reply");
    // Without exceptions: text that is no JSON gives a discarded value.
    const nlohmann::json json = nlohmann::json::parse(body.begin(), body.end(), nullptr, false);
    if (json.is_discarded())
        return Error::withDescription(kBrvReplyErrorDomain, kBrvReplyNotJSON,
                                      "The reply body is not valid JSON");
    BrvReplyBody parsed;
    if (json.is_object()) {
        auto found = json.find(kBrvSUInfoKey);
        if (found != json.end() && found->is_string())
            parsed.suinfo = found->get<std::string>();
    }
    // Its top level only: printing the whole tree would recurse as deep as a hostile reply nests.
    if (json.is_object()) {
        Value::Dict shown;
        for (const auto& [key, value] : json.items())
            shown[key] = value.is_string() ? Value(value.get<std::string>().substr(0, kBrvShownReplyLength))
                                           : Value(value.type_name());
        parsed.shown = Value(std::move(shown));
    } else {
        parsed.shown = Value(json.type_name());
    }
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

bool BrvSessionManager::handleResponse(const std::optional<platform::YrxHTTPURLResponse>& response) {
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

void BrvSessionManager::handleData(const Value::Data& data) {
    transactions().beginTransaction(kHandleDataTransaction);
    FQZ_LOG(7, "%@", std::string("didReceiveData"));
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

void BrvSessionManager::handleCompletion(const std::optional<Error>& error) {
    transactions().beginTransaction(kHandleCompletionTransaction);
    transactions().endTransaction(kInFlightTransaction);
    FQZ_LOG(7, "%@, %@", std::string("didCompleteWithError"), error);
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

namespace svx::certcollect {

BrvSessionManager::BrvSessionManager() = default;

BrvSessionManager& BrvSessionManager::sharedManager() {
    // Never destroyed: its session's delegate calls may come until the process ends.
    static const std::shared_ptr<BrvSessionManager> manager(new BrvSessionManager());
    return *manager;
}

std::shared_ptr<platform::YrxURLSession> BrvSessionManager::daemonSession() {
    std::lock_guard lock(m_mutex);
    if (!m_session)
        m_session = platform::YrxURLSession::create(
            {.discretionary = false,
             .caCertificateFile = BrvConfiguration::sharedConfiguration().caCertificateFile()},
            weak_from_this());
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
    sharedManager().daemonSession()->getAllTasks(
        [completion =
             std::move(completion)](std::vector<std::shared_ptr<platform::YrxURLSessionDataTask>> tasks) {
            for (const auto& task : tasks) {
                FQZ_LOG(6, "Force cancelling old task : %@", task->originalRequest().logDescription());
                task->cancel();
            }
            if (completion)
                completion();
        });
}

void BrvSessionManager::sendOrResume() {
    transactions().beginTransaction(kSendOrResumeTransaction);
    const std::shared_ptr<platform::YrxURLSession> session = daemonSession();
    // The session answers on its delegate queue; this block waits for it ("getAllTasks").
    auto answered =
        std::make_shared<std::promise<std::vector<std::shared_ptr<platform::YrxURLSessionDataTask>>>>();
    auto answer = answered->get_future();
    session->getAllTasks([answered](auto tasks) { answered->set_value(std::move(tasks)); });
    bool underWay = false;
    for (const auto& task : answer.get()) {
        if (task->state() == platform::YrxURLSessionTaskState::Suspended) {
            FQZ_LOG(6, "Resuming previously queued ZMV request");
            task->resume();
            underWay = true;
        } else if (task->state() == platform::YrxURLSessionTaskState::Running) {
            FQZ_LOG(6, "Previously queued ZMV request was already running - nothing to do.");
            underWay = true;
        }
    }
    if (underWay) {
        transactions().endTransaction(kSendOrResumeTransaction);
        return;
    }
    std::optional<platform::YrxURLRequest> request;
    std::optional<Error> error;
    {
        BrvFederateRequest federate;  // released with the attempt's signing key
        request = federate.buildRequest(&error);
    }
    if (!request) {
        FQZ_LOG(3, "The request could not be constructed.");
        transactions().endTransaction(kSendOrResumeTransaction);
        BrvDaemon::sharedDaemon().taskFinished(error);
        return;
    }
    const std::shared_ptr<platform::YrxURLSessionDataTask> task =
        session->dataTaskWithRequest(std::move(*request));
    if (!task) {
        transactions().endTransaction(kSendOrResumeTransaction);
        return;  // the session is being invalidated: its end starts the request again
    }
    transactions().beginTransaction(kInFlightTransaction);
    task->resume();
    BrvEventLogger::sharedLogger().logEvent(kBrvEventSendingZMVRequest);
    transactions().endTransaction(kSendOrResumeTransaction);
}

void BrvSessionManager::willSendRequestForEstablishedConnection(
    const std::shared_ptr<platform::YrxURLSession>&, const std::shared_ptr<platform::YrxURLSessionDataTask>&,
    const platform::YrxURLRequest& request, std::function<void(platform::YrxURLRequest)> completion) {
    FQZ_LOG(7, "%@ - %@", std::string("willSendRequestForEstablishedConnection"), request.logDescription());
    completion(request);
}

void BrvSessionManager::didReceiveResponse(
    const std::shared_ptr<platform::YrxURLSession>&, const std::shared_ptr<platform::YrxURLSessionDataTask>&,
    const platform::YrxHTTPURLResponse& response,
    std::function<void(platform::YrxURLSessionResponseDisposition)> completion) {
    const bool allow = handleResponse(response);
    completion(allow ? platform::YrxURLSessionResponseDisposition::Allow
                     : platform::YrxURLSessionResponseDisposition::Cancel);
}

void BrvSessionManager::didReceiveData(const std::shared_ptr<platform::YrxURLSession>&,
                                       const std::shared_ptr<platform::YrxURLSessionDataTask>&,
                                       const Value::Data& data) {
    handleData(data);
}

void BrvSessionManager::didCompleteWithError(const std::shared_ptr<platform::YrxURLSession>&,
                                             const std::shared_ptr<platform::YrxURLSessionDataTask>&,
                                             const std::optional<Error>& error) {
    handleCompletion(error);
}

void BrvSessionManager::didBecomeInvalidWithError(const std::shared_ptr<platform::YrxURLSession>& session,
                                                  const std::optional<Error>& error) {
    FQZ_LOG(3, "Federate Session became invalid %@", error);
    {
        std::lock_guard lock(m_mutex);
        if (m_session == session)
            m_session.reset();
    }
    sendOrResumeFederateRequest();
}

}  // namespace svx::certcollect
