// Relay token requests from a client over its real connection: who is served, what the signed
// server request carries and what the client hears back.
#include "daemon/requests/relay_token_request_handler.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "daemon/accounts/account.h"
#include "daemon/accounts/account_controller.h"
#include "daemon/accounts/device_account_environment.h"
#include "daemon/accounts/fake_account_environment.h"
#include "daemon/core/daemon_test_support.h"
#include "daemon/core/entitlements.h"
#include "daemon/registration/control/orvale_registration.h"
#include "daemon/registration/control/orvale_registration_key_manager.h"
#include "daemon/registration/server/tamsel_cloud_relay_messages.h"
#include "platform/message_delivery_recording.h"
#include "platform/registration_key_pair.h"

namespace svx {
namespace {

using platform::Value;
using ::testing::ElementsAre;

// One registration key pair for the whole run: making RSA keys takes a while.
std::shared_ptr<const platform::RSAKeyPair> testKeyPair() {
    static const auto pair = *platform::RSAKeyPair::generate();
    return pair;
}
const Value::Data kCertificate{0xce, 0x27};
const Value::Data kPushToken{0x70, 0x75, 0x73, 0x68};
const Value::Data kPairingToken{0xa1, 0xa2, 0xa3};
const Value::Data kAdminToken{0xad, 0x31, 0x17};

constexpr const char* kAdminSelector =
    "tamselGetAdminAccessTokensWithServiceUserID:accessoryID:pairingToken:";
constexpr const char* kConsentSelector = "tamselGetConsentTokensWithServiceUserID:accessoryIDs:adminID:";
constexpr const char* kUserSelector =
    "tamselGetUserAccessTokensWithServiceUserID:userID:userHandle:accessoryRequests:";
constexpr const char* kRefreshSelector =
    "tamselRefreshUserAccessTokensWithServiceUserID:userID:accessoryRequests:";

Value list(std::initializer_list<Value> items) {
    return Value(Value::Array(items));
}

// A started daemon with the relay's account service, a registry, the relay handler on a
// recording delivery, and one client that has been granted.
class RelayTokenRequestTest : public ::testing::Test {
  protected:
    RelayTokenRequestTest() {
        daemontest::grantThisProgram({{kSVXMessagingEntitlement, Value(true)}});
        harness.start();
        harness.pushHandler.setPushToken(kPushToken);
        handler = std::make_shared<SVXRelayTokenRequestHandler>(
            *harness.daemon, [this]() -> SVXDAccountController& { return registry; }, delivery, *keys);
        harness.daemon->setRequestHandler(SVXDaemonRequestFamily::RelayTokens, handler);

        client = daemontest::TestClient::connect(platform::Queue::main());
        EXPECT_TRUE(client);
        client->requestGrant("relay-client");
        EXPECT_TRUE(harness.runUntil([&] { return client->callbacks().size() == 1; }));
        registry.loadStoredAccounts();
    }

    // The grant copies only the client entitlements it has always copied; the row gets the relay
    // entitlement the way the grant will copy it from the registry.
    void grantRelayEntitlement(Value value) {
        std::lock_guard lock(harness.daemon->listenerLock());
        harness.daemon->listenerRecordsForTesting().back().entitlements[kSVXTamselRelayEntitlement] =
            std::move(value);
    }

    std::shared_ptr<SVXDAccount> addAccount(const char* uniqueID, std::int64_t type, bool enable) {
        auto account = SVXDAccount::createWithLoginID(
            "me@example.com",
            harness.serviceController.serviceWithIdentifier(kSVXTamselRelayAccountServiceIdentifier),
            uniqueID, type, {}, registry.accountEnvironment());
        EXPECT_TRUE(account);
        SVXOrvaleRegistration::Fields fields;
        fields.registrationType = kSVXOrvaleRegistrationTypeVqdID;
        fields.vqdHandle = "mailto:me@example.com";
        fields.registrationCert = kCertificate;
        registry.addAccount(account);
        if (enable)
            registry.enableAccountWithUniqueID(uniqueID);
        // Given after enabling: activation would refuse a record of a service type this device does
        // not register, and disable the account.
        account->setRegistration(std::make_shared<SVXOrvaleRegistration>(fields));
        return account;
    }

