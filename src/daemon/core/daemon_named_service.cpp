#include "daemon/core/daemon_named_service.h"

#include <algorithm>

#include "platform/log.h"
#include "platform/process.h"
#include "platform/queue.h"

namespace svx {

namespace {
constexpr const char* kLogCategory = "SVXDaemon";
}  // namespace

SVXDaemonNamedService::SVXDaemonNamedService(std::string serviceName, std::string ownerName,
                                             ExitFunction exitProcess)
    : m_serviceName(std::move(serviceName)),
      m_ownerName(std::move(ownerName)),
      m_exitProcess(exitProcess ? std::move(exitProcess) : ExitFunction(platform::exitProcess)),
      m_self(std::make_shared<SVXDaemonNamedService*>(this)) {}

SVXDaemonNamedService::~SVXDaemonNamedService() {
    m_self.reset();
    m_shuttingDown = true;
    if (m_server) {
        m_server->cancel();
    }
    // A connection's handler holds the connection: cancelling releases both.
    for (const auto& weak : m_peers) {
        if (auto connection = weak.lock()) {
            connection->cancel();
        }
    }
}

bool SVXDaemonNamedService::open(const std::string& acceptingLine, PeerHandlerFactory makePeerHandler) {
    if (m_started) {
        return false;
    }
    m_started = true;
    m_makePeerHandler = std::move(makePeerHandler);
    SVX_LOG_DEFAULT(kLogCategory, "%@", acceptingLine);
    std::weak_ptr<SVXDaemonNamedService*> self = m_self;
    auto server =
        platform::qlm::Listener::create(m_serviceName, platform::Queue::main(),
                                        [self](std::shared_ptr<platform::qlm::Connection> connection) {
                                            if (auto alive = self.lock()) {
                                                (*alive)->acceptPeer(std::move(connection));
                                            }
                                        });
    if (!server) {
        SVX_LOG_ERROR(kLogCategory, "%@: Could not create server with name: %@", m_ownerName, m_serviceName);
        m_exitProcess(-1);
        return false;
    }
    m_server = std::move(server.value());
    m_server->setInvalidationHandler([self](const platform::Error& error) {
        auto alive = self.lock();
        if (!alive || (*alive)->m_shuttingDown) {
            return;
        }
        SVX_LOG_ERROR(kLogCategory, "%@ auth port died: %@", (*alive)->m_ownerName, error);
        (*alive)->m_exitProcess(-1);
    });
    return true;
}

void SVXDaemonNamedService::close() {
    m_shuttingDown = true;
    if (m_server) {
        m_server->cancel();
        m_server.reset();
    }
}

void SVXDaemonNamedService::acceptPeer(std::shared_ptr<platform::qlm::Connection> connection) {
    std::erase_if(m_peers, [](const auto& weak) { return weak.expired(); });
    m_peers.push_back(connection);
    std::weak_ptr<SVXDaemonNamedService*> self = m_self;
    // The handler holds the connection (and so keeps it) until ConnectionInvalid or cancel().
    connection->setEventHandler(
        [self, connection, handler = m_makePeerHandler()](const platform::qlm::Event& event) {
            if (self.lock()) {
                handler(connection, event);
            }
        });
    connection->resume();
}

}  // namespace svx
