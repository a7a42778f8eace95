#include "client/account_controller.h"

#include <unistd.h>

#include <utility>

#include "client/daemon_connection.h"
#include "platform/guid.h"
#include "protocol/account_info_keys.h"
#include "protocol/daemon_protocol.h"

namespace svx {

using platform::Value;

SVXAccountController SVXAccountController::initWithService(const std::string& service) {
    SVXDaemonConnection connection(
        {.serviceName = kSVXDaemonAuthGrantPortName,
         .listenerID = "account-controller-" + platform::stringGUID(),
         .setupInfo = {{"services", Value(Value::Array{Value(service)})},
                       {"processName", Value(std::string(program_invocation_short_name))}}});
    connection.waitUntilHandled(kSetupWait);
    return SVXAccountController(service, connection.setupInfo());
}

SVXAccountController::SVXAccountController(std::string service, const Value::Dict& setupInfo)
    : m_service(std::move(service)) {
    const Value info(setupInfo);
    if (const Value::Array* enabled = info["enabledAccountsInfo"][m_service].asArray())
        for (const Value& id : *enabled)
            if (const std::string* text = id.asString())
                m_enabled.push_back(*text);
    if (const Value::Array* accounts = info["serviceInfo"][m_service].asArray()) {
        for (const Value& entry : *accounts) {
            const std::string* uniqueID = entry[kSVXServiceDefaultsUniqueIDKey].asString();
            if (!uniqueID || !entry.asDict())
                continue;
            m_accounts.push_back(
                {.uniqueID = *uniqueID,
                 .accountType = entry[kSVXServiceDefaultsAccountTypeKey].asIntegral().value_or(-1),
                 .accountInfo = *entry.asDict()});
        }
    }
}

std::optional<SVXAccount> SVXAccountController::accountWithUniqueID(const std::string& uniqueID) const {
    for (const auto& account : m_accounts)
        if (account.uniqueID == uniqueID)
            return account;
    return std::nullopt;
}

}  // namespace svx
