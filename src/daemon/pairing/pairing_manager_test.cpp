#include "daemon/pairing/pairing_manager.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cctype>
#include <memory>
#include <string>
#include <vector>

#include "daemon/pairing/device_properties_state_notifier.h"
#include "daemon/pairing/paired_device_velkor_persister.h"
#include "daemon/pairing/pairing_manager_test_support.h"
#include "platform/clock.h"
#include "platform/log.h"
#include "platform/manual_dispatcher.h"
#include "platform/roots.h"
#include "platform/scoped_test_root.h"
#include "platform/secret_forms.h"

namespace svx {
namespace {

using platform::Value;
using Data = Value::Data;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr const char* kWatchA = "6A1B2C3D-0000-4000-8000-00000000AAAA";
constexpr const char* kWatchB = "6A1B2C3D-0000-4000-8000-00000000BBBB";

struct RecordingDelegate : SVXPairingManagerDelegate {
    std::vector<std::string> events;
    std::vector<Value> devices;
    void didAddPairedDevice(const Value& device) override { record("added", device); }
    void didRemovePairedDevice(const Value& device) override { record("removed", device); }
    void didUpdatePairedDevice(const Value& device) override { record("updated", device); }
    void didUpdateProtocolForPairedDevice(const Value& device) override { record("protocol", device); }
    void record(const char* event, const Value& device) {
        const std::string* uuid = device[platform::SVXDevicePropertyLinkUUID].asString();
        events.push_back(std::string(event) + " " + (uuid ? *uuid : "none"));
        devices.push_back(device);
    }
};

Value::Dict completingPayload(const std::string& uniqueID) {
    return {
        {SVXDevicePropertyEncryptionClassAKey, Value(Data{0xA, 0xA})},
        {SVXDevicePropertyEncryptionClassCKey, Value(Data{0xC, 0xC})},
        {SVXDevicePropertyEncryptionKey, Value(Data{0xD, 0xD})},
        {SVXDevicePropertyIdentifier, Value(uniqueID)},
        {platform::SVXDevicePropertyPushToken, Value(Data(32, 0xAB))},
    };
}

class PairingManagerTest : public ::testing::Test {
  protected:
    PairingManagerTest() { start(); }

    // A start of the daemon on the same stored files.
    void start() {
        manager.reset();
        manager = std::make_unique<SVXPairingManager>(
            SVXPairingManager::Collaborators{
                .regeneratePairingIdentitiesIncludingClassD =
                    [this](bool classD) { regenerations.push_back(classD); },
                .localDeviceHasAllEncryptionKeys = [] { return true; },
                .resumeSessionNegotiation = [this] { ++resumes; },
            },
            SVXPairingManager::Platform{.credentialStore = &store,
                                        .brimmond = &brimmond,
                                        .systemMonitor = &monitor,
                                        .preferences = &preferences,
                                        .notificationCenter = &center,
                                        .stateNotifier = &notifier});
        manager->addDelegate(delegate);
        dispatcher.runUntilIdle();
    }

    // The paired state as another process reads it.
    std::uint64_t publishedPairedState() {
        auto token = reader.registerCheck(platform::SVXPairingStateChangedNotification);
        return reader.getState(*token).valueOr(99);
    }

