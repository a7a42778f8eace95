#include "daemon/accounts/self_alias.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "daemon/accounts/account.h"
#include "daemon/accounts/account_environment.h"
#include "daemon/accounts/account_test_support.h"
#include "daemon/core/service.h"
#include "daemon/core/service_properties.h"
#include "daemon/registration/control/orvale_registration.h"
#include "platform/log.h"

namespace svx {
namespace {

using platform::Value;
using ::testing::ElementsAre;

constexpr const char* kSentinelMixedCase = "SELF:Sentinel-ALIAS";

struct AccountShape {
    bool registersWithVqdHandle = false;
    std::int64_t type = SVXAccountTypeOrvaleID;
    std::string loginID = "user@example.com";
    bool hasRegistration = true;
    std::optional<std::string> vqdHandle = "vqd:1234";
    std::vector<std::string> uris = {"mailto:user@example.com", "tel:+15550100"};
};

class SelfAliasTest : public ::testing::Test {
  protected:
    std::shared_ptr<SVXDAccount> makeAccount(const AccountShape& shape) {
        Value::Dict extra;
        if (shape.registersWithVqdHandle)
            extra[SVXServicePropertyAutoConfigureVqdID] = Value(true);
        auto service =
            accounttest::makeServiceWithTopic("com.example.self", "com.example.self", std::move(extra));
        auto account =
            SVXDAccount::createWithLoginID(shape.loginID, service, "U1", shape.type, {}, environment);
        EXPECT_TRUE(account);
        if (account && shape.hasRegistration) {
            SVXOrvaleRegistration::Fields fields;
            fields.uris = shape.uris;
            fields.vqdHandle = shape.vqdHandle;
            account->setRegistration(std::make_shared<SVXOrvaleRegistration>(std::move(fields)));
        }
        return account;
    }

    platform::CapturedLog log;
    std::shared_ptr<accounttest::FakeAccountEnvironment> environment =
        std::make_shared<accounttest::FakeAccountEnvironment>();
};

TEST_F(SelfAliasTest, TheSentinelIsRecognisedInAnyLetterCaseAndNothingElseIs) {
    EXPECT_TRUE(SVXURIIsSentinelSelfAlias(kSVXServiceDefaultsSentinelSelfAlias));
    EXPECT_TRUE(SVXURIIsSentinelSelfAlias(kSentinelMixedCase));
    EXPECT_FALSE(SVXURIIsSentinelSelfAlias("self:sentinel-alias2"));
    EXPECT_FALSE(SVXURIIsSentinelSelfAlias(""));
}

TEST_F(SelfAliasTest, ResolvingGivesThePrimaryRegistrationsVqdHandleOrLeavesTheSentinelOut) {
    const auto account = makeAccount({});
    const auto withoutHandle = makeAccount({.vqdHandle = std::nullopt});
    const auto unregistered = makeAccount({.hasRegistration = false});
    struct Case {
        const char* name;
        std::string uri;
        const SVXDAccount* account;
        std::optional<std::string> expected;
    } cases[] = {
        {"sentinel", kSentinelMixedCase, account.get(), "vqd:1234"},
        {"other URI unchanged", "mailto:friend@example.com", account.get(), "mailto:friend@example.com"},
        {"other URI without account", "tel:+15550199", nullptr, "tel:+15550199"},
        {"no handle", kSVXServiceDefaultsSentinelSelfAlias, withoutHandle.get(), std::nullopt},
        {"no registration", kSVXServiceDefaultsSentinelSelfAlias, unregistered.get(), std::nullopt},
        {"no account", kSVXServiceDefaultsSentinelSelfAlias, nullptr, std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(SVXURIResolvingSelfAlias(c.uri, c.account), c.expected) << c.name;

    EXPECT_THAT(SVXURIsResolvingSelfAlias({"tel:+1", kSentinelMixedCase, "mailto:a@b"}, account.get()),
                ElementsAre("tel:+1", "vqd:1234", "mailto:a@b"));
    EXPECT_THAT(SVXURIsResolvingSelfAlias({"tel:+1", kSentinelMixedCase}, withoutHandle.get()),
                ElementsAre("tel:+1"));
}

TEST_F(SelfAliasTest, ReplacingPutsTheGivenURIInPlaceOfEachSentinel) {
    EXPECT_EQ(SVXURIReplacingSelfAlias(kSentinelMixedCase, "vqd:9"), "vqd:9");
    EXPECT_EQ(SVXURIReplacingSelfAlias("tel:+1", "vqd:9"), "tel:+1");
    EXPECT_THAT(SVXURIsReplacingSelfAlias(
                    {kSVXServiceDefaultsSentinelSelfAlias, "tel:+1", kSentinelMixedCase}, "vqd:9"),
                ElementsAre("vqd:9", "tel:+1", "vqd:9"));
}

TEST_F(SelfAliasTest, TheSentinelFromURIPrefersTheVqdHandleThenALocalLoginThenTheFirstURI) {
    const auto vqdBased = makeAccount({.registersWithVqdHandle = true});
    const auto vqdBasedWithoutHandle =
        makeAccount({.registersWithVqdHandle = true, .vqdHandle = std::nullopt});
    const auto local = makeAccount({.type = SVXAccountTypeLocal, .loginID = "local-login"});
    const auto aliasBased = makeAccount({});
    const auto noURIs = makeAccount({.uris = {}});
    const auto unregistered = makeAccount({.hasRegistration = false});
    struct Case {
        const char* name;
        std::string uri;
        const SVXDAccount* account;
        std::optional<std::string> expected;
    } cases[] = {
        {"other URI unchanged", "tel:+15550199", aliasBased.get(), "tel:+15550199"},
        {"registers with its handle", kSentinelMixedCase, vqdBased.get(), "vqd:1234"},
        {"registers with a handle it lacks", kSentinelMixedCase, vqdBasedWithoutHandle.get(), std::nullopt},
        {"local account", kSentinelMixedCase, local.get(), "local-login"},
        {"first URI of the registration", kSentinelMixedCase, aliasBased.get(), "mailto:user@example.com"},
        {"no URIs", kSentinelMixedCase, noURIs.get(), std::nullopt},
        {"no registration", kSentinelMixedCase, unregistered.get(), std::nullopt},
        {"no account", kSentinelMixedCase, nullptr, std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(SVXFromURIResolvingSelfAlias(c.uri, c.account), c.expected) << c.name;
    EXPECT_TRUE(log.contains(
        "Non-vqdBased account used self alias as fromURI! Defaulting to enabled alias - 2 available."));
    EXPECT_TRUE(log.contains(
        "Non-vqdBased account used self alias as fromURI! Defaulting to enabled alias - 0 available."));
}

}  // namespace
}  // namespace svx
