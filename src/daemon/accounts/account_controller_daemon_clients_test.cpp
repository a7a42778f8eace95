// Account changes reach a granted client over its real connection, through the daemon's
// broadcasters: additions, enabling, record changes and the coalesced whole-record notice.
#include "daemon/accounts/account_controller_daemon_clients.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "daemon/accounts/account.h"
#include "daemon/accounts/account_controller.h"
#include "daemon/accounts/account_record_keys.h"
#include "daemon/accounts/device_account_environment.h"
#include "daemon/accounts/fake_account_environment.h"
#include "daemon/core/daemon_test_support.h"
#include "daemon/core/entitlements.h"

namespace svx {
namespace {

using platform::Value;
using ::testing::ElementsAre;

// Services of families this device registers, so that activation keeps their accounts enabled.
constexpr const char* kService = "com.orvale.tesmor";
constexpr const char* kOtherService = "com.orvale.qev";

TEST(AccountChangeBroadcastTest, AnEntitledClientHearsItsServicesChangesAndOneWholeRecordLater) {
    daemontest::DaemonHarness harness{
        {daemontest::serviceDefinition(kService), daemontest::serviceDefinition(kOtherService)}};
    daemontest::grantThisProgram({{kSVXMessagingEntitlement, Value(Value::Array{Value(kService)})},
                                  {kSVXRegistrationEntitlement, Value(Value::Array{Value(kService)})}});
    harness.start();
    auto client = daemontest::TestClient::connect(platform::Queue::main());
    ASSERT_TRUE(client);
    client->requestGrant("client-1", {{"services", Value(Value::Array{Value(kService)})}});
    ASSERT_TRUE(harness.runUntil([&] { return !client->replies().empty(); }));

    auto daemon = [&]() -> SVXDaemon* { return harness.daemon.get(); };
    auto collaborators = accounttest::collaborators(
        &harness.preferences, [&] { return harness.serviceController.allServices(); },
        std::make_shared<SVXDDeviceAccountEnvironment>(daemon));
    collaborators.clients = std::make_shared<SVXDAccountControllerDaemonClients>(daemon);
    SVXDAccountController registry(std::move(collaborators));
    registry.loadStoredAccounts();
    auto add = [&](const char* service, const char* id) {
        auto account = SVXDAccount::createWithLoginID(
            "a@example.com", harness.serviceController.serviceWithIdentifier(service), id,
            SVXAccountTypeOrvaleID, {}, registry.accountEnvironment());
        EXPECT_TRUE(account);
        registry.addAccount(account);
        registry.enableAccountWithUniqueID(id);
        return account;
    };
    auto other = add(kOtherService, "B");
    auto account = add(kService, "A");
    const Value status(Value::Dict{{"status", Value(std::int64_t{5})}});
    account->writeAccountDefaults({{kSVXServiceDefaultsRegistrationInfoKey, status}});
    other->writeAccountDefaults({{kSVXServiceDefaultsRegistrationInfoKey, status}});

    // Activation publishes the new record's status and refreshes the registration twice before the
    // enabling is told; then comes the status written above.
    const std::vector<std::string> immediate{"setupCompleteWithInfo:",
                                             "reply",
                                             "accountAdded:",
                                             "account:registrationStatusInfoChanged:",
                                             "refreshRegistrationForAccount:",
                                             "refreshRegistrationForAccount:",
                                             "accountEnabled:onService:",
                                             "account:registrationStatusInfoChanged:"};
    ASSERT_TRUE(harness.runUntil([&] { return client->events().size() >= immediate.size(); }))
        << ::testing::PrintToString(client->events());
    EXPECT_EQ(client->events(), immediate);
    const auto& added = client->callbacks()[1];
    EXPECT_EQ(added.arguments.at(0)[kSVXServiceDefaultsUniqueIDKey], Value("A"));
    EXPECT_THAT(client->callbacks()[5].arguments, ElementsAre(Value("A"), Value(kService)));
    EXPECT_THAT(client->callbacks()[6].arguments, ElementsAre(Value("A"), status));

    // The whole record follows two seconds after the first change, once.
    harness.dispatcher.advance(1.9);
    harness.runUntil([] { return false; });
    EXPECT_EQ(client->events().size(), immediate.size());
    harness.dispatcher.advance(0.1);
    ASSERT_TRUE(harness.runUntil([&] { return client->events().size() > immediate.size(); }));
    EXPECT_EQ(client->events().back(), "account:accountInfoChanged:");
    EXPECT_EQ(client->callbacks().back().arguments.at(1)[kSVXServiceDefaultsRegistrationInfoKey], status);

    registry.removeAccount(account);
    ASSERT_TRUE(harness.runUntil([&] { return client->events().back() == "accountRemoved:"; }))
        << ::testing::PrintToString(client->events());
    EXPECT_THAT(std::vector<std::string>(client->events().end() - 2, client->events().end()),
                ElementsAre("accountDisabled:onService:", "accountRemoved:"));
}

}  // namespace
}  // namespace svx
