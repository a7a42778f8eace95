/*
 * Posts JSON to an administration server over one URL session and blocks the caller until the
 * reply is in, and keeps a class-wide watch on the default route. connect makes the session and
 * its delegate; performRequest files an Exchange under the task's identifier, starts the task and
 * waits. The delegate gathers the body, has complete turn the outcome into a result code and a
 * parsed reply, and then wakes the waiting caller. m_lock lets one request run at a time, while
 * m_sessionMutex is held only briefly around the session pointers, so disconnect can cancel a
 * request that is still waiting.
 */
#include "plugins/secureelement/brellomin_http.h"

#include <algorithm>
#include <cctype>
#include <chrono>

#include "platform/message_constants.h"
#include "platform/network_availability.h"
#include "plugins/secureelement/json_reply.h"
#include "plugins/secureelement/logger.h"

namespace svx::secureelement {

using platform::Value;

namespace {

// The class-wide reachability: one watch of the default route, one observer (not retained).
struct Availability {
    // Guards both fields below; the watch's callback takes it too.
    std::mutex mutex;
    std::unique_ptr<platform::YrxDefaultRouteReachability> watch;
    NqfBrellominAvailabilityObserver* observer = nullptr;
};

Availability& availability() {
    // Allocated and not deleted, so a callback that comes while the process exits still finds it.
    static Availability* shared = new Availability;
    return *shared;
}

// Stands for the class in the lines of class methods.
const char gClassObject = 0;

#define NQF_CLASS_LOG(level, method, ...) \
    ::svx::secureelement::NqfLogger::log(level, &gClassObject, '+', method, __LINE__, __VA_ARGS__)

// Joins with exactly one slash whatever the two sides bring: "a/b//" and "/c" give "a/b/c". An
// empty component leaves a closing slash, "a/b/".
std::string appendingPathComponent(const std::string& base, const std::string& component) {
    std::string url = base;
    while (!url.empty() && url.back() == '/')
        url.pop_back();
    std::string_view rest = component;
    while (!rest.empty() && rest.front() == '/')
        rest.remove_prefix(1);
    return url + "/" + std::string(rest);
}

// The MIME type of a Content-Type field: before any parameters, lower case.
std::string mimeType(const Value::Dict& headers) {
    // Field names are compared without regard to case, and a Content-Type whose value is not a
    // string is passed over. " Application/JSON; charset=utf-8" gives "application/json"; no such
    // field gives an empty string, which complete rejects for a 200 reply.
    for (const auto& [name, value] : headers) {
        std::string lowered = name;
        // The unsigned char parameter matters: tolower is undefined for the negative values a
        // plain char can have.
        std::transform(lowered.begin(), lowered.end(), lowered.begin(),
                       [](unsigned char c) { return std::tolower(c); });
        const std::string* text = value.asString();
        if (lowered != "content-type" || !text)
            continue;
        // Without a semicolon find returns npos and substr takes the whole text.
        std::string type = text->substr(0, text->find(';'));
        type.erase(std::remove_if(type.begin(), type.end(), [](unsigned char c) { return std::isspace(c); }),
                   type.end());
        std::transform(type.begin(), type.end(), type.begin(),
                       [](unsigned char c) { return std::tolower(c); });
        return type;
    }
    return {};
}

}  // namespace

// One request: what the session reported and whether it is over (the semaphore).
struct NqfBrellominHTTP::Exchange {
    // Logged in place of the response's URL when there is no response.
    std::string requestURL;
    Value::Data body;
    // Stays as it is when the session hands out no task, and performRequest then returns it.
    int result = kNqfResultNoTask;
    std::optional<Value> reply;
    std::mutex mutex;
    std::condition_variable signalled;
    // Set under the mutex once result and reply are final. The waiter tests it, so a spurious
    // wake-up does not end the wait.
    bool done = false;
};

namespace {

// Matches the session's callbacks to the waiting requests by task identifier. The map and the
// waiting caller share ownership of an exchange, so it outlives whichever lets go first.
class SessionDelegate final : public platform::YrxURLSessionDelegate {
  public:
    using Finish =
        std::function<void(NqfBrellominHTTP::Exchange&, const std::optional<platform::YrxHTTPURLResponse>&,
                           const std::optional<platform::Error>&)>;
    explicit SessionDelegate(Finish finish) : m_finish(std::move(finish)) {}

