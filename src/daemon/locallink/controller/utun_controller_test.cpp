#include "daemon/locallink/controller/utun_controller.h"

#include <gtest/gtest.h>

#include <optional>

#include "daemon/locallink/controller/utun_controller_pairing_delegate.h"
#include "daemon/pairing/pairing_manager_test_support.h"
#include "platform/device_properties.h"
#include "platform/log.h"
#include "platform/manual_dispatcher.h"
#include "platform/obrelle.h"

namespace svx {
namespace {

using platform::Value;

// The daemon's form of the requests: answers on the caller's queue, never inline, the descriptor
// handed over as owned (here none: no interface can be made for the device).
TEST(UTunControllerTest, TheDaemonsFormAnswersOnTheCallersQueue) {
    platform::ManualDispatcher dispatcher;
    SVXUTunController::Collaborators collaborators;
    collaborators.makeVirtualInterface = [] { return std::shared_ptr<platform::OqnVirtualInterface>(); };
    SVXUTunController controller(platform::Queue::createSerial("transport"), nullptr,
                                 std::move(collaborators));
    auto callerQueue = platform::Queue::createSerial("caller");
    const Value::Dict options{{"service", Value("com.example.svc")},
                              {"SVXOpenSocketOptionHzqUUIDKey", Value(platform::kSVXDefaultPairedDeviceID)}};

    int opens = 0;
    bool openRanOnCaller = false;
    std::optional<platform::Error> openError;
    bool gotDescriptor = true;
    controller.openSocketWithOptions(
        options, *callerQueue,
        [&](platform::qlm::UniqueFd socket, const std::optional<platform::Error>& error) {
            ++opens;
            openRanOnCaller = callerQueue->isCurrent();
            gotDescriptor = socket.valid();
            openError = error;
        });
    int closes = 0;
    bool closeRanOnCaller = false;
    std::uint64_t total = 1;
    controller.closeSocketWithOptions(
        options, *callerQueue, [&](std::uint64_t a, std::uint64_t b, std::uint64_t c, std::uint64_t d) {
            ++closes;
            closeRanOnCaller = callerQueue->isCurrent();
            total = a + b + c + d;
        });
    EXPECT_EQ(opens, 0);  // never inline: the work belongs to the transport queue
    dispatcher.runUntilIdle();

    EXPECT_EQ(opens, 1);
    EXPECT_TRUE(openRanOnCaller);
    EXPECT_FALSE(gotDescriptor);
    ASSERT_TRUE(openError);
    EXPECT_EQ(openError->domain(), kSVXUTunErrorDomain);
    EXPECT_EQ(openError->code(), 5201);
    EXPECT_EQ(closes, 1);
    EXPECT_TRUE(closeRanOnCaller);
    EXPECT_EQ(total, 0u);
    EXPECT_EQ(controller.copyLinkStatsDict(), std::nullopt);
}

}  // namespace
}  // namespace svx

namespace svx {
namespace {

// A Hello of the paired device reaches the pairing manager on the main queue, which keeps its
// versions for the active device.
TEST(UTunControllerTest, APairedDevicesHelloReachesThePairingManagerOnTheMainQueue) {
    platform::ManualDispatcher dispatcher;
    pairingtest::InMemoryPlatform facilities;
    SVXPairingManager pairing({}, facilities.forManager());
    ASSERT_TRUE(pairing.addLocalPairedDevice("6A1B2C3D-0000-4000-8000-00000000AAAA"));
    SVXUTunController controller(platform::Queue::createSerial("link"));
    controller.registerWithPairingManager(pairing);

    controller.pairedDeviceHelloReceived({.buildVersion = "20A1",
                                          .productVersion = "9.0",
                                          .productName = "Phone",
                                          .pairingProtocolVersion = 7,
                                          .minCompatibilityVersion = 3,
                                          .maxCompatibilityVersion = 9,
                                          .capabilityFlags = 0,
                                          .deviceUniqueID = "PHONE-A"});
    EXPECT_EQ(pairing.pairedDevicePairingProtocolVersion(), 0u);
    dispatcher.runUntilIdle();
    EXPECT_EQ(pairing.pairedDevicePairingProtocolVersion(), 7u);
    EXPECT_EQ(pairing.pairedDeviceMaxCompatibilityVersion(), 9u);
    EXPECT_EQ(pairing.pairedDeviceUniqueID(), "PHONE-A");
    EXPECT_EQ(pairing.pairedDeviceBuildVersion(), "20A1");
}

}  // namespace
}  // namespace svx

