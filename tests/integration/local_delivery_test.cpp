// The built daemon's local delivery: after an entitled client adds a paired device through the
// pairing requests, with no link up, a client's send to it waits in the local queue of its
// priority, and the delivery statistics show it there.
#include <signal.h>

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "daemon/core/daemon_test_support.h"
#include "daemon/core/entitlements.h"
#include "granted_client.h"
#include "platform/device_properties.h"
#include "platform/error.h"
#include "platform/scoped_test_root.h"
#include "platform/value.h"
#include "process_runner.h"
#include "stored_send_support.h"

namespace svx {
namespace {

using platform::Value;

constexpr const char* kSetupComplete = "Now accepting query grants, setup complete";
constexpr const char* kDeviceUUID = "C3A1E0F2-5B6D-4E7F-8091-A2B3C4D5E6F7";
constexpr const char* kLocalService = "com.orvale.private.zelkin.accountssync";
constexpr double kTimeout = 30;

void call(testing::GrantedClient& granted, const char* selector, std::vector<Value> arguments) {
    granted.queue->sync(
        [&] { EXPECT_TRUE(granted.client->call(selector, std::move(arguments))) << selector; });
}

TEST(LocalDeliveryProcessTest, ASendToThePairedDeviceWaitsInItsPrioritysLocalQueue) {
    platform::ScopedTestRoot root;
    // A device that hands messages over keeps class C messages (the service's class).
    ASSERT_TRUE(testing::writeHandOverInstall(root.path()));
    daemontest::grantThisProgram({{kSVXLocalPairingAPIEntitlement, Value(true)},
                                  {kSVXEncryptionKeysEntitlement, Value(true)},
                                  {kSVXMessagingEntitlement, Value(Value::Array{Value(kLocalService)})}});
    testing::ProcessRunner daemon(SORVEXD_PATH, {}, {});
    ASSERT_TRUE(daemon.waitForOutput(kSetupComplete, kTimeout)) << daemon.output();
    testing::GrantedClient pairing;
    ASSERT_TRUE(pairing.requestGrant()) << daemon.output();
    call(pairing, "addPairedDeviceWithID:requestID:", {Value(kDeviceUUID), Value("add-1")});
    ASSERT_TRUE(
        daemon.waitForOutput(std::string("(Daemon) Told to add a paired device ") + kDeviceUUID, kTimeout))
        << daemon.output();
    call(pairing, "setPairedDeviceInfo:",
         {Value(Value::Dict{{platform::SVXDevicePropertyIdentifier, Value("PHONE-1")},
                            {platform::SVXDevicePropertyEncryptionKey, Value(Value::Data{0xd1, 0xd2})},
                            {platform::SVXDevicePropertyEncryptionClassAKey, Value(Value::Data{0xa1})},
                            {platform::SVXDevicePropertyEncryptionClassCKey, Value(Value::Data{0xc1})}})});
    ASSERT_TRUE(daemon.waitForOutput("Updating notify token state to: isPaired 1", kTimeout))
        << daemon.output();

    testing::GrantedClient sender;
    sender.services = {Value(kLocalService)};
    ASSERT_TRUE(sender.requestGrant()) << daemon.output();
    const Value::Array* accounts = sender.info["serviceInfo"][kLocalService].asArray();
    ASSERT_TRUE(accounts && accounts->size() == 1) << sender.info.description();
    const std::string* accountID = (*accounts)[0]["UniqueID"].asString();
    ASSERT_TRUE(accountID);
    call(sender, "sendMessageWithSendParameters:",
         {Value(Value::Dict{{"accountUUID", Value(*accountID)},
                            {"destinations", Value(Value::Array{Value("SVXDefaultPairedDevice")})},
                            {"priority", Value(200)},
                            {"identifier", Value("IT-LOCAL-1")},
                            {"data", Value(Value::Data(100, 'x'))}})});
    ASSERT_TRUE(daemon.waitForOutput("UTUN request to send Default priority local message", kTimeout))
        << daemon.output();
    call(sender, "getDeliveryStats", {});
    const auto stats = sender.waitForCallback("deliveryStats:", std::nullopt, kTimeout);
    ASSERT_TRUE(stats) << daemon.output();
    // One message of 100 bytes waits on the default priority; nothing is in flight without a link.
    const Value& delivery = (*stats)[0];
    const Value::Dict expected{{"localDeliveryQueueStatMessageCount", Value(1u)},
                               {"localDeliveryQueueStatBytes", Value(100u)},
                               {"localDeliveryQueueStatDeliveredMessageCount", Value(0u)},
                               {"localDeliveryQueueStatDeliveredBytes", Value(0u)},
                               {"localDeliveryQueueStatsLastDeliveredTime", Value(0u)}};
    EXPECT_EQ(delivery["defaultMessagesStats"], Value(Value::Dict{{kLocalService, Value(expected)}}))
        << delivery.description();
    for (const char* other : {"urgentMessagesStats", "syncMessagesStats", "sendingMessageStats"})
        EXPECT_EQ(delivery[other], Value(Value::Dict{})) << other << " " << delivery.description();

    pairing.queue->sync([&] { pairing.client.reset(); });
    sender.queue->sync([&] { sender.client.reset(); });
    daemon.signal(SIGTERM);
    EXPECT_EQ(daemon.waitForExit(kTimeout), 0) << daemon.output();
}

}  // namespace
}  // namespace svx