    // Must be called before the task is resumed; data or a completion that came earlier would find
    // no exchange and be dropped.
    void add(std::uint64_t task, std::shared_ptr<NqfBrellominHTTP::Exchange> exchange) {
        std::lock_guard lock(m_mutex);
        m_exchanges[task] = std::move(exchange);
    }

    void didReceiveData(const std::shared_ptr<platform::YrxURLSession>&,
                        const std::shared_ptr<platform::YrxURLSessionDataTask>& task,
                        const Value::Data& data) override {
        if (const auto exchange = find(task->taskIdentifier(), false))
            exchange->body.insert(exchange->body.end(), data.begin(), data.end());
    }

    void didCompleteWithError(const std::shared_ptr<platform::YrxURLSession>&,
                              const std::shared_ptr<platform::YrxURLSessionDataTask>& task,
                              const std::optional<platform::Error>& error) override {
        // Taken out of the map here, so a second completion of the same task finds nothing and
        // does nothing.
        const auto exchange = find(task->taskIdentifier(), true);
        if (!exchange)
            return;
        // Runs before done is set and without the exchange's mutex: the waiter does not look at
        // the result until it sees done.
        m_finish(*exchange, task->response(), error);
        // Holding the mutex while done changes keeps the signal from falling between the waiter's
        // test and its sleep.
        std::lock_guard lock(exchange->mutex);
        exchange->done = true;
        exchange->signalled.notify_all();
    }

  private:
    std::shared_ptr<NqfBrellominHTTP::Exchange> find(std::uint64_t task, bool remove) {
        std::lock_guard lock(m_mutex);
        const auto found = m_exchanges.find(task);
        if (found == m_exchanges.end())
            return nullptr;
        // Copied before the erase, which destroys the map's own pointer.
        auto exchange = found->second;
        if (remove)
            m_exchanges.erase(found);
        return exchange;
    }

