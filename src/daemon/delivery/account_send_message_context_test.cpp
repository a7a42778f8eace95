#include "daemon/delivery/account_send_message_context.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "daemon/accounts/account.h"
#include "daemon/accounts/account_record_keys.h"
#include "daemon/accounts/account_test_support.h"
#include "daemon/accounts/device_property_keys.h"
#include "daemon/core/service_properties.h"
#include "daemon/delivery/account_send_test_support.h"
#include "platform/manual_dispatcher.h"

namespace svx {
namespace {

using platform::Value;

Value device(const std::string& uniqueID, Value::Data token, const std::string& uri) {
    return Value(
        Value::Dict{{SVXDevicePropertyService, Value("svc.chat")},
                    {SVXDevicePropertyPushToken, Value(std::move(token))},
                    {SVXDevicePropertyIdentities,
                     Value(Value::Array{Value(Value::Dict{{SVXDevicePropertyIdentitiesURI, Value(uri)}})})},
                    {SVXDevicePropertyPrivateDeviceData,
                     Value(Value::Dict{{SVXPrivateDeviceDataUniqueID, Value(uniqueID)}})}});
}

class SendMessageContextTest : public ::testing::Test {
  protected:
    platform::ManualDispatcher dispatcher;
    std::shared_ptr<accounttest::FakeAccountEnvironment> env = testing_support::enabledAccountEnvironment();

    std::shared_ptr<SVXDAccount> makeAccount(const std::string& uniqueID, long long type,
                                             std::shared_ptr<SVXDService> service, std::vector<Value> devices,
                                             Value::Dict extra = {}) {
        SVXOrvaleRegistration::Fields fields;
        fields.dependantRegistrations = std::move(devices);
        fields.vqdHandle = "tel:+15550001";
        fields.uris = std::vector<std::string>{"tel:+15550001", "mailto:me@example.com"};
        return testing_support::makeSendAccount(env, uniqueID, type, std::move(service), std::move(fields),
                                                std::move(extra));
    }
};

// The snapshot carries the service's switches and the account's devices, takes the Orvale ID
// account's devices through the lookup and leaves the caller's four values empty.
TEST_F(SendMessageContextTest, TheSnapshotCarriesServiceAndAccountValues) {
    auto service = accounttest::makeService(
        "svc.chat", {{SVXServicePropertyAllowLocalDelivery, Value(true)},
                     {SVXServicePropertyProxyDelivery, Value(true)},
                     {SVXServicePropertyLocalReflectedSend, Value(true)},
                     {SVXServicePropertyUseQuilloCallerID, Value(true)},
                     {SVXServicePropertyVennicIdentifiers, Value(Value::Array{Value("budget.a")})}});
    auto phone = makeAccount("P1", 0, service, {device("OTHER-1", {0x02}, "tel:+15550001")},
                             {{kSVXServiceDefaultsDisplayNameKey, Value("Me")}});
    auto orvale = makeAccount("O1", 1, service, {device("OTHER-2", {0x03}, "mailto:me@example.com")});

    std::vector<std::int64_t> askedTypes;
    auto context = SVXDAccountSend::newSendMessageContext(
        *phone,
        [&](const std::shared_ptr<SVXDService>& asked, std::int64_t type) -> std::shared_ptr<SVXDAccount> {
            EXPECT_EQ(asked, service);
            askedTypes.push_back(type);
            return orvale;
        });
    ASSERT_TRUE(context);
    EXPECT_EQ(askedTypes, std::vector<std::int64_t>{1});
    EXPECT_EQ(context->serviceIdentifier, "svc.chat");
    EXPECT_EQ(context->servicePushTopic, "svc.chat.topic");
    EXPECT_EQ(context->serviceVennicIdentifiers, std::vector<std::string>{"budget.a"});
    EXPECT_EQ(context->serviceAdHocType, 0u);
    EXPECT_EQ(context->serviceAllowLocalDelivery, service->allowLocalDelivery());
    EXPECT_EQ(context->serviceAllowHeskelDelivery, service->allowHeskelDelivery());
    EXPECT_TRUE(context->serviceAllowProxyDelivery);
    EXPECT_TRUE(context->serviceWantsReflectedSend);
    EXPECT_TRUE(context->serviceUseQuilloCallerID);
    EXPECT_EQ(context->dataProtectionClass, service->dataProtectionClass());
    EXPECT_EQ(context->accountType, 0);
    EXPECT_EQ(context->primaryRegistrationVqdHandle, std::optional<std::string>("tel:+15550001"));
    EXPECT_EQ(context->primaryRegistrationURIs,
              (std::vector<std::string>{"tel:+15550001", "mailto:me@example.com"}));
    EXPECT_EQ(context->isRegistrationActive, phone->isRegistrationActive());
    EXPECT_EQ(context->dependentRegistrations, phone->dependentRegistrations());
    EXPECT_EQ(context->dependentRegistrations.size(), 1u);
    ASSERT_TRUE(context->orvaleIDPrimaryDependentRegistrations);
    EXPECT_EQ(*context->orvaleIDPrimaryDependentRegistrations, orvale->dependentRegistrations());
    EXPECT_EQ(context->aliasStrings, phone->aliasStrings());
    EXPECT_EQ(context->accountDescription, phone->smallDescription());
    EXPECT_EQ(context->accountDisplayName, std::optional<std::string>("Me"));
    EXPECT_FALSE(context->defaultPairedDependentRegistrations);
    EXPECT_FALSE(context->listenerID);
    EXPECT_FALSE(context->entitlements);
    EXPECT_FALSE(context->shouldIncludeDefaultDevice);
    EXPECT_FALSE(context->subService);

    // A snapshot: what the account does later does not reach it.
    phone->setRegistration(nullptr);
    EXPECT_EQ(context->primaryRegistrationURIs.size(), 2u);
}

// Without an Orvale ID account on the service there is no second device list.
TEST_F(SendMessageContextTest, NoOrvaleIDAccountGivesNoSecondDeviceList) {
    auto service = accounttest::makeService("svc.chat");
    auto phone = makeAccount("P1", 0, service, {});
    auto context = SVXDAccountSend::newSendMessageContext(
        *phone,
        [](const std::shared_ptr<SVXDService>&, std::int64_t) { return std::shared_ptr<SVXDAccount>(); });
    EXPECT_FALSE(context->orvaleIDPrimaryDependentRegistrations);
    EXPECT_FALSE(context->serviceAllowProxyDelivery);
    // The shared lookup answers none before any account controller exists, and the context is
    // still made.
    EXPECT_TRUE(SVXDAccountSend::newSendMessageContext(*phone, nullptr));
}

}  // namespace
}  // namespace svx
