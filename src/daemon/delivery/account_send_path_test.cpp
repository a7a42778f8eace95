#include "daemon/delivery/account_send_path.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "daemon/accounts/account.h"
#include "daemon/accounts/account_record_keys.h"
#include "daemon/accounts/account_send_parameters.h"
#include "daemon/accounts/account_test_support.h"
#include "daemon/accounts/device_property_keys.h"
#include "daemon/core/priority_queue_controller.h"
#include "daemon/delivery/account_destinations.h"
#include "daemon/delivery/account_send_test_support.h"
#include "daemon/locallink/peers/utun_delivery_controller.h"
#include "platform/log.h"
#include "platform/manual_dispatcher.h"
#include "platform/preferences.h"
#include "platform/queue.h"

namespace svx {
namespace {

using platform::Value;

class SVXDAccountSendPathTest : public ::testing::Test {
  protected:
    platform::ManualDispatcher dispatcher;
    std::shared_ptr<platform::InMemoryPreferences> preferences =
        std::make_shared<platform::InMemoryPreferences>();
    std::shared_ptr<accounttest::FakeAccountEnvironment> env = testing_support::enabledAccountEnvironment();
    platform::CapturedLog log;
    std::map<std::string, std::shared_ptr<SVXDAccount>> accounts;
    SVXDaemonPriorityQueueController queues;
    SVXUTunDeliveryController local{&queues};
    SVXDAccountSendPath path{[this] {
        auto collaborators = testing_support::accountMapCollaborators(accounts);
        collaborators.localDeliveryController = &local;
        return collaborators;
    }()};
    std::vector<std::string> calls;
    std::vector<std::optional<platform::Error>> errors;

    void SetUp() override {
        platform::Preferences::setSharedForTesting(preferences);
        SVXDAccountSend::resetLocalDeliverySwitchForTesting();
    }
    void TearDown() override {
        platform::Preferences::setSharedForTesting(nullptr);
        SVXDAccountSend::resetLocalDeliverySwitchForTesting();
    }

    std::shared_ptr<SVXDAccount> makeAccount(const std::string& uniqueID) {
        SVXOrvaleRegistration::Fields fields;
        fields.uris = {"tel:+15550001"};
        auto account = testing_support::makeSendAccount(
            env, uniqueID, 0, accounttest::makeService("svc.chat"), std::move(fields), {},
            testing_support::SendAccountActivation::AfterRegistration);
        accounts[uniqueID] = account;
        return account;
    }

    SVXSendParameters parameters(const std::string& accountID, std::vector<std::string> destinations) {
        SVXSendParameters p;
        p.accountUniqueID = accountID;
        p.message = Value::Dict{{"secret-body", Value("do not log me")}};
        p.fromID = "me@example.com";
        p.destinations = std::move(destinations);
        p.command = kSVXCommandRegistrationUpdate;
        p.willSendBlock = [this] { calls.push_back("willSend"); };
        p.completionBlock = [this](bool sent, const std::optional<platform::Error>& error) {
            calls.push_back(sent ? "sent" : "not sent");
            errors.push_back(error);
        };
        return p;
    }
};

// The send runs as the account's, on the main queue; its failure reaches the platform completion
// once, as an error of the send path's domain; the log never shows the content.
TEST_F(SVXDAccountSendPathTest, TheAccountsSendRunsOnTheMainQueueAndCompletesOnce) {
    makeAccount("A1");
    struct Case {
        const char* name;
        std::string account;
        std::vector<std::string> destinations;
        std::int64_t code;
        const char* logged;
    };
    const Case cases[] = {
        {"no such account",
         "nobody",
         {"mailto:friend@example.com"},
         SVXDAccountSend::kSVXSendErrorNoAccount,
         "No account found for ID: nobody"},
        {"nothing to send to",
         "A1",
         {},
         SVXDAccountSend::kSVXSendErrorNoDestination,
         "unable to resolve any actual destinations"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        calls.clear();
        errors.clear();
        log.clear();
        path.sendMessageWithSendParameters(parameters(c.account, c.destinations));
        EXPECT_TRUE(calls.empty()) << "runs on the main queue, not in the caller";
        dispatcher.runUntilIdle();
        EXPECT_EQ(calls, (std::vector<std::string>{"not sent"}));
        ASSERT_EQ(errors.size(), 1u);
        ASSERT_TRUE(errors[0]);
        EXPECT_EQ(errors[0]->domain(), SVXDAccountSend::SVXSendErrorDomain);
        EXPECT_EQ(errors[0]->code(), c.code);
        EXPECT_TRUE(log.contains(c.logged));
        EXPECT_FALSE(log.contains("do not log me"));
    }
    EXPECT_EQ(path.sendCount(), 2u);

    // An inactive registration has no error record of its own: the code becomes one.
    accounts["A1"]->deactivateRegistration();
    errors.clear();
    path.sendMessageWithSendParameters(parameters("A1", {"mailto:friend@example.com"}));
    dispatcher.runUntilIdle();
    ASSERT_EQ(errors.size(), 1u);
    ASSERT_TRUE(errors[0]);
    EXPECT_EQ(errors[0]->code(), SVXDAccountSend::kSVXSendResultRegistrationInactive);

    // Callbacks are optional.
    path.sendMessageWithSendParameters(SVXSendParameters{});
    dispatcher.runUntilIdle();
}

// A send that goes: the will-send once, then the completion once, sent, on the last call.
TEST_F(SVXDAccountSendPathTest, ADeliveredSendTellsTheWillSendAndThenSentOnce) {
    makeAccount("A1");
    platform::Queue::main().async([this] { local.setDeviceUniqueIDToHzqUUID({{"W1", "U1"}}); });
    dispatcher.runUntilIdle();
    local.setOutcomeForDevice(SVXDeviceDefaultPairedDeviceUniqueID, SVXUTunDeliveryOutcome::Delivered);
    path.sendMessageWithSendParameters(parameters("A1", {SVXDefaultPairedDevice}));
    dispatcher.runUntilIdle();
    EXPECT_EQ(calls, (std::vector<std::string>{"willSend", "sent"}));
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_FALSE(errors[0]);
}

}  // namespace
}  // namespace svx
