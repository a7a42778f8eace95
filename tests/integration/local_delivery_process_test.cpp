// Two built daemons, a watch and a phone, each in a network namespace of its own, over the relayed
// pipe: a client's data message on the watch reaches the phone's client of that service over the
// local link, and once that client acknowledged it the watch's client hears the completion with 0.
// A SIGKILL of the phone after that completion loses nothing its client was due, and a forced OTR
// negotiation then runs between the two. As root (skipped otherwise).
#include <signal.h>

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "daemon/core/daemon_test_support.h"
#include "daemon/core/entitlements.h"
#include "granted_client.h"
#include "namespaced_daemons.h"
#include "platform/roots.h"
#include "platform/value.h"
#include "stored_send_support.h"

namespace svx {
namespace {

using platform::Value;
using testing::NamespacedDaemons;

constexpr const char* kLocalService = "com.orvale.private.zelkin.accountssync";
constexpr const char* kDataSelector = "dataReceived:withGUID:forTopic:toIdentifier:fromID:context:";
constexpr const char* kUpdateSelector =
    "messageIdentifier:alternateCallbackID:forAccount:updatedWithResponseCode:error:lastCall:context:";
constexpr double kTimeout = NamespacedDaemons::kTimeout;
// The keys of an incoming message's context that its acknowledgement names.
constexpr const char* kStorageGuidKey = "SVXMessageContextStorageGuid";
constexpr const char* kBroadcastTimeKey = "SVXMessageContextBroadcastTime";
constexpr const char* kBroadcastIDKey = "SVXMessageContextBroadcastID";
// Where the context names the sender's GUID of the message.
constexpr const char* kMessageGUIDKey = "SVXMessageContextOutgoingResponseIdentifier";

// A client of one daemon listening on the local service, connected through that daemon's root.
struct ServiceClient {
    bool connect(const std::filesystem::path& root) {
        const auto previous = platform::Roots::exchangeOverrideForTesting({root, root / "run"});
        granted.services = {Value(kLocalService)};
        const bool ok = granted.requestGrant(kTimeout);
        platform::Roots::exchangeOverrideForTesting(previous);
        const Value::Array* accounts = granted.info["serviceInfo"][kLocalService].asArray();
        if (!ok || !accounts || accounts->size() != 1 || !(*accounts)[0]["UniqueID"].asString())
            return false;
        accountID = *(*accounts)[0]["UniqueID"].asString();
        // It takes the service's data messages and the news of its own sends, as a client of the
        // service says.
        const Value services(Value::Array{Value(kLocalService)});
        bool listening = false;
        granted.queue->sync([&] {
            listening =
                granted.client
                    ->call("setListenerServices:commands:capabilities:",
                           {services, Value(Value::Array{Value(std::int64_t{242})}),
                            Value(std::int64_t{kSVXListenerCapConsumesLaunchOnDemandIncomingData |
                                               kSVXListenerCapConsumesLaunchOnDemandOutgoingMessageUpdates})})
                    .ok() &&
                granted.client->call("registerForNotificationsOnServices:", {services}).ok();
        });
        return listening;
    }
    void call(const char* selector, std::vector<Value> arguments) {
        granted.queue->sync(
            [&] { EXPECT_TRUE(granted.client->call(selector, std::move(arguments))) << selector; });
    }
    void disconnect() {
        granted.queue->sync([&] { granted.client.reset(); });
    }

