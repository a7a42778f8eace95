/*
 * Runs HTTP and HTTPS tasks over one libcurl multi handle per session and reports their progress
 * to a delegate. Public calls change a task's state under the session's mutex, then queue the
 * matching step on a serial transfer queue, where the curl handles are driven. A resumed task
 * first offers its request to the delegate, then start builds its transfer and a pump loop
 * performs, polls and requeues itself while a transfer can move. Curl's callbacks become calls on
 * the delegate queue, and the body is held until the delegate allows the response. Tasks end in
 * finish, which frees the curl handles before completion is recorded.
 */
#include <cmath>
#include <utility>

#include "platform/curl_library.h"
#include "platform/format.h"
#include "platform/http.h"
#include "platform/log.h"
#include "platform/message_constants.h"

namespace svx::platform {

namespace {

constexpr const char* kLogCategory = "HTTP";
// How long one turn of the transfer loop waits for the network before it looks at its queue again.
constexpr int kPollMilliseconds = 200;

Error urlError(std::int64_t code, std::string description) {
    return Error::withDescription(kVroURLErrorDomain, code, std::move(description));
}

Error cancelledError() {
    return urlError(kVroURLErrorCancelled, "cancelled");
}

// Strips blanks and tabs at both ends and line ends at the back, so " close\r\n" gives "close" and
// a bare "\r\n" gives an empty view. The result points into the caller's text and must not outlive
// it.
std::string_view trimmed(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() &&
           (text.back() == '\r' || text.back() == '\n' || text.back() == ' ' || text.back() == '\t'))
        text.remove_suffix(1);
    return text;
}

// Folds ASCII letters only and ignores the locale, which is enough for header names: "location"
// matches "Location".
bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i]))
            return false;
    }
    return true;
}

}  // namespace

// --- delegate defaults ---

void YrxURLSessionDelegate::willSendRequestForEstablishedConnection(
    const std::shared_ptr<YrxURLSession>&, const std::shared_ptr<YrxURLSessionDataTask>&,
    const YrxURLRequest& request, std::function<void(YrxURLRequest)> completion) {
    // The task starts only when this completion is called, so the default passes the request on
    // unchanged.
    completion(request);
}

void YrxURLSessionDelegate::didReceiveResponse(
    const std::shared_ptr<YrxURLSession>&, const std::shared_ptr<YrxURLSessionDataTask>&,
    const YrxHTTPURLResponse&, std::function<void(YrxURLSessionResponseDisposition)> completion) {
    // Allowing by default matters because the body stays paused, and the task open, until a
    // disposition arrives.
    completion(YrxURLSessionResponseDisposition::Allow);
}

void YrxURLSessionDelegate::didReceiveData(const std::shared_ptr<YrxURLSession>&,
                                           const std::shared_ptr<YrxURLSessionDataTask>&,
                                           const Value::Data&) {}

void YrxURLSessionDelegate::didCompleteWithError(const std::shared_ptr<YrxURLSession>&,
                                                 const std::shared_ptr<YrxURLSessionDataTask>&,
                                                 const std::optional<Error>&) {}

void YrxURLSessionDelegate::didBecomeInvalidWithError(const std::shared_ptr<YrxURLSession>&,
                                                      const std::optional<Error>&) {}

// --- the transfer of one task and the session's engine (transfer queue only) ---

struct YrxURLSessionDataTask::Transfer {
    // Raw back pointers, because the session owns its tasks and a task owns its transfer: shared
    // pointers here would form a cycle. Code that queues work for later takes shared_from_this()
    // first.
    YrxURLSession* session = nullptr;
    YrxURLSessionDataTask* task = nullptr;
    YrxURLRequest request;  // what is sent: its body stays here while curl reads it
    CURL* easy = nullptr;
    curl_slist* headers = nullptr;
    // True while the easy handle is in the multi handle. It stays false for a task that was
    // suspended before its transfer was built, and release relies on it to know whether there is
    // something to remove.
    bool added = false;
    Value::Dict headerFields;
    bool responseDelivered = false;
    // Empty until the delegate has decided; onBody accepts no bytes while it is empty.
    std::optional<YrxURLSessionResponseDisposition> disposition;
    bool pausedForResponse = false;  // the body waits for the delegate's disposition
    bool userPaused = false;
    std::optional<CURLcode> doneCode;  // finished, waiting for the disposition
    // Counts accepted bytes only: a chunk that curl holds back is counted when it is given again.
    std::size_t bodyBytes = 0;
    bool tooLarge = false;
    CurlLibrary::RedirectGuard redirects;
};

