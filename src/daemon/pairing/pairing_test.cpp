/*
 * Drives a pairing manager through its public calls and checks it by return values, getters and
 * captured log lines, then does the same for the device state notifier. Paired devices are mostly
 * handed in as whole record lists through setPairedDeviceRecords, after which setPairedDeviceInfo
 * can add to the active record. The log capture is created before the calls whose lines a test
 * looks for. The notifier test also reads the published state back through a Brimmond token of its
 * own, as a client would.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "daemon/pairing/device_properties_state_notifier.h"
#include "daemon/pairing/pairing_manager.h"
#include "platform/brimmond.h"
#include "platform/log.h"
#include "platform/secret_forms.h"

namespace svx {
namespace {

using platform::Value;
using ::testing::ElementsAre;

// Overrides only the added and removed callbacks, so an Updated event leaves no entry. An event
// without a string "id" is recorded with "?" rather than dereferencing null.
struct RecordingDelegate : SVXPairingManagerDelegate {
    std::vector<std::string> events;
    void didAddPairedDevice(const Value& device) override { events.push_back("added " + id(device)); }
    void didRemovePairedDevice(const Value& device) override { events.push_back("removed " + id(device)); }
    static std::string id(const Value& device) {
        const std::string* text = device["id"].asString();
        return text ? *text : "?";
    }
};

TEST(PairingManagerTest, DelegatesHearDeviceEventsWhileTheyLiveAndOnlyOnce) {
    SVXPairingManager manager;
    auto first = std::make_shared<RecordingDelegate>();
    auto second = std::make_shared<RecordingDelegate>();
    manager.addDelegate(first);
    // The second registration of the same delegate must collapse into the first: otherwise the
    // list checked below would hold "added D1" twice.
    manager.addDelegate(first);
    manager.addDelegate(second);
    const Value device(Value::Dict{{"id", Value("D1")}});
    manager.deviceEvent(SVXPairingManager::DeviceEvent::Added, device);
    manager.deviceEvent(SVXPairingManager::DeviceEvent::Updated, device);  // neither listens to it
    // Removal goes by raw pointer while the test still owns the delegate, so this is an explicit
    // removal and not an expiry.
    manager.removeDelegate(second.get());
    manager.deviceEvent(SVXPairingManager::DeviceEvent::Removed, device);
    second.reset();
    EXPECT_THAT(first->events, ElementsAre("added D1", "removed D1"));
    // No removeDelegate here: the next event meets a registration whose owner has let go of the
    // delegate.
    first.reset();
    manager.deviceEvent(SVXPairingManager::DeviceEvent::Added, device);  // nobody left: no crash
}

TEST(PairingManagerTest, PairedDeviceInfoNeedsAnActivePairedDeviceAndAPayload) {
    SVXPairingManager manager;
    platform::CapturedLog log;
    EXPECT_FALSE(manager.setPairedDeviceInfo(Value(Value::Dict{})));
    EXPECT_TRUE(log.contains("received invalid paired device info"));
    // This payload does hold a key, so it gets past the check that refused the empty dictionary
    // and fails for the other reason: no records were set, so there is no active device to store
    // it in.
    EXPECT_FALSE(manager.setPairedDeviceInfo(
        Value(Value::Dict{{SVXDevicePropertyEncryptionKey, Value(Value::Data{1, 2})}})));
    EXPECT_TRUE(log.contains("did not know about a paired device"));
    EXPECT_EQ(manager.pairedDevicePublicKey(), std::nullopt);
    EXPECT_EQ(manager.pairedDevicePublicClassAKey(), std::nullopt);
    EXPECT_EQ(manager.pairedDevicePublicClassCKey(), std::nullopt);
}

// The paired device's answer to an info request carries its push token and private data; neither
// reaches the log on any path, whatever form a line could print them in.
TEST(PairingManagerTest, ReceivedPairedDeviceInfoLogsNoByteOfTheTokenOrThePrivateData) {
    Value::Data token(32);
    // The cast wraps modulo 256: 0x91, 0xb6, 0xdb, then 0x91 + 111 = 256 gives 0x00. As 37 is odd,
    // the 32 bytes all differ.
    for (std::size_t i = 0; i < token.size(); ++i)
        token[i] = static_cast<std::uint8_t>(0x91 + 37 * i);
    const Value::Data sealed{0xe4, 0x17, 0x9c, 0x3b, 0x55, 0xa0, 0x2f, 0xd8, 0x61};
    const Value info(Value::Dict{
        {"push-token", Value(token)},
        {"private-device-data", Value(Value::Dict{{"u", Value("Qz7vPr-x91KdWm")}, {"k", Value(sealed)}})},
        {SVXDevicePropertyEncryptionKey, Value(Value::Data(65, 0x04))}});
    // Holds what must not appear: the token, the sealed bytes and the private string. The
    // encryption key in the payload is not among them.
    platform::SecretForms secrets;
    secrets.add(token);
    secrets.add(sealed);
    secrets.add(std::string_view("Qz7vPr-x91KdWm"));

    SVXPairingManager manager;
    platform::CapturedLog log;
    EXPECT_FALSE(manager.setPairedDeviceInfo(info));          // no active device yet
    EXPECT_FALSE(manager.setPairedDeviceInfo(Value(token)));  // not a payload at all
    // A value that is no payload is described by its length alone, here the 32 bytes of the token.
    EXPECT_TRUE(log.contains("received invalid paired device info: <32 bytes>"));
    // An active record is what lets the same payload, refused above, be accepted now.
    manager.setPairedDeviceRecords({{.uniqueID = "Active-Device", .bluetoothUUID = "U-1", .isActive = true}});
    EXPECT_TRUE(manager.setPairedDeviceInfo(info));
    // One line for each of the three calls, the two refused ones included. This keeps the scan
    // below from passing merely because nothing was logged.
    EXPECT_EQ(log.count("Received paired device info: "), 3u);
    for (const auto& record : log.records())
        EXPECT_EQ(secrets.foundIn(record.message), std::nullopt) << record.message;
}

TEST(PairingManagerTest, TheActivePairedDeviceAnswersFromItsRecord) {
    SVXPairingManager manager;
    // No class C key here, so the getter has none to return until the device information below
    // supplies it.
    const Value::Dict keys{{SVXDevicePropertyEncryptionKey, Value(Value::Data{0xd})},
                           {SVXDevicePropertyEncryptionClassAKey, Value(Value::Data{0xa})}};
    // The two records are complementary: the inactive one has the Bluetooth UUID and the active
    // one lacks it. An isPaired that looked at the wrong record would return true.
    manager.setPairedDeviceRecords({
        {.uniqueID = "Other-Device", .bluetoothUUID = "U-1", .properties = keys},
        {.uniqueID = "Active-Device", .properties = keys, .isActive = true},
    });
    EXPECT_EQ(manager.pairedDeviceUniqueID(), "Active-Device");
    EXPECT_EQ(manager.allPairedUniqueIDs(), (std::set<std::string>{"Active-Device", "Other-Device"}));
    EXPECT_EQ(manager.pairedDevicePublicKey(), Value::Data{0xd});
    EXPECT_EQ(manager.pairedDevicePublicClassAKey(), Value::Data{0xa});
    EXPECT_EQ(manager.pairedDevicePublicClassCKey(), std::nullopt);
    // Fully paired only with a Bluetooth UUID as well.
    EXPECT_FALSE(manager.isPaired());
    EXPECT_TRUE(manager.isCurrentDevicePairedOrPairing());

    // Any paired device, letter case ignored; its class A key from its own properties.
    auto other = manager.pairedDeviceForUniqueID("other-DEVICE");
    // ASSERT rather than EXPECT, because the following lines dereference the pointer.
    ASSERT_TRUE(other);
    EXPECT_EQ(other->uniqueID(), "Other-Device");
    EXPECT_EQ(other->publicClassAKey(), Value::Data{0xa});
    EXPECT_EQ(manager.pairedDeviceForUniqueID("nobody"), nullptr);
    EXPECT_EQ(SVXPairedDevice("x", {}).publicClassAKey(), std::nullopt);

    // The paired device's information adds to the active record's keys; an empty key is none.
    EXPECT_TRUE(manager.setPairedDeviceInfo(
        Value(Value::Dict{{SVXDevicePropertyEncryptionClassCKey, Value(Value::Data{0xc})},
                          {SVXDevicePropertyEncryptionClassAKey, Value(Value::Data{})}})));
    EXPECT_EQ(manager.pairedDevicePublicClassCKey(), Value::Data{0xc});
    EXPECT_EQ(manager.pairedDevicePublicClassAKey(), std::nullopt);
    // The payload did not name this key, so it keeps its value: the information is merged into the
    // record by key and does not replace its properties.
    EXPECT_EQ(manager.pairedDevicePublicKey(), Value::Data{0xd});

    // Setting the records replaces the whole list: "Other-Device" goes, and the active record
    // starts again from `keys`, now with the UUID that isPaired was missing.
    manager.setPairedDeviceRecords(
        {{.uniqueID = "Active-Device", .bluetoothUUID = "U-2", .properties = keys, .isActive = true}});
    EXPECT_TRUE(manager.isPaired());
    EXPECT_EQ(manager.pairedDeviceUUIDString(), "U-2");
    // With an empty list there is no active device, and the getters return nullopt instead of the
    // last known values.
    manager.setPairedDeviceRecords({});
    EXPECT_EQ(manager.pairedDeviceUniqueID(), std::nullopt);
    EXPECT_EQ(manager.pairedDevicePublicKey(), std::nullopt);
}

TEST(DevicePropertiesStateNotifierTest, EachPropertyKeepsItsBitsAndTheStateIsPublished) {
    platform::InProcessBrimmond brimmond;
    SVXDevicePropertiesStateNotifier notifier(brimmond);
    constexpr std::uint64_t kConnected = 1, kNearby = 2;
    notifier.setState(kConnected, kConnected, "D1");
    notifier.setState(kNearby, kNearby, "D1");
    // The second argument selects the bits to change and the first gives their new values. The
    // state goes from 1 to 1|2 = 3, and clearing bit 1 leaves 2, with the nearby bit untouched.
    notifier.setState(0, kConnected, "D1");
    EXPECT_EQ(notifier.stateForDevice("D1"), kNearby);
    EXPECT_EQ(notifier.stateForDevice("D2"), 0u);

    auto token = brimmond.registerCheck(std::string(kSVXDeviceStateNotifyTokenPrefix) + "D1");
    ASSERT_TRUE(token);
    // 99 is no state this test sets, so a failed read cannot pass for the expected 2.
    EXPECT_EQ(brimmond.getState(*token).valueOr(99), kNearby);

    platform::CapturedLog log;
    notifier.setState(kConnected, kConnected, "");
    EXPECT_TRUE(log.contains("No device unique ID"));
}

}  // namespace
}  // namespace svx