namespace svx {
namespace {

// The identity's public key in the form the paired device hands over.
Value::Data publicKeyOf(const platform::obrelle::FullIdentity& identity) {
    Value::Data publicKey;
    EXPECT_TRUE(platform::obrelle::appendPublicSerialization(
                    *platform::obrelle::copyPublicIdentity(identity).value(), publicKey)
                    .ok());
    return publicKey;
}

// The default paired device's options need this device's identity and the paired device's public
// key, made into an identity by the message-protection library.
TEST(UTunControllerTest, TheDefaultPairedDeviceOptionsNeedBothIdentities) {
    using Data = Value::Data;
    const auto local =
        platform::obrelle::createFullIdentity(platform::CredentialProtectionClass::Always).value();
    const Data publicKey = publicKeyOf(*local);
    const struct {
        const char* name;
        std::optional<Data> key;
        bool localIdentity;
        bool identityFunction;
        bool expected;
    } cases[] = {
        {"both", publicKey, true, true, true},
        {"no local identity", publicKey, false, true, false},
        {"key that is no identity", Data{1, 2, 3}, true, true, false},
        {"no paired key", std::nullopt, true, true, false},
        {"no identity function", publicKey, true, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        platform::ManualDispatcher dispatcher;
        platform::CapturedLog log;
        pairingtest::InMemoryPlatform facilities;
        SVXPairingManager pairing({}, facilities.forManager());
        ASSERT_TRUE(pairing.addLocalPairedDevice("6A1B2C3D-0000-4000-8000-00000000AAAA"));
        if (c.key) {
            ASSERT_TRUE(pairing.setPairedDeviceInfo(Value(Value::Dict{
                {platform::SVXDevicePropertyEncryptionKey, Value(*c.key)},
                {platform::SVXDevicePropertyIdentifier, Value("PHONE-A")},
            })));
        }
        auto library = platform::obrelle::Library::linked();
        if (!c.identityFunction)
            library.publicIdentityCreateFromData = nullptr;
        SVXUTunController::Collaborators collaborators;
        collaborators.controlChannel = SVXUTunControlChannel::Collaborators{
            .latestIdentityForDataProtectionClass =
                [&c, &local](std::int64_t dataProtectionClass) {
                    EXPECT_EQ(dataProtectionClass, 2);  // class D
                    return c.localIdentity ? local : nullptr;
                },
            .obrelle = std::make_shared<const platform::obrelle::Library>(library),
        };
        SVXUTunController controller(platform::Queue::createSerial("link"), nullptr,
                                     std::move(collaborators));
        controller.registerWithPairingManager(pairing);
        ASSERT_EQ(pairing.pairedDevicePublicKey(), c.key);

        const auto options = controller.defaultPairdDeviceOptions();
        EXPECT_EQ(options.has_value(), c.expected);
        if (options) {
            EXPECT_EQ(options->localIdentity, local);
            EXPECT_TRUE(options->remoteIdentity);
        }
        EXPECT_EQ(log.contains("Failed creating public identity from data"), c.key && c.key->size() == 3);
    }
}

// A paired device reported by the pairing manager protects the default paired device's control
// channel once both identities exist; a channel already paired locally ends the listening.
TEST(UTunControllerTest, PairingReportsProtectTheDefaultPairedDevicesChannelOnce) {
    using Data = Value::Data;
    const auto local =
        platform::obrelle::createFullIdentity(platform::CredentialProtectionClass::Always).value();
    const Data publicKey = publicKeyOf(*local);
    platform::ManualDispatcher dispatcher;
    platform::CapturedLog log;
    pairingtest::InMemoryPlatform facilities;
    SVXPairingManager pairing({}, facilities.forManager());
    ASSERT_TRUE(pairing.addLocalPairedDevice("6A1B2C3D-0000-4000-8000-00000000AAAA"));
    std::vector<platform::qlm::UniqueFd> peers;
    SVXUTunController::Collaborators collaborators;
    collaborators.controlChannel = SVXUTunControlChannel::Collaborators{
        .latestIdentityForDataProtectionClass = [&local](std::int64_t) { return local; },
        .obrelle = std::make_shared<const platform::obrelle::Library>(platform::obrelle::Library::linked()),
    };
    collaborators.makeVirtualInterface = [&peers] {
        peers.emplace_back();
        return platform::OqnVirtualInterface::createWithDescriptorPair("utun9", peers.back());
    };
    collaborators.deviceIdentifier = [] { return std::string("THIS-DEVICE"); };
    SVXUTunController controller(platform::Queue::createSerial("link"), nullptr, std::move(collaborators));
    controller.registerWithPairingManager(pairing);
    std::shared_ptr<SVXUTunControlChannel> channel;
    controller.transportThread()->addSyncBlock([&] {
        SVXDeviceConnectionInfo* record = controller.setupNewDeviceConnectionInfoForHzquuid(
            platform::kSVXDefaultPairedDeviceID, platform::SVXDeviceDefaultPairedDeviceUniqueID,
            std::nullopt);
        ASSERT_NE(record, nullptr);
        channel = record->controlChannel();
    });
    ASSERT_TRUE(channel);
    controller.listenForPairingUpdates();
    dispatcher.runUntilIdle();
    auto pairedLocally = [&] {
        dispatcher.runUntilIdle();
        bool paired = false;
        controller.transportThread()->addSyncBlock(
            [&] { paired = channel->isDefaultPairedDevicePairedLocally(); });
        return paired;
    };

    // No key of the paired device yet: nothing changes.
    SVXUTunControllerPairingDelegate delegate(controller);
    delegate.didAddPairedDevice(Value());
    EXPECT_FALSE(pairedLocally());
    EXPECT_TRUE(log.contains("localdevicecontroller callback [none]"));

    // The pairing manager's own report of the paired device's info reaches the listening controller.
    ASSERT_TRUE(pairing.setPairedDeviceInfo(Value(Value::Dict{
        {platform::SVXDevicePropertyEncryptionKey, Value(publicKey)},
        {platform::SVXDevicePropertyIdentifier, Value("PHONE-A")},
    })));
    EXPECT_TRUE(pairedLocally());
    EXPECT_TRUE(log.contains("localdevicecontroller callback [identities]"));
    EXPECT_TRUE(log.contains("sending control message: encrypt control channel (1, 0)"));

    delegate.didUpdatePairedDevice(Value());
    EXPECT_TRUE(pairedLocally());
    dispatcher.runUntilIdle();
    EXPECT_TRUE(log.contains("control channel already paired"));
}

}  // namespace
}  // namespace svx