struct YrxURLSession::Engine {
    const CurlLibrary* library = CurlLibrary::shared();
    // Null when the library is missing or gave no handle. The session still works then, but start
    // fails each task with an error.
    CURLM* multi = nullptr;
    // Keeps at most one pump turn in the queue. It is a plain bool because only steps on the
    // transfer queue touch it.
    bool pumpQueued = false;
};

namespace {

using Transfer = YrxURLSessionDataTask::Transfer;

std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* context);
std::size_t onBody(char* data, std::size_t size, std::size_t count, void* context);

}  // namespace

// The session's private steps, as free functions over its parts: they run on the transfer queue.
struct SessionSteps {
    // Whether any transfer can move without the delegate or a resume (under the session's mutex).
    static bool anyMoving(const std::map<std::uint64_t, std::shared_ptr<YrxURLSessionDataTask>>& tasks) {
        for (const auto& [identifier, task] : tasks) {
            // Tasks without a transfer, suspended, held for a disposition or already done do not
            // count. When no other is left, pump can stop instead of waking every 200 ms for
            // nothing.
            const Transfer* t = task->m_transfer.get();
            if (t && t->added && !t->userPaused && !t->pausedForResponse && !t->doneCode)
                return true;
        }
        return false;
    }
    static void schedulePump(const std::shared_ptr<YrxURLSession>& session);
    static void pump(const std::shared_ptr<YrxURLSession>& session);
    static void start(const std::shared_ptr<YrxURLSession>& session,
                      const std::shared_ptr<YrxURLSessionDataTask>& task, YrxURLRequest request);
    static void resume(const std::shared_ptr<YrxURLSession>& session,
                       const std::shared_ptr<YrxURLSessionDataTask>& task);
    static void suspend(YrxURLSession& session, YrxURLSessionDataTask& task);
    static void finish(const std::shared_ptr<YrxURLSession>& session,
                       const std::shared_ptr<YrxURLSessionDataTask>& task, std::optional<Error> error);
    static void disposition(const std::shared_ptr<YrxURLSession>& session,
                            const std::shared_ptr<YrxURLSessionDataTask>& task,
                            YrxURLSessionResponseDisposition d);
    static void deliverResponse(Transfer& transfer);
    static void deliverData(Transfer& transfer, Value::Data data);
    static void release(YrxURLSession::Engine& engine, Transfer& transfer);
};

namespace {

std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* context) {
    auto* transfer = static_cast<Transfer*>(context);
    // Curl passes one header line per call without a terminating NUL, hence the view with an
    // explicit length. Returning any other number than `bytes` would abort the transfer, so
    // ignored lines return it too.
    const std::size_t bytes = size * count;
    const std::string_view line(data, bytes);
    // Each response (informational, redirected, final) starts with its status line.
    if (line.starts_with("HTTP/")) {
        // Without this, the Location of a followed 307 would still be present in the 200 after it,
        // and deliverResponse would look at fields of the wrong response.
        transfer->headerFields.clear();
        return bytes;
    }
    // A blank line closes the header block, so the collected fields are complete at this point.
    if (trimmed(line).empty()) {
        SessionSteps::deliverResponse(*transfer);
        return bytes;
    }
    // Splitting at the first colon keeps later ones in the value: "X-Test: a b: c" gives "X-Test"
    // and "a b: c". Lines without a colon and fields beyond the limit are dropped without failing
    // the transfer, and a repeated name replaces the earlier value.
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos || transfer->headerFields.size() >= kYrxMaxHeaderFields)
        return bytes;
    const std::string name(trimmed(line.substr(0, colon)));
    if (!name.empty())
        transfer->headerFields[name] = Value(std::string(trimmed(line.substr(colon + 1))));
    return bytes;
}

