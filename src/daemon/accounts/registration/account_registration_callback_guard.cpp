#include "daemon/accounts/registration/account_registration_callback_guard.h"

#include "daemon/accounts/account.h"
#include "platform/log.h"

namespace svx {

namespace {

constexpr const char* kLogCategory = "Registration";

}  // namespace

bool SVXDAccountAcceptsRegistrationCallback(const SVXDAccount& account,
                                            const std::shared_ptr<SVXOrvaleRegistration>& record,
                                            const char* method) {
    if (!record || record != account.registration())
        return false;
    if (!account.isRegistrationActive()) {
        SVX_LOG_ERROR(kLogCategory, "Registration is not active on account %@, ignoring...",
                      account.uniqueID());
        return false;
    }
    if (account.isAdHocAccount()) {
        SVX_LOG_ERROR(kLogCategory, "Ad hoc account %@, can't call %s, ignoring...", account.uniqueID(),
                      method);
        return false;
    }
    if (account.accountType() == SVXAccountTypeLocal) {
        SVX_LOG_ERROR(kLogCategory, "Local account %@, can't call %s, ignoring...", account.uniqueID(),
                      method);
        return false;
    }
    return true;
}

}  // namespace svx
