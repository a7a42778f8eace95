#include "platform/http.h"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "platform/curl_library.h"
#include "platform/format.h"
#include "platform/log.h"
#include "platform/message_constants.h"

namespace svx::platform {

namespace {

constexpr const char* kLogCategory = "HTTP";
// How long the loader's thread waits for the network before it looks at cancellations again.
constexpr int kPollMilliseconds = 250;

Error urlError(std::int64_t code, std::string description) {
    return Error::withDescription(kVroURLErrorDomain, code, std::move(description));
}

struct Settings {
    bool disableKeepAlive;
    std::int64_t keepAliveMilliseconds;
    std::optional<std::string> caCertificateFile;
};

}  // namespace

struct YrxRemoteURLConnection::Result {
    std::optional<YrxHTTPURLResponse> response;
    Value::Data data;
    std::optional<Error> error;
};

// Where a finished transfer hands its result: the connection's completion queue while the
// connection lives and is not cancelled. The loader's thread never holds the connection itself, so
// the connection (and what its completion holds) is only ever released where its owner drops it.
struct YrxRemoteURLConnection::Handoff {
    std::mutex mutex;
    bool open = true;  // guarded by mutex
    Queue* queue = nullptr;
    std::weak_ptr<YrxRemoteURLConnection> connection;
    std::shared_ptr<std::atomic<bool>> cancelled;

    void deliver(Result result) {
        std::lock_guard lock(mutex);
        if (!open || cancelled->load())
            return;
        queue->async([connection = connection, result = std::move(result)]() mutable {
            if (const auto self = connection.lock())
                self->finishOnQueue(std::move(result));
        });
    }
    void close() {
        std::lock_guard lock(mutex);
        open = false;
    }
};

namespace {

// One load on the loader's thread.
struct Load {
    YrxURLRequest request;  // its body stays here while curl reads it
    Settings settings;
    std::shared_ptr<YrxRemoteURLConnection::Handoff> handoff;
    CURL* easy = nullptr;
    curl_slist* headers = nullptr;
    Value::Data body;
    Value::Dict headerFields;
    bool tooLarge = false;
    CurlLibrary::RedirectGuard redirects;
};

std::size_t writeBody(char* data, std::size_t size, std::size_t count, void* context) {
    auto* load = static_cast<Load*>(context);
    const std::size_t bytes = size * count;
    if (load->body.size() + bytes > kYrxMaxResponseBodySize) {
        load->tooLarge = true;
        return 0;
    }
    load->body.insert(load->body.end(), data, data + bytes);
    return bytes;
}

std::size_t writeHeader(char* data, std::size_t size, std::size_t count, void* context) {
    auto* load = static_cast<Load*>(context);
    const std::size_t bytes = size * count;
    const std::string_view line(data, bytes);
    // Each response of a redirect chain starts with its status line: keep only the last's headers.
    if (line.starts_with("HTTP/")) {
        load->headerFields.clear();
        return bytes;
    }
    std::string name;
    std::string value;
    if (load->headerFields.size() < kYrxMaxHeaderFields && CurlLibrary::parseHeaderLine(line, name, value))
        load->headerFields[name] = Value(std::move(value));
    return bytes;
}

// The direct loads of the process, on libcurl's multi interface on one thread of the loader's own:
// a load may wait for its server for minutes (the client chooses up to 600 s), and none of that
// waiting may hold a thread of the shared pool, which the listener and the connections need.
// Created on first use and never destroyed, like the dispatcher: its thread is not joined.
class ConnectionLoader {
  public:
    static ConnectionLoader& shared() {
        static ConnectionLoader* const loader = new ConnectionLoader();
        return *loader;
    }

    // From any thread; the result goes to the load's handoff.
    void start(std::unique_ptr<Load> load) {
        {
            std::lock_guard lock(m_mutex);
            m_incoming.push_back(std::move(load));
        }
        wake();
    }
    // Makes the thread look at its loads at once (a cancellation, a new load).
    void wake() {
        if (m_multi)
            m_library->multiWakeup(m_multi);
    }

  private:
    ConnectionLoader() : m_library(CurlLibrary::shared()) {
        if (m_library)
            m_multi = m_library->multiInit();
        if (m_multi)
            std::thread([this] { run(); }).detach();
        else
            SVX_LOG_ERROR(kLogCategory, "Cannot start the loader: no HTTP transfers");
    }

    void run() {
        for (;;) {
            std::vector<std::unique_ptr<Load>> incoming;
            {
                std::lock_guard lock(m_mutex);
                incoming.swap(m_incoming);
            }
            for (auto& load : incoming)
                add(std::move(load));
            int running = 0;
            m_library->multiPerform(m_multi, &running);
            int left = 0;
            while (CURLMsg* message = m_library->multiInfoRead(m_multi, &left)) {
                if (message->msg != CURLMSG_DONE)
                    continue;
                const CURLcode code = message->data.result;
                CURL* easy = message->easy_handle;
                if (auto load = take(easy))
                    load->handoff->deliver(result(*load, code));
            }
            // Cancelled loads stop at once, whether or not their server answers.
            for (std::size_t i = 0; i < m_active.size();) {
                if (m_active[i]->handoff->cancelled->load()) {
                    release(*m_active[i]);
                    m_active.erase(m_active.begin() + static_cast<std::ptrdiff_t>(i));
                } else {
                    ++i;
                }
            }
            m_library->multiPoll(m_multi, nullptr, 0, kPollMilliseconds, nullptr);
        }
    }