std::size_t onBody(char* data, std::size_t size, std::size_t count, void* context) {
    auto* transfer = static_cast<Transfer*>(context);
    const std::size_t bytes = size * count;
    if (!transfer->disposition) {
        // Held by curl and given again once the delegate has allowed the response.
        transfer->pausedForResponse = true;
        return CURL_WRITEFUNC_PAUSE;
    }
    // A body of exactly the limit passes, one byte more does not. Returning 0 for a chunk with
    // bytes makes curl end the transfer with a write error, which pump replaces by the clearer
    // error that `tooLarge` selects.
    if (transfer->bodyBytes + bytes > kYrxMaxResponseBodySize) {
        transfer->tooLarge = true;
        return 0;
    }
    transfer->bodyBytes += bytes;
    // The bytes are copied because curl's buffer is valid only during this callback, while the
    // delegate gets them later on its own queue.
    SessionSteps::deliverData(*transfer, Value::Data(data, data + bytes));
    return bytes;
}

}  // namespace

void SessionSteps::schedulePump(const std::shared_ptr<YrxURLSession>& session) {
    YrxURLSession::Engine& engine = *session->m_engine;
    if (engine.pumpQueued)
        return;
    engine.pumpQueued = true;
    session->m_transferQueue->async([session] { pump(session); });
}

void SessionSteps::pump(const std::shared_ptr<YrxURLSession>& session) {
    YrxURLSession::Engine& engine = *session->m_engine;
    // Cleared before anything else so that schedulePump at the end can queue the next turn. If it
    // stayed set, the loop would stop after one turn.
    engine.pumpQueued = false;
    if (!engine.multi)
        return;
    int running = 0;
    engine.library->multiPerform(engine.multi, &running);
    int left = 0;
    while (CURLMsg* message = engine.library->multiInfoRead(engine.multi, &left)) {
        if (message->msg != CURLMSG_DONE)
            continue;
        char* context = nullptr;
        // Gets back the Transfer pointer that start stored in the handle.
        engine.library->easyGetinfo(message->easy_handle, CURLINFO_PRIVATE, &context);
        auto* transfer = reinterpret_cast<Transfer*>(context);
        if (!transfer)
            continue;
        // The result is read now because the message is no longer valid once finish removes the
        // handle from the multi.
        const CURLcode code = message->data.result;
        // A strong reference is needed: finish destroys the transfer and the session drops its own
        // reference to the task, yet `task` is still used until finish returns.
        std::shared_ptr<YrxURLSessionDataTask> task = transfer->task->shared_from_this();
        // A short or empty response can be complete before the delegate has answered. Ending the
        // task here would take the decision from it, so the code is kept and disposition finishes
        // the task. A failed transfer does not wait.
        if (code == CURLE_OK && transfer->responseDelivered && !transfer->disposition) {
            transfer->doneCode = code;  // completes once the delegate decided
            continue;
        }
        std::optional<Error> error;
        // The specific reasons are tested before curl's code, because curl reports only a general
        // failure when one of our own limits stopped the transfer.
        if (transfer->tooLarge)
            error = urlError(kVroURLErrorDataLengthExceedsMaximum, "The response body is too large");
        else if (transfer->redirects.refusal)
            error = urlError(kVroURLErrorUnsupportedURL, *transfer->redirects.refusal);
        else if (code != CURLE_OK)
            error = urlError(CurlLibrary::urlErrorCodeForCurl(code),
                             format("The transfer failed: %s", engine.library->easyStrerror(code)));
        finish(session, task, std::move(error));
    }
    {
        // The lock covers the walk over m_tasks, which other threads change when they create
        // tasks. After this return the loop rests until start, resume or disposition schedules it
        // again.
        std::lock_guard lock(session->m_mutex);
        if (!anyMoving(session->m_tasks))
            return;
    }
    // Blocks this queue's thread only until the network has something or the time is up; a
    // command queued meanwhile wakes it.
    engine.library->multiPoll(engine.multi, nullptr, 0, kPollMilliseconds, nullptr);
    // Queues another turn instead of looping here, so commands that arrived during the poll run on
    // the serial queue before the next turn.
    schedulePump(session);
}

