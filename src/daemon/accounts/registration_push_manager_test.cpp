#include "daemon/accounts/registration_push_manager.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "daemon/accounts/account_test_support.h"
#include "daemon/registration/control/registration_test_support.h"
#include "daemon/registration/control/registration_utilities.h"
#include "daemon/registration/server/validate_credentials_message.h"
#include "platform/log.h"
#include "platform/manual_dispatcher.h"
#include "platform/push_handler.h"
#include "platform/scoped_test_root.h"

namespace svx {
namespace {

using platform::Value;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr const char* kPhoneID = "+15550100";
constexpr const char* kEmail = "user@example.com";

class RegistrationPushManagerTest : public ::testing::Test {
  protected:
    platform::ScopedTestRoot root;
    platform::ManualDispatcher dispatcher;
    testing::RecordWorld world;
    platform::PushHandler push;
    // Requests meet the first lock after boot, so each one shows as its pending flag; the device
    // identifies by SMS, so a phone-number record can be activated.
    std::shared_ptr<accounttest::FakeAccountEnvironment> env = [this] {
        auto e = std::make_shared<accounttest::FakeAccountEnvironment>();
        world.device.smsIdentification = true;
        world.monitor.setUnderFirstDataProtectionLockForTesting(true);
        e->device = &world.device;
        e->monitor = &world.monitor;
        return e;
    }();
    std::shared_ptr<SVXDService> messaging = accounttest::makeService("com.orvale.tesmor");
    std::shared_ptr<SVXDService> calling = accounttest::makeService("com.orvale.qev");
    std::shared_ptr<SVXDAccount> phone = account("P1", messaging, SVXAccountTypePhoneNumber);
    std::shared_ptr<SVXDAccount> vqd = account("A1", messaging, SVXAccountTypeOrvaleID);
    std::shared_ptr<SVXDAccount> other = account("A2", calling, SVXAccountTypeOrvaleID);

    bool isSetup = true;
    std::vector<std::string> validated;  // unique IDs whose credentials were checked
    SVXDAccount::ValidateCredentialsCompletion pendingValidation;
    std::shared_ptr<SVXDRegistrationPushManager> manager;

    void SetUp() override {
        manager = SVXDRegistrationPushManager::create(
            {
                .isSystemSetup = [this] { return isSetup; },
                .serviceWithName = [this](std::string_view name) -> std::shared_ptr<SVXDService> {
                    return name == "messaging" ? messaging : name == "calling" ? calling : nullptr;
                },
                .accountsOnService =
                    [this](const std::shared_ptr<SVXDService>& service) {
                        SVXDRegistrationPushManager::AccountList list;
                        for (const auto& a : {phone, vqd, other})
                            if (a->service() == service)
                                list.push_back(a);
                        return list;
                    },
                .allAccounts =
                    [this] {
                        return SVXDRegistrationPushManager::AccountList{phone, vqd, other};
                    },
                .removeAuthToken =
                    [this](SVXOrvaleRegistration& r) {
                        SVXRemoveAuthTokenForRegistration(&r, &world.passwords);
                    },
                .validateCredentials =
                    [this](SVXDAccount& a, SVXDAccount::ValidateCredentialsCompletion completion) {
                        validated.push_back(a.uniqueID());
                        pendingValidation = std::move(completion);
                    },
            },
            &push);
    }

    std::shared_ptr<SVXDAccount> account(const std::string& uniqueID,
                                         const std::shared_ptr<SVXDService>& service, std::int64_t type) {
        auto a = SVXDAccount::createWithLoginID(type == SVXAccountTypePhoneNumber ? kPhoneID : kEmail,
                                                service, uniqueID, type, {}, env);
        auto record = world.record(type == SVXAccountTypePhoneNumber ? kSVXOrvaleRegistrationTypePhoneNumber
                                                                     : kSVXOrvaleRegistrationTypeVqdID);
        record->setMainID(type == SVXAccountTypePhoneNumber ? kPhoneID : kEmail);
        record->setProfileID("D:" + uniqueID);
        record->setServiceType(service->identifier());
        record->setRegistrationStatus(kSVXDRegistrationStatusRegistered);
        a->setRegistration(record);
        a->activateRegistration();
        return a;
    }

    // Starts the account's registration afresh, with the pending flags cleared and its record kept.
    static void restart(const std::shared_ptr<SVXDAccount>& a) {
        auto record = a->registration();
        a->deactivateRegistration();
        a->setRegistration(record);
        a->activateRegistration();
    }

