#include "platform/weak_link.h"

#include <gtest/gtest.h>

#include "platform/message_constants.h"

namespace svx::platform {
namespace {

class WeakLinkTest : public ::testing::Test {
  protected:
    ~WeakLinkTest() override { resetWeakLinkFunctionsForTesting(); }
};

TEST_F(WeakLinkTest, TheCallsAreBoundByLibraryAndNameWithTheirTypes) {
    auto own = obrelle::createFullIdentity(CredentialProtectionClass::Always);
    ASSERT_TRUE(own);
    auto ownPublic = obrelle::copyPublicIdentity(**own);
    ASSERT_TRUE(ownPublic);
    Value::Data published;
    ASSERT_TRUE(obrelle::appendPublicSerialization(**ownPublic, published));

    auto create = YrxWeakLinkSymbol<weak_link::ObrPublicIdentityCreateFromData>(
        kObrelleLibraryName, kObrPublicIdentityCreateFromDataSymbol);
    auto protect = YrxWeakLinkSymbol<weak_link::ObrSignAndProtectMessage>(kObrelleLibraryName,
                                                                          kObrSignAndProtectMessageSymbol);
    auto expose = YrxWeakLinkSymbol<weak_link::ObrVerifyAndExposeMessage>(kObrelleLibraryName,
                                                                          kObrVerifyAndExposeMessageSymbol);
    auto hash = YrxWeakLinkSymbol<weak_link::ObrCopyProtectedMsgHash>(kObrelleLibraryName,
                                                                      kObrCopyProtectedMsgHashSymbol);
    auto session = YrxWeakLinkSymbol<weak_link::ObrFullIdentityCreateOTRSessionWithWithFlags>(
        kObrelleLibraryName, kObrFullIdentityCreateOTRSessionWithWithFlagsSymbol);
    auto otrProtect = YrxWeakLinkSymbol<weak_link::OTRSessionSignAndProtectMessage>(
        kSecurityLibraryName, kOTRSessionSignAndProtectMessageSymbol);
    auto otrExpose = YrxWeakLinkSymbol<weak_link::OTRSessionVerifyAndExposeMessage>(
        kSecurityLibraryName, kOTRSessionVerifyAndExposeMessageSymbol);
    ASSERT_TRUE(create && protect && expose && hash && session && otrProtect && otrExpose);

    auto peer = create(published);
    ASSERT_TRUE(peer);
    const Value::Data message{1, 2, 3};
    auto sealed = protect(message, **own, **peer);
    ASSERT_TRUE(sealed);
    auto opened = expose(*sealed, **peer, **own);
    ASSERT_TRUE(opened);
    EXPECT_EQ(*opened, message);
    EXPECT_TRUE(hash(*sealed, **own));
    auto made = session(*own, *peer, otr::kOTRSessionFlagsDaemon);
    ASSERT_TRUE(made);
    Value::Data out;
    EXPECT_EQ(otrProtect(**made, message, out), otr::kOTRStatusNotReady);

    // A wrong library, name or type finds nothing.
    EXPECT_FALSE(YrxWeakLinkSymbol<weak_link::ObrSignAndProtectMessage>(kSecurityLibraryName,
                                                                        kObrSignAndProtectMessageSymbol));
    EXPECT_FALSE(
        YrxWeakLinkSymbol<weak_link::ObrSignAndProtectMessage>(kObrelleLibraryName, "ObrNoSuchCall"));
    EXPECT_FALSE(YrxWeakLinkSymbol<weak_link::ObrVerifyAndExposeMessage>(kObrelleLibraryName,
                                                                         kObrSignAndProtectMessageSymbol));
    // The string-constant lookup of the same name is untouched.
    EXPECT_TRUE(YrxWeakLinkSymbol(kZrpFrameworkName, kZrpErrorDomainSymbol));
}

TEST_F(WeakLinkTest, TestsCanLeaveANameUnboundOrWrapItUntilReset) {
    unbindWeakLinkFunctionForTesting(kObrelleLibraryName, kObrCopyProtectedMsgHashSymbol);
    EXPECT_FALSE(YrxWeakLinkSymbol<weak_link::ObrCopyProtectedMsgHash>(kObrelleLibraryName,
                                                                       kObrCopyProtectedMsgHashSymbol));
    // The others stay bound.
    EXPECT_TRUE(YrxWeakLinkSymbol<weak_link::ObrSignAndProtectMessage>(kObrelleLibraryName,
                                                                       kObrSignAndProtectMessageSymbol));

    int calls = 0;
    bindWeakLinkFunctionForTesting(kSecurityLibraryName, kOTRSessionVerifyAndExposeMessageSymbol,
                                   std::function<weak_link::OTRSessionVerifyAndExposeMessage>(
                                       [&](otr::Session&, std::span<const std::uint8_t>, Value::Data&) {
                                           ++calls;
                                           return otr::kOTRStatusAuthentication;
                                       }));
    auto wrapped = YrxWeakLinkSymbol<weak_link::OTRSessionVerifyAndExposeMessage>(
        kSecurityLibraryName, kOTRSessionVerifyAndExposeMessageSymbol);
    ASSERT_TRUE(wrapped);
    auto own = obrelle::createFullIdentity(CredentialProtectionClass::Always);
    ASSERT_TRUE(own);
    auto session = otr::OTRSessionCreate(*own, *obrelle::copyPublicIdentity(**own), 0);
    ASSERT_TRUE(session);
    Value::Data out;
    EXPECT_EQ(wrapped(**session, {}, out), otr::kOTRStatusAuthentication);
    EXPECT_EQ(calls, 1);

    resetWeakLinkFunctionsForTesting();
    EXPECT_TRUE(YrxWeakLinkSymbol<weak_link::ObrCopyProtectedMsgHash>(kObrelleLibraryName,
                                                                      kObrCopyProtectedMsgHashSymbol));
    auto real = YrxWeakLinkSymbol<weak_link::OTRSessionVerifyAndExposeMessage>(
        kSecurityLibraryName, kOTRSessionVerifyAndExposeMessageSymbol);
    EXPECT_EQ(real(**session, {}, out), otr::kOTRStatusMalformed);
}

}  // namespace
}  // namespace svx::platform