void SessionSteps::start(const std::shared_ptr<YrxURLSession>& session,
                         const std::shared_ptr<YrxURLSessionDataTask>& task, YrxURLRequest request) {
    YrxURLSession::Engine& engine = *session->m_engine;
    {
        // Time passes while the delegate looks at the request. The task may have been cancelled
        // meanwhile, or resume, suspend, resume may have asked the delegate twice; the second
        // answer then finds a transfer and is dropped.
        std::lock_guard lock(session->m_mutex);
        if (task->m_state == YrxURLSessionTaskState::Canceling ||
            task->m_state == YrxURLSessionTaskState::Completed || task->m_transfer)
            return;
    }
    // Checked on the request the delegate returned, which may have another URL than the original
    // one.
    const std::string scheme = YrxSchemeOfURL(request.url);
    if (scheme != "http" && scheme != "https") {
        finish(session, task, urlError(kVroURLErrorUnsupportedURL, "Only http and https URLs are loaded"));
        return;
    }
    if (const std::optional<std::string> refusal = CurlLibrary::headerFieldsRefusal(request)) {
        finish(session, task, urlError(kVroURLErrorUnknown, *refusal));
        return;
    }
    if (!engine.library || !engine.multi) {
        finish(session, task, urlError(kVroURLErrorUnknown, "Cannot start a transfer"));
        return;
    }
    const CurlLibrary& library = *engine.library;
    // The Transfer lives on the heap, so the address given to curl below stays the same when the
    // unique_ptr moves into the task. The request is moved in before configureRequest so that curl
    // refers to this copy.
    auto transfer = std::make_unique<Transfer>();
    transfer->session = session.get();
    transfer->task = task.get();
    transfer->request = std::move(request);
    transfer->easy = library.easyInit();
    if (!transfer->easy) {
        finish(session, task, urlError(kVroURLErrorUnknown, "Cannot start a transfer"));
        return;
    }
    CURL* easy = transfer->easy;
    transfer->headers = library.configureRequest(easy, transfer->request, kYrxMaxRedirects,
                                                 session->m_configuration.caCertificateFile,
                                                 transfer->redirects);
    library.easySetopt(easy, CURLOPT_WRITEFUNCTION, onBody);
    library.easySetopt(easy, CURLOPT_WRITEDATA, transfer.get());
    library.easySetopt(easy, CURLOPT_HEADERFUNCTION, onHeader);
    library.easySetopt(easy, CURLOPT_HEADERDATA, transfer.get());
    library.easySetopt(easy, CURLOPT_PRIVATE, reinterpret_cast<char*>(transfer.get()));
    bool suspended = false;
    {
        // suspend does nothing while there is no transfer, so a suspension from that time shows
        // only in the state. The handle is then prepared but not added, and resume adds it later.
        std::lock_guard lock(session->m_mutex);
        suspended = task->m_state == YrxURLSessionTaskState::Suspended;
    }
    transfer->userPaused = suspended;
    // The task must own the transfer before the handle is added, because finish releases what it
    // finds in m_transfer if adding fails.
    task->m_transfer = std::move(transfer);
    if (!suspended) {
        task->m_transfer->added = library.multiAddHandle(engine.multi, easy) == CURLM_OK;
        if (!task->m_transfer->added) {
            finish(session, task, urlError(kVroURLErrorUnknown, "Cannot start a transfer"));
            return;
        }
    }
    schedulePump(session);
}

