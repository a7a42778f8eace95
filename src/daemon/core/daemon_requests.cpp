// Client requests: the daemon receives every decoded request and hands it to its family's handler.
#include <memory>
#include <mutex>

#include "daemon/core/daemon.h"
#include "platform/log.h"
#include "protocol/daemon_protocol.h"

namespace svx {

namespace {

constexpr const char* kLogCategory = "SVXDaemon";

std::size_t familyIndex(SVXDaemonRequestFamily family) {
    return static_cast<std::size_t>(family);
}

}  // namespace

void SVXDaemon::setRequestHandler(SVXDaemonRequestFamily family,
                                  std::shared_ptr<SVXDaemonRequestHandler> handler) {
    if (familyIndex(family) >= m_requestHandlers.size()) {
        return;
    }
    std::lock_guard<std::mutex> lock(m_requestHandlersLock);
    m_requestHandlers[familyIndex(family)] = std::move(handler);
}

std::shared_ptr<SVXDaemonRequestHandler> SVXDaemon::requestHandler(SVXDaemonRequestFamily family) const {
    if (familyIndex(family) >= m_requestHandlers.size()) {
        return nullptr;
    }
    std::lock_guard<std::mutex> lock(m_requestHandlersLock);
    return m_requestHandlers[familyIndex(family)];
}

void SVXDaemon::performInvocation(const platform::qlm::Invocation& invocation) {
    // Only calls of our own request table are ours to route; the listener table's selectors (or
    // another service's) must not be mistaken for requests that happen to share a name.
    if (!invocation.protocol().isSameTable(SVXDaemonProtocol())) {
        SVX_LOG_DEBUG(kLogCategory, "Ignoring %s of protocol %s", invocation.contextSelector(),
                      invocation.protocol().name());
        return;
    }
    if (m_isHardReset) {
        SVX_LOG_DEBUG(kLogCategory, "Daemon was hard reset, ignoring incoming request %s",
                      invocation.contextSelector());
        return;
    }
    if (!SVXDaemonRequestHasHandler(invocation.selector())) {
        // Declared so that clients may call it; the daemon has nothing to do for it.
        return;
    }
    auto family = SVXDaemonRequestFamilyForSelector(invocation.selector());
    if (!family) {
        return;
    }
    auto handler = requestHandler(*family);
    if (!handler) {
        SVX_LOG_DEBUG(kLogCategory, "No handler for %s (%s requests), ignoring", invocation.contextSelector(),
                      SVXDaemonRequestFamilyName(*family));
        return;
    }
    handler->handleRequest(invocation);
}

}  // namespace svx
