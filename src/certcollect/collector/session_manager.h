// Sends the federate request and reads the reply: at most one request in flight, a request the
// session still holds is resumed, the reply's headers and JSON body are read, the receipt is
// stored, the segment-usage information handed on, and every attempt ends with exactly one
// taskFinished() on the daemon. The manager is its own session's delegate; the delegate steps run
// on the session's serial delegate queue, one at a time.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/error.h"
#include "platform/http.h"
#include "platform/url_request.h"
#include "platform/value.h"

namespace svx::certcollect {

inline constexpr const char* kBrvInvalidReasonHeader = "X-Orvale-Invalid-Reason";
inline constexpr const char* kBrvRetryAfterHeader = "X-Orvale-Retry-After";
inline constexpr const char* kBrvReceiptHeader = "x-svc-token";
inline constexpr const char* kBrvSUInfoKey = "suinfo";
inline constexpr const char* kBrvReceiptKey = "receipt";
inline constexpr const char* kBrvErrorRetryAfterKey = "ErrorRetryAfter";
inline constexpr const char* kBrvHiddenErrorReasonKey = "hiddenErrorReason";
// The largest reply body read: more is no reply of the registration server.
inline constexpr std::size_t kBrvMaxReplyBodySize = 1024 * 1024;
// The longest header value taken from a reply.
inline constexpr std::size_t kBrvMaxReplyHeaderLength = 8192;

// A reply body that is no JSON (or too large to be a reply) ends the attempt with this error.
inline constexpr const char* kBrvReplyErrorDomain = "com.orvale.nubra.brevand.ReplyBody";
inline constexpr std::int64_t kBrvReplyNotJSON = 1;

enum BrvSessionManagerErrorCode : std::int64_t {
    kBrvSessionTaskFailed = 1,
    kBrvSessionSUInfoMissingOrRejected = 3,
    kBrvSessionInvalidReason = 4,
    kBrvSessionNoSUInfo = 5,
};

// What the manager reads of a reply's headers; a value that is no text, or too long, is absent.
struct BrvReplyHeaders {
    std::optional<std::string> invalidReason;
    std::optional<std::string> retryAfter;
    std::optional<std::string> receipt;

    static BrvReplyHeaders read(const platform::Value::Dict& headerFields);
};

// A reply body: the parser's error, or whether it holds a "suinfo" text and which.
struct BrvReplyBody {
    std::optional<std::string> suinfo;
    // The body as it may be logged.
    platform::Value shown;

    static platform::Result<BrvReplyBody> parse(const platform::Value::Data& body);
};

// The headers as "Response headers %@" shows them: the receipt only as present, with its length.
platform::Value BrvHeadersForLog(const platform::Value::Dict& headerFields);

class BrvSessionManager : public platform::YrxURLSessionDelegate,
                          public std::enable_shared_from_this<BrvSessionManager> {
  public:
    static BrvSessionManager& sharedManager();

    static void sendOrResumeFederateRequest();
    static void sendOrResumeFederateRequestNow();
    static void cancelFederateRequestWithCompletion(std::function<void()> completion);

    // Made on first use; a session that became invalid is replaced at the next use.
    std::shared_ptr<platform::YrxURLSession> daemonSession();
    std::optional<std::string> retryInterval() const;
    std::optional<std::string> hiddenFailureReason() const;
    std::optional<std::string> receiptString() const;

    // The session's delegate steps.
    void willSendRequestForEstablishedConnection(
        const std::shared_ptr<platform::YrxURLSession>& session,
        const std::shared_ptr<platform::YrxURLSessionDataTask>& task, const platform::YrxURLRequest& request,
        std::function<void(platform::YrxURLRequest)> completion) override;
    void didReceiveResponse(
        const std::shared_ptr<platform::YrxURLSession>& session,
        const std::shared_ptr<platform::YrxURLSessionDataTask>& task,
        const platform::YrxHTTPURLResponse& response,
        std::function<void(platform::YrxURLSessionResponseDisposition)> completion) override;
    void didReceiveData(const std::shared_ptr<platform::YrxURLSession>& session,
                        const std::shared_ptr<platform::YrxURLSessionDataTask>& task,
                        const platform::Value::Data& data) override;
    void didCompleteWithError(const std::shared_ptr<platform::YrxURLSession>& session,
                              const std::shared_ptr<platform::YrxURLSessionDataTask>& task,
                              const std::optional<platform::Error>& error) override;
    void didBecomeInvalidWithError(const std::shared_ptr<platform::YrxURLSession>& session,
                                   const std::optional<platform::Error>& error) override;

  private:
    BrvSessionManager();
    void sendOrResume();

    // A response of another kind than HTTP is none.
    bool handleResponse(const std::optional<platform::YrxHTTPURLResponse>& response);
    void handleData(const platform::Value::Data& data);
    void handleCompletion(const std::optional<platform::Error>& error);
    std::optional<platform::Error> resultOfReply();

    mutable std::mutex m_mutex;
    std::shared_ptr<platform::YrxURLSession> m_session;
    // The reply state: written on the delegate queue only.
    std::optional<platform::Value::Data> m_serverData;
    platform::Value::Dict m_responseHeaders;
    std::optional<std::string> m_retryInterval;
    std::optional<std::string> m_hiddenFailureReason;
    std::optional<std::string> m_receiptString;
};

}  // namespace svx::certcollect