    testing::GrantedClient granted;
    std::string accountID;
};

// Grants this program, in each daemon's root, the pairing requests (for the harness) and messaging
// on the local service.
void grantMessaging(NamespacedDaemons& daemons) {
    for (auto side : {NamespacedDaemons::kWatch, NamespacedDaemons::kPhone}) {
        const auto& root = daemons.root(side);
        const auto previous = platform::Roots::exchangeOverrideForTesting({root, root / "run"});
        daemontest::grantThisProgram({{kSVXLocalPairingAPIEntitlement, Value(true)},
                                      {kSVXEncryptionKeysEntitlement, Value(true)},
                                      {kSVXMessagingEntitlement, Value(Value::Array{Value(kLocalService)})}});
        platform::Roots::exchangeOverrideForTesting(previous);
    }
}

void sendData(ServiceClient& sender, const std::string& identifier, const Value::Data& payload) {
    sender.call("sendMessageWithSendParameters:",
                {Value(Value::Dict{{"accountUUID", Value(sender.accountID)},
                                   {"destinations", Value(Value::Array{Value("SVXDefaultPairedDevice")})},
                                   {"priority", Value(200)},
                                   {"identifier", Value(identifier)},
                                   {"data", Value(payload)}})});
}

// The arguments of the first callback `selector` that `match` takes, waiting for it at most
// `seconds`; none when it did not come.
template <class Match>
std::optional<std::vector<Value>> waitFor(testing::GrantedClient& granted, const std::string& selector,
                                          Match match, double seconds) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    for (;;) {
        std::size_t seen = 0;
        {
            std::lock_guard lock(granted.mutex);
            seen = granted.eventCount;
        }
        std::optional<std::vector<Value>> found;
        granted.queue->sync([&] {
            for (const auto& callback : granted.client->callbacks())
                if (!found && callback.selector == selector && match(callback.arguments))
                    found = callback.arguments;
        });
        if (found)
            return found;
        std::unique_lock lock(granted.mutex);
        if (!granted.changed.wait_until(lock, deadline, [&] { return granted.eventCount != seen; }))
            return std::nullopt;
    }
}

// The last news of the send `identifier`.
std::optional<std::vector<Value>> completion(ServiceClient& sender, const std::string& identifier,
                                             double seconds) {
    return waitFor(
        sender.granted, kUpdateSelector,
        [&](const std::vector<Value>& arguments) {
            return arguments.size() == 7 && arguments[0] == Value(identifier) && arguments[5] == Value(true);
        },
        seconds);
}

// The data message `payload` as it reached `client`, waiting for it.
std::optional<std::vector<Value>> received(ServiceClient& client, const Value::Data& payload,
                                           double seconds) {
    return waitFor(
        client.granted, kDataSelector,
        [&](const std::vector<Value>& arguments) {
            return arguments.size() == 6 && arguments[0] == Value(payload);
        },
        seconds);
}

TEST(LocalDeliveryProcessTest, ADataMessageCrossesToThePairedDevicesClientAndItsAckCompletesTheSender) {
    if (const std::string why = testing::namespacedDaemonsSkipReason(); !why.empty())
        GTEST_SKIP() << why;
    NamespacedDaemons daemons;
    grantMessaging(daemons);
    // Devices that hand messages over keep the service's class C messages.
    for (auto side : {NamespacedDaemons::kWatch, NamespacedDaemons::kPhone})
        ASSERT_TRUE(testing::writeHandOverInstall(daemons.root(side)));
    ASSERT_EQ(daemons.start(), "") << daemons.output();
    ASSERT_EQ(daemons.bringUpPairedLink(), "") << daemons.output();

    ServiceClient receiver;
    ASSERT_TRUE(receiver.connect(daemons.root(NamespacedDaemons::kPhone))) << daemons.output();
    ServiceClient sender;
    ASSERT_TRUE(sender.connect(daemons.root(NamespacedDaemons::kWatch))) << daemons.output();

    const Value::Data payload{'l', 'o', 'c', 'a', 'l', '-', '1'};
    sendData(sender, "IT-CROSS-1", payload);
    const auto arrived = received(receiver, payload, kTimeout);
    ASSERT_TRUE(arrived) << daemons.output();
    // Not acknowledged by the phone's client yet: the watch's client has heard nothing.
    EXPECT_FALSE(completion(sender, "IT-CROSS-1", 0.5)) << daemons.output();

    const Value& context = (*arrived)[5];
    receiver.call(
        "acknowledgeMessageWithStorageGUID:realGUID:forAccountWithUniqueID:broadcastTime:messageSize:"
        "priority:broadcastID:",
        {context[kStorageGuidKey], context[kMessageGUIDKey], Value(receiver.accountID),
         context[kBroadcastTimeKey], Value(payload.size()), Value(200), context[kBroadcastIDKey]});
    const auto update = completion(sender, "IT-CROSS-1", kTimeout);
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
    sendData(again, "IT-BACK-1", back);
    ASSERT_TRUE(received(sender, back, kTimeout)) << daemons.output();
    const Value::Data next{'l', 'o', 'c', 'a', 'l', '-', '2'};
    sendData(sender, "IT-CROSS-2", next);
    ASSERT_TRUE(received(again, next, kTimeout)) << daemons.output();
    EXPECT_FALSE(received(again, payload, 0)) << daemons.output();

    // A forced negotiation for the service's topic runs with the phone and answers with its token.
    sender.call("startOTRTest:priority:", {Value(kLocalService), Value(200)});
    const auto otr = waitFor(
        sender.granted, "OTRTestCallback:time:error:",
        [](const std::vector<Value>& arguments) { return arguments.size() == 3; }, kTimeout);
    ASSERT_TRUE(otr) << daemons.output();
    EXPECT_TRUE((*otr)[0].asString()) << daemons.output();
    EXPECT_TRUE((*otr)[2].isNull()) << daemons.output();

    again.disconnect();
    sender.disconnect();
    daemons.endLinkClients();
    EXPECT_EQ(daemons.stop(), "") << daemons.output();
}

}  // namespace
}  // namespace svx
