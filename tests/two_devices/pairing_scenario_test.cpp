// Pairing between the two devices: entitled clients hand each daemon the other's device info
// through the pairing requests; each stores the other with its keys, and after both were killed
// with SIGKILL and started again they are still paired, as their clients and their stored files
// show.
#include <cstdio>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "platform/device_properties.h"
#include "platform/format.h"
#include "platform/velkor.h"
#include "python_tool.h"
#include "two_devices_test_base.h"

namespace svx {
namespace {

namespace fs = std::filesystem;
using platform::Value;
using testing::TwoDevices;

constexpr auto kWatch = TwoDevices::kWatch;
constexpr auto kPhone = TwoDevices::kPhone;
constexpr const char* kKeys[] = {platform::SVXDevicePropertyEncryptionKey,
                                 platform::SVXDevicePropertyEncryptionClassAKey,
                                 platform::SVXDevicePropertyEncryptionClassCKey};

std::string hex(const Value::Data& bytes) {
    std::string text;
    for (std::uint8_t byte : bytes)
        text += platform::format("%02x", static_cast<unsigned>(byte));
    return text;
}

// The paired-device list `root`'s daemon stored, as python3's plistlib reads it.
std::string storedPairedDevices(const fs::path& root, const fs::path& scratch) {
    platform::SQLiteCredentialStore store(root / "var/mobile/Library/Sorvex/CredentialStore");
    const auto data = store.copyItem("com.orvale.svx", "PairedDevice");
    if (!data)
        return "no item";
    std::ofstream(scratch, std::ios::binary)
        .write(reinterpret_cast<const char*>(data->data()), static_cast<std::streamsize>(data->size()));
    return testing::run("python3 " + std::string(TESTDATA_DIR) + "/read_paired_devices.py '" +
                        scratch.string() + "'");
}

class PairingScenarioTest : public testing::TwoDevicesTestBase {};

TEST_F(PairingScenarioTest, EachStoresTheOtherWithItsKeysAndStaysPairedAfterBothAreKilled) {
    ASSERT_EQ(devices().start(), "");
    Value::Dict local[2];
    for (auto side : {kWatch, kPhone}) {
        const auto info = devices().request(side, "getLocalDeviceInfo", {}, "localDeviceInfo:");
        ASSERT_TRUE(info && !info->empty() && info->front().asDict()) << TwoDevices::kNames[side];
        local[side] = *info->front().asDict();
        for (const char* key : kKeys)
            ASSERT_TRUE(local[side][key].asData() && !local[side][key].asData()->empty()) << key;
    }
    ASSERT_NE(local[kWatch][kKeys[0]], local[kPhone][kKeys[0]]);

    ASSERT_EQ(devices().daemons().bringUpPairedLink(), "");

    // Each stored the other with the other's own identifier and keys, as the active paired device,
    // and its clients are told so: the paired device's info and the paired list name it. (A
    // client is not handed the keys.)
    std::string stored[2];
    const auto checkPaired = [&](TwoDevices::Side side) {
        SCOPED_TRACE(TwoDevices::kNames[side]);
        const Value::Dict& other = local[1 - side];
        stored[side] = storedPairedDevices(devices().root(side), devices().root(side) / "stored.plist");
        const std::string identifier = *other.at(platform::SVXDevicePropertyIdentifier).asString();
        ASSERT_TRUE(testing::hasLineWith(stored[side], {"identifier ", " " + identifier})) << stored[side];
        for (const char* key : kKeys)
            EXPECT_TRUE(testing::hasLineWith(
                stored[side], {"key ", std::string(" ") + key + " " + hex(*other.at(key).asData())}))
                << key << "\n"
                << stored[side];
        const std::size_t at = stored[side].find("device ");
        const std::size_t end = stored[side].find(" active\n", at);
        ASSERT_NE(end, std::string::npos) << stored[side];
        const std::string linkID = stored[side].substr(at + 7, end - at - 7);

        const auto paired = devices().request(side, "getPairedDeviceInfo", {}, "pairedDeviceInfo:");
        ASSERT_TRUE(paired && !paired->empty());
        const Value& info = paired->front();
        EXPECT_EQ(info["linkuuid"], Value(linkID)) << info.description();
        EXPECT_EQ(info[platform::SVXDevicePropertyIsActivePairedDevice], Value(true)) << info.description();
        const auto list = devices().request(side, "getPairedDevicesWithRequestID:", {Value("paired-list")},
                                            "localPairingResponseForRequestID:withError:pairedDevices:");
        ASSERT_TRUE(list && list->size() == 3);
        EXPECT_EQ((*list)[2], Value(Value::Array{Value(linkID)})) << (*list)[2].description();
    };
    for (auto side : {kWatch, kPhone})
        checkPaired(side);

    // Killed together and started on their files, both publish the paired state again, meet over
    // the pipe, and hold the same pairing: their stored lists are as they were.
    const std::string before[2] = {stored[kWatch], stored[kPhone]};
    ASSERT_EQ(devices().kill9AndRestartBoth(), "");
    for (auto side : {kWatch, kPhone}) {
        EXPECT_TRUE(devices().daemons().waitForOutput(side, "Updating notify token state to: isPaired 1"));
        checkPaired(side);
        EXPECT_EQ(stored[side], before[side]);
    }
    EXPECT_EQ(devices().stop(), "");
}

}  // namespace
}  // namespace svx
