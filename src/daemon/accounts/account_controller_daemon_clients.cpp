#include "daemon/accounts/account_controller_daemon_clients.h"

#include <string>
#include <utility>

#include "daemon/core/daemon.h"
#include "platform/log.h"

namespace svx {

namespace {
constexpr const char* kLogCategory = "AccountController";
}  // namespace

SVXDAccountControllerDaemonClients::SVXDAccountControllerDaemonClients(std::function<SVXDaemon*()> daemon)
    : m_daemon(std::move(daemon)) {}

void SVXDAccountControllerDaemonClients::accountAdded(const SVXDService& service,
                                                      const platform::Value::Dict& setupInfo) {
    send(service, "accountAdded:", {platform::Value(setupInfo)});
}

void SVXDAccountControllerDaemonClients::accountRemoved(const SVXDService& service,
                                                        const platform::Value::Dict& setupInfo) {
    send(service, "accountRemoved:", {platform::Value(setupInfo)});
}

void SVXDAccountControllerDaemonClients::accountEnabled(const SVXDService& service,
                                                        const std::string& uniqueID) {
    send(service,
         "accountEnabled:onService:", {platform::Value(uniqueID), platform::Value(service.identifier())});
}

void SVXDAccountControllerDaemonClients::accountDisabled(const SVXDService& service,
                                                         const std::string& uniqueID) {
    send(service,
         "accountDisabled:onService:", {platform::Value(uniqueID), platform::Value(service.identifier())});
}

void SVXDAccountControllerDaemonClients::send(const SVXDService& service, std::string_view selector,
                                              std::vector<platform::Value> args) {
    SVXDaemon* daemon = m_daemon ? m_daemon() : nullptr;
    if (!daemon)
        return;
    auto sent = daemon->broadcasterForTopicIgnoreServiceListener(service.pushTopic(), true, std::nullopt)
                    .call(selector, std::move(args));
    if (!sent)
        SVX_LOG_ERROR(kLogCategory, "Could not send %s: %@", std::string(selector).c_str(), sent.error());
}

}  // namespace svx
