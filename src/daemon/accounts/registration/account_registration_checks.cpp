// The rules that send an already registered account's registration again: a record stored by an
// earlier run may no longer match the protocol versions, identity version, key pair or public
// message-protection data this system would register now.
#include <optional>

#include "daemon/accounts/account.h"
#include "daemon/registration/control/orvale_registration_key_manager.h"
#include "daemon/registration/control/registration_utilities.h"
#include "platform/log.h"
#include "platform/message_constants.h"
#include "platform/preferences.h"

namespace svx {

namespace {

constexpr const char* kLogCategory = "Registration";
constexpr const char* kForceSMSRegistrationKey = "ForceSMSRegistration";
constexpr const char* kForceRegistrationKey = "ForceRegistration";

// A stored version is a number object; any other kind, or none, matches nothing.
bool numberEquals(const std::optional<platform::Value>& stored, std::int64_t expected) {
    if (!stored || !stored->isNumber())
        return false;
    if (const auto whole = stored->asInt())
        return *whole == expected;
    const auto real = stored->asReal();
    return real && *real == static_cast<double>(expected);
}

platform::Value orNull(const std::optional<platform::Value>& value) {
    return value ? *value : platform::Value();
}

std::int64_t expectedApplicationVersion(const std::string& serviceType) {
    if (SVXIsVistroRegistrationServiceType(serviceType) || SVXIsCallingRegistrationServiceType(serviceType))
        return platform::SVXInvitationProtocolVersionNumber;
    if (SVXIsQuilloRegistrationServiceType(serviceType))
        return platform::SVXQuilloProtocolVersionNumber;
    return platform::SVXZelkinProtocolVersionNumber;
}

void clearSwitch(const char* key) {
    if (auto set = platform::Preferences::shared().setValue(key, platform::Value(false),
                                                            kSVXConferencePreferencesDomain);
        !set)
        SVX_LOG_ERROR(kLogCategory, "Could not reset %s: %@", key, set.error().description());
}

}  // namespace

void SVXDAccount::checkRegistration() {
    const std::shared_ptr<SVXOrvaleRegistration> record = m_registration;
    if (!record)
        return;
    SVXOrvaleRegistrationKeyManager* keys = m_environment->registrationKeyManager();
    if (keys && keys->requiresVelkorMigration()) {
        SVX_LOG_DEFAULT(kLogCategory, "   Registration requires velkor migration, not proceeding");
        return;
    }
    const std::optional<std::string> managerSignature = keys ? keys->keyPairSignature() : std::nullopt;
    if (!record->keyPairSignature() && keys && keys->isMigratedKeyPairSignature()) {
        record->setKeyPairSignature(managerSignature);
        record->saveToVelkor();
        SVX_LOG_DEFAULT(kLogCategory, "Safely migrating key pair signature over: %@",
                        managerSignature.value_or("(null)"));
    }

    const std::optional<platform::Value>& application = record->applicationVersion();
    const std::optional<platform::Value>& svx = record->SVXVersion();
    const std::optional<platform::Value>& identity = record->identityVersion();
    const std::int64_t expectedApplication = expectedApplicationVersion(record->serviceType());
    const platform::Value expectedSVX(platform::SVXIDProtocolVersionNumber);
    const platform::Value expectedIdentity(platform::SVXIdentityVersionNumber);
    bool forced = true;
    if (!application && !svx) {
        SVX_LOG_DEFAULT(
            kLogCategory,
            "Registration protocols are empty, this is probably a new install, we'll force a register");
    } else if (!svx) {
        SVX_LOG_DEFAULT(
            kLogCategory,
            "Registration identity protocol version is empty, we'll force a server registration   "
            "(%@ -> %@)",
            orNull(svx), expectedSVX);
    } else if (!numberEquals(svx, platform::SVXIDProtocolVersionNumber)) {
        SVX_LOG_DEFAULT(
            kLogCategory,
            "Registration identity protocol versions different, we'll force a server registration   "
            "(%@ -> %@)",
            orNull(svx), expectedSVX);
    } else if (!numberEquals(identity, platform::SVXIdentityVersionNumber)) {
        SVX_LOG_DEFAULT(
            kLogCategory,
            "Registration identity versions different, we'll force a server registration   (%@ -> %@)",
            orNull(identity), expectedIdentity);
    } else if (!application) {
        SVX_LOG_DEFAULT(
            kLogCategory,
            "Registration application protocol version is empty, we'll force a server registration   "
            "(%@ -> %@)",
            orNull(application), platform::Value(expectedApplication));
    } else if (!numberEquals(application, expectedApplication)) {
        SVX_LOG_DEFAULT(kLogCategory,
                        "Registration application protocol versions are different, we'll force a server "
                        "registration   (%@ -> %@)",
                        orNull(application), platform::Value(expectedApplication));
    } else if (!record->keyPairSignature() || record->keyPairSignature() != managerSignature) {
        SVX_LOG_DEFAULT(kLogCategory,
                        "Registration key pair signatures are different (%@ -> %@), clearing cert - forcing "
                        "redentification",
                        record->keyPairSignature().value_or("(null)"), managerSignature.value_or("(null)"));
        record->setRegistrationCert(std::nullopt);
    } else if (keys && keys->needsPublicDataUpdated()) {
        SVX_LOG_DEFAULT(kLogCategory,
                        "Message Protection Public Data Needs Update, we'll force a re-register");
    } else {
        forced = false;
    }

    // At most one debug default is acted on per check, and it is reset once used.
    if (SVXConferenceBoolForKey(kForceSMSRegistrationKey)) {
        SVX_LOG_ERROR(kLogCategory, "****** Someone set default for SMS re-register ******");
        record->setAuthenticationCert(std::nullopt);
        if (record->registrationType() == kSVXOrvaleRegistrationTypePhoneNumber)
            record->setMainID(std::nullopt);
        record->setUris(std::nullopt);
        record->setRegistrationCert(std::nullopt);
        record->setAuthenticationToken(std::nullopt);
        SVXRemoveAuthTokenForRegistration(record.get());
        clearSwitch(kForceSMSRegistrationKey);
        forced = true;
    } else if (SVXConferenceBoolForKey(kForceRegistrationKey)) {
        SVX_LOG_ERROR(kLogCategory, "****** Someone set default for HTTP re-register ******");
        clearSwitch(kForceRegistrationKey);
        forced = true;
    }

    if (!forced)
        return;
    SVX_LOG_ERROR(kLogCategory, "****** Forcing Vistro Registration ******");
    registerAccountInternal();
    m_shouldReQueryHandles = true;
}

}  // namespace svx
