// The built daemon's local pairing requests: an entitled client adds two devices, completes one,
// lists them, switches between them and unpairs the completed one, and the next run of the daemon
// lists what the first stored; a client without the entitlement is refused with code 3, gets no
// list and no device info.
#include <signal.h>

#include <chrono>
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

namespace svx {
namespace {

using platform::Value;

constexpr const char* kSetupComplete = "Now accepting query grants, setup complete";
constexpr const char* kAnswer = "localPairingResponseForRequestID:withError:";
constexpr const char* kListAnswer = "localPairingResponseForRequestID:withError:pairedDevices:";
constexpr const char* kFirstUUID = "C3A1E0F2-5B6D-4E7F-8091-A2B3C4D5E6F7";
constexpr const char* kSecondUUID = "0d9e8f7a-6b5c-4d3e-9f1a-2b3c4d5e6f70";
constexpr double kTimeout = 30;
constexpr const char* kAddedLine = "(Daemon) Told to add a paired device ";

// The arguments of the first callback `selector` whose first argument is `firstArgument` (any,
// when none is given), waiting for it at most `seconds`; none when it did not come.
std::optional<std::vector<Value>> waitForCallback(testing::GrantedClient& granted,
                                                  const std::string& selector,
                                                  const std::optional<std::string>& firstArgument,
                                                  double seconds = kTimeout) {
    return granted.waitForCallback(selector, firstArgument, seconds);
}

// The error code of an answer (0 without an error), or -1 when there was no answer.
std::int64_t answerCode(const std::optional<std::vector<Value>>& answer) {
    if (!answer)
        return -1;
    const auto error = platform::Error::fromValue((*answer)[1]);
    return error ? error->code() : 0;
}

void call(testing::GrantedClient& granted, const char* selector, std::vector<Value> arguments) {
    granted.queue->sync(
        [&] { EXPECT_TRUE(granted.client->call(selector, std::move(arguments))) << selector; });
}

bool heard(testing::GrantedClient& granted, const std::string& selector) {
    bool found = false;
    granted.queue->sync([&] {
        for (const auto& callback : granted.client->callbacks())
            found = found || callback.selector == selector;
    });
    return found;
}

TEST(PairingRequestsTest, AnEntitledClientAddsListsSwitchesAndUnpairsDevicesAndOthersAreRefused) {
    platform::ScopedTestRoot root;
    // The keys entitlement lets the same client hand the paired device's info over.
    daemontest::grantThisProgram(
        {{kSVXLocalPairingAPIEntitlement, Value(true)}, {kSVXEncryptionKeysEntitlement, Value(true)}});
    {
        testing::ProcessRunner daemon(SORVEXD_PATH, {}, {});
        ASSERT_TRUE(daemon.waitForOutput(kSetupComplete, kTimeout)) << daemon.output();
        testing::GrantedClient entitled;
        ASSERT_TRUE(entitled.requestGrant()) << daemon.output();

        // Each step first waits for the daemon's own line of it, which also keeps its output read.
        call(entitled, "addPairedDeviceWithID:requestID:", {Value(kFirstUUID), Value("add-1")});
        ASSERT_TRUE(daemon.waitForOutput(std::string(kAddedLine) + kFirstUUID, kTimeout)) << daemon.output();
        EXPECT_EQ(answerCode(waitForCallback(entitled, kAnswer, "add-1")), 0) << daemon.output();
        const auto added = waitForCallback(entitled, "device:pairingAdded:", kFirstUUID);
        ASSERT_TRUE(added) << daemon.output();
        EXPECT_EQ((*added)[1], Value(true));

        // The second device resets the communication with the first, then becomes the active one.
        call(entitled, "addPairedDeviceWithID:requestID:", {Value(kSecondUUID), Value("add-2")});
        ASSERT_TRUE(daemon.waitForOutput(std::string(kAddedLine) + kSecondUUID, kTimeout)) << daemon.output();
        EXPECT_EQ(answerCode(waitForCallback(entitled, kAnswer, "add-2")), 0) << daemon.output();
        EXPECT_TRUE(heard(entitled, "deactivatePairedDevices"));
        EXPECT_NE(
            daemon.output().find(
                "Reset communication with currently active paired device before adding a new paired device"),
            std::string::npos);

        // The active second device becomes paired with its info.
        call(
            entitled, "setPairedDeviceInfo:",
            {Value(Value::Dict{{platform::SVXDevicePropertyIdentifier, Value("PHONE-2")},
                               {platform::SVXDevicePropertyEncryptionKey, Value(Value::Data{0xd1, 0xd2})},
                               {platform::SVXDevicePropertyEncryptionClassAKey, Value(Value::Data{0xa1})},
                               {platform::SVXDevicePropertyEncryptionClassCKey, Value(Value::Data{0xc1})}})});
        ASSERT_TRUE(daemon.waitForOutput("Updating notify token state to: isPaired 1", kTimeout))
            << daemon.output();

        call(entitled, "getPairingDevicesWithRequestID:", {Value("pairing-1")});
        ASSERT_TRUE(daemon.waitForOutput("getPairingDevices requestID pairing-1 yielded", kTimeout));
        const auto pairing = waitForCallback(entitled, kListAnswer, "pairing-1");
        EXPECT_EQ(answerCode(pairing), 0) << daemon.output();
        ASSERT_TRUE(pairing);
        EXPECT_EQ((*pairing)[2], Value(Value::Array{Value(kFirstUUID)}));
        call(entitled, "getPairedDevicesWithRequestID:", {Value("paired-1")});
        ASSERT_TRUE(daemon.waitForOutput("getPairedDevices requestID paired-1 yielded", kTimeout));
        const auto paired = waitForCallback(entitled, kListAnswer, "paired-1");
        EXPECT_EQ(answerCode(paired), 0) << daemon.output();
        ASSERT_TRUE(paired);
        EXPECT_EQ((*paired)[2], Value(Value::Array{Value(kSecondUUID)}));

        call(entitled, "switchActivePairedDeviceWithID:requestID:", {Value(kFirstUUID), Value("switch-1")});
        ASSERT_TRUE(daemon.waitForOutput("QuickSwitch time", kTimeout)) << daemon.output();
        EXPECT_EQ(answerCode(waitForCallback(entitled, kAnswer, "switch-1")), 0) << daemon.output();
        EXPECT_TRUE(heard(entitled, "didSwitchActivePairedDevice:"));

        // The paired device, no longer the active one: what waits for it fails before it goes.
        call(entitled, "unpairDeviceWithID:requestID:", {Value(kSecondUUID), Value("unpair-1")});
        ASSERT_TRUE(daemon.waitForOutput(
            "Finished processing stored outgoing messages due to unpairing. Priority Sync", kTimeout))
            << daemon.output();
        EXPECT_EQ(answerCode(waitForCallback(entitled, kAnswer, "unpair-1")), 0) << daemon.output();
        call(entitled, "getPairedDevicesWithRequestID:", {Value("paired-2")});
        ASSERT_TRUE(daemon.waitForOutput("getPairedDevices requestID paired-2 yielded", kTimeout));
        const auto unpaired = waitForCallback(entitled, kListAnswer, "paired-2");
        ASSERT_TRUE(unpaired) << daemon.output();
        EXPECT_EQ((*unpaired)[2], Value(Value::Array{}));

        // A client of the same program once its entitlement is withdrawn.
        daemontest::grantThisProgram({{kSVXMessagingEntitlement, Value(true)}});
        testing::GrantedClient refused;
        ASSERT_TRUE(refused.requestGrant()) << daemon.output();
        call(refused, "getPairedDeviceInfo", {});
        call(refused, "getLocalDeviceInfo", {});
        call(refused, "addPairedDeviceWithID:requestID:",
             {Value("EEEE0000-0000-0000-0000-000000000000"), Value("add-3")});
        call(refused, "getPairingDevicesWithRequestID:", {Value("pairing-2")});
        ASSERT_TRUE(daemon.waitForOutput("Process is not entitled for local pairing.", kTimeout, 4));
        EXPECT_EQ(answerCode(waitForCallback(refused, kAnswer, "add-3")), 3) << daemon.output();
        const auto refusedList = waitForCallback(refused, kListAnswer, "pairing-2");
        EXPECT_EQ(answerCode(refusedList), 3) << daemon.output();
        ASSERT_TRUE(refusedList);
        EXPECT_TRUE((*refusedList)[2].isNull());
        // The requests run in order: by the last answer, the info queries had their turn.
        EXPECT_FALSE(heard(refused, "pairedDeviceInfo:"));
        EXPECT_FALSE(heard(refused, "localDeviceInfo:"));

        entitled.queue->sync([&] { entitled.client.reset(); });
        refused.queue->sync([&] { refused.client.reset(); });
        daemon.signal(SIGTERM);
        EXPECT_EQ(daemon.waitForExit(kTimeout), 0) << daemon.output();
    }

    // The next run lists what the first one stored.
    daemontest::grantThisProgram({{kSVXLocalPairingAPIEntitlement, Value(true)}});
    testing::ProcessRunner daemon(SORVEXD_PATH, {}, {});
    ASSERT_TRUE(daemon.waitForOutput(kSetupComplete, kTimeout)) << daemon.output();
    testing::GrantedClient entitled;
    ASSERT_TRUE(entitled.requestGrant()) << daemon.output();
    call(entitled, "getPairingDevicesWithRequestID:", {Value("pairing-3")});
    ASSERT_TRUE(daemon.waitForOutput("getPairingDevices requestID pairing-3 yielded", kTimeout));
    const auto pairing = waitForCallback(entitled, kListAnswer, "pairing-3");
    ASSERT_TRUE(pairing) << daemon.output();
    EXPECT_EQ((*pairing)[2], Value(Value::Array{Value(kFirstUUID)}));
    entitled.queue->sync([&] { entitled.client.reset(); });
    daemon.signal(SIGTERM);
    EXPECT_EQ(daemon.waitForExit(kTimeout), 0) << daemon.output();
}

}  // namespace
}  // namespace svx