    // What the accounts were asked: "reregister" or "reidentify" for each, in account order.
    std::vector<std::string> asked() const {
        std::vector<std::string> out;
        for (const auto& a : {phone, vqd, other})
            if (a->hasPendingReIdentify())
                out.push_back(a->uniqueID() + ":reidentify");
            else if (a->hasPendingReRegister())
                out.push_back(a->uniqueID() + ":reregister");
        return out;
    }

    void answerValidation(Value::Dict reply) {
        ASSERT_TRUE(pendingValidation);
        auto message = std::make_shared<SVXValidateCredentialsMessage>();
        message->handleResponseDictionary(reply);
        auto completion = std::move(pendingValidation);
        pendingValidation = nullptr;
        completion(message);
    }
};

TEST_F(RegistrationPushManagerTest, EachStyleRunsItsAction) {
    struct Case {
        std::optional<Value> style;
        std::vector<std::string> asked;
        bool validates;
        const char* logLine;
    };
    const std::vector<Case> cases = {
        {Value(-1), {}, false, "  => No action is needed (-1)"},
        {Value(0), {"P1:reidentify"}, false, "  => Registration needs to start from ground (0)"},
        {Value(1), {"P1:reregister"}, false, "  => Registration needs to start at SVX Authentication (1)"},
        {Value(2), {"P1:reregister"}, false, "  => Registration needs to start at register (2)"},
        {Value(2.0), {"P1:reregister"}, false, "  => Registration needs to start at register (2)"},
        {Value(3), {}, true, "  => Server would like us verify our credentials (3)"},
        {Value(7), {}, false, nullptr},
        {Value("2"), {}, false, nullptr},
        {std::nullopt, {}, false, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.style ? c.style->description() : "absent");
        restart(phone);
        validated.clear();
        platform::CapturedLog log;
        manager->fakeIncomingPushForUserID("TEL:+15550100", c.style, "messaging");
        EXPECT_EQ(asked(), c.asked);
        EXPECT_EQ(validated, c.validates ? std::vector<std::string>{"P1"} : std::vector<std::string>{});
        if (c.logLine)
            EXPECT_TRUE(log.contains(c.logLine));
        else
            EXPECT_FALSE(log.contains("  => "));
    }
}

TEST_F(RegistrationPushManagerTest, ReIdentifyDropsTheSignatureAndStoresTheRecordUnregistered) {
    const auto& record = phone->registration();
    record->setAuthenticationToken("c2ln");
    ASSERT_TRUE(world.velkor.smsSignatureAndMainID(nullptr));

    manager->fakeIncomingPushForUserID("", Value(0), "messaging");

    EXPECT_FALSE(world.velkor.smsSignatureAndMainID(nullptr));
    EXPECT_EQ(record->registrationStatus(), kSVXDRegistrationStatusUnregistered);
    EXPECT_TRUE(phone->hasPendingReIdentify());
    EXPECT_TRUE(vqd->hasPendingReIdentify());
    EXPECT_FALSE(other->hasPendingReRegister());
}

TEST_F(RegistrationPushManagerTest, ReProvisionDropsTheAuthenticationCertificateAndRegistration) {
    const auto& record = vqd->registration();
    const Value::Data cert{1, 2, 3};
    record->setSvxUserID("svx-user-1");
    record->setAuthenticationCert(cert);
    record->setUris(std::vector<std::string>{"mailto:user@example.com"});
    record->setRegistrationCert(Value::Data{4, 5});
    ASSERT_EQ(world.velkor.authenticationCertForID("svx-user-1"), cert);

    manager->fakeIncomingPushForUserID("d:a1", Value(1), "messaging");

    EXPECT_EQ(world.velkor.authenticationCertForID("svx-user-1"), std::nullopt);
    EXPECT_THAT(record->uris(), IsEmpty());
    EXPECT_TRUE(record->registrationCert().empty());
    EXPECT_THAT(asked(), ElementsAre("A1:reregister"));
}

TEST_F(RegistrationPushManagerTest, UserIDsAndServiceNamesPickTheAccounts) {
    struct Case {
        std::optional<std::string> userID;
        std::optional<std::string> service;
        std::vector<std::string> asked;
    };
    const std::vector<Case> cases = {
        {"", "messaging", {"P1:reregister", "A1:reregister"}},
        {std::nullopt, std::nullopt, {"P1:reregister", "A1:reregister", "A2:reregister"}},
        {"", "", {"P1:reregister", "A1:reregister", "A2:reregister"}},
        {"MAILTO:User@Example.com", std::nullopt, {"A1:reregister", "A2:reregister"}},  // by user ID
        {"d:A2", "", {"A2:reregister"}},                                                // by profile ID
        {"mailto:user@example.com", "calling", {"A2:reregister"}},
        {"nobody@example.com", std::nullopt, {}},
        {"", "no such service", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.userID.value_or("(none)") + " / " + c.service.value_or("(none)"));
        for (const auto& a : {phone, vqd, other})
            restart(a);
        manager->fakeIncomingPushForUserID(c.userID, Value(2), c.service);
        EXPECT_EQ(asked(), c.asked);
    }
}

TEST_F(RegistrationPushManagerTest, TheValidationAnswerChoosesTheNextAction) {
    // Status 0 with origin 2 re-registers.
    manager->fakeIncomingPushForUserID("tel:+15550100", Value(3), "messaging");
    EXPECT_THAT(validated, ElementsAre("P1"));
    EXPECT_THAT(asked(), IsEmpty());
    answerValidation({{"status", Value(0)}, {"origin", Value(2)}});
    EXPECT_THAT(asked(), ElementsAre("P1:reregister"));

    // Origin 3 asks for another validation; a non-zero status, or no reply, ends the chain.
    restart(phone);
    manager->fakeIncomingPushForUserID("tel:+15550100", Value(3), "messaging");
    answerValidation({{"status", Value(0)}, {"origin", Value(3)}});
    EXPECT_THAT(validated, ElementsAre("P1", "P1", "P1"));
    platform::CapturedLog log;
    answerValidation({{"status", Value(6001)}, {"origin", Value(2)}, {"message", Value("denied")}});
    EXPECT_TRUE(log.contains("An error has occured with the Validate Credentials Message: denied"));
    EXPECT_THAT(asked(), IsEmpty());

    manager->fakeIncomingPushForUserID("tel:+15550100", Value(3), "messaging");
    auto completion = std::move(pendingValidation);
    completion(nullptr);
    EXPECT_THAT(asked(), IsEmpty());
}

TEST_F(RegistrationPushManagerTest, APushBeforeTheDeviceIsSetUpChangesNothing) {
    isSetup = false;
    platform::CapturedLog log;
    manager->pushHandler().handleIncomingMessage(Value(Value::Dict{{"c", 32}, {"o", 0}}));
    EXPECT_TRUE(log.contains("System not setup, ignoring re-register push"));
    EXPECT_THAT(asked(), IsEmpty());
    EXPECT_EQ(phone->registration()->registrationStatus(), kSVXDRegistrationStatusRegistered);
}

TEST_F(RegistrationPushManagerTest, ListensToItsOwnHandlerFromTheStart) {
    EXPECT_TRUE(manager->pushHandler().registered());
    push.deliverIncomingMessage(
        "any", std::nullopt,
        Value(Value::Dict{{"c", 32}, {"i", "tel:+15550100"}, {"o", 2}, {"e", "messaging"}}));
    dispatcher.runUntilIdle();
    EXPECT_THAT(asked(), ElementsAre("P1:reregister"));

    manager.reset();
    EXPECT_THAT(push.commands(), IsEmpty());
}

TEST_F(RegistrationPushManagerTest, LocalAccountsTakePartOnlyOnAPrimaryService) {
    auto adHocService =
        accounttest::makeService("com.orvale.adhoc", {{SVXServicePropertyAdHocServiceType, Value(1)}});
    auto onPrimary = SVXDAccount::createWithLoginID("", messaging, "L1", SVXAccountTypeLocal, {}, env);
    auto onAdHoc = SVXDAccount::createAdHocAccountWithLoginID("", adHocService, "L2", SVXAccountTypeLocal, {},
                                                              "L1", env);
    ASSERT_TRUE(onPrimary && onAdHoc);
    auto local = SVXDRegistrationPushManager::create(
        {
            .isSystemSetup = [] { return true; },
            .serviceWithName = [](std::string_view) { return nullptr; },
            .accountsOnService = [](const auto&) { return SVXDRegistrationPushManager::AccountList{}; },
            .allAccounts =
                [&] {
                    return SVXDRegistrationPushManager::AccountList{onPrimary, onAdHoc};
                },
            .removeAuthToken = [](SVXOrvaleRegistration&) {},
            .validateCredentials =
                [this](SVXDAccount& a, SVXDAccount::ValidateCredentialsCompletion) {
                    validated.push_back(a.uniqueID());
                },
        },
        &push);
    local->fakeIncomingPushForUserID(std::nullopt, Value(3), std::nullopt);
    EXPECT_THAT(validated, ElementsAre("L1"));
}

}  // namespace
}  // namespace svx
