#include "platform/http.h"

#include <cmath>
#include <utility>

#include "platform/curl_library.h"
#include "platform/format.h"
#include "platform/log.h"
#include "platform/message_constants.h"

namespace svx::platform {

namespace {

constexpr const char* kLogCategory = "HTTP";

Error urlError(std::int64_t code, std::string description) {
    return Error::withDescription(kVroURLErrorDomain, code, std::move(description));
}

struct Transfer {
    Value::Data body;
    Value::Dict headers;
    bool tooLarge = false;
    std::shared_ptr<std::atomic<bool>> cancelled;
};

std::size_t writeBody(char* data, std::size_t size, std::size_t count, void* context) {
    auto* transfer = static_cast<Transfer*>(context);
    const std::size_t bytes = size * count;
    if (transfer->body.size() + bytes > kYrxMaxResponseBodySize) {
        transfer->tooLarge = true;
        return 0;
    }
    transfer->body.insert(transfer->body.end(), data, data + bytes);
    return bytes;
}

std::size_t writeHeader(char* data, std::size_t size, std::size_t count, void* context) {
    auto* transfer = static_cast<Transfer*>(context);
    const std::size_t bytes = size * count;
    const std::string_view line(data, bytes);
    // Each response of a redirect chain starts with its status line: keep only the last's headers.
    if (line.starts_with("HTTP/")) {
        transfer->headers.clear();
        return bytes;
    }
    std::string name;
    std::string value;
    if (transfer->headers.size() < kYrxMaxHeaderFields && CurlLibrary::parseHeaderLine(line, name, value))
        transfer->headers[name] = Value(std::move(value));
    return bytes;
}

int progress(void* context, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<Transfer*>(context)->cancelled->load() ? 1 : 0;
}

}  // namespace

struct YrxRemoteURLConnection::Result {
    std::optional<YrxHTTPURLResponse> response;
    Value::Data data;
    std::optional<Error> error;
};

namespace {

struct Settings {
    bool disableKeepAlive;
    std::int64_t keepAliveMilliseconds;
    std::optional<std::string> caCertificateFile;
};

YrxRemoteURLConnection::Result perform(const YrxURLRequest& request, const Settings& settings,
                                       const std::shared_ptr<std::atomic<bool>>& cancelled) {
    YrxRemoteURLConnection::Result result;
    const CurlLibrary* const library = CurlLibrary::shared();
    CURL* curl = library ? library->easyInit() : nullptr;
    if (!curl) {
        result.error = urlError(kVroURLErrorUnknown, "Cannot start a transfer");
        return result;
    }
    Transfer transfer{.cancelled = cancelled};
    curl_slist* headers =
        library->configureRequest(curl, request, kYrxMaxRedirects, settings.caCertificateFile);
    library->easySetopt(curl, CURLOPT_WRITEFUNCTION, writeBody);
    library->easySetopt(curl, CURLOPT_WRITEDATA, &transfer);
    library->easySetopt(curl, CURLOPT_HEADERFUNCTION, writeHeader);
    library->easySetopt(curl, CURLOPT_HEADERDATA, &transfer);
    library->easySetopt(curl, CURLOPT_NOPROGRESS, 0L);
    library->easySetopt(curl, CURLOPT_XFERINFOFUNCTION, progress);
    library->easySetopt(curl, CURLOPT_XFERINFODATA, &transfer);
    if (settings.disableKeepAlive)
        library->easySetopt(curl, CURLOPT_FORBID_REUSE, 1L);
    if (settings.keepAliveMilliseconds > 0) {
        library->easySetopt(curl, CURLOPT_TCP_KEEPALIVE, 1L);
        library->easySetopt(curl, CURLOPT_TCP_KEEPIDLE,
                            std::max(1L, static_cast<long>(std::min<std::int64_t>(
                                             settings.keepAliveMilliseconds / 1000, 86400))));
    }

    const CURLcode code = library->easyPerform(curl);
    if (code != CURLE_OK) {
        const std::int64_t urlCode =
            transfer.tooLarge ? kVroURLErrorDataLengthExceedsMaximum : CurlLibrary::urlErrorCodeForCurl(code);
        result.error = urlError(urlCode, format("The transfer failed: %s", library->easyStrerror(code)));
    } else {
        long status = 0;
        long version = 0;
        char* effectiveURL = nullptr;
        library->easyGetinfo(curl, CURLINFO_RESPONSE_CODE, &status);
        library->easyGetinfo(curl, CURLINFO_HTTP_VERSION, &version);
        library->easyGetinfo(curl, CURLINFO_EFFECTIVE_URL, &effectiveURL);
        result.response = YrxHTTPURLResponse{.url = effectiveURL ? std::string(effectiveURL) : request.url,
                                             .statusCode = status,
                                             .headerFields = std::move(transfer.headers),
                                             .httpVersion = CurlLibrary::httpVersionName(version)};
        result.data = std::move(transfer.body);
    }
    library->slistFreeAll(headers);
    library->easyCleanup(curl);
    return result;
}

}  // namespace

YrxRemoteURLConnection::YrxRemoteURLConnection(YrxURLRequest request, Completion completion,
                                               Configuration configuration)
    : m_request(std::move(request)),
      m_completion(std::move(completion)),
      m_configuration(std::move(configuration)) {
    if (!m_configuration.completionQueue)
        m_configuration.completionQueue = &Queue::main();
    if (!m_configuration.messagingBag)
        m_configuration.messagingBag = ServerBag::sharedInstanceForBagType(ServerBagType::Messaging);
}

YrxRemoteURLConnection::~YrxRemoteURLConnection() {
    m_cancelled->store(true);
}

void YrxRemoteURLConnection::load() {
    if (m_started)
        return;
    m_started = true;
    const std::string scheme = YrxSchemeOfURL(m_request.url);
    if (scheme != "http" && scheme != "https") {
        finish({.error = urlError(kVroURLErrorUnsupportedURL, "Only http and https URLs are loaded")});
        return;
    }
    if (m_requireSVXHost) {
        const std::optional<std::string> bagURL = m_configuration.messagingBag->bagURL();
        const std::optional<std::string> serverHost = bagURL ? YrxHostOfURL(*bagURL) : std::nullopt;
        if (!serverHost || YrxHostOfURL(m_request.url) != serverHost) {
            finish({.error = urlError(kVroURLErrorCannotLoadFromNetwork,
                                      "The request may go only to the messaging servers")});
            return;
        }
    }
    if (m_forceCellularIfPossible || m_bundleIdentifierForDataUsage)
        SVX_LOG_DEBUG(kLogCategory, "No cellular interface or data-usage accounts here: loading %@ as usual",
                      m_request.logDescription());
    const Settings settings{.disableKeepAlive = m_disableKeepAlive,
                            .keepAliveMilliseconds = m_keepAliveWifi,
                            .caCertificateFile = m_configuration.caCertificateFile};
    Queue::global(QoS::Utility).async([self = shared_from_this(), settings] {
        Result result = perform(self->m_request, settings, self->m_cancelled);
        self->m_configuration.completionQueue->async(
            [self, result = std::move(result)]() mutable { self->finishOnQueue(std::move(result)); });
    });
}

void YrxRemoteURLConnection::finish(Result result) {
    m_configuration.completionQueue->async([self = shared_from_this(), result = std::move(result)]() mutable {
        self->finishOnQueue(std::move(result));
    });
}

void YrxRemoteURLConnection::finishOnQueue(Result result) {
    if (m_cancelled->load() || !m_completion)
        return;
    Completion completion = std::move(m_completion);
    m_completion = nullptr;
    const std::int64_t status = result.response ? result.response->statusCode : 0;
    completion(result.response, status, result.data, result.error);
}

void YrxRemoteURLConnection::cancel() {
    m_cancelled->store(true);
    if (m_configuration.completionQueue->isCurrent())
        m_completion = nullptr;
    else
        m_configuration.completionQueue->async([self = shared_from_this()] { self->m_completion = nullptr; });
}

}  // namespace svx::platform