    platform::ScopedTestRoot root;
    platform::ManualDispatcher dispatcher;
    platform::SystemMonitor monitor;
    platform::SQLiteCredentialStore store{root.path() / "velkor", &monitor};
    platform::FileBrimmond brimmond{platform::Roots::runtimeDir() / "notify"};
    platform::FileBrimmond reader{platform::Roots::runtimeDir() / "notify"};
    platform::InMemoryPreferences preferences;
    platform::NotificationCenter center;
    SVXDevicePropertiesStateNotifier notifier{brimmond, {}};
    std::shared_ptr<RecordingDelegate> delegate = std::make_shared<RecordingDelegate>();
    std::vector<bool> regenerations;
    int resumes = 0;
    std::unique_ptr<SVXPairingManager> manager;
};

TEST_F(PairingManagerTest, ADeviceIsPairedOnceItsPayloadCompletesItAndUnpairedWhenRemoved) {
    EXPECT_EQ(publishedPairedState(), 0u);
    EXPECT_TRUE(manager->addLocalPairedDevice(kWatchA));
    EXPECT_FALSE(manager->isPaired());
    EXPECT_EQ(manager->pairedDeviceUUIDString(), kWatchA);
    EXPECT_THAT(manager->hzquuidsOfPairingDevices(), ElementsAre(kWatchA));
    EXPECT_THAT(delegate->events, IsEmpty());
    // A second add of the same device changes nothing.
    EXPECT_FALSE(manager->addLocalPairedDevice(kWatchA));

    EXPECT_TRUE(manager->setPairedDeviceInfo(Value(completingPayload("PHONE-A"))));
    EXPECT_TRUE(manager->isPaired());
    EXPECT_THAT(delegate->events, ElementsAre("added " + std::string(kWatchA)));
    // The delegates get the client form: no keys, the unique ID as the override.
    EXPECT_FALSE(delegate->devices[0].contains(SVXDevicePropertyEncryptionKey));
    EXPECT_EQ(delegate->devices[0][platform::SVXDevicePropertyIdentifierOverride], Value("PHONE-A"));
    EXPECT_EQ(publishedPairedState(), 1u);
    EXPECT_EQ(resumes, 1);
    // The same payload again: nothing more to tell.
    EXPECT_TRUE(manager->setPairedDeviceInfo(Value(completingPayload("PHONE-A"))));
    EXPECT_EQ(delegate->events.size(), 1u);
    EXPECT_EQ(resumes, 1);
    EXPECT_THAT(manager->allPairedUniqueIDs(), ElementsAre("PHONE-A"));
    EXPECT_EQ(manager->pairedDeviceForUniqueID("phone-a")->hzquuid(), kWatchA);

    // What a restart finds: the same device, paired, published as such, the versions unknown.
    start();
    EXPECT_TRUE(manager->isPaired());
    EXPECT_EQ(manager->pairedDevicePublicClassAKey(), (Data{0xA, 0xA}));
    EXPECT_EQ(publishedPairedState(), 1u);
    EXPECT_EQ(manager->pairedDeviceMaxCompatibilityVersion(), 0xFFFFFFFFu);

    delegate->events.clear();
    EXPECT_TRUE(manager->removeLocalPairedDevice(kWatchA));
    EXPECT_THAT(delegate->events, ElementsAre("removed " + std::string(kWatchA)));
    EXPECT_EQ(publishedPairedState(), 0u);
    EXPECT_THAT(regenerations, ElementsAre(true));
    EXPECT_FALSE(manager->isCurrentDevicePairedOrPairing());
    // Removing a device nobody knows succeeds and tells of no device.
    EXPECT_TRUE(manager->removeLocalPairedDevice(kWatchB));
    EXPECT_THAT(delegate->events, ElementsAre("removed " + std::string(kWatchA), "removed none"));
    EXPECT_THAT(regenerations, ElementsAre(true, true));
}

// What a start binds to the active device: the last-activity notification of its unique ID and,
// when none is stored yet, the default device's Bluetooth UUID in the preferences.
TEST_F(PairingManagerTest, AStartBindsTheLastActivityAndThePreferenceToTheActiveDevice) {
    // Nothing paired at creation: activity writes nothing anywhere.
    manager->noteDefaultDeviceActivity();
    EXPECT_TRUE(preferences.copyValue(kSVXPipePeripheralUUIDKey, kSVXPairingPreferencesDomain).isNull());
    ASSERT_TRUE(manager->addLocalPairedDevice(kWatchA));
    ASSERT_TRUE(manager->setPairedDeviceInfo(Value(completingPayload("PHONE-A"))));
    manager->noteDefaultDeviceActivity();
    auto token = reader.registerCheck(std::string(platform::SVXLastActivityTokenPrefix) + "-PHONE-A");
    EXPECT_EQ(reader.getState(*token).valueOr(99), 0u);

    start();
    EXPECT_EQ(preferences.copyValue(kSVXPipePeripheralUUIDKey, kSVXPairingPreferencesDomain), Value(kWatchA));
    dispatcher.advance(12.7);
    manager->noteDefaultDeviceActivity();
    const auto now = static_cast<std::uint64_t>(platform::Clock::now().secondsSinceReferenceDate);
    EXPECT_EQ(reader.getState(*token).valueOr(99), now);
    // The state counts whole seconds: within the same second nothing is written again (the reader's
    // own write stands), a second later the new time is.
    ASSERT_TRUE(reader.setState(*token, 7));
    manager->noteDefaultDeviceActivity();
    EXPECT_EQ(reader.getState(*token).valueOr(99), 7u);
    dispatcher.advance(1);
    manager->noteDefaultDeviceActivity();
    EXPECT_EQ(reader.getState(*token).valueOr(99), now + 1);
    // A stored preference is left as it is.
    ASSERT_TRUE(preferences.setValue(kSVXPipePeripheralUUIDKey, Value("KEPT"), kSVXPairingPreferencesDomain));
    start();
    EXPECT_EQ(preferences.copyValue(kSVXPipePeripheralUUIDKey, kSVXPairingPreferencesDomain), Value("KEPT"));
}

TEST_F(PairingManagerTest, ActivationSwitchesTheActiveDeviceWithoutCallbacks) {
    ASSERT_TRUE(manager->addLocalPairedDevice(kWatchA));
    ASSERT_TRUE(manager->setPairedDeviceInfo(Value(completingPayload("PHONE-A"))));
    // Adding a second device makes it the active one.
    ASSERT_TRUE(manager->addLocalPairedDevice(kWatchB));
    EXPECT_EQ(manager->pairedDeviceUUIDString(), kWatchB);
    EXPECT_EQ(publishedPairedState(), 0u);
    delegate->events.clear();

    EXPECT_EQ(manager->activatePairedDeviceWithHzqUUID(kWatchA), SVXPairedDeviceActivationResultSuccess);
    EXPECT_TRUE(manager->isPaired());
    platform::CapturedLog log;
    std::string lower = kWatchA;
    for (char& c : lower)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_EQ(manager->activatePairedDeviceWithHzqUUID(lower), SVXPairedDeviceActivationResultAlreadyActive);
    EXPECT_TRUE(log.contains("Already Active (1)"));
    EXPECT_EQ(manager->activatePairedDeviceWithHzqUUID("NOT-PAIRED"),
              SVXPairedDeviceActivationResultUnknownHzqUUID);
    EXPECT_EQ(manager->pairedDeviceUUIDString(), kWatchA);
    EXPECT_THAT(delegate->events, IsEmpty());
    // Activation alone leaves the published paired state alone.
    EXPECT_EQ(publishedPairedState(), 0u);

    manager->deactivatePairedDevices();
    EXPECT_EQ(manager->pairedDeviceUUIDString(), std::nullopt);
    EXPECT_EQ(manager->pairedDeviceMinCompatibilityVersion(), 0u);
    EXPECT_EQ(manager->pairedDevice(), std::nullopt);
}

// The paired device's answer carries its push token and private data; neither reaches the log
// on any path, whatever form a line could print them in.
TEST_F(PairingManagerTest, ThePayloadsTokenAndPrivateDataStayOutOfTheLog) {
    Data token(32);
    for (std::size_t i = 0; i < token.size(); ++i)
        token[i] = static_cast<std::uint8_t>(0x91 + 37 * i);
    const Data sealed{0xe4, 0x17, 0x9c, 0x3b, 0x55, 0xa0, 0x2f, 0xd8, 0x61};
    Value::Dict payload = completingPayload("PHONE-A");
    payload[platform::SVXDevicePropertyPushToken] = Value(token);
    payload[platform::SVXDevicePropertyPrivateDeviceData] =
        Value(Value::Dict{{"u", Value("Qz7vPr-x91KdWm")}, {"k", Value(sealed)}});
    platform::SecretForms secrets;
    secrets.add(token);
    secrets.add(sealed);
    secrets.add(std::string_view("Qz7vPr-x91KdWm"));

    platform::CapturedLog log;
    EXPECT_FALSE(manager->setPairedDeviceInfo(Value(payload)));  // no active device yet
    EXPECT_FALSE(manager->setPairedDeviceInfo(Value(token)));    // not a payload at all
    EXPECT_TRUE(log.contains("received invalid paired device info: <32 bytes>"));
    ASSERT_TRUE(manager->addLocalPairedDevice(kWatchA));
    EXPECT_TRUE(manager->setPairedDeviceInfo(Value(payload)));
    EXPECT_EQ(log.count("Received paired device info: "), 3u);
    EXPECT_TRUE(log.contains("Updated paired device? YES"));
    for (const auto& record : log.records())
        EXPECT_EQ(secrets.foundIn(record.message), std::nullopt) << record.message;
    EXPECT_EQ(manager->pairedDevicePushToken(), token);
}

TEST_F(PairingManagerTest, PayloadValuesOfAnotherKindAreDropped) {
    ASSERT_TRUE(manager->addLocalPairedDevice(kWatchA));
    ASSERT_TRUE(manager->setPairedDeviceInfo(Value(completingPayload("PHONE-A"))));
    Value::Dict wrong{{SVXDevicePropertyEncryptionKey, Value("text, not a key")},
                      {SVXDevicePropertyIdentifier, Value(7)},
                      {platform::SVXDevicePropertyPushToken, Value(12)}};
    EXPECT_TRUE(manager->setPairedDeviceInfo(Value(wrong)));
    EXPECT_EQ(manager->pairedDevicePublicKey(), (Data{0xD, 0xD}));
    EXPECT_EQ(manager->pairedDeviceUniqueID(), "PHONE-A");
    EXPECT_EQ(manager->pairedDevicePushToken(), Data(32, 0xAB));
    // An empty key is no key.
    EXPECT_TRUE(manager->setPairedDeviceInfo(
        Value(Value::Dict{{SVXDevicePropertyEncryptionClassAKey, Value(Data{})}})));
    EXPECT_EQ(manager->pairedDevicePublicClassAKey(), std::nullopt);
}

TEST_F(PairingManagerTest, DelegatesAreToldWhileTheyLiveAndOnlyOnce) {
    auto second = std::make_shared<RecordingDelegate>();
    manager->addDelegate(delegate);  // already there: still one entry
    manager->addDelegate(second);
    ASSERT_TRUE(manager->addLocalPairedDevice(kWatchA));
    ASSERT_TRUE(manager->setPairedDeviceInfo(Value(completingPayload("PHONE-A"))));
    manager->removeDelegate(second.get());
    ASSERT_TRUE(manager->removeLocalPairedDevice(kWatchA));
    EXPECT_THAT(delegate->events,
                ElementsAre("added " + std::string(kWatchA), "removed " + std::string(kWatchA)));
    EXPECT_THAT(second->events, ElementsAre("added " + std::string(kWatchA)));
    // A delegate that is gone is not called.
    delegate.reset();
    ASSERT_TRUE(manager->addLocalPairedDevice(kWatchB));
    ASSERT_TRUE(manager->setPairedDeviceInfo(Value(completingPayload("PHONE-B"))));
}

TEST_F(PairingManagerTest, AHelloTellsTheDelegatesOfProductChangesBeforeProtocolChanges) {
    ASSERT_TRUE(manager->addLocalPairedDevice(kWatchA));
    ASSERT_TRUE(manager->setPairedDeviceInfo(Value(completingPayload("PHONE-A"))));
    delegate->events.clear();
    EXPECT_TRUE(manager->updatePairedDeviceBuildVersion("20A1", "9.0", "Phone", 3, 1, 4, 0, "PHONE-A"));
    EXPECT_TRUE(manager->updatePairedDeviceBuildVersion("20A1", "9.0", "Phone", 4, 1, 4, 0, ""));
    // An empty build version counts as a product change, though the known one is kept.
    EXPECT_TRUE(manager->updatePairedDeviceBuildVersion("", "9.0", "Phone", 4, 1, 4, 0, ""));
    // Nothing new, letter case aside: no callback.
    EXPECT_TRUE(manager->updatePairedDeviceBuildVersion("20a1", "9.0", "phone", 4, 1, 4, 0, ""));
    EXPECT_THAT(delegate->events,
                ElementsAre("updated " + std::string(kWatchA), "protocol " + std::string(kWatchA),
                            "updated " + std::string(kWatchA)));
    EXPECT_EQ(manager->pairedDevicePairingProtocolVersion(), 4u);
    EXPECT_EQ(manager->pairedDeviceBuildVersion(), "20A1");
    EXPECT_EQ(manager->pairedDevice()->at(platform::SVXDevicePropertyPairingProtocolVersion), Value(4));
}

}  // namespace
}  // namespace svx

