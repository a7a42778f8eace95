#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <set>
#include <utility>

#include "platform/clock.h"
#include "platform/curl_library.h"
#include "platform/format.h"
#include "platform/log.h"
#include "platform/message_delivery_http.h"
#include "platform/message_wire.h"

namespace svx::platform {

namespace {

constexpr const char* kLogCategory = "MessageDelivery";
// Loading layer code for plain http to a host that is not this machine.
constexpr std::int64_t kVroURLErrorInsecureConnection = -1022;

Error urlError(std::int64_t code, std::string description) {
    return Error::withDescription(kVroURLErrorDomain, code, std::move(description));
}

Error deliveryError(std::int64_t code, std::string description) {
    return Error::withDescription(kMessageDeliveryErrorDomain, code, std::move(description));
}

bool isLoopbackHost(const std::string& host) {
    return host == "127.0.0.1" || host == "localhost" || host == "::1" || host == "[::1]";
}

// Plain http only to this machine: a request carries device identities and signatures.
std::optional<Error> checkScheme(const std::string& url) {
    const CurlLibrary* const curl = CurlLibrary::shared();
    CURLU* handle = curl ? curl->url() : nullptr;
    if (!handle)
        return urlError(kVroURLErrorBadURL, "Cannot parse the URL");
    std::optional<Error> error;
    char* scheme = nullptr;
    char* host = nullptr;
    if (curl->urlSet(handle, CURLUPART_URL, url.c_str(), 0) != CURLUE_OK ||
        curl->urlGet(handle, CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK ||
        curl->urlGet(handle, CURLUPART_HOST, &host, 0) != CURLUE_OK) {
        error = urlError(kVroURLErrorBadURL, "The bag's URL cannot be parsed");
    } else if (std::string(scheme) == "http" && !isLoopbackHost(host)) {
        error = urlError(kVroURLErrorInsecureConnection, "Plain http is allowed only to this machine");
    } else if (std::string(scheme) != "http" && std::string(scheme) != "https") {
        error = urlError(kVroURLErrorUnsupportedURL, "Only http and https URLs are supported");
    }
    curl->free(scheme);
    curl->free(host);
    curl->urlCleanup(handle);
    return error;
}

struct AttemptResult {
    std::optional<Error> error;  // transport failure: no reply
    long status = 0;
    Value::Dict headers;  // names in lower case
    Value::Data body;
    double seconds = 0;  // real time the attempt took
};

struct Transfer {
    Value::Data body;
    Value::Dict headers;
    bool tooLarge = false;
};

std::size_t writeBody(char* data, std::size_t size, std::size_t count, void* context) {
    auto* transfer = static_cast<Transfer*>(context);
    const std::size_t bytes = size * count;
    if (transfer->body.size() + bytes > VroMessageWire::kMaxReplySize) {
        transfer->tooLarge = true;
        return 0;
    }
    transfer->body.insert(transfer->body.end(), data, data + bytes);
    return bytes;
}

std::size_t writeHeader(char* data, std::size_t size, std::size_t count, void* context) {
    auto* transfer = static_cast<Transfer*>(context);
    const std::size_t bytes = size * count;
    std::string name;
    std::string value;
    if (transfer->headers.size() >= 256 ||
        !CurlLibrary::parseHeaderLine(std::string_view(data, bytes), name, value))
        return bytes;
    transfer->headers[name] = Value(std::move(value));
    return bytes;
}

AttemptResult perform(const VroWireRequest& request, double timeoutSeconds,
                      const std::optional<std::string>& caCertificateFile) {
    AttemptResult result;
    const auto started = std::chrono::steady_clock::now();
    const CurlLibrary* const library = CurlLibrary::shared();
    CURL* curl = library ? library->easyInit() : nullptr;
    if (!curl) {
        result.error = urlError(kVroURLErrorUnknown, "Cannot start a transfer");
        return result;
    }
    Transfer transfer;
    curl_slist* headers = nullptr;
    for (const auto& [name, value] : request.headers)
        headers = library->slistAppend(headers, (name + ": " + value).c_str());
    // curl would add "Expect: 100-continue" to larger bodies and wait for it.
    headers = library->slistAppend(headers, "Expect:");
    const long timeoutMilliseconds = std::max(1L, static_cast<long>(std::ceil(timeoutSeconds * 1000.0)));

    library->easySetopt(curl, CURLOPT_URL, request.url.c_str());
    library->configureSecureTransfer(curl, caCertificateFile);
    library->easySetopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    library->easySetopt(curl, CURLOPT_TIMEOUT_MS, timeoutMilliseconds);
    library->easySetopt(curl, CURLOPT_CONNECTTIMEOUT_MS, timeoutMilliseconds);
    library->easySetopt(curl, CURLOPT_HTTPHEADER, headers);
    library->easySetopt(curl, CURLOPT_WRITEFUNCTION, writeBody);
    library->easySetopt(curl, CURLOPT_WRITEDATA, &transfer);
    library->easySetopt(curl, CURLOPT_HEADERFUNCTION, writeHeader);
    library->easySetopt(curl, CURLOPT_HEADERDATA, &transfer);
    if (request.method == "GET") {
        library->easySetopt(curl, CURLOPT_HTTPGET, 1L);
    } else {
        library->easySetopt(curl, CURLOPT_POST, 1L);
        library->easySetopt(curl, CURLOPT_POSTFIELDS, request.body.data());
        library->easySetopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    }

    const CURLcode code = library->easyPerform(curl);
    if (code != CURLE_OK) {
        const std::int64_t urlCode =
            transfer.tooLarge ? kVroURLErrorDataLengthExceedsMaximum : CurlLibrary::urlErrorCodeForCurl(code);
        result.error = urlError(urlCode, format("The transfer failed: %s", library->easyStrerror(code)));
    } else {
        library->easyGetinfo(curl, CURLINFO_RESPONSE_CODE, &result.status);
        result.headers = std::move(transfer.headers);
        result.body = std::move(transfer.body);
    }
    library->slistFreeAll(headers);
    library->easyCleanup(curl);
    result.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    return result;
}

// The names of a request's body keys and headers, for the required-keys check.
std::set<std::string, std::less<>> presentKeys(const SVXBaseMessage& message, const VroWireRequest& request) {
    std::set<std::string, std::less<>> keys;
    if (std::optional<Value::Dict> body = message.messageBody())
        for (const auto& [key, value] : *body)
            keys.insert(key);
    for (const auto& [name, value] : request.headers)
        keys.insert(name);
    return keys;
}

}  // namespace

struct VroHTTPMessageDelivery::Core : std::enable_shared_from_this<Core> {
    Configuration configuration;
    Queue* completionQueue = nullptr;
    // Bumped by invalidate(): a send of an older generation is abandoned.
    std::atomic<std::uint64_t> generation{0};

