// For the send path's tests: accounts made the way the send reads them.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "daemon/accounts/account.h"
#include "daemon/accounts/account_record_keys.h"
#include "daemon/accounts/fake_account_environment.h"
#include "daemon/core/service.h"
#include "daemon/delivery/account_send_collaborators.h"
#include "daemon/registration/control/orvale_registration.h"
#include "platform/queue.h"
#include "platform/value.h"

namespace svx::testing_support {

// When the account's registration is activated: activation rebuilds a registration record it
// does not recognise, so a test whose record must stay as given activates first.
enum class SendAccountActivation { None, BeforeRegistration, AfterRegistration };

// An account of `type` on `service` (its record holding `extra` too) whose registration has
// `fields` (push token 0x01 unless given), held by `env`.
inline std::shared_ptr<SVXDAccount> makeSendAccount(
    const std::shared_ptr<accounttest::FakeAccountEnvironment>& env, const std::string& uniqueID,
    long long type, std::shared_ptr<SVXDService> service, SVXOrvaleRegistration::Fields fields,
    platform::Value::Dict extra = {}, SendAccountActivation activation = SendAccountActivation::None) {
    platform::Value::Dict record{{kSVXServiceDefaultsAccountTypeKey, platform::Value(type)}};
    for (auto& [key, value] : extra)
        record[key] = std::move(value);
    auto account = SVXDAccount::createWithDictionary(platform::Value(std::move(record)), std::move(service),
                                                     uniqueID, env);
    EXPECT_TRUE(account);
    if (!account)
        return nullptr;
    if (fields.pushToken.empty())
        fields.pushToken = platform::Value::Data{0x01};
    if (activation == SendAccountActivation::BeforeRegistration)
        account->activateRegistration();
    account->setRegistration(std::make_shared<SVXOrvaleRegistration>(std::move(fields)));
    env->hold(account);
    if (activation == SendAccountActivation::AfterRegistration)
        account->activateRegistration();
    return account;
}

// The environment the send tests run their accounts in: every account counts as enabled.
inline std::shared_ptr<accounttest::FakeAccountEnvironment> enabledAccountEnvironment() {
    auto environment = std::make_shared<accounttest::FakeAccountEnvironment>();
    environment->allEnabled = true;
    return environment;
}

// A send's collaborators that find the accounts of `accounts` by unique ID, know no Orvale ID or
// local account of a service, and run the main-queue work on the main queue; the test adds the
// controllers it uses.
inline SVXDAccountSend::SendCollaborators accountMapCollaborators(
    const std::map<std::string, std::shared_ptr<SVXDAccount>>& accounts) {
    return SVXDAccountSend::SendCollaborators{
        .accountWithUniqueID = [&accounts](std::string_view id) -> std::shared_ptr<SVXDAccount> {
            const auto found = accounts.find(std::string(id));
            return found == accounts.end() ? nullptr : found->second;
        },
        .accountOnServiceWithType = [](const std::shared_ptr<SVXDService>&,
                                       std::int64_t) { return std::shared_ptr<SVXDAccount>(); },
        .localAccountLoginID = [](std::string_view) { return std::optional<std::string>(); },
        .mainQueue = &platform::Queue::main(),
    };
}

}  // namespace svx::testing_support