void SessionSteps::resume(const std::shared_ptr<YrxURLSession>& session,
                          const std::shared_ptr<YrxURLSessionDataTask>& task) {
    Transfer* transfer = task->m_transfer.get();
    if (!transfer) {
        // Not started: the delegate sees the request first.
        session->toDelegate([session, task](YrxURLSessionDelegate& delegate) {
            delegate.willSendRequestForEstablishedConnection(
                session, task, task->originalRequest(), [session, task](YrxURLRequest request) {
                    session->onTransferQueue([session, task, request = std::move(request)]() mutable {
                        start(session, task, std::move(request));
                    });
                });
        });
        return;
    }
    // Not paused means there is nothing to undo, for instance when start already saw the Running
    // state before this queued step came.
    if (!transfer->userPaused)
        return;
    transfer->userPaused = false;
    YrxURLSession::Engine& engine = *session->m_engine;
    // Three cases: a handle prepared while suspended is added now, a paused one continues, and one
    // still waiting for the delegate is left alone because disposition will continue it.
    if (!transfer->added) {
        transfer->added = engine.library->multiAddHandle(engine.multi, transfer->easy) == CURLM_OK;
    } else if (!transfer->pausedForResponse) {
        engine.library->easyPause(transfer->easy, CURLPAUSE_CONT);
    }
    schedulePump(session);
}

// Without a transfer there is nothing to pause, and start reads the Suspended state itself. A
// handle not yet added needs only the flag.
void SessionSteps::suspend(YrxURLSession& session, YrxURLSessionDataTask& task) {
    Transfer* transfer = task.m_transfer.get();
    if (!transfer || transfer->userPaused)
        return;
    transfer->userPaused = true;
    if (transfer->added)
        session.m_engine->library->easyPause(transfer->easy, CURLPAUSE_ALL);
}

void SessionSteps::disposition(const std::shared_ptr<YrxURLSession>& session,
                               const std::shared_ptr<YrxURLSessionDataTask>& task,
                               YrxURLSessionResponseDisposition d) {
    Transfer* transfer = task->m_transfer.get();
    // The first decision stands. A late one finds no transfer if the task has been cancelled or
    // has failed in the meantime.
    if (!transfer || transfer->disposition)
        return;
    transfer->disposition = d;
    if (d == YrxURLSessionResponseDisposition::Cancel) {
        {
            // Marks the task as cancelling before finish, unless it is already completed, so that
            // a cancel() from another thread does not queue a second finish.
            std::lock_guard lock(session->m_mutex);
            if (task->m_state != YrxURLSessionTaskState::Completed)
                task->m_state = YrxURLSessionTaskState::Canceling;
        }
        finish(session, task, cancelledError());
        return;
    }
    // The transfer had already ended and was waiting for this decision. Only successful ends are
    // parked in doneCode, hence no error.
    if (transfer->doneCode) {
        finish(session, task, std::nullopt);
        return;
    }
    // Continuing makes curl give the held chunk to onBody again. If the user has suspended the
    // task, only the flag is cleared, and the later resume lifts the pause.
    if (transfer->pausedForResponse) {
        transfer->pausedForResponse = false;
        if (!transfer->userPaused)
            session->m_engine->library->easyPause(transfer->easy, CURLPAUSE_CONT);
    }
    schedulePump(session);
}

void SessionSteps::deliverResponse(Transfer& transfer) {
    const CurlLibrary& library = *transfer.session->m_engine->library;
    long status = 0;
    library.easyGetinfo(transfer.easy, CURLINFO_RESPONSE_CODE, &status);
    if (status < 200)
        return;  // informational: the real one follows
    // A 307 with a Location is an intermediate step and stays hidden from the delegate, while a
    // 304 without one is delivered as the final response.
    if (status >= 300 && status < 400) {
        for (const auto& [name, value] : transfer.headerFields)
            if (equalsIgnoringCase(name, "Location"))
                return;  // followed
    }
    // Another blank header line after the final response must not produce a second one.
    if (transfer.responseDelivered)
        return;
    long version = 0;
    char* effectiveURL = nullptr;
    library.easyGetinfo(transfer.easy, CURLINFO_HTTP_VERSION, &version);
    library.easyGetinfo(transfer.easy, CURLINFO_EFFECTIVE_URL, &effectiveURL);
    YrxHTTPURLResponse response{.url = effectiveURL ? std::string(effectiveURL) : transfer.request.url,
                                .statusCode = status,
                                .headerFields = transfer.headerFields,
                                .httpVersion = CurlLibrary::httpVersionName(version)};
    transfer.responseDelivered = true;
    std::shared_ptr<YrxURLSession> session = transfer.session->shared_from_this();
    std::shared_ptr<YrxURLSessionDataTask> task = transfer.task->shared_from_this();
    {
        // response() can be called from other threads, so the field is written under the same
        // mutex that it reads with.
        std::lock_guard lock(session->m_mutex);
        task->m_response = response;
    }
    session->toDelegate([session, task, response](YrxURLSessionDelegate& delegate) {
        // The delegate may call its completion more than once and from different threads; the
        // atomic exchange lets just the first call through.
        auto decided = std::make_shared<std::atomic<bool>>(false);
        delegate.didReceiveResponse(
            session, task, response, [session, task, decided](YrxURLSessionResponseDisposition d) {
                if (decided->exchange(true))
                    return;
                session->onTransferQueue([session, task, d] { disposition(session, task, d); });
            });
    });
}

