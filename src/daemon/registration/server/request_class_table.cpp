#include "daemon/registration/server/request_class_table.h"

#include <array>
#include <cstdlib>

#include "daemon/registration/server/authenticate_message.h"
#include "daemon/registration/server/get_dependent_registration_message.h"
#include "daemon/registration/server/profile_get_handles_message.h"
#include "daemon/registration/server/recover_signature_message.h"
#include "daemon/registration/server/registration_message.h"
#include "daemon/registration/server/report_spam_message.h"
#include "daemon/registration/server/tamsel_cloud_relay_messages.h"
#include "daemon/registration/server/validate_credentials_message.h"
#include "platform/log.h"
#include "platform/push_handler.h"

// The profile, identity-query and push-carried classes.
#include "daemon/registration/server/id_query_message.h"
#include "daemon/registration/server/peer_accessory_message.h"
#include "daemon/registration/server/peer_message.h"
#include "daemon/registration/server/pending_offline_message_response.h"
#include "daemon/registration/server/profile_authentication_message.h"
#include "daemon/registration/server/profile_get_default_invitation_context.h"
#include "daemon/registration/server/profile_link_handle_message.h"
#include "daemon/registration/server/profile_message.h"
#include "daemon/registration/server/profile_unlink_handle_message.h"
#include "daemon/registration/server/profile_validate_handle_message.h"
#include "daemon/registration/server/profile_validate_invitation_context.h"
#include "daemon/registration/server/server_message.h"

