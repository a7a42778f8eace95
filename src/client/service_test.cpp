// A client's service against the daemon's own registry and broadcasters: the accounts its setup
// information names, then the accounts added and removed while it runs, as the service and every
// account controller of the process see them.
#include "client/service.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "client/account_controller.h"
#include "daemon/accounts/account.h"
#include "daemon/accounts/account_controller.h"
#include "daemon/accounts/account_controller_daemon_clients.h"
#include "daemon/accounts/account_record_keys.h"
#include "daemon/accounts/device_account_environment.h"
#include "daemon/accounts/fake_account_environment.h"
#include "daemon/core/daemon_test_support.h"
#include "daemon/core/entitlements.h"

namespace svx {
namespace {

using platform::Value;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr const char* kService = "com.orvale.tesmor";

class RecordingDelegate final : public SVXServiceDelegate {
  public:
    void serviceAccountIncomingData(const std::string&, const Value::Data&, const std::string&,
                                    const Value::Dict&) override {}
    void serviceAccountIdentifierDidSendWithSuccess(const std::string&, const std::string&, bool,
                                                    const std::optional<platform::Error>&) override {}
    void serviceActiveAccountsChanged(const std::vector<std::string>& accounts) override {
        changes.push_back(accounts);
    }
    void serviceDidSwitchActivePairedDevice(const std::string&, std::function<void()>) override {}

    std::vector<std::vector<std::string>> changes;
};

TEST(SVXServiceTest, FollowsTheAccountsTheDaemonAddsAndRemovesAfterSetup) {
    daemontest::DaemonHarness harness{{daemontest::serviceDefinition(kService)}};
    daemontest::grantThisProgram({{kSVXMessagingEntitlement, Value(Value::Array{Value(kService)})}});
    harness.start();
    auto daemon = [&]() -> SVXDaemon* { return harness.daemon.get(); };
    auto collaborators = accounttest::collaborators(
        &harness.preferences, [&] { return harness.serviceController.allServices(); },
        std::make_shared<SVXDDeviceAccountEnvironment>(daemon));
    collaborators.clients = std::make_shared<SVXDAccountControllerDaemonClients>(daemon);
    SVXDAccountController registry(std::move(collaborators));
    registry.loadStoredAccounts();
    auto add = [&](const char* id, SVXAccountType type) {
        auto account = SVXDAccount::createWithLoginID(
            std::string(id) + "@example.com", harness.serviceController.serviceWithIdentifier(kService), id,
            type, {}, registry.accountEnvironment());
        EXPECT_TRUE(account);
        registry.addAccount(account);
        registry.enableAccountWithUniqueID(id);
        return account;
    };
    auto first = add("A", SVXAccountTypeOrvaleID);
    // What the daemon's neighbours tell the grant of the registry, as production does.
    harness.neighbours.accountsInfo[kService] = {.setupInfos = {Value(first->accountSetupInfo())},
                                                 .enabledUniqueIDs = {Value("A")}};

    SVXService service(kService);
    auto delegate = std::make_shared<RecordingDelegate>();
    service.setDelegate(delegate, platform::Queue::main());
    ASSERT_TRUE(harness.runUntil([&] { return !delegate->changes.empty(); }));
    EXPECT_THAT(service.accounts(), ElementsAre("A"));
    EXPECT_THAT(SVXAccountController::initWithService(kService).enabledAccounts(), ElementsAre("A"));

    // The registry keeps one account of a kind per service: B's sign-in removes A.
    auto second = add("B", SVXAccountTypeOrvaleID);
    ASSERT_TRUE(harness.runUntil([&] { return service.accounts() == std::vector<std::string>{"B"}; }));
    const SVXAccountController controller = SVXAccountController::initWithService(kService);
    EXPECT_THAT(controller.enabledAccounts(), ElementsAre("B"));
    EXPECT_FALSE(controller.accountWithUniqueID("A"));
    auto added = controller.accountWithUniqueID("B");
    ASSERT_TRUE(added);
    EXPECT_EQ(added->accountType, SVXAccountTypeOrvaleID);
    EXPECT_EQ(Value(added->accountInfo)[kSVXServiceDefaultsServiceNameKey], Value(kService));

    registry.removeAccount(second);
    ASSERT_TRUE(harness.runUntil([&] { return service.accounts().empty(); }));
    EXPECT_FALSE(SVXAccountController::initWithService(kService).accountWithUniqueID("B"));
    // Each change told once, in order.
    ASSERT_TRUE(harness.runUntil([&] { return delegate->changes.size() == 4; }));
    EXPECT_THAT(delegate->changes, ElementsAre(ElementsAre("A"), IsEmpty(), ElementsAre("B"), IsEmpty()));

    // A service the process is not entitled to is told nothing.
    EXPECT_THAT(SVXAccountController::initWithService("com.orvale.qev").enabledAccounts(), IsEmpty());
}

}  // namespace
}  // namespace svx
