// HTTP loading on libcurl: one YrxRemoteURLConnection per request made on behalf of a client, and
// URL sessions whose tasks tell a delegate of each step (below).
//
// Only http and https are loaded, redirects included (at most kYrxMaxRedirects): a request or a
// redirect to any other scheme ("file:", "ftp:", ...) fails with kVroURLErrorUnsupportedURL. TLS is
// always verified. The body read is at most kYrxMaxResponseBodySize bytes. A connection's transfer
// runs on the loader's own thread (libcurl's multi interface), never on a queue's, also under a
// ManualDispatcher; its completion is posted to the completion queue. After https a redirect
// goes to https only, and a request with a body is never redirected to another host. Header
// fields with a line break are refused.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/error.h"
#include "platform/queue.h"
#include "platform/server_bag.h"
#include "platform/url_request.h"
#include "platform/value.h"

namespace svx::platform {

inline constexpr long kYrxMaxRedirects = 10;
inline constexpr std::size_t kYrxMaxResponseBodySize = 16 * 1024 * 1024;

class YrxRemoteURLConnection : public std::enable_shared_from_this<YrxRemoteURLConnection> {
  public:
    // The response (none when the transfer got none), its status code (0 without one), the body
    // read and the error of a transfer that failed.
    using Completion =
        std::function<void(const std::optional<YrxHTTPURLResponse>& response, std::int64_t statusCode,
                           const Value::Data& data, const std::optional<Error>& error)>;

    struct Configuration {
        Queue* completionQueue = nullptr;  // the main queue when none
        // The bag whose server is the one host a request that requires it may go to: the
        // messaging bag when none.
        std::shared_ptr<const ServerBag> messagingBag;
        // For tests: a PEM file of the only certificate authorities to trust.
        std::optional<std::string> caCertificateFile;
    };

    YrxRemoteURLConnection(YrxURLRequest request, Completion completion, Configuration configuration);
    ~YrxRemoteURLConnection();
    YrxRemoteURLConnection(const YrxRemoteURLConnection&) = delete;
    YrxRemoteURLConnection& operator=(const YrxRemoteURLConnection&) = delete;

    // Settings, before load().
    void setShouldUsePipelining(bool use) { m_shouldUsePipelining = use; }
    void setConcurrentConnections(std::int64_t count) { m_concurrentConnections = count; }
    // No connection is kept for a later request.
    void setDisableKeepAlive(bool disable) { m_disableKeepAlive = disable; }
    // Idle time (milliseconds) before the connection's keep-alive probes start, per interface
    // kind; Linux tells no cellular from Wi-Fi here, so the Wi-Fi value applies (0: the system's).
    void setKeepAliveWifi(std::int64_t milliseconds) { m_keepAliveWifi = milliseconds; }
    void setKeepAliveCell(std::int64_t milliseconds) { m_keepAliveCell = milliseconds; }
    // Recorded: Linux keeps no data-usage accounts per bundle.
    void setBundleIdentifierForDataUsage(std::optional<std::string> identifier) {
        m_bundleIdentifierForDataUsage = std::move(identifier);
    }
    // Recorded: there is no cellular interface to force.
    void setForceCellularIfPossible(bool force) { m_forceCellularIfPossible = force; }
    // The request may go only to the messaging servers' host (the bag's URL host); otherwise it
    // fails with kVroURLErrorCannotLoadFromNetwork.
    void setRequireSVXHost(bool require) { m_requireSVXHost = require; }

    bool shouldUsePipelining() const { return m_shouldUsePipelining; }
    std::int64_t concurrentConnections() const { return m_concurrentConnections; }
    bool disableKeepAlive() const { return m_disableKeepAlive; }
    std::int64_t keepAliveWifi() const { return m_keepAliveWifi; }
    std::int64_t keepAliveCell() const { return m_keepAliveCell; }
    const std::optional<std::string>& bundleIdentifierForDataUsage() const {
        return m_bundleIdentifierForDataUsage;
    }
    bool forceCellularIfPossible() const { return m_forceCellularIfPossible; }
    bool requireSVXHost() const { return m_requireSVXHost; }
    const YrxURLRequest& request() const { return m_request; }