namespace svx {
namespace {

// A store that refuses writes on demand: the manager's changes fail as the repository rolls back.
TEST(PairingManagerStoreFailureTest, FailedSavesChangeNothing) {
    platform::ManualDispatcher dispatcher;
    pairingtest::InMemoryPlatform facilities;
    platform::InMemoryCredentialStore& store = facilities.credentialStore;
    std::vector<bool> regenerations;
    SVXPairingManager manager(
        {.regeneratePairingIdentitiesIncludingClassD = [&](bool classD) { regenerations.push_back(classD); }},
        facilities.forManager());
    ASSERT_TRUE(manager.addLocalPairedDevice(kWatchA));

    store.injectStatus(platform::InMemoryCredentialStore::Operation::Write, kSVXPairedDeviceVelkorAccount,
                       -1);
    platform::CapturedLog log;
    EXPECT_FALSE(manager.addLocalPairedDevice(kWatchB));
    EXPECT_TRUE(log.contains("failed adding paired device info to the repository."));
    EXPECT_EQ(manager.pairedDeviceUUIDString(), kWatchA);
    EXPECT_EQ(manager.activatePairedDeviceWithHzqUUID(kWatchB),
              SVXPairedDeviceActivationResultUnknownHzqUUID);

    store.injectStatus(platform::InMemoryCredentialStore::Operation::Remove, kSVXPairedDeviceVelkorAccount,
                       -1);
    EXPECT_FALSE(manager.removeLocalPairedDevice(kWatchA));
    EXPECT_EQ(manager.pairedDeviceUUIDString(), kWatchA);
    // The list was put back, so it is not empty: the identities stay until a removal empties it.
    EXPECT_THAT(regenerations, IsEmpty());
    store.injectStatus(platform::InMemoryCredentialStore::Operation::Remove, kSVXPairedDeviceVelkorAccount,
                       platform::kCredentialStatusSuccess);
    EXPECT_TRUE(manager.removeLocalPairedDevice(kWatchA));
    EXPECT_THAT(regenerations, ElementsAre(true));
    dispatcher.runUntilIdle();
}

}  // namespace
}  // namespace svx
