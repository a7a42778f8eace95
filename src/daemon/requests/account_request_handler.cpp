#include "daemon/requests/account_request_handler.h"

#include <utility>

#include "daemon/core/daemon.h"
#include "daemon/core/priority_queue_controller.h"
#include "platform/log.h"
#include "platform/queue.h"

namespace svx {

SVXAccountRequestHandler::SVXAccountRequestHandler(SVXDaemon& daemon, AccountControllerProvider accounts)
    : m_daemon(daemon), m_accounts(std::move(accounts)) {
    addSetupRequests();
    addPerAccountRequests();
    addDaemonRegistrationRequests();
    addCloudAccountRequests();
}

void SVXAccountRequestHandler::add(std::string selector, Request request) {
    m_requests.insert_or_assign(std::move(selector), std::move(request));
}

bool SVXAccountRequestHandler::handles(std::string_view selector) const {
    return m_requests.find(selector) != m_requests.end();
}

void SVXAccountRequestHandler::handleRequest(const platform::qlm::Invocation& invocation) {
    handleRequest(invocation, invocation.context());
}

void SVXAccountRequestHandler::handleRequest(const platform::qlm::Invocation& invocation,
                                             const platform::qlm::MessageContext& messageContext) {
    // The registry and the accounts live on the main queue; a request sent with a priority is
    // decoded elsewhere and must not touch them there.
    if (!platform::Queue::main().isCurrent()) {
        platform::Queue::main().async([weak = weak_from_this(), invocation, messageContext] {
            if (auto self = weak.lock())
                self->handleRequest(invocation, messageContext);
        });
        return;
    }
    const auto found = m_requests.find(invocation.selector());
    if (found == m_requests.end()) {
        // Declared in the family but not handled yet: it arrives and does nothing.
        SVX_LOG_DEFAULT("SVXDaemon", "No handler for account request %@", invocation.selector());
        return;
    }
    found->second(*this, invocation, messageContext);
}

}  // namespace svx