    // One send of one request; touched on the completion queue, except by the attempt in flight,
    // which reads only `request`.
    struct Send {
        std::shared_ptr<SVXBaseMessage> message;
        std::string url;
        VroWireRequest request;
        bool headersArrived = false;  // the device headers or their time-out, whichever came first
        double remaining = 0;         // seconds of the time-out left
        double nextDelay = 0;
        int timeoutRetries = 0;
        int attempts = 0;
        std::uint64_t generation = 0;
    };

    // Whether `send` was abandoned by an invalidate(); its completion must not run.
    bool abandoned(const std::shared_ptr<Send>& send) const {
        if (send->generation == generation.load())
            return false;
        SVX_LOG_DEBUG(kLogCategory, "Dropping %@: the delivery was invalidated", send->message->className());
        return true;
    }

    void finish(const std::shared_ptr<Send>& send, std::optional<Error> error, std::int64_t resultCode) {
        if (abandoned(send))
            return;
        if (error)
            SVX_LOG_ERROR(kLogCategory, "%@ ended without a reply after %d attempts: %@",
                          send->message->className(), send->attempts, *error);
        VroMessageDelivery::completeLater(*completionQueue, send->message, std::move(error), resultCode);
    }

    void start(const std::shared_ptr<Send>& send, const std::optional<Value::Dict>& deviceHeaders) {
        if (send->headersArrived)
            return;
        send->headersArrived = true;
        if (abandoned(send))
            return;
        const SVXBaseMessage& message = *send->message;
        if (!deviceHeaders)
            SVX_LOG_DEBUG(kLogCategory, "Sending %@ without device-authentication headers",
                          message.className());
        Result<VroWireRequest> request =
            VroMessageWire::buildHTTPRequest(message, send->url, deviceHeaders.value_or(Value::Dict{}),
                                             configuration.userAgent, Clock::now().unixTime());
        if (!request) {
            finish(send, request.error(), VroMessageDelivery::resultCodeForError(request.error()));
            return;
        }
        send->request = std::move(*request);
        const auto present = presentKeys(message, send->request);
        Value::Array missing;
        for (const std::string& key : message.requiredKeys())
            if (!present.contains(key))
                missing.emplace_back(key);
        if (!missing.empty()) {
            finish(
                send,
                Error(kMessageDeliveryErrorDomain, kMessageDeliveryErrorMissingRequiredKeys,
                      {{kErrorDescriptionKey, Value(format("%@ lacks required keys", message.className()))},
                       {kMessageDeliveryMissingKey, Value(std::move(missing))}}),
                kVroResultCodeNoReply);
            return;
        }
        if (message.payloadCanBeLogged())
            SVX_LOG_DEBUG(kLogCategory, "Sending %@ (%zu body bytes) to %@", message.description(),
                          send->request.body.size(), message.bagKey());
        else
            SVX_LOG_DEBUG(kLogCategory, "Sending %@", message.className());
        attempt(send);
    }