void SessionSteps::deliverData(Transfer& transfer, Value::Data data) {
    std::shared_ptr<YrxURLSession> session = transfer.session->shared_from_this();
    std::shared_ptr<YrxURLSessionDataTask> task = transfer.task->shared_from_this();
    session->toDelegate([session, task, data = std::move(data)](YrxURLSessionDelegate& delegate) {
        delegate.didReceiveData(session, task, data);
    });
}

// The order matters to curl: a handle leaves the multi before it is cleaned up, and the header
// list is freed after the handle that refers to it. Clearing the fields makes a second call
// harmless.
void SessionSteps::release(YrxURLSession::Engine& engine, Transfer& transfer) {
    if (transfer.added)
        engine.library->multiRemoveHandle(engine.multi, transfer.easy);
    transfer.added = false;
    if (transfer.easy)
        engine.library->easyCleanup(transfer.easy);
    transfer.easy = nullptr;
    if (transfer.headers)
        engine.library->slistFreeAll(transfer.headers);
    transfer.headers = nullptr;
}

// Also used for tasks that never got a transfer, such as those with a refused URL. Two queued
// endings are possible, for instance a cancel behind a normal end; taskCompleted ignores the
// second, so the delegate hears the first result.
void SessionSteps::finish(const std::shared_ptr<YrxURLSession>& session,
                          const std::shared_ptr<YrxURLSessionDataTask>& task, std::optional<Error> error) {
    if (task->m_transfer) {
        release(*session->m_engine, *task->m_transfer);
        task->m_transfer.reset();
    }
    session->taskCompleted(task, std::move(error));
}

// --- tasks ---

YrxURLSessionDataTask::YrxURLSessionDataTask(std::weak_ptr<YrxURLSession> session, std::uint64_t identifier,
                                             YrxURLRequest request)
    : m_session(std::move(session)), m_identifier(identifier), m_request(std::move(request)) {}

// The session releases a task's transfer before it goes, so none is left here.
YrxURLSessionDataTask::~YrxURLSessionDataTask() = default;

// The state is guarded by the session's mutex. Once the session is gone no lock is needed, since
// the code that changes the state runs with a living session.
YrxURLSessionTaskState YrxURLSessionDataTask::state() const {
    const auto session = m_session.lock();
    if (!session)
        return m_state;
    std::lock_guard lock(session->m_mutex);
    return m_state;
}

std::optional<YrxHTTPURLResponse> YrxURLSessionDataTask::response() const {
    const auto session = m_session.lock();
    if (!session)
        return m_response;
    std::lock_guard lock(session->m_mutex);
    return m_response;
}

void YrxURLSessionDataTask::resume() {
    const auto session = m_session.lock();
    if (!session)
        return;
    // Accepted from Suspended only, so a second resume() in a row has no effect.
    session->changeState(*this, YrxURLSessionTaskState::Suspended, YrxURLSessionTaskState::Running);
}

void YrxURLSessionDataTask::suspend() {
    const auto session = m_session.lock();
    if (!session)
        return;
    session->changeState(*this, YrxURLSessionTaskState::Running, YrxURLSessionTaskState::Suspended);
}

