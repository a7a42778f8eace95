#include "daemon/accounts/registration/account_registration_status.h"

#include "platform/log.h"

namespace svx {

namespace {
constexpr const char* kLogCategory = "Registration";
}

std::optional<std::int64_t> SVXDAccountStatusForRegistrationStatus(SVXDRegistrationStatus status) {
    switch (status) {
        case kSVXDRegistrationStatusFailed:
            return -1;
        case kSVXDRegistrationStatusUnregistered:
            return 1;
        case kSVXDRegistrationStatusWaitingForRestore:
        case kSVXDRegistrationStatusWaitingForPushToken:
        case kSVXDRegistrationStatusWaitingForAuthentication:
        case kSVXDRegistrationStatusWaitingForAuthenticationResponse:
        case kSVXDRegistrationStatusAuthenticating:
            return 2;
        case kSVXDRegistrationStatusAuthenticated:
            return 3;
        case kSVXDRegistrationStatusHTTPRegistering:
            return 4;
        case kSVXDRegistrationStatusRegistered:
            return 5;
        default:
            return std::nullopt;
    }
}

void SVXDLogAccountStatusChange(const std::string& uniqueID, SVXDRegistrationStatus status) {
    switch (status) {
        case kSVXDRegistrationStatusFailed:
            SVX_LOG_DEFAULT(kLogCategory, "Setting account: %@ to failed registration", uniqueID);
            break;
        case kSVXDRegistrationStatusUnregistered:
            SVX_LOG_DEFAULT(kLogCategory, "Setting account: %@ to unregistered", uniqueID);
            break;
        case kSVXDRegistrationStatusWaitingForRestore:
            SVX_LOG_DEFAULT(kLogCategory,
                            "Setting account: %@ to authenticating  (Reg status: %d) (Waiting for restore)",
                            uniqueID, status);
            break;
        case kSVXDRegistrationStatusWaitingForPushToken:
            SVX_LOG_DEFAULT(
                kLogCategory,
                "Setting account: %@ to authenticating  (Reg status: %d) (Waiting for push token)", uniqueID,
                status);
            break;
        case kSVXDRegistrationStatusWaitingForAuthentication:
        case kSVXDRegistrationStatusWaitingForAuthenticationResponse:
        case kSVXDRegistrationStatusAuthenticating:
            SVX_LOG_DEFAULT(kLogCategory, "Setting account: %@ to authenticating  (Reg status: %d)", uniqueID,
                            status);
            break;
        case kSVXDRegistrationStatusAuthenticated:
            SVX_LOG_DEFAULT(kLogCategory, "Setting account: %@ to authenticated  (Reg status: %d)", uniqueID,
                            status);
            break;
        case kSVXDRegistrationStatusHTTPRegistering:
            SVX_LOG_DEFAULT(kLogCategory, "Setting account: %@ to registering  (Reg status: %d)", uniqueID,
                            status);
            break;
        case kSVXDRegistrationStatusRegistered:
            SVX_LOG_DEFAULT(kLogCategory, "Setting account: %@ to registered", uniqueID);
            break;
        default:
            break;
    }
}

}  // namespace svx
