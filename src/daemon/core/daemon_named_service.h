// One named service of the daemon and the connections it accepted: opened once in the life of the
// object, closed for good when denied, and the process ends when it cannot serve. What a connection
// carries is its owner's business; the owner gives the handler for each accepted connection.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/qlm_connection.h"
#include "platform/qlm_listener.h"

namespace svx {

// Main thread only: the service and its connections deliver on the main queue.
class SVXDaemonNamedService {
  public:
    // Ends the process with a status; the service ends it with -1 when it cannot serve.
    using ExitFunction = std::function<void(int status)>;
    // One event of an accepted connection.
    using PeerEventHandler = std::function<void(const std::shared_ptr<platform::qlm::Connection>& connection,
                                                const platform::qlm::Event& event)>;
    // Gives the handler of one newly accepted connection (which may keep state of that connection).
    using PeerHandlerFactory = std::function<PeerEventHandler()>;

    // `ownerName` names the service in its error lines; a null `exitProcess` ends the process.
    SVXDaemonNamedService(std::string serviceName, std::string ownerName, ExitFunction exitProcess);
    SVXDaemonNamedService(const SVXDaemonNamedService&) = delete;
    SVXDaemonNamedService& operator=(const SVXDaemonNamedService&) = delete;
    // Closes the service and every connection it accepted; no handler runs after this begins.
    ~SVXDaemonNamedService();

    // On the first call only: logs `acceptingLine`, opens the service and hands each accepted
    // connection's events to a handler from `makePeerHandler`. True when this call opened it.
    bool open(const std::string& acceptingLine, PeerHandlerFactory makePeerHandler);
    // Closes the service (when open) for good. Connections already accepted stay.
    void close();

  private:
    void acceptPeer(std::shared_ptr<platform::qlm::Connection> connection);

    const std::string m_serviceName;
    const std::string m_ownerName;
    const ExitFunction m_exitProcess;
    PeerHandlerFactory m_makePeerHandler;
    std::shared_ptr<platform::qlm::Listener> m_server;
    bool m_started = false;
    bool m_shuttingDown = false;
    // Handlers reach the service only while this lives (it goes first in the destructor).
    std::shared_ptr<SVXDaemonNamedService*> m_self;
    std::vector<std::weak_ptr<platform::qlm::Connection>> m_peers;
};

}  // namespace svx