void YrxURLSessionDataTask::cancel() {
    const auto session = m_session.lock();
    if (!session)
        return;
    // The Running given here is not compared: changeState lets a cancellation start from Suspended
    // as well.
    session->changeState(*this, YrxURLSessionTaskState::Running, YrxURLSessionTaskState::Canceling);
}

// --- the session ---

YrxURLSession::YrxURLSession(Configuration configuration, std::weak_ptr<YrxURLSessionDelegate> delegate)
    : m_configuration(std::move(configuration)),
      m_delegate(std::move(delegate)),
      m_transferQueue(Queue::createSerial("com.orvale.yrx.urlsession.transfers", QoS::Utility)),
      m_engine(std::make_unique<Engine>()) {
    // The default queue is serial, so the delegate gets its calls one at a time and in the order
    // they were queued.
    if (!m_configuration.delegateQueue)
        m_configuration.delegateQueue =
            Queue::createSerial("com.orvale.yrx.urlsession.delegate", QoS::Default);
    if (m_engine->library)
        m_engine->multi = m_engine->library->multiInit();
    if (m_configuration.discretionary)
        SVX_LOG_DEBUG(kLogCategory, "No discretionary scheduling here: transfers start at once");
}

std::shared_ptr<YrxURLSession> YrxURLSession::create(Configuration configuration,
                                                     std::weak_ptr<YrxURLSessionDelegate> delegate) {
    // The session calls shared_from_this() and weak_from_this(), which need an owning shared_ptr,
    // so it is created through this function and not on the stack.
    return std::shared_ptr<YrxURLSession>(new YrxURLSession(std::move(configuration), std::move(delegate)));
}

YrxURLSession::~YrxURLSession() {
    // Whatever is still queued holds the session, so nothing else touches the engine now.
    for (auto& [identifier, task] : m_tasks) {
        // Tasks can outlive the session in a caller's hands, so their transfers are released here,
        // while the engine still exists. Every easy handle has to leave the multi before
        // multiCleanup below.
        if (task->m_transfer) {
            SessionSteps::release(*m_engine, *task->m_transfer);
            task->m_transfer.reset();
        }
    }
    if (m_engine->multi)
        m_engine->library->multiCleanup(m_engine->multi);
}

std::shared_ptr<YrxURLSessionDataTask> YrxURLSession::dataTaskWithRequest(YrxURLRequest request) {
    std::lock_guard lock(m_mutex);
    // After invalidation callers get null and must check for it.
    if (m_invalidating)
        return nullptr;
    const std::uint64_t identifier = m_nextIdentifier++;
    // The task refers weakly to the session, while m_tasks holds the task strongly until it
    // completes. A caller may therefore drop its pointer without ending the load.
    std::shared_ptr<YrxURLSessionDataTask> task(
        new YrxURLSessionDataTask(weak_from_this(), identifier, std::move(request)));
    m_tasks.emplace(identifier, task);
    return task;
}

std::vector<std::shared_ptr<YrxURLSessionDataTask>> YrxURLSession::allTasks() const {
    std::lock_guard lock(m_mutex);
    std::vector<std::shared_ptr<YrxURLSessionDataTask>> tasks;
    for (const auto& [identifier, task] : m_tasks)
        tasks.push_back(task);
    return tasks;
}

void YrxURLSession::getAllTasks(
    std::function<void(std::vector<std::shared_ptr<YrxURLSessionDataTask>>)> completion) {
    if (!completion)
        return;
    // The list is taken when the call runs on the delegate queue, so tasks that finish before then
    // are missing from it.
    m_configuration.delegateQueue->async(
        [self = shared_from_this(), completion = std::move(completion)] { completion(self->allTasks()); });
}

void YrxURLSession::invalidateAndCancel() {
    std::vector<std::shared_ptr<YrxURLSessionDataTask>> tasks;
    {
        std::lock_guard lock(m_mutex);
        // Set under the same lock as the copy below, so no new task can slip in between and escape
        // the cancellation.
        m_invalidating = true;
        for (const auto& [identifier, task] : m_tasks)
            tasks.push_back(task);
        invalidateWhenIdle();
    }
    // Done after the lock is released, because cancel() takes the same mutex in changeState.
    for (const auto& task : tasks)
        task->cancel();
}

