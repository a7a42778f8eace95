#include "daemon/requests/request_account_lookup.h"

#include <string>

#include "daemon/accounts/account.h"
#include "daemon/accounts/account_controller.h"
#include "daemon/core/daemon.h"
#include "platform/log.h"

namespace svx {

namespace {
constexpr const char* kLogCategory = "SVXDaemon";
}  // namespace

std::shared_ptr<SVXDAccount> SVXAccountWithIdentifier(
    SVXDaemon& daemon, std::string_view uniqueID,
    const std::shared_ptr<platform::qlm::LocalObject>& localObject, std::string_view requiredEntitlement) {
    return SVXAccountWithIdentifier(daemon, SVXDAccountController::sharedInstance(), uniqueID, localObject,
                                    requiredEntitlement);
}

std::shared_ptr<SVXDAccount> SVXAccountWithIdentifier(
    SVXDaemon& daemon, SVXDAccountController& accounts, std::string_view uniqueID,
    const std::shared_ptr<platform::qlm::LocalObject>& localObject, std::string_view requiredEntitlement) {
    auto account = accounts.accountWithUniqueID(uniqueID);
    if (!account) {
        SVX_LOG_DEFAULT(kLogCategory, "No account found for ID: %@", std::string(uniqueID));
        platform::Log::backtrace(kLogCategory);
        return nullptr;
    }
    const auto& service = account->service();
    if (!daemon.validateListenerForLocalObject(
            localObject, requiredEntitlement,
            service ? std::optional<std::string>(service->identifier()) : std::nullopt))
        return nullptr;
    return account;
}

}  // namespace svx
