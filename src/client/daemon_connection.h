// A client process's connection to the daemon: connects to the grant service on first use, asks
// for the grant, and sends the requests made meanwhile once it is granted, in order. Callbacks of
// the daemon go to the handler, on the connection's own queue, after what they say about accounts
// has been taken into the process's accounts (SVXKnownAccounts).
//
// A connection that ends (the daemon went away, or refused the grant) drops what it had not sent
// and connects afresh on the next request. Nothing here blocks: waitUntilHandled() tells when the
// daemon has carried out what was sent before it, for a program that must not end earlier.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/qlm_invocation.h"
#include "platform/qlm_local_object.h"
#include "platform/queue.h"
#include "platform/value.h"

namespace svx {

class SVXDaemonConnection {
  public:
    struct Setup {
        std::string serviceName;  // the daemon's grant service
        std::string listenerID;   // the daemon keeps one listener per ID
        platform::Value::Dict setupInfo;
    };
    // A daemon callback, on the connection's queue.
    using CallbackHandler = std::function<void(const platform::qlm::Invocation& callback)>;

    explicit SVXDaemonConnection(Setup setup, CallbackHandler handler = {});
    ~SVXDaemonConnection();
    SVXDaemonConnection(const SVXDaemonConnection&) = delete;
    SVXDaemonConnection& operator=(const SVXDaemonConnection&) = delete;

    // The process's connection: listener ID from the program's name and process ID, no services.
    static SVXDaemonConnection& sharedInstance();
    // A listener ID for this process: `prefix`, the process ID and a random part, so that no other
    // local user can know it in advance and take it first.
    static std::string listenerIDWithPrefix(const std::string& prefix);
    // Puts another connection in the shared one's place (nullptr: the shared one again). For tests.
    static void setSharedInstanceForTesting(SVXDaemonConnection* connection);

    // Queues a request of the daemon's protocol. A call that does not match the protocol is
    // refused at once with a log line (and false); otherwise true.
    bool call(std::string_view selector, std::vector<platform::Value> arguments);
    // Calls `completion` once, on the connection's queue: true once the daemon has run every
    // request queued before this one, false when the connection ended first.
    void waitUntilHandled(std::function<void(bool handled)> completion);
    // The same, waiting on the calling thread at most `seconds` (never call it from the
    // connection's queue).
    bool waitUntilHandled(double seconds);

    // Also hands the callbacks of `selector` to `observer`, on the connection's queue, for the
    // connection's life.
    void addCallbackObserver(std::string selector, CallbackHandler observer);

    // What the daemon sent with setupCompleteWithInfo:, empty until then.
    platform::Value::Dict setupInfo() const;
    platform::Queue& queue() const { return *m_queue; }

  private:
    struct Target;
    struct Pending {
        std::string selector;
        std::vector<platform::Value> arguments;
    };

    void connectIfNeeded();
    void granted(bool ok);
    void sendPending();
    void ended();
    void receive(const platform::qlm::Invocation& callback);

    const Setup m_setup;
    const CallbackHandler m_handler;
    const std::shared_ptr<platform::Queue> m_queue;
    std::shared_ptr<Target> m_target;

    // Touched on m_queue only.
    std::unique_ptr<platform::qlm::ClientEndpoint> m_endpoint;
    bool m_granted = false;
    std::vector<Pending> m_pending;
    // Waiters, in the order of their round trips.
    std::vector<std::function<void(bool)>> m_waiters;

    std::mutex m_observersMutex;
    std::vector<std::pair<std::string, CallbackHandler>> m_observers;

    mutable std::mutex m_setupInfoMutex;
    platform::Value::Dict m_setupInfo;
};

}  // namespace svx
