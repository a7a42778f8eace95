#include "containers/kernel_upcall_server.h"

#include "containers/client/command_protocol.h"
#include "containers/core/logging.h"

namespace svx::containers {

namespace qlm = platform::qlm;

platform::Result<void> KqmKernelUpcallServer::start() {
    auto listener = qlm::Listener::create(
        kKqmUpcallServiceName, platform::Queue::main(), [this](std::shared_ptr<qlm::Connection> connection) {
            connection->setEventHandler([this, connection](const qlm::Event& event) {
                if (const auto* message = std::get_if<qlm::Message>(&event)) {
                    handleMessage(connection, *message);
                }
            });
            connection->resume();
        });
    if (!listener) {
        return listener.error();
    }
    m_listener = std::move(*listener);
    return {};
}

void KqmKernelUpcallServer::handleMessage(const std::shared_ptr<qlm::Connection>& connection,
                                          const qlm::Message& message) {
    KQM_LOG_ERROR("Kernel upcall from pid %d not served: %s", connection->peer().pid, message.summary());
    connection->cancel();
}

}  // namespace svx::containers