    void add(std::unique_ptr<Load> load) {
        if (load->handoff->cancelled->load())
            return;
        load->easy = m_library->easyInit();
        if (!load->easy) {
            load->handoff->deliver({.error = urlError(kVroURLErrorUnknown, "Cannot start a transfer")});
            return;
        }
        CURL* easy = load->easy;
        load->headers = m_library->configureRequest(easy, load->request, kYrxMaxRedirects,
                                                    load->settings.caCertificateFile, load->redirects);
        m_library->easySetopt(easy, CURLOPT_WRITEFUNCTION, writeBody);
        m_library->easySetopt(easy, CURLOPT_WRITEDATA, load.get());
        m_library->easySetopt(easy, CURLOPT_HEADERFUNCTION, writeHeader);
        m_library->easySetopt(easy, CURLOPT_HEADERDATA, load.get());
        if (load->settings.disableKeepAlive)
            m_library->easySetopt(easy, CURLOPT_FORBID_REUSE, 1L);
        if (load->settings.keepAliveMilliseconds > 0) {
            m_library->easySetopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
            m_library->easySetopt(easy, CURLOPT_TCP_KEEPIDLE,
                                  std::max(1L, static_cast<long>(std::min<std::int64_t>(
                                                   load->settings.keepAliveMilliseconds / 1000, 86400))));
        }
        if (m_library->multiAddHandle(m_multi, easy) != CURLM_OK) {
            release(*load);
            load->handoff->deliver({.error = urlError(kVroURLErrorUnknown, "Cannot start a transfer")});
            return;
        }
        m_active.push_back(std::move(load));
    }

    std::unique_ptr<Load> take(CURL* easy) {
        for (auto it = m_active.begin(); it != m_active.end(); ++it) {
            if ((*it)->easy != easy)
                continue;
            std::unique_ptr<Load> load = std::move(*it);
            m_active.erase(it);
            return load;
        }
        return nullptr;
    }

    YrxRemoteURLConnection::Result result(Load& load, CURLcode code) {
        YrxRemoteURLConnection::Result result;
        if (code != CURLE_OK) {
            std::int64_t urlCode = CurlLibrary::urlErrorCodeForCurl(code);
            std::string description = format("The transfer failed: %s", m_library->easyStrerror(code));
            if (load.tooLarge) {
                urlCode = kVroURLErrorDataLengthExceedsMaximum;
            } else if (load.redirects.refusal) {
                urlCode = kVroURLErrorUnsupportedURL;
                description = *load.redirects.refusal;
            }
            result.error = urlError(urlCode, std::move(description));
        } else {
            long status = 0;
            long version = 0;
            char* effectiveURL = nullptr;
            m_library->easyGetinfo(load.easy, CURLINFO_RESPONSE_CODE, &status);
            m_library->easyGetinfo(load.easy, CURLINFO_HTTP_VERSION, &version);
            m_library->easyGetinfo(load.easy, CURLINFO_EFFECTIVE_URL, &effectiveURL);
            result.response = YrxHTTPURLResponse{.url = effectiveURL ? std::string(effectiveURL) : load.request.url,
                                                 .statusCode = status,
                                                 .headerFields = std::move(load.headerFields),
                                                 .httpVersion = CurlLibrary::httpVersionName(version)};
            result.data = std::move(load.body);
        }
        release(load);
        return result;
    }

    void release(Load& load) {
        if (load.easy) {
            m_library->multiRemoveHandle(m_multi, load.easy);
            m_library->easyCleanup(load.easy);
        }
        load.easy = nullptr;
        if (load.headers)
            m_library->slistFreeAll(load.headers);
        load.headers = nullptr;
    }

    const CurlLibrary* const m_library;
    CURLM* m_multi = nullptr;
    std::mutex m_mutex;
    std::vector<std::unique_ptr<Load>> m_incoming;  // guarded by m_mutex
    std::vector<std::unique_ptr<Load>> m_active;    // the thread's alone
};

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
    stopLoad();
}

void YrxRemoteURLConnection::stopLoad() {
    m_cancelled->store(true);
    if (m_handoff) {
        m_handoff->close();
        ConnectionLoader::shared().wake();
    }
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
    if (const std::optional<std::string> refusal = CurlLibrary::headerFieldsRefusal(m_request)) {
        finish({.error = urlError(kVroURLErrorUnknown, *refusal)});
        return;
    }
    if (!CurlLibrary::shared()) {
        finish({.error = urlError(kVroURLErrorUnknown, "Cannot start a transfer")});
        return;
    }
    m_handoff = std::make_shared<Handoff>();
    m_handoff->queue = m_configuration.completionQueue;
    m_handoff->connection = weak_from_this();
    m_handoff->cancelled = m_cancelled;
    auto load = std::make_unique<Load>();
    load->request = m_request;
    load->settings = Settings{.disableKeepAlive = m_disableKeepAlive,
                              .keepAliveMilliseconds = m_keepAliveWifi,
                              .caCertificateFile = m_configuration.caCertificateFile};
    load->handoff = m_handoff;
    ConnectionLoader::shared().start(std::move(load));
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
    stopLoad();
    if (m_configuration.completionQueue->isCurrent())
        m_completion = nullptr;
    else
        m_configuration.completionQueue->async([self = shared_from_this()] { self->m_completion = nullptr; });
}

}  // namespace svx::platform
