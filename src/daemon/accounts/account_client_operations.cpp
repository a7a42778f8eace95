// What clients ask of one account beyond registering and deregistering it: the profile and alias
// validation; each is checked, logged and kept as request state.
// Authentication, re-registration and the identity purge belong to the registration life cycle
// (registration/account_registration_life_cycle.cpp), new credentials and signature recovery to
// the credential changes (registration/account_registration_credentials.cpp).
#include "daemon/accounts/account.h"
#include "daemon/accounts/account_record_keys.h"
#include "platform/log.h"

namespace svx {

namespace {

constexpr const char* kLogCategory = "Registration";

}  // namespace

void SVXDAccount::validateProfile() {
    validateProfileInternal();
}

void SVXDAccount::unvalidateAliases(const std::vector<std::string>& aliases) {
    SVX_LOG_DEFAULT(kLogCategory, "Client request to unvalidate: %@  account: %@",
                    platform::Value(platform::Value::Array(aliases.begin(), aliases.end())), m_uniqueID);
    if (!aliasOperationAllowed("-[SVXDAccount(Registration) unvalidateAliases:]"))
        return;
    unvalidateAliasesInternal(aliases);
}

}  // namespace svx