namespace svx {

namespace {

using platform::MessageBaseKind;
using platform::MessageClassTraits;

template <class T>
std::shared_ptr<platform::SVXBaseMessage> make() {
    return std::make_shared<T>();
}

// The command-numbered group: 96 / 97, bag key, HTTP headers, compressed body, binary push, the
// conference topic and wantsResponse.
constexpr MessageClassTraits commandNumbered(const char* className, MessageBaseKind base,
                                             const char* bagKey) {
    MessageClassTraits traits{.className = className, .base = base, .bagKey = bagKey};
    traits.command = 96;
    traits.responseCommand = 97;
    traits.commandNumbered = true;
    traits.kolvaneHeadersTimeout = 5.0;
    return traits;
}

constexpr MessageClassTraits profile(const char* className, const char* bagKey, double timeout) {
    MessageClassTraits traits = commandNumbered(className, MessageBaseKind::SVXBaseMessage, bagKey);
    traits.timeout = timeout;
    return traits;
}

constexpr MessageClassTraits withTimeoutRetries(MessageClassTraits traits) {
    traits.wantsExtraTimeoutRetry = true;
    traits.maxTimeoutRetries = 2;
    return traits;
}

constexpr MessageClassTraits signedRequest(MessageClassTraits traits) {
    traits.wantsSignature = true;
    traits.wantsBodySignature = true;
    return traits;
}

MessageClassTraits http(const char* className, const char* bagKey,
                        std::optional<double> kolvane = std::nullopt) {
    return MessageClassTraits{.className = className,
                              .base = MessageBaseKind::VroSVXMessage,
                              .bagKey = bagKey,
                              .kolvaneHeadersTimeout = kolvane};
}

MessageClassTraits push(const char* className) {
    return MessageClassTraits{.className = className, .base = MessageBaseKind::SVXMessage};
}

const std::vector<SVXRequestClassEntry>& table() {
    static const std::vector<SVXRequestClassEntry> rows = [] {
        std::vector<SVXRequestClassEntry> r;
        r.push_back({http("SVXRegistrationMessage", "id-register", 5.0)});
        r.back().make = &make<SVXRegistrationMessage>;
        r.push_back({commandNumbered("SVXAuthenticateMessage", MessageBaseKind::SVXBaseMessage,
                                     "id-authenticate-%@")});
        r.back().make = &make<SVXAuthenticateMessage>;

        MessageClassTraits profileBase = profile("SVXProfileMessage", nullptr, 60);
        profileBase.kolvaneHeadersTimeout = std::nullopt;
        r.push_back({profileBase});
        r.back().make = &make<SVXProfileMessage>;
        MessageClassTraits authentication =
            profile("SVXProfileAuthenticationMessage", "vc-profile-authenticate", 60);
        authentication.payloadCanBeLogged = false;
        r.push_back({authentication});
        r.back().make = &make<SVXProfileAuthenticationMessage>;
        r.push_back({profile("SVXProfileGetDefaultInvitationContext",
                             "vc-profile-get-default-invitation-context", 60)});
        r.back().make = &make<SVXProfileGetDefaultInvitationContext>;
        r.push_back({withTimeoutRetries(
            profile("SVXProfileValidateInvitationContext", "vc-profile-validate-invitation-context", 120))});
        r.back().make = &make<SVXProfileValidateInvitationContext>;
        r.push_back({profile("SVXProfileValidateHandleMessage", "vc-profile-validate-handle", 60)});
        r.back().make = &make<SVXProfileValidateHandleMessage>;
        r.push_back({signedRequest(profile("SVXProfileLinkHandleMessage", "vc-profile-link-handle", 60))});
        r.back().make = &make<SVXProfileLinkHandleMessage>;
        r.push_back(
            {signedRequest(profile("SVXProfileUnlinkHandleMessage", "vc-profile-unlink-handle", 60))});
        r.back().make = &make<SVXProfileUnlinkHandleMessage>;

        MessageClassTraits query = http("SVXIDQueryMessage", "id-query", 0.1);
        query.timeout = 20;
        query.wantsBodySignature = true;
        query.wantsManagedRetries = false;
        query.wantsHTTPGet = false;
        query.dataUsageBundleIdentifier = platform::kJqzTextAppBundleIdentifier;
        r.push_back({query});
        r.back().make = &make<SVXIDQueryMessage>;

        r.push_back({http("SVXTamselCloudRelayUserAccessTokensMessage", "id-get-user-token"),
                     &make<SVXTamselCloudRelayUserAccessTokensMessage>});
        r.push_back({http("SVXTamselCloudRelayAdminAccessTokenMessage", "id-get-admin-token"),
                     &make<SVXTamselCloudRelayAdminAccessTokenMessage>});
        r.push_back({http("SVXTamselCloudRelayConsentTokensMessage", "id-get-consent-token"),
                     &make<SVXTamselCloudRelayConsentTokensMessage>});
        r.push_back({http("SVXTamselCloudRelayServiceUserIDsMessage", "id-get-service-user-id"),
                     &make<SVXTamselCloudRelayServiceUserIDsMessage>});

        r.push_back({http("SVXValidateCredentialsMessage", "id-validate-credentials")});
        r.back().make = &make<SVXValidateCredentialsMessage>;
        r.push_back({http("SVXRecoverSignatureMessage", "id-recover-signature", 5.0)});
        r.back().make = &make<SVXRecoverSignatureMessage>;
        MessageClassTraits spam = withTimeoutRetries(http("SVXReportSpamMessage", "id-report-spam", 5.0));
        spam.timeout = 120;
        spam.wantsBodySignature = true;
        spam.wantsManagedRetries = false;
        r.push_back({spam});
        r.back().make = &make<SVXReportSpamMessage>;
        MessageClassTraits handles =
            withTimeoutRetries(http("SVXProfileGetHandlesMessage", "id-get-handles", 5.0));
        handles.timeout = 240;
        r.push_back({handles});
        r.back().make = &make<SVXProfileGetHandlesMessage>;
        r.push_back({withTimeoutRetries(commandNumbered("SVXGetDependentRegistrationMessage",
                                                        MessageBaseKind::VroSVXMessage,
                                                        "id-get-dependent-registrations"))});
        r.back().make = &make<SVXGetDependentRegistrationMessage>;

        MessageClassTraits peer = push("SVXPeerMessage");
        peer.wantsResponse = true;
        r.push_back({peer});
        r.back().make = &make<SVXPeerMessage>;
        r.push_back({peer});
        r.back().traits.className = "SVXPeerAccessoryMessage";
        r.back().make = &make<SVXPeerAccessoryMessage>;
        r.push_back({push("SVXServerMessage")});
        r.back().make = &make<SVXServerMessage>;
        MessageClassTraits pending = push("SVXPendingOfflineMessageResponse");
        pending.command = 160;
        r.push_back({pending});
        r.back().make = &make<SVXPendingOfflineMessageResponse>;
        return r;
    }();
    return rows;
}

}  // namespace

std::span<const SVXRequestClassEntry> SVXRequestClassTable() {
    return table();
}

const platform::MessageClassTraits& SVXRequestClassRow(std::string_view className) {
    for (const SVXRequestClassEntry& entry : table())
        if (className == entry.traits.className)
            return entry.traits;
    SVX_LOG_FAULT("Registration", "No row for request class %@ in the class table", className);
    std::abort();
}

std::shared_ptr<platform::SVXBaseMessage> SVXMakeRequestOfClass(std::string_view className) {
    for (const SVXRequestClassEntry& entry : SVXRequestClassTable())
        if (entry.traits.className && className == entry.traits.className)
            return entry.make ? entry.make() : nullptr;
    return nullptr;
}

}  // namespace svx