void YrxURLSession::finishTasksAndInvalidate() {
    std::lock_guard lock(m_mutex);
    // Existing tasks keep going, and the last one to complete triggers the invalidation. A task
    // that was created but not resumed still counts as open.
    m_invalidating = true;
    invalidateWhenIdle();
}

void YrxURLSession::toDelegate(std::function<void(YrxURLSessionDelegate&)> call) {
    // The delegate is looked up when the call runs, not when it is queued, and the call is dropped
    // if it is gone by then. The captured session stays alive until that moment. Since this only
    // queues, callers may hold m_mutex.
    m_configuration.delegateQueue->async([self = shared_from_this(), call = std::move(call)] {
        if (const auto delegate = self->m_delegate.lock())
            call(*delegate);
    });
}

void YrxURLSession::changeState(YrxURLSessionDataTask& task, YrxURLSessionTaskState from,
                                YrxURLSessionTaskState to) {
    {
        // The state changes at once, so a repeated or contradictory call is judged by the newest
        // state, while the work on curl follows later on the transfer queue. Canceling and
        // Completed allow no cancellation, so cancelling twice queues one finish.
        std::lock_guard lock(m_mutex);
        const bool cancelling = to == YrxURLSessionTaskState::Canceling;
        const bool allowed = cancelling ? (task.m_state == YrxURLSessionTaskState::Running ||
                                           task.m_state == YrxURLSessionTaskState::Suspended)
                                        : task.m_state == from;
        if (!allowed)
            return;
        task.m_state = to;
    }
    // The queued step needs strong references, because the caller may let go of both objects
    // before it runs.
    const std::shared_ptr<YrxURLSession> self = shared_from_this();
    const std::shared_ptr<YrxURLSessionDataTask> shared = task.shared_from_this();
    switch (to) {
        case YrxURLSessionTaskState::Running:
            onTransferQueue([self, shared] { SessionSteps::resume(self, shared); });
            break;
        case YrxURLSessionTaskState::Suspended:
            onTransferQueue([self, shared] { SessionSteps::suspend(*self, *shared); });
            break;
        default:
            onTransferQueue([self, shared] { SessionSteps::finish(self, shared, cancelledError()); });
            break;
    }
}

void YrxURLSession::onTransferQueue(Queue::Task task) {
    // The task is queued before the wakeup, so the loop finds it when poll returns. Curl remembers
    // a wakeup sent while nobody polls and ends the next poll at once, so none is lost in between.
    m_transferQueue->async(std::move(task));
    // The transfer loop may be waiting for the network: it looks at its queue at once.
    if (m_engine->multi && m_engine->library)
        m_engine->library->multiWakeup(m_engine->multi);
}

void YrxURLSession::taskCompleted(const std::shared_ptr<YrxURLSessionDataTask>& task,
                                  std::optional<Error> error) {
    std::lock_guard lock(m_mutex);
    // Makes completion happen once per task, however many endings were queued.
    if (task->m_state == YrxURLSessionTaskState::Completed)
        return;
    task->m_state = YrxURLSessionTaskState::Completed;
    // Erased before invalidateWhenIdle looks at the map, and with didCompleteWithError already
    // queued when it does, so the last task's completion is queued ahead of the invalidation
    // message.
    m_tasks.erase(task->taskIdentifier());
    toDelegate([self = shared_from_this(), task, error = std::move(error)](YrxURLSessionDelegate& delegate) {
        delegate.didCompleteWithError(self, task, error);
    });
    invalidateWhenIdle();
}

// The caller must hold m_mutex. It runs when invalidation is requested and after each completion,
// so a session without tasks is invalidated immediately and a busy one after its last task.
void YrxURLSession::invalidateWhenIdle() {
    if (!m_invalidating || m_invalidated || !m_tasks.empty())
        return;
    // Keeps the final message single when both invalidation calls are used, or one of them is
    // repeated.
    m_invalidated = true;
    toDelegate([self = shared_from_this()](YrxURLSessionDelegate& delegate) {
        delegate.didBecomeInvalidWithError(self, std::nullopt);
    });
}

}  // namespace svx::platform