    // Starts the transfer; the completion runs once on the completion queue, while the
    // connection lives (dropping it stops its transfer like cancel()). A second call does nothing.
    void load();
    // The completion is never called after this; a transfer on the wire is stopped.
    void cancel();

    struct Result;
    struct Handoff;

  private:
    void finish(Result result);
    void finishOnQueue(Result result);
    void stopLoad();

    const YrxURLRequest m_request;
    Completion m_completion;  // completion queue only
    Configuration m_configuration;
    bool m_shouldUsePipelining = false;
    std::int64_t m_concurrentConnections = 0;
    bool m_disableKeepAlive = false;
    std::int64_t m_keepAliveWifi = 0;
    std::int64_t m_keepAliveCell = 0;
    std::optional<std::string> m_bundleIdentifierForDataUsage;
    bool m_forceCellularIfPossible = false;
    bool m_requireSVXHost = false;
    bool m_started = false;
    std::shared_ptr<std::atomic<bool>> m_cancelled = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<Handoff> m_handoff;  // from load()
};

// URL sessions. A session runs data tasks and tells its delegate, on the session's serial delegate
// queue and in this order, of each task's steps: the request about to go out (which it may
// change), the response (the task waits until the delegate allows or cancels it), the body in
// pieces as they arrive, and the completion, exactly once per task. The transfers of a session run
// on libcurl's multi interface on a serial queue of the session's own; under a ManualDispatcher
// they run inside runUntilIdle(), which then waits for the network as a blocking transfer would.
//
// Sessions are ephemeral: nothing is cached, no cookie is kept, a response is always loaded
// afresh. Only http and https are loaded, redirects included (at most kYrxMaxRedirects); TLS is
// always verified; a body larger than kYrxMaxResponseBodySize fails the task with
// kVroURLErrorDataLengthExceedsMaximum. A session lives while its owner or its queued work holds
// it: dropped with tasks suspended (or never resumed), it ends them unannounced; invalidate it to
// have them completed.
class YrxURLSession;
class YrxURLSessionDataTask;
struct SessionSteps;

enum class YrxURLSessionResponseDisposition { Cancel, Allow };
// The numbers of the platform's task states.
enum class YrxURLSessionTaskState : std::int64_t { Running = 0, Suspended = 1, Canceling = 2, Completed = 3 };

class YrxURLSessionDelegate {
  public:
    virtual ~YrxURLSessionDelegate() = default;

    // Before the task's request goes out: `completion` with the request to send (by default the
    // same one).
    virtual void willSendRequestForEstablishedConnection(const std::shared_ptr<YrxURLSession>& session,
                                                         const std::shared_ptr<YrxURLSessionDataTask>& task,
                                                         const YrxURLRequest& request,
                                                         std::function<void(YrxURLRequest)> completion);
    // The final response (not an informational or followed redirect one); by default allowed.
    virtual void didReceiveResponse(const std::shared_ptr<YrxURLSession>& session,
                                    const std::shared_ptr<YrxURLSessionDataTask>& task,
                                    const YrxHTTPURLResponse& response,
                                    std::function<void(YrxURLSessionResponseDisposition)> completion);
    virtual void didReceiveData(const std::shared_ptr<YrxURLSession>& session,
                                const std::shared_ptr<YrxURLSessionDataTask>& task, const Value::Data& data);
    // Error none: the body was received whole. A cancelled task (also by a response cancelled in
    // didReceiveResponse) ends with kVroURLErrorCancelled.
    virtual void didCompleteWithError(const std::shared_ptr<YrxURLSession>& session,
                                      const std::shared_ptr<YrxURLSessionDataTask>& task,
                                      const std::optional<Error>& error);
    // The session ended (after invalidateAndCancel() or finishTasksAndInvalidate()); no call follows.
    virtual void didBecomeInvalidWithError(const std::shared_ptr<YrxURLSession>& session,
                                           const std::optional<Error>& error);
};

class YrxURLSessionDataTask : public std::enable_shared_from_this<YrxURLSessionDataTask> {
  public:
    ~YrxURLSessionDataTask();
    YrxURLSessionDataTask(const YrxURLSessionDataTask&) = delete;
    YrxURLSessionDataTask& operator=(const YrxURLSessionDataTask&) = delete;

