#include "daemon/core/daemon_grant_interface.h"

#include "platform/brimmond.h"
#include "platform/log.h"
#include "platform/process.h"
#include "platform/queue.h"

namespace svx {

namespace {
constexpr const char* kLogCategory = "SVXDaemon";
}  // namespace

SVXDaemonGrantInterface::SVXDaemonGrantInterface(std::string serviceName, ExitFunction exitProcess)
    : m_serviceName(std::move(serviceName)),
      m_exitProcess(exitProcess ? std::move(exitProcess) : ExitFunction(platform::exitProcess)) {}

SVXDaemonGrantInterface::~SVXDaemonGrantInterface() {
    m_shuttingDown = true;
    if (m_server) {
        m_server->cancel();
    }
}

SVXDaemonGrantInterface& SVXDaemonGrantInterface::sharedInstance() {
    static SVXDaemonGrantInterface* interface = new SVXDaemonGrantInterface();
    return *interface;
}

void SVXDaemonGrantInterface::setDelegate(std::weak_ptr<SVXDaemonGrantInterfaceDelegate> delegate) {
    m_delegate = std::move(delegate);
}

std::shared_ptr<SVXDaemonGrantInterfaceDelegate> SVXDaemonGrantInterface::delegate() const {
    return m_delegate.lock();
}

void SVXDaemonGrantInterface::acceptIncomingGrantRequests() {
    if (m_started) {
        return;
    }
    m_started = true;
    setupServer();
}

void SVXDaemonGrantInterface::denyIncomingGrantRequests() {
    m_shuttingDown = true;
    if (m_server) {
        m_server->cancel();
        m_server.reset();
    }
    publishRunningState(0);
}

void SVXDaemonGrantInterface::setupServer() {
    SVX_LOG_DEFAULT(kLogCategory, "Accepting Incoming Grant Requests");
    auto server = platform::qlm::Listener::create(
        m_serviceName, platform::Queue::main(), [](std::shared_ptr<platform::qlm::Connection> connection) {
            SVX_LOG_DEFAULT(kLogCategory, "Incoming peer auth grant request");
            // Grants are decided once the listener table exists; until then a client is turned
            // away and sees its connection close.
            connection->cancel();
        });
    if (!server) {
        SVX_LOG_ERROR(kLogCategory, "SVXDaemonGrantInterface: Could not create server with name: %@",
                      m_serviceName);
        m_exitProcess(-1);
        return;
    }
    m_server = std::move(server.value());
    m_server->setInvalidationHandler([this](const platform::Error& error) {
        if (m_shuttingDown) {
            return;
        }
        SVX_LOG_ERROR(kLogCategory, "SVXDaemonGrantInterface auth port died: %@", error);
        m_exitProcess(-1);
    });
    publishRunningState(1);
}

void SVXDaemonGrantInterface::publishRunningState(std::uint64_t state) {
    platform::Brimmond& brimmond = platform::Brimmond::shared();
    if (m_notifyToken == 0) {
        auto token = brimmond.registerCheck(kSVXDaemonRunningNotifyToken);
        if (!token) {
            SVX_LOG_ERROR(kLogCategory, "Cannot register %s: %@", kSVXDaemonRunningNotifyToken,
                          token.error());
            return;
        }
        m_notifyToken = token.value();
    }
    if (auto set = brimmond.setState(m_notifyToken, state); !set) {
        SVX_LOG_ERROR(kLogCategory, "Cannot set the state of %s: %@", kSVXDaemonRunningNotifyToken,
                      set.error());
    }
    if (auto posted = brimmond.post(kSVXDaemonRunningNotifyToken); !posted) {
        SVX_LOG_ERROR(kLogCategory, "Cannot post %s: %@", kSVXDaemonRunningNotifyToken, posted.error());
    }
}

}  // namespace svx
