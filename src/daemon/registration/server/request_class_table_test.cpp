#include "daemon/registration/server/request_class_table.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "platform/message_constants.h"
#include "platform/push_handler.h"

namespace svx {
namespace {

using platform::MessageBaseKind;

// The family's table of classes as its callers rely on it: every row, and, for every class
// already built, what a fresh object answers.
TEST(RequestClassTableTest, EveryClassHasItsBagKeyCommandsTimeOutAndFlags) {
    constexpr auto V = MessageBaseKind::VroSVXMessage;
    constexpr auto B = MessageBaseKind::SVXBaseMessage;
    constexpr auto M = MessageBaseKind::SVXMessage;
    struct Case {
        const char* className;
        MessageBaseKind base;
        const char* bagKey;
        std::optional<std::int64_t> command;
        std::optional<double> timeout;
        bool commandNumbered;
        int timeoutRetries;
        bool signature;
        bool bodySignature;
        bool managedRetries;
        std::optional<double> kolvane;
    };
    const std::optional<std::int64_t> none;
    const Case cases[] = {
        {"SVXRegistrationMessage", V, "id-register", none, {}, false, 0, false, false, true, 5.0},
        {"SVXAuthenticateMessage", B, "id-authenticate-%@", 96, {}, true, 0, false, false, true, 5.0},
        {"SVXProfileMessage", B, nullptr, 96, 60, true, 0, false, false, true, {}},
        {"SVXProfileAuthenticationMessage", B, "vc-profile-authenticate", 96, 60, true, 0, false, false, true,
         5.0},
        {"SVXProfileGetDefaultInvitationContext", B, "vc-profile-get-default-invitation-context", 96, 60,
         true, 0, false, false, true, 5.0},
        {"SVXProfileValidateInvitationContext", B, "vc-profile-validate-invitation-context", 96, 120, true, 2,
         false, false, true, 5.0},
        {"SVXProfileValidateHandleMessage", B, "vc-profile-validate-handle", 96, 60, true, 0, false, false,
         true, 5.0},
        {"SVXProfileLinkHandleMessage", B, "vc-profile-link-handle", 96, 60, true, 0, true, true, true, 5.0},
        {"SVXProfileUnlinkHandleMessage", B, "vc-profile-unlink-handle", 96, 60, true, 0, true, true, true,
         5.0},
        {"SVXIDQueryMessage", V, "id-query", none, 20, false, 0, false, true, false, 0.1},
        {"SVXTamselCloudRelayUserAccessTokensMessage",
         V,
         "id-get-user-token",
         none,
         {},
         false,
         0,
         false,
         false,
         true,
         {}},
        {"SVXTamselCloudRelayAdminAccessTokenMessage",
         V,
         "id-get-admin-token",
         none,
         {},
         false,
         0,
         false,
         false,
         true,
         {}},
        {"SVXTamselCloudRelayConsentTokensMessage",
         V,
         "id-get-consent-token",
         none,
         {},
         false,
         0,
         false,
         false,
         true,
         {}},
        {"SVXTamselCloudRelayServiceUserIDsMessage",
         V,
         "id-get-service-user-id",
         none,
         {},
         false,
         0,
         false,
         false,
         true,
         {}},
        {"SVXValidateCredentialsMessage",
         V,
         "id-validate-credentials",
         none,
         {},
         false,
         0,
         false,
         false,
         true,
         {}},
        {"SVXRecoverSignatureMessage",
         V,
         "id-recover-signature",
         none,
         {},
         false,
         0,
         false,
         false,
         true,
         5.0},
        {"SVXReportSpamMessage", V, "id-report-spam", none, 120, false, 2, false, true, false, 5.0},
        {"SVXProfileGetHandlesMessage", V, "id-get-handles", none, 240, false, 2, false, false, true, 5.0},
        {"SVXGetDependentRegistrationMessage",
         V,
         "id-get-dependent-registrations",
         96,
         {},
         true,
         2,
         false,
         false,
         true,
         5.0},
        {"SVXPeerMessage", M, nullptr, none, {}, false, 0, false, false, true, {}},
        {"SVXPeerAccessoryMessage", M, nullptr, none, {}, false, 0, false, false, true, {}},
        {"SVXServerMessage", M, nullptr, none, {}, false, 0, false, false, true, {}},
        {"SVXPendingOfflineMessageResponse", M, nullptr, 160, {}, false, 0, false, false, true, {}},
    };
    ASSERT_EQ(SVXRequestClassTable().size(), std::size(cases));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.className);
        const platform::MessageClassTraits& row = SVXRequestClassRow(c.className);
        EXPECT_EQ(row.base, c.base);
        EXPECT_EQ(row.bagKey ? std::optional<std::string>(row.bagKey) : std::nullopt,
                  c.bagKey ? std::optional<std::string>(c.bagKey) : std::nullopt);
        EXPECT_EQ(row.command, c.command);
        EXPECT_EQ(row.responseCommand, c.command == 96 ? std::optional<std::int64_t>(97) : std::nullopt);
        EXPECT_EQ(row.timeout, c.timeout);
        EXPECT_EQ(row.commandNumbered, c.commandNumbered);
        EXPECT_EQ(row.wantsExtraTimeoutRetry, c.timeoutRetries > 0);
        EXPECT_EQ(row.maxTimeoutRetries, c.timeoutRetries);
        EXPECT_EQ(row.wantsSignature, c.signature);
        EXPECT_EQ(row.wantsBodySignature, c.bodySignature);
        EXPECT_EQ(row.wantsManagedRetries, c.managedRetries);
        EXPECT_EQ(row.kolvaneHeadersTimeout, c.kolvane);
    }
    EXPECT_FALSE(SVXRequestClassRow("SVXProfileAuthenticationMessage").payloadCanBeLogged);
    EXPECT_STREQ(SVXRequestClassRow("SVXIDQueryMessage").dataUsageBundleIdentifier,
                 platform::kJqzTextAppBundleIdentifier);
    EXPECT_TRUE(SVXRequestClassRow("SVXPeerMessage").wantsResponse);

    // The classes built so far answer as their rows say.
    for (const SVXRequestClassEntry& entry : SVXRequestClassTable()) {
        if (!entry.make)
            continue;
        SCOPED_TRACE(entry.traits.className);
        std::shared_ptr<platform::SVXBaseMessage> message = entry.make();
        EXPECT_EQ(message->className(), entry.traits.className);
        EXPECT_EQ(message->baseKind(), entry.traits.base);
        EXPECT_EQ(message->classTraits(), &entry.traits);
        EXPECT_EQ(message->bagKey(),
                  entry.traits.bagKey ? std::optional<std::string>(entry.traits.bagKey) : std::nullopt);
        EXPECT_EQ(message->command(), entry.traits.command);
        EXPECT_EQ(message->wantsManagedRetries(), entry.traits.wantsManagedRetries);
        EXPECT_EQ(message->wantsCompressedBody(), entry.traits.commandNumbered);
        EXPECT_EQ(message->timeout(), entry.traits.timeout.value_or(platform::kVroDefaultTimeout));
        EXPECT_EQ(message->topic().has_value(), entry.traits.commandNumbered);
        auto copy = message->copy();
        EXPECT_EQ(copy->className(), message->className());
    }
}

}  // namespace
}  // namespace svx