    // Sends the request and runs until the client has `callbacks` callbacks beyond its set-up
    // (a bounded wait: false when they do not come).
    bool request(const char* selector, std::vector<Value> arguments, std::size_t callbacks) {
        EXPECT_TRUE(client->call(selector, std::move(arguments)));
        return harness.runUntil([&] { return client->callbacks().size() >= 1 + callbacks; });
    }

    // Runs until the daemon is idle and the client has heard everything that was sent.
    void settle() {
        for (int i = 0; i < 50; ++i)
            harness.dispatcher.runUntilIdle();
    }

    template <class Message>
    std::shared_ptr<Message> sent(std::size_t index) {
        auto messages = delivery->messages();
        EXPECT_LT(index, messages.size());
        return index < messages.size() ? std::dynamic_pointer_cast<Message>(messages[index]) : nullptr;
    }

    const daemontest::TestClient::Callback& lastCallback() { return client->callbacks().back(); }

    daemontest::DaemonHarness harness{
        {daemontest::serviceDefinition(kSVXTamselRelayAccountServiceIdentifier)}};
    SVXDAccountController registry{accounttest::collaborators(
        &harness.preferences, [this] { return harness.serviceController.allServices(); },
        std::make_shared<SVXDDeviceAccountEnvironment>([this] { return harness.daemon.get(); }))};
    std::shared_ptr<SVXOrvaleRegistrationKeyManager> keys = SVXOrvaleRegistrationKeyManager::create({
        .copyKeyPair =
            [] { return platform::RegistrationKeyPairRead{.keys = testKeyPair(), .signature = "sig"}; },
    });
    std::shared_ptr<platform::RecordingMessageDelivery> delivery =
        std::make_shared<platform::RecordingMessageDelivery>();
    std::shared_ptr<SVXRelayTokenRequestHandler> handler;
    std::unique_ptr<daemontest::TestClient> client;
};

TEST_F(RelayTokenRequestTest, WithoutAnEnabledOrvaleAccountEachRequestAnswersCodeTwoAndSendsNothing) {
    grantRelayEntitlement(list({Value(kSVXTamselRelayAccountServiceIdentifier)}));
    const std::vector<std::pair<const char*, std::vector<Value>>> requests{
        {"tamselGetServiceUserIDs", {}},
        {kAdminSelector, {Value("su-1"), Value("acc-1"), Value(kPairingToken)}},
        {kConsentSelector, {Value("su-1"), list({Value("acc-1")}), Value("admin-1")}},
        {kUserSelector, {Value("su-1"), Value("user-1"), Value("handle-1"), list({})}},
    };
    const Value noAccount = platform::Error(SVXSendErrorDomain, 2).toValue();

    // First no account at all, then an Orvale account that is not enabled beside an enabled
    // account of another type.
    for (int situation = 0; situation < 2; ++situation) {
        SCOPED_TRACE(situation);
        if (situation == 1) {
            addAccount("disabled-orvale", SVXAccountTypeOrvaleID, false);
            addAccount("phone", SVXAccountTypePhoneNumber, true);
        }
        const std::size_t before = client->callbacks().size();
        for (const auto& [selector, arguments] : requests)
            ASSERT_TRUE(client->call(selector, arguments));
        settle();
        ASSERT_EQ(client->callbacks().size(), before + requests.size());
        const char* expected[] = {"serviceUserIDs:error:", "adminAccessTokens:error:", "consentTokens:error:",
                                  "userAccessTokens:error:"};
        for (std::size_t i = 0; i < requests.size(); ++i) {
            const auto& callback = client->callbacks()[before + i];
            EXPECT_EQ(callback.selector, expected[i]);
            EXPECT_THAT(callback.arguments, ElementsAre(Value(), noAccount));
        }
    }
    EXPECT_EQ(delivery->messageCount(), 0u);
}

TEST_F(RelayTokenRequestTest, AClientWithoutTheRelayEntitlementIsRefusedAndNothingIsSent) {
    addAccount("orvale", SVXAccountTypeOrvaleID, true);
    const std::vector<std::pair<const char*, Value>> grants{
        {"no relay entitlement", Value()},
        {"for another service", list({Value("com.example.other")})},
    };
    for (const auto& [name, grant] : grants) {
        SCOPED_TRACE(name);
        if (!grant.isNull())
            grantRelayEntitlement(grant);
        ASSERT_TRUE(client->call("tamselGetServiceUserIDs", {}));
        ASSERT_TRUE(client->call(kAdminSelector, {Value("su-1"), Value("acc-1"), Value(kPairingToken)}));
        settle();
        EXPECT_EQ(client->callbacks().size(), 1u);  // the set-up only
        EXPECT_EQ(delivery->messageCount(), 0u);
    }
}

TEST_F(RelayTokenRequestTest, AdminTokenRequestIsSignedAndItsReplyBecomesAListOfZeroOrOneMap) {
    grantRelayEntitlement(Value(true));
    addAccount("orvale", SVXAccountTypeOrvaleID, true);
    const platform::Error serverError("SVXServerErrorDomain", 7);

    struct Case {
        const char* name;
        Value::Dict reply;
        std::optional<platform::Error> error;
        Value expected;
    };
    const Case cases[] = {
        {"with expiry",
         {{"accessory-id", Value("acc-1")}, {"access-token", Value(kAdminToken)}, {"expiry", Value(3600)}},
         std::nullopt,
         list({Value(Value::Dict{{"accessory-id", Value("acc-1")},
                                 {"access-token", Value(kAdminToken)},
                                 {"expiry", Value(3600)}})})},
        {"without expiry",
         {{"accessory-id", Value("acc-1")}, {"access-token", Value(kAdminToken)}},
         std::nullopt,
         list({Value(Value::Dict{{"accessory-id", Value("acc-1")}, {"access-token", Value(kAdminToken)}})})},
        {"without token",
         {{"accessory-id", Value("acc-1")}, {"expiry", Value(3600)}},
         std::nullopt,
         list({})},
        {"token of the wrong kind",
         {{"accessory-id", Value("acc-1")}, {"access-token", Value("not bytes")}},
         std::nullopt,
         list({})},
        {"server failure", {}, serverError, list({})},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(client->call(kAdminSelector, {Value("su-1"), Value("acc-1"), Value(kPairingToken)}));
        settle();
        auto message = sent<SVXTamselCloudRelayAdminAccessTokenMessage>(i);
        ASSERT_TRUE(message);
        EXPECT_EQ(message->identityPrivateKey(), testKeyPair()->privateKeyDER());
        EXPECT_EQ(message->IDCertificate(), kCertificate);
        EXPECT_EQ(message->pushToken(), kPushToken);
        EXPECT_EQ(message->subService(), kSVXTamselRelaySubService);
        EXPECT_EQ(message->serviceUserID(), "su-1");
        EXPECT_EQ(message->accessoryID(), "acc-1");
        EXPECT_EQ(message->pairingToken(), kPairingToken);

        ASSERT_TRUE(delivery->complete(i, c.error ? std::nullopt : std::optional(c.reply), c.error));
        ASSERT_TRUE(harness.runUntil([&] { return client->callbacks().size() == 2 + i; }));
        EXPECT_EQ(lastCallback().selector, "adminAccessTokens:error:");
        EXPECT_THAT(lastCallback().arguments,
                    ElementsAre(c.expected, c.error ? c.error->toValue() : Value()));
    }
    // The completion lines describe the requests without their secrets.
    EXPECT_EQ(harness.log.count("Get Admin Access Tokens Completed with response"), std::size(cases));
    for (const Value::Data& secret :
         {testKeyPair()->privateKeyDER(), kCertificate, kPushToken, kPairingToken, kAdminToken})
        EXPECT_FALSE(harness.log.contains(Value(secret).description()));
}

TEST_F(RelayTokenRequestTest, TheOtherRequestsCarryTheirFieldsAndHandBackTheParsedReply) {
    grantRelayEntitlement(list({Value(kSVXTamselRelayAccountServiceIdentifier)}));
    addAccount("orvale", SVXAccountTypeOrvaleID, true);

    // Sent with a priority: the request moves to the main queue, where the registry is read.
    ASSERT_TRUE(client->call("tamselGetServiceUserIDs", {}, 300));
    settle();
    ASSERT_TRUE(client->call(kConsentSelector,
                             {Value("su-1"), list({Value("acc-1"), Value("acc-2")}), Value("admin-1")}));
    ASSERT_TRUE(client->call(
        kUserSelector, {Value("su-1"), Value("user-1"), Value("mailto:u@example.com"), list({Value("r")})}));
    settle();
    ASSERT_EQ(delivery->messageCount(), 3u);

    auto userIDs = sent<SVXTamselCloudRelayServiceUserIDsMessage>(0);
    ASSERT_TRUE(userIDs);
    EXPECT_EQ(userIDs->userID(), "mailto:me@example.com");
    EXPECT_EQ(userIDs->subService(), kSVXTamselRelaySubService);
    EXPECT_EQ(userIDs->identityPrivateKey(), testKeyPair()->privateKeyDER());
    auto consent = sent<SVXTamselCloudRelayConsentTokensMessage>(1);
    ASSERT_TRUE(consent);
    EXPECT_EQ(consent->serviceUserID(), "su-1");
    EXPECT_EQ(consent->adminID(), "admin-1");
    EXPECT_EQ(consent->accessoryIDs(), (Value::Array{Value("acc-1"), Value("acc-2")}));
    EXPECT_EQ(consent->expiry(), std::nullopt);
    auto user = sent<SVXTamselCloudRelayUserAccessTokensMessage>(2);
    ASSERT_TRUE(user);
    EXPECT_EQ(user->userID(), "user-1");
    EXPECT_EQ(user->userHandle(), "mailto:u@example.com");
    EXPECT_EQ(user->accessoryRequests(), (Value::Array{Value("r")}));
    EXPECT_EQ(user->pushToken(), kPushToken);

    // Answered out of order: each answer goes to its own callback.
    ASSERT_TRUE(delivery->complete(2, Value::Dict{{"access-tokens", list({Value("t1")})}}));
    ASSERT_TRUE(delivery->complete(0, Value::Dict{{"service-user-id", Value("su-9")}}));
    ASSERT_TRUE(delivery->complete(1, Value::Dict{}));
    ASSERT_TRUE(harness.runUntil([&] { return client->callbacks().size() == 4; }));
    const auto& callbacks = client->callbacks();
    EXPECT_EQ(callbacks[1].selector, "userAccessTokens:error:");
    EXPECT_THAT(callbacks[1].arguments, ElementsAre(list({Value("t1")}), Value()));
    EXPECT_EQ(callbacks[2].selector, "serviceUserIDs:error:");
    EXPECT_THAT(callbacks[2].arguments,
                ElementsAre(list({Value(Value::Dict{{"service-user-id", Value("su-9")}})}), Value()));
    EXPECT_EQ(callbacks[3].selector, "consentTokens:error:");
    EXPECT_THAT(callbacks[3].arguments, ElementsAre(Value(), Value()));
}

TEST_F(RelayTokenRequestTest, RefreshAnswersNothingAndAGoneClientHearsNothing) {
    grantRelayEntitlement(Value(true));
    addAccount("orvale", SVXAccountTypeOrvaleID, true);
    ASSERT_TRUE(client->call(kRefreshSelector, {Value("su-1"), Value("user-1"), list({})}));
    ASSERT_TRUE(client->call("tamselGetServiceUserIDs", {}));
    settle();
    EXPECT_EQ(client->callbacks().size(), 1u);
    ASSERT_EQ(delivery->messageCount(), 1u);

    // The client goes before its answer: the answer reaches nobody and nothing breaks.
    client.reset();
    settle();
    EXPECT_TRUE(delivery->complete(0, Value::Dict{{"service-user-id", Value("su-9")}}));
    settle();
    EXPECT_FALSE(delivery->complete(0, Value::Dict{}));
}

}  // namespace
}  // namespace svx
