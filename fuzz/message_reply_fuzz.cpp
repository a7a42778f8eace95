// Feeds hostile bytes to the reading of identity-server replies: the first byte picks plain or
// deflated, the rest is the body. A reply that decodes must be a map, and reading it into a request
// must not crash; one that does not decode must fail with the bad-reply error.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <span>
#include <string_view>

#include "daemon/registration/server/authenticate_message.h"
#include "daemon/registration/server/get_dependent_registration_message.h"
#include "daemon/registration/server/id_query_message.h"
#include "daemon/registration/server/profile_authentication_message.h"
#include "daemon/registration/server/profile_get_default_invitation_context.h"
#include "daemon/registration/server/profile_get_handles_message.h"
#include "daemon/registration/server/profile_link_handle_message.h"
#include "daemon/registration/server/profile_unlink_handle_message.h"
#include "daemon/registration/server/profile_validate_handle_message.h"
#include "daemon/registration/server/profile_validate_invitation_context.h"
#include "daemon/registration/server/recover_signature_message.h"
#include "daemon/registration/server/registration_message.h"
#include "daemon/registration/server/report_spam_message.h"
#include "daemon/registration/server/tamsel_cloud_relay_messages.h"
#include "daemon/registration/server/validate_credentials_message.h"
#include "platform/message_constants.h"
#include "platform/message_wire.h"

// One input is decoded once, and the resulting map is then read by a series of fresh message
// objects, so a single body exercises many readers. Control stops early in two cases: an empty
// input, or a body that does not decode. Past the decode no result is compared with anything, so a
// reader or a description can fail the run only by crashing. The messages are locals, so none
// carries state from one input to the next.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace svx;
    // Without a first byte there is no data[0] to read, and size - 1 below would wrap to the
    // largest size_t instead of giving an empty body.
    if (size == 0)
        return 0;
    // Only the lowest bit counts: 0x00 and 0x02 mean plain, 0x01 and 0x03 mean deflated.
    const bool deflated = data[0] & 1;
    // An input of one byte gives an empty body, which still goes through the decoder. The span
    // borrows the fuzzer's buffer, which stays valid until this function returns.
    const std::span<const std::uint8_t> body(data + 1, size - 1);
    // Plain is passed as no encoding at all, not as an encoding with an empty name. The explicit
    // optional on one arm gives the conditional its type, to which std::nullopt converts.
    const std::optional<std::string_view> encoding =
        deflated ? std::optional<std::string_view>(platform::VroMessageWire::kCompressedEncoding)
                 : std::nullopt;
    platform::Result<platform::Value::Dict> reply = platform::VroMessageWire::decodeReply(encoding, body);
    if (!reply) {
        // Domain and code must both match, so the right code under another domain aborts too.
        if (reply.error().domain() != platform::kMessageDeliveryErrorDomain ||
            reply.error().code() != platform::kMessageDeliveryErrorBadReply) {
            std::fprintf(stderr, "message_reply_fuzz: unexpected error\n");
            std::abort();
        }
        // An expected refusal is a normal result, and there is no map for the readers below.
        return 0;
    }
    SVXTamselCloudRelayServiceUserIDsMessage serviceUserIDs;
    serviceUserIDs.handleResponseDictionary(*reply);
    SVXTamselCloudRelayAdminAccessTokenMessage admin;
    admin.handleResponseDictionary(*reply);
    SVXTamselCloudRelayConsentTokensMessage consent;
    consent.handleResponseDictionary(*reply);
    SVXTamselCloudRelayUserAccessTokensMessage user;
    user.handleResponseDictionary(*reply);
    (void)admin.description();
    // The registration side: each logs the reply it reads (secrets withheld) and describes itself.
    SVXRegistrationMessage registration;
    // The reply is read before description() is called, so the text is built from whatever the
    // hostile values left in the message.
    registration.handleResponseDictionary(*reply);
    (void)registration.description();
    SVXAuthenticateMessage authentication;
    authentication.handleResponseDictionary(*reply);
    (void)authentication.description();
    SVXValidateCredentialsMessage validation;
    validation.handleResponseDictionary(*reply);
    (void)validation.description();
    SVXRecoverSignatureMessage recovery;
    recovery.handleResponseDictionary(*reply);
    (void)recovery.description();
    SVXReportSpamMessage spam;
    spam.handleResponseDictionary(*reply);
    (void)spam.description();
    SVXGetDependentRegistrationMessage dependents;
    dependents.handleResponseDictionary(*reply);
    (void)dependents.description();
    SVXProfileGetHandlesMessage handles;
    handles.handleResponseDictionary(*reply);
    (void)handles.description();
    // The profile requests and the identity query read the same replies.
    SVXProfileAuthenticationMessage profileAuthentication;
    profileAuthentication.handleResponseDictionary(*reply);
    (void)profileAuthentication.description();
    SVXProfileGetDefaultInvitationContext defaultContext;
    defaultContext.handleResponseDictionary(*reply);
    SVXProfileValidateInvitationContext validateContext;
    validateContext.handleResponseDictionary(*reply);
    SVXProfileValidateHandleMessage validateHandle;
    validateHandle.handleResponseDictionary(*reply);
    SVXProfileLinkHandleMessage linkHandle;
    linkHandle.handleResponseDictionary(*reply);
    (void)linkHandle.description();
    SVXProfileUnlinkHandleMessage unlinkHandle;
    unlinkHandle.handleResponseDictionary(*reply);
    SVXIDQueryMessage query;
    // The same map also stands in for the response headers, so header values are hostile too. It
    // is read first, so the body reaches an object that has already taken headers.
    query.handleResponseHeaders(*reply);
    query.handleResponseDictionary(*reply);
    (void)query.description();
    return 0;
}
