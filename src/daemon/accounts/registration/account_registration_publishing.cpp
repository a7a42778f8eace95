// What clients see of the account's registration: the registration information it publishes.
#include "daemon/accounts/account.h"
#include "daemon/accounts/account_record_keys.h"
#include "daemon/registration/control/registration_error.h"
#include "platform/log.h"

namespace svx {

namespace {

constexpr const char* kLogCategory = "Registration";

}  // namespace

void SVXDAccount::setRegistrationStatus(std::int64_t status, std::int64_t error,
                                        const platform::Value::Dict& alertInfo) {
    platform::Value::Dict info{
        {kSVXServiceDefaultsRegistrationInfoStatusKey, platform::Value(static_cast<long long>(status))},
        {kSVXServiceDefaultsRegistrationInfoErrorCodeKey,
         platform::Value(static_cast<long long>(SVXRegistrationErrorReasonFromRegistrationError(error)))},
        {kSVXServiceDefaultsRegistrationInfoInternalErrorCodeKey,
         platform::Value(static_cast<long long>(error))},
    };
    if (!alertInfo.empty())
        info[kSVXServiceDefaultsRegistrationInfoAlertInfoKey] = platform::Value(alertInfo);
    platform::Value::Dict changes{{kSVXServiceDefaultsRegistrationInfoKey, platform::Value(std::move(info))}};
    if (status == SVXRegistrationStatusRegistered)
        changes[kSVXServiceDefaultsHasEverRegistered] = platform::Value(true);
    writeAccountDefaults(changes, true);
    if (status == SVXRegistrationStatusRegistered || status == SVXRegistrationStatusFailed) {
        // Taken first: a handler may set the account up again and store a new one.
        std::vector<SetupHandler> handlers = std::move(m_setupHandlers);
        m_setupHandlers.clear();
        // Newest first: a later set-up builds on what the earlier ones expect to find.
        for (auto it = handlers.rbegin(); it != handlers.rend(); ++it) {
            SVX_LOG_DEFAULT(kLogCategory, "Calling account setup handler %p", static_cast<const void*>(&*it));
            (*it)(shared_from_this());
        }
    }
}

void SVXDAccount::updateRegistrationStatusWithError(std::int64_t,
                                                    const std::optional<platform::Value::Dict>&) {}

}  // namespace svx
