// The client service both agents are built on: one named service whose every message must come from
// a peer holding one of the agent's entitlements, a count of the admitted requests not answered
// yet, and exactly one reply for each admitted request, sent when the agent's work completes.
//
// Messages are read on the listener's serial queue; the work of each admitted request runs on the
// main queue. The in-flight count is the only state the two share and is atomic.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "agents/frame/agent_daemon.h"
#include "platform/launch.h"
#include "platform/qlm_connection.h"
#include "platform/qlm_listener.h"
#include "platform/queue.h"

namespace svx::agents {

struct SVXAgentGrantSettings {
    std::string className;    // begins the listener's error lines
    std::string serviceName;  // the named service
    std::string logCategory;
    std::vector<std::string> entitlements;  // any one admits a peer, tried in this order
    std::string fastDormancyToken;          // held while any request is in flight
    bool transactionPerRequest = false;     // keeps an idle exit away until the reply
};

class SVXAgentDaemonGrantInterface : public std::enable_shared_from_this<SVXAgentDaemonGrantInterface> {
  public:
    // The reply of one admitted request. The first send() answers the request and takes it out of
    // the count; later calls do nothing. Dropped without a send, it takes the request out of the
    // count (logged) and the client is not answered. Callable from any queue.
    class Reply {
      public:
        Reply(std::shared_ptr<SVXAgentDaemonGrantInterface> owner,
              std::shared_ptr<platform::qlm::Connection> peer, platform::qlm::Message request,
              platform::Transactions::Transaction transaction);
        ~Reply();
        Reply(const Reply&) = delete;
        Reply& operator=(const Reply&) = delete;

        void send(platform::Value::Dict body);
        bool wasSent() const;

      private:
        void finish();

        std::shared_ptr<SVXAgentDaemonGrantInterface> m_owner;
        std::shared_ptr<platform::qlm::Connection> m_peer;
        platform::qlm::Message m_request;
        platform::Transactions::Transaction m_transaction;
        mutable std::mutex m_mutex;
        bool m_finished = false;
    };
    // The work of one admitted request, run on the main queue with its reply.
    using Work = std::function<void(std::shared_ptr<Reply> reply)>;

    virtual ~SVXAgentDaemonGrantInterface();
    SVXAgentDaemonGrantInterface(const SVXAgentDaemonGrantInterface&) = delete;
    SVXAgentDaemonGrantInterface& operator=(const SVXAgentDaemonGrantInterface&) = delete;

    // Opens the service the first time; later calls do nothing. When it cannot be opened the
    // process ends with status -1.
    void acceptIncomingGrantRequests();
    // Closes the service for good: no message is admitted from then on, and the listener's error
    // reports are ignored.
    void denyIncomingGrantRequests();
    bool isShuttingDown() const { return m_shuttingDown.load(); }

    // Admitted requests whose reply has not been sent.
    std::int64_t inFlightCount() const { return m_inFlight.load(); }
    const SVXAgentGrantSettings& settings() const { return m_settings; }
    platform::Queue& listenerQueue() const { return *m_listenerQueue; }

    // One event of a peer connection, on the listener's queue (the listener's connections deliver
    // here; a test may hand in one end of a pair).
    void handlePeerEvent(const std::shared_ptr<platform::qlm::Connection>& peer,
                         const platform::qlm::Event& event);

    // The message as the log shows it: its command and its key names, never a value.
    static std::string describeForLog(const platform::qlm::Message& message);

  protected:
    SVXAgentDaemonGrantInterface(SVXAgentGrantSettings settings, SVXAgentEnvironment environment,
                                 platform::Transactions& transactions);

    // Logs the agent's denial of a peer that holds none of the entitlements.
    virtual void logDenial(const platform::qlm::Connection& peer) = 0;
    // Reads an admitted request on the listener's queue (and logs what it read); the work to run
    // on the main queue.
    virtual Work prepareRequest(const platform::qlm::Message& message) = 0;
    // After a reply went out and the count went down, on the reply's queue.
    virtual void didReply() {}

    SVXAgentEnvironment& environment() { return m_environment; }
    static std::string processNameOf(const platform::qlm::Connection& peer);

  private:
    void setupServer();
    bool peerIsEntitled(const platform::qlm::Connection& peer) const;
    void acceptPeer(std::shared_ptr<platform::qlm::Connection> peer);
    void requestFinished();

    const SVXAgentGrantSettings m_settings;
    SVXAgentEnvironment m_environment;
    platform::Transactions& m_transactions;
    std::shared_ptr<platform::Queue> m_listenerQueue;
    std::atomic<std::int64_t> m_inFlight{0};
    std::atomic<bool> m_shuttingDown{false};
    bool m_started = false;  // main queue
    std::mutex m_listenerMutex;
    std::shared_ptr<platform::qlm::Listener> m_listener;
    // The connections accepted, closed when this goes (their handlers hold them until then).
    std::vector<std::weak_ptr<platform::qlm::Connection>> m_peers;
};

}  // namespace svx::agents
