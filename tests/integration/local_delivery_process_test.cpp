// Two built daemons, a watch and a phone, each in a network namespace of its own, over the relayed
// pipe: a client's data message on the watch reaches the phone's client of that service over the
// local link, and once that client acknowledged it the watch's client hears the completion with 0.
// A SIGKILL of the phone after that completion loses nothing its client was due, and a forced OTR
// negotiation then runs between the two. As root (skipped otherwise).
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "local_service_client.h"
#include "namespaced_daemons.h"
#include "platform/value.h"

namespace svx {
namespace {

using platform::Value;
using testing::kLocalService;
using testing::NamespacedDaemons;
using testing::ServiceClient;
using testing::waitFor;

constexpr double kTimeout = NamespacedDaemons::kTimeout;

TEST(LocalDeliveryProcessTest, ADataMessageCrossesToThePairedDevicesClientAndItsAckCompletesTheSender) {
    if (const std::string why = testing::namespacedDaemonsSkipReason(); !why.empty())
        GTEST_SKIP() << why;
    NamespacedDaemons daemons;
    ASSERT_EQ(testing::startWithLocalService(daemons), "") << daemons.output();

    ServiceClient receiver;
    ASSERT_TRUE(receiver.connect(daemons.root(NamespacedDaemons::kPhone))) << daemons.output();
    ServiceClient sender;
    ASSERT_TRUE(sender.connect(daemons.root(NamespacedDaemons::kWatch))) << daemons.output();

    const Value::Data payload{'l', 'o', 'c', 'a', 'l', '-', '1'};
    testing::sendToPairedDevice(sender, "IT-CROSS-1", payload);
    const auto arrived = testing::receivedData(receiver, payload, kTimeout);
    ASSERT_TRUE(arrived) << daemons.output();
    // Not acknowledged by the phone's client yet: the watch's client has heard nothing.
    EXPECT_FALSE(testing::sendCompletion(sender, "IT-CROSS-1", 0.5)) << daemons.output();

    testing::acknowledgeData(receiver, *arrived);
    const auto update = testing::sendCompletion(sender, "IT-CROSS-1", kTimeout);
    ASSERT_TRUE(update) << daemons.output();
    EXPECT_EQ((*update)[3], Value(0)) << daemons.output();

    // The phone dies at once after the completion. Back on the same files it has lost the OTR
    // session the watch still holds: its own first message negotiates a new one. Its client is
    // owed what comes next only: the acknowledged message does not come again.
    receiver.disconnect();
    ASSERT_EQ(daemons.restart(NamespacedDaemons::kPhone), "") << daemons.output();
    ServiceClient again;
    ASSERT_TRUE(again.connect(daemons.root(NamespacedDaemons::kPhone))) << daemons.output();
    const Value::Data back{'b', 'a', 'c', 'k'};
    testing::sendToPairedDevice(again, "IT-BACK-1", back);
    ASSERT_TRUE(testing::receivedData(sender, back, kTimeout)) << daemons.output();
    const Value::Data next{'l', 'o', 'c', 'a', 'l', '-', '2'};
    testing::sendToPairedDevice(sender, "IT-CROSS-2", next);
    ASSERT_TRUE(testing::receivedData(again, next, kTimeout)) << daemons.output();
    EXPECT_FALSE(testing::receivedData(again, payload, 0)) << daemons.output();

    // A forced negotiation for the service's topic runs with the phone and answers with its token.
    sender.call("startOTRTest:priority:", {Value(kLocalService), Value(200)});
    const auto otr = waitFor(
        sender.granted, "OTRTestCallback:time:error:",
        [](const std::vector<Value>& arguments) { return arguments.size() == 3; }, kTimeout);
    ASSERT_TRUE(otr) << daemons.output();
    EXPECT_TRUE((*otr)[0].asString()) << daemons.output();
    EXPECT_TRUE((*otr)[2].isNull()) << daemons.output();

    EXPECT_EQ(testing::stopWithClients(daemons, {&again, &sender}), "") << daemons.output();
}

}  // namespace
}  // namespace svx
