// What clients ask of one account beyond registering and deregistering it: credentials, the
// profile, alias validation and signature recovery; each is checked, logged and kept as request
// state. Authentication, re-registration and the identity purge belong to the registration life
// cycle (registration/account_registration_life_cycle.cpp).
#include "daemon/accounts/account.h"
#include "daemon/accounts/account_record_keys.h"
#include "platform/log.h"

namespace svx {

namespace {

constexpr const char* kLogCategory = "Registration";

const char* presence(bool present) {
    return present ? "present" : "absent";
}

}  // namespace

void SVXDAccount::passwordUpdated() {
    SVX_LOG_DEFAULT(kLogCategory, "Password updated for account %@, registering again", m_uniqueID);
    reregister();
}

void SVXDAccount::updateAuthorizationCredentials(std::string_view authorizationID, std::string_view token) {
    SVX_LOG_DEFAULT(kLogCategory, "Updating authorization credentials of %@: ID %@, token %s", m_uniqueID,
                    std::string(authorizationID), presence(!token.empty()));
    // A phone number's registration keeps its SMS signature in that place, which a profile token
    // must not replace.
    if (m_registration && accountType() == SVXAccountTypeOrvaleID)
        m_registration->setAuthenticationToken(token.empty() ? std::nullopt
                                                             : std::optional<std::string>(token));
    writeAccountDefaults(
        {{kSVXServiceDefaultsAuthorizationIDKey, platform::Value(std::string(authorizationID))}});
}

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

void SVXDAccount::recoverSMSSignature() {
    SVX_LOG_DEFAULT(kLogCategory, "Recovering the SMS signature of %@", m_uniqueID);
    if (accountType() != SVXAccountTypePhoneNumber) {
        SVX_LOG_ERROR(kLogCategory, "Account %@ has no SMS signature, ignoring...", m_uniqueID);
        return;
    }
    m_pendingSMSSignatureRecovery = true;
}

}  // namespace svx
