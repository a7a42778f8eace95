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

class BrvSessionManager {
  public:
    static BrvSessionManager& sharedManager();

    static void sendOrResumeFederateRequest();
    static void sendOrResumeFederateRequestNow();
    static void cancelFederateRequestWithCompletion(std::function<void()> completion);

    std::optional<std::string> retryInterval() const;
    std::optional<std::string> hiddenFailureReason() const;
    std::optional<std::string> receiptString() const;

    struct Session;

  private:
    BrvSessionManager();
    void sendOrResume();
    std::shared_ptr<Session> daemonSession();
    void dropSession(const std::shared_ptr<Session>& session);

    // The delegate steps.
    bool didReceiveResponse(const std::optional<platform::YrxHTTPURLResponse>& response);
    void didReceiveData(const platform::Value::Data& data);
    void didComplete(const std::optional<platform::Error>& error);
    void didBecomeInvalid(const std::optional<platform::Error>& error);

    std::optional<platform::Error> resultOfReply();

    mutable std::mutex m_mutex;
    std::shared_ptr<Session> m_session;
    // The reply state: written on the delegate queue only.
    std::optional<platform::Value::Data> m_serverData;
    platform::Value::Dict m_responseHeaders;
    std::optional<std::string> m_retryInterval;
    std::optional<std::string> m_hiddenFailureReason;
    std::optional<std::string> m_receiptString;
};

}  // namespace svx::certcollect