    std::uint64_t taskIdentifier() const { return m_identifier; }
    const YrxURLRequest& originalRequest() const { return m_request; }
    YrxURLSessionTaskState state() const;
    // The response once received.
    std::optional<YrxHTTPURLResponse> response() const;

    // A new task is suspended: resume() starts it, and continues a suspended one. suspend() holds a
    // running transfer where it is. cancel() ends it with kVroURLErrorCancelled. All three do
    // nothing on a task that is completed (or, for resume and suspend, being cancelled).
    void resume();
    void suspend();
    void cancel();

    struct Transfer;

  private:
    friend class YrxURLSession;
    friend struct SessionSteps;
    YrxURLSessionDataTask(std::weak_ptr<YrxURLSession> session, std::uint64_t identifier,
                          YrxURLRequest request);

    const std::weak_ptr<YrxURLSession> m_session;
    const std::uint64_t m_identifier;
    const YrxURLRequest m_request;
    // Guarded by the session's mutex.
    YrxURLSessionTaskState m_state = YrxURLSessionTaskState::Suspended;
    std::optional<YrxHTTPURLResponse> m_response;
    // The transfer queue's alone.
    std::unique_ptr<Transfer> m_transfer;
};

class YrxURLSession : public std::enable_shared_from_this<YrxURLSession> {
  public:
    struct Configuration {
        // Recorded: Linux has no scheduler to put off discretionary transfers.
        bool discretionary = false;
        // The delegate queue: one of the session's own when none.
        std::shared_ptr<Queue> delegateQueue;
        // For tests: a PEM file of the only certificate authorities to trust.
        std::optional<std::string> caCertificateFile;
    };

    // The delegate is held weakly: it is told nothing once it is gone.
    static std::shared_ptr<YrxURLSession> create(Configuration configuration,
                                                 std::weak_ptr<YrxURLSessionDelegate> delegate);
    ~YrxURLSession();
    YrxURLSession(const YrxURLSession&) = delete;
    YrxURLSession& operator=(const YrxURLSession&) = delete;

    // A new, suspended task; none once the session is invalidated.
    std::shared_ptr<YrxURLSessionDataTask> dataTaskWithRequest(YrxURLRequest request);
    // The tasks not yet completed, in creation order: now, and on the delegate queue.
    std::vector<std::shared_ptr<YrxURLSessionDataTask>> allTasks() const;
    void getAllTasks(std::function<void(std::vector<std::shared_ptr<YrxURLSessionDataTask>>)> completion);

    // Cancels every task, then tells the delegate the session became invalid.
    void invalidateAndCancel();
    // Lets the tasks finish, then tells the delegate the session became invalid.
    void finishTasksAndInvalidate();

    Queue& delegateQueue() { return *m_configuration.delegateQueue; }

    struct Engine;

  private:
    friend class YrxURLSessionDataTask;
    friend struct SessionSteps;
    YrxURLSession(Configuration configuration, std::weak_ptr<YrxURLSessionDelegate> delegate);

    // Runs `call` on the delegate queue with the delegate, while there is one.
    void toDelegate(std::function<void(YrxURLSessionDelegate&)> call);
    // Queues a step of the transfers (from any thread).
    void onTransferQueue(Queue::Task task);
    void changeState(YrxURLSessionDataTask& task, YrxURLSessionTaskState from, YrxURLSessionTaskState to);
    void taskCompleted(const std::shared_ptr<YrxURLSessionDataTask>& task, std::optional<Error> error);
    void invalidateWhenIdle();  // under m_mutex

    Configuration m_configuration;
    const std::weak_ptr<YrxURLSessionDelegate> m_delegate;
    const std::shared_ptr<Queue> m_transferQueue;
    std::unique_ptr<Engine> m_engine;  // the transfer queue's alone
    mutable std::mutex m_mutex;
    std::map<std::uint64_t, std::shared_ptr<YrxURLSessionDataTask>> m_tasks;  // not completed; m_mutex
    std::uint64_t m_nextIdentifier = 1;                                       // guarded by m_mutex
    bool m_invalidating = false;                                              // guarded by m_mutex
    bool m_invalidated = false;                                               // guarded by m_mutex
};

}  // namespace svx::platform