    const Finish m_finish;
    std::mutex m_mutex;
    std::map<std::uint64_t, std::shared_ptr<NqfBrellominHTTP::Exchange>> m_exchanges;
};

}  // namespace

bool NqfBrellominHTTP::isAvailable() {
    const auto flags = platform::YrxDefaultRouteReachability::flags();
    // Flags that cannot be read count as not available.
    if (!flags) {
        NQF_CLASS_LOG(3, "isAvailable", "Failed to get network reachability");
        return false;
    }
    return (*flags & platform::kYrxReachable) != 0;
}

int NqfBrellominHTTP::registerForAvailabilityChanges(NqfBrellominAvailabilityObserver* observer,
                                                     platform::Queue* callbackQueue) {
    Availability& shared = availability();
    // Without a queue of its own the caller is told on the global default queue.
    platform::Queue& queue = callbackQueue ? *callbackQueue : platform::Queue::global(platform::QoS::Default);
    std::lock_guard lock(shared.mutex);
    // There is one place for an observer: a second registration replaces the first and its watch.
    shared.observer = observer;
    shared.watch = platform::YrxDefaultRouteReachability::watch(queue, [](std::uint32_t flags) {
        Availability& current = availability();
        NqfBrellominAvailabilityObserver* told = nullptr;
        {
            // Only the pointer is read under the mutex. The observer is called after its release,
            // because registering and unregistering take the same mutex and would block if called
            // from the callback.
            std::lock_guard held(current.mutex);
            told = current.observer;
        }
        if (told)
            told->brellominAvailabilityDidChange((flags & platform::kYrxReachable) != 0);
    });
    return kNqfResultSuccess;
}

int NqfBrellominHTTP::unregisterForAvailabilityChanges(NqfBrellominAvailabilityObserver* observer) {
    Availability& shared = availability();
    // Declared before the lock and so destroyed after it: the watch is torn down with the mutex
    // already released, which matters because its callback takes that mutex.
    std::unique_ptr<platform::YrxDefaultRouteReachability> ended;
    std::lock_guard lock(shared.mutex);
    // Only the registered observer can end the watch. With none registered a null observer
    // matches, and the call succeeds without effect.
    if (observer != shared.observer)
        return kNqfResultUnknownObserver;
    ended = std::move(shared.watch);
    shared.observer = nullptr;
    return kNqfResultSuccess;
}

NqfBrellominHTTP::NqfBrellominHTTP(const std::string& url, const std::string& seid,
                                   std::shared_ptr<platform::Preferences> preferences)
    : m_url(appendingPathComponent(url, seid)), m_ud(std::move(preferences)) {}

NqfBrellominHTTP::~NqfBrellominHTTP() {
    // The delegate's callback holds a bare pointer to this object, so the session is cancelled
    // before the members are destroyed.
    disconnect();
}

platform::Preferences& NqfBrellominHTTP::preferences() {
    return m_ud ? *m_ud : platform::Preferences::shared();
}

// Asked anew for each completed request, so a changed setting needs no new connection. A missing
// or non-boolean value means no verbose lines.
bool NqfBrellominHTTP::logTSM() {
    (void)preferences().synchronize(kNqfPreferencesSuite);
    return preferences().copyValue(kNqfLogTSMKey, kNqfPreferencesSuite).asBool().value_or(false);
}

int NqfBrellominHTTP::connect() {
    std::lock_guard lock(m_sessionMutex);
    // A second connect keeps the open session and succeeds.
    if (m_netSession)
        return kNqfResultSuccess;
    auto delegate = std::make_shared<SessionDelegate>(
        [this](Exchange& exchange, const std::optional<platform::YrxHTTPURLResponse>& response,
               const std::optional<platform::Error>& error) { complete(exchange, response, error); });
    platform::YrxURLSession::Configuration configuration;
    // Read only when a session is made; a later change counts from the next connect after a
    // disconnect.
    configuration.caCertificateFile = m_caCertificateFile;
    m_netSession = platform::YrxURLSession::create(std::move(configuration), delegate);
    if (!m_netSession)
        return kNqfResultNoTask;
    m_delegate = std::move(delegate);
    return kNqfResultSuccess;
}

int NqfBrellominHTTP::disconnect() {
    std::shared_ptr<platform::YrxURLSession> session;
    {
        std::lock_guard lock(m_sessionMutex);
        // A copy, so that the session can be cancelled without holding m_sessionMutex.
        session = m_netSession;
    }
    // Outside the request lock, so that a request waiting for its reply ends now.
    if (session)
        session->invalidateAndCancel();
    std::lock_guard lock(m_sessionMutex);
    // Another thread may have disconnected and connected again in the meantime; its new session
    // must not be dropped here.
    if (m_netSession == session)
        m_netSession.reset();
    return kNqfResultSuccess;
}

int NqfBrellominHTTP::performRequest(const std::string& path, const std::optional<Value>& info,
                                     std::optional<Value>* outResponse) {
    // A caller's earlier reply never passes for this one's.
    if (outResponse)
        outResponse->reset();
    const std::string url = appendingPathComponent(m_url, path);
    platform::YrxURLRequest request;
    // Without info the request is still a POST, with an empty body.
    if (info) {
        auto json = NqfJSONReply::serialize(*info);
        if (!json) {
            NQF_LOG(3, '-', "performRequest:info:response:", "JSON serialization failed: %@", json.error());
            return kNqfResultSerializationFailed;
        }
        request.body.assign(json->begin(), json->end());
    }
    request.url = url;
    request.method = "POST";
    request.headerFields = {{"Content-Type", "application/json"}};
    request.timeoutInterval = kNqfRequestTimeout;

    auto exchange = std::make_shared<Exchange>();
    exchange->requestURL = url;
    // Held until the reply is in, so further callers queue here. Serialization comes earlier, and
    // its failure returns without queueing.
    std::lock_guard requests(m_lock);
    std::shared_ptr<platform::YrxURLSession> session;
    std::shared_ptr<platform::YrxURLSessionDelegate> delegate;
    {
        // Both are copied under one lock, so they belong together, and the copies keep them alive
        // if disconnect drops the session during the request.
        std::lock_guard lock(m_sessionMutex);
        session = m_netSession;
        delegate = m_delegate;
    }
    // Looked at only after the turn has come: a request that queued while the connection was
    // closed ends here.
    if (!session) {
        NQF_LOG(3, '-', "performRequest:info:response:", "connection has been disconnected");
        return kNqfResultDisconnected;
    }
    if (const auto task = session->dataTaskWithRequest(std::move(request))) {
        // The cast holds because connect is where m_delegate is set, and it stores a
        // SessionDelegate.
        static_cast<SessionDelegate&>(*delegate).add(task->taskIdentifier(), exchange);
        task->resume();
        std::unique_lock wait(exchange->mutex);
        // The session's resource time-out: a server that never answers ends the task, which
        // then completes as cancelled.
        if (!exchange->signalled.wait_for(wait, std::chrono::duration<double>(kNqfResourceTimeout),
                                          [&] { return exchange->done; })) {
            // Released during cancel, since the completion takes this mutex before it can set
            // done.
            wait.unlock();
            task->cancel();
            wait.lock();
            // Has no time limit: it relies on the cancelled task still reporting its completion.
            // If the task ended just before the cancel, done is already true and this returns at
            // once.
            exchange->signalled.wait(wait, [&] { return exchange->done; });
        }
    }
    if (outResponse)
        *outResponse = std::move(exchange->reply);
    return exchange->result;
}

void NqfBrellominHTTP::complete(Exchange& exchange,
                                const std::optional<platform::YrxHTTPURLResponse>& response,
                                const std::optional<platform::Error>& error) {
    // Without a response the status is 0, which falls to the default case below when there is no
    // error either.
    const std::int64_t status = response ? response->statusCode : 0;
    const bool verbose = logTSM();
    constexpr const char* kMethod = "URLSession:task:didCompleteWithError:";
    // An error outweighs any status that arrived with it, and a partial body is not parsed.
    // Requests cancelled by disconnect or by the time-out end here too.
    if (error) {
        if (verbose)
            NQF_LOG(7, '-', kMethod, "[TSM] URL: %s", exchange.requestURL);
        NQF_LOG(3, '-', kMethod, "Client error: %@ - %@", Value(static_cast<long long>(error->code())),
                error->localizedDescription());
        exchange.result = error->code() == platform::kVroURLErrorNotConnectedToInternet
                              ? kNqfResultNotConnectedToInternet
                              : kNqfResultTransportError;
        return;
    }
    if (verbose) {
        NQF_LOG(7, '-', kMethod, "[TSM] URL: %s", response ? response->url : exchange.requestURL);
        NQF_LOG(7, '-', kMethod, "[TSM] Server response HTTP status: %d", static_cast<int>(status));
    }
    if (status == 200) {
        const std::string type = response ? mimeType(response->headerFields) : std::string();
        if (type != "application/json") {
            NQF_LOG(3, '-', kMethod, "Unexpected content type: %@", type);
            exchange.result = kNqfResultUnexpectedReply;
            return;
        }
        // An empty body is a success without a reply; only a body that cannot be parsed takes the
        // success back.
        exchange.result = kNqfResultSuccess;
        if (exchange.body.empty()) {
            if (verbose)
                NQF_LOG(7, '-', kMethod, "[TSM] Received 0 bytes, empty body.");
            return;
        }
        auto parsed = NqfJSONReply::parse(exchange.body);
        if (!parsed) {
            NQF_LOG(3, '-', kMethod, "JSON parsing error: %@", parsed.error());
            exchange.result = kNqfResultParseFailed;
            return;
        }
        exchange.reply = std::move(*parsed);
        return;
    }
    NQF_LOG(6, '-', kMethod, "HTTP status: %@", Value(static_cast<long long>(status)));
    // None of these cases reads the body. 204 and 404 look to the caller like a 200 with an empty
    // body: success and no reply. A 201 or a 500 goes to the default.
    switch (status) {
        case 204:
        case 404:
            exchange.result = kNqfResultSuccess;
            break;
        case 412:
            exchange.result = kNqfResultPreconditionFailed;
            break;
        case 503:
            exchange.result = kNqfResultServiceUnavailable;
            break;
        default:
            exchange.result = kNqfResultUnexpectedReply;
            break;
    }
}

}  // namespace svx::secureelement
