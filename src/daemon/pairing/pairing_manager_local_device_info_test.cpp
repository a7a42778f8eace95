#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "daemon/pairing/pairing_manager_keys_test_fixture.h"
#include "platform/log.h"
#include "platform/weak_link.h"

namespace svx {
namespace {

using platform::Value;
using Data = Value::Data;

using LocalDeviceInfoTest = PairingManagerKeysTest;

struct Gathering {
    std::vector<Value::Dict> answers;
    SVXPairingManager::LocalDeviceInfoCompletion completion() {
        return [this](const Value::Dict& device) { answers.push_back(device); };
    }
};

TEST_F(LocalDeviceInfoTest, TheLocalDeviceTellsItsIDKeysNameModelAndPrivateData) {
    localKeys.erase(0);  // no class C identity yet: its entry is left out
    EXPECT_EQ(manager->localDevice(),
              (Value::Dict{
                  {platform::SVXDevicePropertyIdentifier, Value("LOCAL-ID")},
                  {platform::SVXDevicePropertyEncryptionClassAKey, Value(Data{1})},
                  {platform::SVXDevicePropertyEncryptionKey, Value(Data{2})},
                  {platform::SVXDevicePropertyPrivateDeviceData,
                   Value(Value::Dict{
                       {platform::SVXPrivateDeviceDataVersion, Value("1")},
                       {platform::SVXPrivateDeviceDataSupportsWendry, Value("1")},
                       {platform::SVXPrivateDeviceDataSupportsTethering, Value("0")},
                       {platform::SVXPrivateDeviceDataSupportsSMSRelay, Value("0")},
                       {platform::SVXPrivateDeviceDataSupportsMMSRelay, Value("0")},
                       {platform::SVXPrivateDeviceDataSupportsPhoneCalls, Value("0")},
                       {platform::SVXPrivateDeviceDataProductBuildVersion, Value("B100")},
                       {platform::SVXPrivateDeviceDataProductName, Value("TestOS")},
                       {platform::SVXPrivateDeviceDataProductVersion, Value("2.0")},
                       {platform::SVXPrivateDeviceDataColor, Value("black")},
                   })},
                  {platform::SVXDevicePropertyName, Value("Wrist")},
                  {platform::SVXDevicePropertyHardwareVersion, Value("WR-100")},
              }));
}

TEST_F(LocalDeviceInfoTest, AGatheringWaitsForTheHelloAndTheKeysAndIsAnsweredOnce) {
    struct Case {
        const char* name;
        std::uint64_t helloFlags;            // the Hello that lets a kept gathering through
        std::vector<std::uint32_t> missing;  // local key classes not there at first
        const char* waitLine;
    };
    const Case cases[] = {
        {"before the Hello, which has bit 5",
         kRegenerationFlags,
         {},
         "Need to connect to the other device, waiting for capability flags..."},
        // A Hello without bit 5 needs no regeneration either, so it answers the kept gathering too.
        {"before the Hello, which lacks bit 5",
         kPlainFlags,
         {},
         "Need to connect to the other device, waiting for capability flags..."},
        {"before the class A key is saved",
         kPlainFlags,
         {1},
         "Missing class A key, waiting for velkor save..."},
        {"before the class C key is saved",
         kPlainFlags,
         {0},
         "Missing class C key, waiting for velkor save..."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        restart();
        for (std::uint32_t missing : c.missing)
            localKeys.erase(missing);
        pairWithKeys();
        if (!c.missing.empty()) {
            EXPECT_TRUE(hello(c.helloFlags));
        }

        platform::CapturedLog log;
        Gathering first, second;
        manager->gatherLocalDeviceInfoWithCompletionBlock(first.completion());
        manager->gatherLocalDeviceInfoWithCompletionBlock(second.completion());  // replaces the first
        EXPECT_EQ(log.count(c.waitLine), 2u);
        EXPECT_TRUE(second.answers.empty());

        if (c.missing.empty()) {
            EXPECT_TRUE(hello(c.helloFlags));
        } else {
            localKeys = {{1, Data{1}}, {0, Data{0}}, {2, Data{2}}};
            center.post(kSVXSavedGeneratedClassKeysNotification);
            EXPECT_TRUE(log.contains("Device saved class keys sending pending device info"));
        }
        ASSERT_EQ(second.answers.size(), 1u);
        EXPECT_EQ(second.answers[0], manager->localDevice());
        EXPECT_TRUE(first.answers.empty());
        center.post(kSVXSavedGeneratedClassKeysNotification);  // nothing waits now
        EXPECT_EQ(second.answers.size(), 1u);
    }
}

TEST_F(LocalDeviceInfoTest, WithoutAClassDKeyTheAnswerGoesAtOnceWithoutIt) {
    pairWithKeys();
    EXPECT_TRUE(hello(kPlainFlags));
    localKeys.erase(2);
    platform::CapturedLog log;
    Gathering gathering;
    manager->gatherLocalDeviceInfoWithCompletionBlock(gathering.completion());
    EXPECT_TRUE(log.contains("Pairing: Missing class D key"));
    ASSERT_EQ(gathering.answers.size(), 1u);
    EXPECT_FALSE(gathering.answers[0].contains(platform::SVXDevicePropertyEncryptionKey));
}

TEST_F(LocalDeviceInfoTest, AGatheringWaitsForAPendingRegenerationAndGetsTheNewKeys) {
    pairWithKeys();
    setRegenerationFlag(std::nullopt);
    monitor.simulateLockForTesting();
    EXPECT_TRUE(hello(kRegenerationFlags));
    platform::CapturedLog log;
    Gathering gathering;
    manager->gatherLocalDeviceInfoWithCompletionBlock(gathering.completion());
    EXPECT_TRUE(log.contains("Might need to regenerate encryption keys, waiting..."));
    EXPECT_TRUE(gathering.answers.empty());

    monitor.simulateUnlockForTesting();
    EXPECT_TRUE(
        log.contains("Continuing local device info gathering after encryption keys were regenerated."));
    EXPECT_EQ(gathering.answers.size(), 1u);
}

TEST_F(LocalDeviceInfoTest, AnAnswerWhileThePairedDeviceLacksKeysAsksItForThem) {
    ASSERT_TRUE(manager->addLocalPairedDevice(kHzqUUID));
    EXPECT_TRUE(hello(kPlainFlags));
    dispatcher.advance(20.0);  // the add's own request and its window are over
    const std::size_t before = infoRequests();
    platform::CapturedLog log;
    Gathering gathering;
    manager->gatherLocalDeviceInfoWithCompletionBlock(gathering.completion());
    EXPECT_EQ(gathering.answers.size(), 1u);
    EXPECT_TRUE(log.contains("We're missing their keys but we sent our keys, requesting..."));
    dispatcher.runUntilIdle();
    EXPECT_EQ(infoRequests(), before + 1);
}

// The requests to the paired device, on the manual clock.
TEST_F(LocalDeviceInfoTest, AnIncompleteDeviceIsAskedEveryThirtySecondsAndAtMostOncePerTwentySecondWindow) {
    ASSERT_TRUE(manager->addLocalPairedDevice(kHzqUUID));  // a chain starts now
    dispatcher.runUntilIdle();
    ASSERT_EQ(infoRequests(), 1u);
    EXPECT_TRUE(remote->localDeviceInfoRequests[0].wantsRetries);

    dispatcher.advance(19.9);
    platform::CapturedLog log;
    manager->ensureCommunicationWithActivePairedDeviceIsPossible();  // another chain
    dispatcher.runUntilIdle();
    EXPECT_EQ(infoRequests(), 1u);
    EXPECT_TRUE(
        log.contains("Ignoring paired device info request because another request is already in flight."));
    dispatcher.advance(0.1);
    manager->ensureCommunicationWithActivePairedDeviceIsPossible();  // a third, at 20.0 s
    dispatcher.runUntilIdle();
    EXPECT_EQ(infoRequests(), 2u);

    // Four chains now, each asking every 30 s (the load's since t = 10, the add's, and the two
    // above): together they send one request every 20 s, none closer.
    std::vector<double> sentAt;
    while (dispatcher.monotonicNow() < 200.0) {
        const std::size_t count = infoRequests();
        ASSERT_TRUE(dispatcher.advanceToNext());
        if (infoRequests() > count)
            sentAt.push_back(dispatcher.monotonicNow());
    }
    EXPECT_EQ(sentAt, (std::vector<double>{40, 60, 80, 100, 120, 140, 160, 180, 200}));

    // Complete, the device is asked no more.
    ASSERT_TRUE(manager->setPairedDeviceInfo(completeDeviceInfo()));
    const std::size_t complete = infoRequests();
    dispatcher.advance(300.0);
    EXPECT_EQ(infoRequests(), complete);
}

struct Versions {
    std::uint32_t version = 7, min = 7, max = 7;
    friend bool operator==(const Versions&, const Versions&) = default;
};

Versions helloVersions() {
    Versions v;
    SVXPairingManager::devicePairingProtocolVersion(&v.version, &v.min, &v.max);
    return v;
}

// The registry, once found, is kept for the rest of the process: this is the only test that binds it.
TEST(PairingManagerHelloVersionsTest, TheyComeFromTheRegistryOnceItIsFound) {
    platform::CapturedLog log;
    EXPECT_EQ(helloVersions(), (Versions{0, 4294967295u, 4294967295u}));
    EXPECT_TRUE(
        log.contains("devicePairingProtocolVersion reading version: 0, min/max: 4294967295/4294967295"));

    platform::bindWeakLinkFunctionForTesting(
        platform::kTuvoRegistryLibraryName, platform::kTqrPairedDeviceRegistryClassName,
        std::function<platform::weak_link::TqrPairedDeviceRegistry>([] {
            return platform::weak_link::PairingCompatibilityVersions{3, 1, 5};
        }));
    EXPECT_EQ(helloVersions(), (Versions{3, 1, 5}));
    platform::resetWeakLinkFunctionsForTesting();
    EXPECT_EQ(helloVersions(), (Versions{3, 1, 5}));
}

}  // namespace
}  // namespace svx
