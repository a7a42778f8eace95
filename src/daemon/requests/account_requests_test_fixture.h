// What the tests of the per-account and daemon-wide registration requests share: a registry with
// an account on a service with two linked services (and their linked accounts), an account on a
// service of its own and a phone-number account, an account handler on that registry, and a
// password manager on an in-memory credential store.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "daemon/accounts/account.h"
#include "daemon/accounts/account_controller.h"
#include "daemon/accounts/account_test_support.h"
#include "daemon/core/service_properties.h"
#include "daemon/requests/account_request_handler.h"
#include "daemon/requests/request_test_support.h"
#include "platform/log.h"
#include "platform/password_manager.h"
#include "platform/velkor.h"

namespace svx::requesttest {

class AccountRequestsTest : public RequestHandlerTest {
  protected:
    static constexpr const char* kLogin = "User@Example.com";
    static constexpr const char* kMainService = "svc.main";
    static constexpr const char* kMainServiceName = "Main";
    static constexpr const char* kOtherService = "svc.other";
    // The accounts: the main one, its two linked ones, one on the other service, a phone number.
    static constexpr const char* kMain = "ACCOUNT-MAIN";
    static constexpr const char* kLinkedA = "ACCOUNT-LINKED-A";
    static constexpr const char* kLinkedB = "ACCOUNT-LINKED-B";
    static constexpr const char* kOther = "ACCOUNT-OTHER";
    static constexpr const char* kPhone = "ACCOUNT-PHONE";

    AccountRequestsTest() {
        platform::CredentialStore::setSharedForTesting(credentials);
        using platform::Value;
        const auto type = static_cast<long long>(SVXAccountTypeOrvaleID);
        // The main account is registered, so that it takes part in the dependent check.
        accounttest::storeAccounts(preferences, *mainService,
                                   {{kMain, Value(accounttest::accountRecord(kLogin, type, 5))}},
                                   {Value(kMain)});
        accounttest::storeAccounts(preferences, *linkedA,
                                   {{kLinkedA, Value(accounttest::accountRecord(kLogin, type))}},
                                   {Value(kLinkedA)});
        accounttest::storeAccounts(preferences, *linkedB,
                                   {{kLinkedB, Value(accounttest::accountRecord(kLogin, type))}},
                                   {Value(kLinkedB)});
        accounttest::storeAccounts(
            preferences, *otherService,
            {{kOther, Value(accounttest::accountRecord(kLogin, type))},
             {kPhone, Value(accounttest::accountRecord("+15550100", SVXAccountTypePhoneNumber))}},
            {Value(kOther), Value(kPhone)});
        auto c = observingRegistry([this] { return lookup->services; });
        c.clients = clients;
        c.sendHardDeregister = [this](std::function<void()> completion) {
            hardDeregistrations.push_back(std::move(completion));
        };
        c.shutdownDaemon = [this] { ++shutdowns; };
        registry = std::make_unique<SVXDAccountController>(std::move(c));
        registry->loadStoredAccounts();
        // ... through a registered record of its own, which the check is made for (activation
        // published its new record's status over the stored one).
        EXPECT_TRUE(accounttest::giveRegisteredRecord(*account(kMain)));
        handler = std::make_shared<SVXAccountRequestHandler>(
            *daemon, [this]() -> SVXDAccountController& { return *registry; });
        handler->setDaemonRegistrationHooks(
            {.fakeIncomingPush =
                 [this](const std::optional<std::string>& userID, std::optional<std::int64_t> style,
                        const std::optional<std::string>& service) {
                     fakePushes.push_back(userID.value_or("(none)") + " " +
                                          (style ? std::to_string(*style) : std::string("(none)")) + " " +
                                          service.value_or("(none)"));
                 },
             .regenerateRegistrationIdentity = [this] { ++keyRolls; }});
        clients->events.clear();
    }

    ~AccountRequestsTest() override {
        handler.reset();
        registry.reset();
        platform::CredentialStore::setSharedForTesting(nullptr);
    }

    void call(const platform::qlm::MessageContext& caller, const char* selector,
              std::vector<platform::Value> arguments = {}) {
        handle(*handler, caller, selector, std::move(arguments));
        harness.dispatcher.runUntilIdle();
    }

    std::shared_ptr<SVXDAccount> account(const char* uniqueID) {
        return registry->accountWithUniqueID(uniqueID);
    }

    // The messages logged so far, in order.
    std::vector<std::string> logMessages() const {
        std::vector<std::string> out;
        for (const auto& record : harness.log.records())
            out.push_back(record.message);
        return out;
    }

    // Entitlements that grant every request of these groups for the main service.
    static platform::Value::Dict everyEntitlement() {
        using platform::Value;
        return {{kSVXRegistrationEntitlement, Value(Value::Array{Value(kMainService), Value(kOtherService)})},
                {kSVXRegistrationResetEntitlement, Value(true)},
                {kSVXNubraSignInHackEntitlement, Value(true)},
                {kSVXKeyRollingEntitlement, Value(true)}};
    }

    std::shared_ptr<accounttest::FakeServiceLookup> lookup =
        std::make_shared<accounttest::FakeServiceLookup>();
    std::shared_ptr<SVXDService> make(const std::string& identifier, platform::Value::Dict extra = {}) {
        auto service = accounttest::makeService(identifier, std::move(extra), lookup);
        lookup->services.push_back(service);
        return service;
    }
    std::shared_ptr<SVXDService> mainService =
        make(kMainService, {{SVXServicePropertyServiceName, platform::Value(kMainServiceName)},
                            {SVXServicePropertyLinkedServices,
                             platform::Value(platform::Value::Array{platform::Value("svc.linked.a"),
                                                                    platform::Value("svc.linked.b")})}});
    std::shared_ptr<SVXDService> linkedA =
        make("svc.linked.a", {{SVXServicePropertyServiceName, platform::Value("A")}});
    std::shared_ptr<SVXDService> linkedB =
        make("svc.linked.b", {{SVXServicePropertyServiceName, platform::Value("B")}});
    std::shared_ptr<SVXDService> otherService =
        make(kOtherService, {{SVXServicePropertyServiceName, platform::Value("Other")}});

    std::shared_ptr<platform::InMemoryCredentialStore> credentials =
        std::make_shared<platform::InMemoryCredentialStore>();
    platform::PasswordManager passwords{credentials.get()};
    std::shared_ptr<accounttest::RecordingClients> clients =
        std::make_shared<accounttest::RecordingClients>();
    std::vector<std::function<void()>> hardDeregistrations;
    int shutdowns = 0;
    std::vector<std::string> fakePushes;
    int keyRolls = 0;
    std::unique_ptr<SVXDAccountController> registry;
    std::shared_ptr<SVXAccountRequestHandler> handler;
};

}  // namespace svx::requesttest