    void attempt(const std::shared_ptr<Send>& send) {
        ++send->attempts;
        const double timeout = send->remaining;
        Queue::global(QoS::Utility).async([self = shared_from_this(), send, timeout] {
            AttemptResult result = perform(send->request, timeout, self->configuration.caCertificateFile);
            self->completionQueue->async([self, send, result = std::move(result)]() mutable {
                self->attemptEnded(send, std::move(result));
            });
        });
    }

    void attemptEnded(const std::shared_ptr<Send>& send, AttemptResult result) {
        if (abandoned(send))
            return;
        SVXBaseMessage& message = *send->message;
        send->remaining -= result.seconds;
        if (result.error) {
            const Error& error = *result.error;
            if (error.domain() == kVroURLErrorDomain && error.code() == kVroURLErrorTimedOut &&
                message.wantsExtraTimeoutRetry() && send->timeoutRetries < message.maxTimeoutRetries()) {
                ++send->timeoutRetries;
                send->remaining = message.timeout();
                SVX_LOG_DEFAULT(kLogCategory, "%@ timed out, trying again (%d of %d)", message.className(),
                                send->timeoutRetries, message.maxTimeoutRetries());
                attempt(send);
                return;
            }
            const bool transient = message.wantsManagedRetries() && configuration.isTransient &&
                                   configuration.isTransient(error);
            if (transient && send->nextDelay < send->remaining) {
                const double delay = send->nextDelay;
                send->remaining -= delay;
                send->nextDelay = std::min(send->nextDelay * 2, configuration.maxRetryDelay);
                SVX_LOG_DEFAULT(kLogCategory, "%@ failed (%@ %lld), trying again in %.2f s",
                                message.className(), error.domain(), error.code(), delay);
                completionQueue->asyncAfter(delay, [self = shared_from_this(), send] {
                    if (!self->abandoned(send))
                        self->attempt(send);
                });
                return;
            }
            finish(send, error, VroMessageDelivery::resultCodeForError(error));
            return;
        }
        if (result.status < 200 || result.status > 299) {
            finish(
                send,
                Error(kMessageDeliveryErrorDomain, kMessageDeliveryErrorHTTPStatus,
                      {{kErrorDescriptionKey, Value(format("The server answered HTTP %ld", result.status))},
                       {kMessageDeliveryHTTPStatusKey, Value(static_cast<std::int64_t>(result.status))}}),
                result.status);
            return;
        }
        const Value& encoding = result.headers.contains("content-encoding")
                                    ? result.headers.find("content-encoding")->second
                                    : Value();
        const std::optional<std::string_view> contentEncoding =
            encoding.asString() ? std::optional<std::string_view>(*encoding.asString()) : std::nullopt;
        Result<Value::Dict> reply = VroMessageWire::decodeReply(contentEncoding, result.body);
        if (!reply) {
            finish(send, reply.error(), kVroResultCodeNoReply);
            return;
        }
        const Result<std::int64_t> resultCode = VroMessageDelivery::resultCodeForReply(*reply);
        if (!resultCode) {
            finish(send, resultCode.error(), VroMessageDelivery::resultCodeForError(resultCode.error()));
            return;
        }
        // On the completion queue already: read the reply, then complete, in this task.
        message.handleResponseHeaders(result.headers);
        message.setResponseDictionary(*reply);
        message.handleResponseDictionary(*reply);
        if (const SVXBaseMessage::CompletionBlock completion = message.completionBlock())
            completion(send->message, std::nullopt, *resultCode);
    }
};

VroHTTPMessageDelivery::VroHTTPMessageDelivery(Configuration configuration)
    : m_core(std::make_shared<Core>()) {
    m_core->configuration = std::move(configuration);
    Configuration& c = m_core->configuration;
    m_core->completionQueue = c.completionQueue ? c.completionQueue : &Queue::main();
    if (!c.bag)
        c.bag = ServerBag::sharedInstanceForBagType(ServerBagType::Messaging);
    if (!c.headerProvider)
        c.headerProvider = DeviceAuthenticationHeaderProvider::platformProvider();
}

VroHTTPMessageDelivery::~VroHTTPMessageDelivery() = default;

bool VroHTTPMessageDelivery::sendMessage(std::shared_ptr<SVXBaseMessage> message) {
    if (!message)
        return false;
    Queue& queue = *m_core->completionQueue;
    if (std::optional<Error> refusal = prerequisiteError(*message)) {
        completeLater(queue, std::move(message), std::move(refusal), kVroResultCodeNoReply);
        return false;
    }
    const std::optional<std::string> bagKey = message->wantsBagKey() ? message->bagKey() : std::nullopt;
    const std::optional<std::string> url =
        bagKey ? m_core->configuration.bag->urlForKey(*bagKey) : std::nullopt;
    if (!url) {
        SVX_LOG_ERROR(kLogCategory, "No URL for %@ (bag key %@), not sending it", message->className(),
                      bagKey);
        completeLater(queue, std::move(message),
                      deliveryError(kMessageDeliveryErrorNoServer,
                                    format("The server bag has no URL for %@", bagKey.value_or("(none)"))),
                      kVroResultCodeNoReply);
        return false;
    }
    if (std::optional<Error> refusal = checkScheme(*url)) {
        completeLater(queue, std::move(message), *refusal, resultCodeForError(*refusal));
        return false;
    }

    auto send = std::make_shared<Core::Send>();
    send->message = std::move(message);
    send->url = *url;
    send->remaining = send->message->timeout();
    send->nextDelay = m_core->configuration.initialRetryDelay;
    send->generation = m_core->generation.load();
    const double headersTimeout = send->message->kolvaneHeadersTimeout();
    // Whichever comes first starts the send: the headers or their time-out.
    queue.asyncAfter(headersTimeout, [core = m_core, send] { core->start(send, std::nullopt); });
    m_core->configuration.headerProvider->fetchHeaders(
        *send->message, queue,
        [core = m_core, send](std::optional<Value::Dict> headers) { core->start(send, headers); });
    return true;
}

void VroHTTPMessageDelivery::invalidate() {
    SVX_LOG_DEFAULT(kLogCategory, "Invalidated: abandoning the requests in hand");
    ++m_core->generation;
}

}  // namespace svx::platform
