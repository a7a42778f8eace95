#include <signal.h>

#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "daemon/accounts/device_property_keys.h"
#include "daemon/core/daemon_test_support.h"
#include "daemon/core/entitlements.h"
#include "granted_client.h"
#include "platform/scoped_test_root.h"
#include "platform/secret_forms.h"
#include "platform/value.h"
#include "process_runner.h"

namespace svx {
namespace {

using platform::Value;

constexpr const char* kSetupComplete = "Now accepting query grants, setup complete";
constexpr double kTimeout = 20;

// The paired device's push token and private data reach the running daemon from a granted client;
// the daemon logs that it took them and prints no byte of either, in any form.
TEST(PairedDeviceInfoTest, TheDaemonsOutputHoldsNoByteOfThePairedDevicesTokenOrPrivateData) {
    platform::ScopedTestRoot root;
    daemontest::grantThisProgram({{kSVXEncryptionKeysEntitlement, Value(true)}});
    testing::ProcessRunner daemon(SORVEXD_PATH, {}, {});
    ASSERT_TRUE(daemon.waitForOutput(kSetupComplete, kTimeout)) << daemon.output();
    testing::GrantedClient granted;
    ASSERT_TRUE(granted.requestGrant()) << daemon.output();

    Value::Data token(32);
    for (std::size_t i = 0; i < token.size(); ++i)
        token[i] = static_cast<std::uint8_t>(0xc7 + 53 * i);
    const Value::Data sealed{0x3e, 0xb1, 0x08, 0xf6, 0x9a, 0x27, 0xd4, 0x6c, 0x15, 0xe9};
    constexpr const char* kUniqueID = "Wx4nTq-83jHsLv";
    const Value::Dict info{
        {SVXDevicePropertyPushToken, Value(token)},
        {SVXDevicePropertyPrivateDeviceData,
         Value(Value::Dict{{SVXPrivateDeviceDataUniqueID, Value(kUniqueID)}, {"k", Value(sealed)}})}};
    granted.queue->sync([&] { EXPECT_TRUE(granted.client->call("setPairedDeviceInfo:", {Value(info)})); });
    // The daemon's production device has no paired device: the manager's last line on this road.
    ASSERT_TRUE(daemon.waitForOutput("did not know about a paired device", kTimeout)) << daemon.output();
    granted.queue->sync([&] { granted.client.reset(); });
    daemon.signal(SIGTERM);
    EXPECT_EQ(daemon.waitForExit(kTimeout), 0) << daemon.output();

    const std::string& output = daemon.output();
    EXPECT_NE(output.find("Save paired device info: "), std::string::npos) << output;
    EXPECT_NE(output.find("Received paired device info: "), std::string::npos) << output;
    platform::SecretForms secrets;
    secrets.add(token);
    secrets.add(sealed);
    secrets.add(std::string_view(kUniqueID));
    EXPECT_EQ(secrets.foundIn(output), std::nullopt) << output;
}

}  // namespace
}  // namespace svx
