#include "daemon/core/daemon_grant_query_interface.h"

#include "platform/log.h"
#include "platform/process.h"
#include "platform/queue.h"

namespace svx {

namespace {
constexpr const char* kLogCategory = "SVXDaemon";
}  // namespace

SVXDaemonGrantQueryInterface::SVXDaemonGrantQueryInterface(std::string serviceName, ExitFunction exitProcess)
    : m_serviceName(std::move(serviceName)),
      m_exitProcess(exitProcess ? std::move(exitProcess) : ExitFunction(platform::exitProcess)) {}

SVXDaemonGrantQueryInterface::~SVXDaemonGrantQueryInterface() {
    m_shuttingDown = true;
    if (m_server) {
        m_server->cancel();
    }
}

SVXDaemonGrantQueryInterface& SVXDaemonGrantQueryInterface::sharedInstance() {
    static SVXDaemonGrantQueryInterface* interface = new SVXDaemonGrantQueryInterface();
    return *interface;
}

void SVXDaemonGrantQueryInterface::setDelegate(std::weak_ptr<SVXDaemonGrantQueryInterfaceDelegate> delegate) {
    m_delegate = std::move(delegate);
}

std::shared_ptr<SVXDaemonGrantQueryInterfaceDelegate> SVXDaemonGrantQueryInterface::delegate() const {
    return m_delegate.lock();
}

void SVXDaemonGrantQueryInterface::acceptIncomingGrantRequests() {
    if (m_started) {
        return;
    }
    m_started = true;
    setupServer();
}

void SVXDaemonGrantQueryInterface::denyIncomingGrantRequests() {
    m_shuttingDown = true;
    if (m_server) {
        m_server->cancel();
        m_server.reset();
    }
}

void SVXDaemonGrantQueryInterface::setupServer() {
    SVX_LOG_DEFAULT(kLogCategory, "Accepting Incoming Grant Query Requests");
    auto server = platform::qlm::Listener::create(
        m_serviceName, platform::Queue::main(), [](std::shared_ptr<platform::qlm::Connection> connection) {
            // Queries are answered once the query handling exists; until then the asker sees its
            // connection close.
            SVX_LOG_DEFAULT(kLogCategory, "Incoming ID status query connection from pid %d: not served yet",
                            connection->peer().pid);
            connection->cancel();
        });
    if (!server) {
        SVX_LOG_ERROR(kLogCategory, "SVXDaemonGrantQueryInterface: Could not create server with name: %@",
                      m_serviceName);
        m_exitProcess(-1);
        return;
    }
    m_server = std::move(server.value());
    m_server->setInvalidationHandler([this](const platform::Error& error) {
        if (m_shuttingDown) {
            return;
        }
        SVX_LOG_ERROR(kLogCategory, "SVXDaemonGrantQueryInterface auth port died: %@", error);
        m_exitProcess(-1);
    });
}

}  // namespace svx
