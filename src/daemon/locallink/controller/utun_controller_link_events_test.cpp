// The controller's seam to the link manager: link reports drive each record's interface
// availability and reading, a stop of a device's link tears its record down, requests without a
// link manager call nothing, and the per-service statistics of a device's connections.
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <vector>

#include "daemon/core/priority_queue_controller.h"
#include "daemon/identity/encryption_controller.h"
#include "daemon/identity/otr_controller.h"
#include "daemon/locallink/controller/retired_service_statistics.h"
#include "daemon/locallink/controller/utun_controller.h"
#include "platform/device_properties.h"
#include "platform/log.h"
#include "platform/manual_dispatcher.h"
#include "platform/preferences.h"

namespace svx {
namespace {

using platform::Value;

constexpr const char* kDefault = platform::kSVXDefaultPairedDeviceID;
constexpr const char* kOther = "7A7A7A7A-0000-4000-8000-000000000001";

class NoLink : public SVXLinkEventSource {};

class UTunControllerLinkEventsTest : public ::testing::Test {
  protected:
    UTunControllerLinkEventsTest() {
        SVXUTunController::Collaborators collaborators;
        collaborators.isInternalInstall = [] { return true; };
        collaborators.preferences = preferences.get();
        collaborators.makeVirtualInterface = [this] {
            peers.emplace_back();
            return platform::OqnVirtualInterface::createWithDescriptorPair(
                "utunL" + std::to_string(peers.size()), peers.back());
        };
        collaborators.deviceIdentifier = [] { return std::string("0F1E2D3C-4B5A-4978-8695-A4B3C2D1E0F0"); };
        controller = std::make_unique<SVXUTunController>(platform::Queue::createSerial("transport"), otr.get(),
                                                         std::move(collaborators));
    }
    void onTransport(const std::function<void()>& work) { controller->transportThread()->addSyncBlock(work); }
    SVXDeviceConnectionInfo* setUp(const std::string& hzquuid) {
        SVXDeviceConnectionInfo* record = nullptr;
        onTransport([&] {
            record = controller->setupNewDeviceConnectionInfoForHzquuid(hzquuid, "PEER", std::nullopt);
        });
        return record;
    }
    void connected(const std::string& hzquuid) {
        onTransport([&] { controller->linkDidConnectForDeviceUniqueID(link, std::nullopt, hzquuid); });
    }
    void disconnected(const std::string& hzquuid) {
        onTransport([&] { controller->linkDidDisconnectForDeviceUniqueID(link, std::nullopt, hzquuid); });
    }
    // Whether the controller reads the record's interface: a packet written from the far end is
    // taken (reading) or still waits (suspended), and is drained either way.
    bool reads(SVXDeviceConnectionInfo& record, std::size_t peer) {
        const std::uint8_t packet[40] = {0x60};
        EXPECT_EQ(::send(peers[peer].get(), packet, sizeof packet, 0), ssize_t{sizeof packet});
        dispatcher.runUntilIdle();
        std::uint8_t buffer[64];
        const bool waiting = ::recv(record.utunSocket(), buffer, sizeof buffer, MSG_DONTWAIT) > 0;
        return !waiting;
    }
    static std::uint8_t availability(const SVXDeviceConnectionInfo& record) {
        return platform::OqnVirtualInterface::availabilityOfInterfaceNamed(record.vifName()).value_or(0xFF);
    }

    platform::ManualDispatcher dispatcher;
    platform::CapturedLog log;
    // The controller's own OTR controller, without identities: a start it makes ends at once.
    SVXEncryptionController encryption;
    SVXDaemonPriorityQueueController queues;
    std::shared_ptr<SVXOTRController> otr = SVXOTRController::create({
        .encryptionController = &encryption,
        .priorityQueues = &queues,
        .latestFullIdentityForDataProtectionClass =
            [](std::uint32_t) -> platform::obrelle::FullIdentityRef { return nullptr; },
    });
    std::shared_ptr<platform::InMemoryPreferences> preferences =
        std::make_shared<platform::InMemoryPreferences>();
    std::vector<platform::qlm::UniqueFd> peers;
    NoLink link;
    std::unique_ptr<SVXUTunController> controller;
};

TEST_F(UTunControllerLinkEventsTest, ConnectAndDisconnectDriveAvailabilityReadingAndTheConnectQueue) {
    SVXDeviceConnectionInfo* record = setUp(kDefault);
    ASSERT_TRUE(record);
    int runs = 0;
    const auto waitingBlock = [&](bool cancel, const std::string*, bool*) { runs += cancel ? 100 : 1; };
    onTransport([&] {
        record->addBlocksOnLinkConnect(waitingBlock);
        record->setSuspendTraffic(true);
    });

    connected(kDefault);
    EXPECT_EQ(availability(*record), 0);
    EXPECT_TRUE(record->linkManagerConnected());
    EXPECT_FALSE(record->suspendTraffic());
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(record->blocksOnLinkConnectCount(), 0u);
    EXPECT_TRUE(reads(*record, 0));

    // A second report while connected resumes nothing more but runs what waits since.
    onTransport([&] { record->addBlocksOnLinkConnect(waitingBlock); });
    connected(kDefault);
    EXPECT_EQ(runs, 2);
    EXPECT_EQ(log.count("link is connected for default paired device, check suspended OTR sessions..."), 1u);

    // The default paired device stops reading on a disconnect even with its traffic not suspended.
    dispatcher.advance(1.5);
    disconnected(kDefault);
    EXPECT_EQ(availability(*record), 1);
    EXPECT_FALSE(record->linkManagerConnected());
    EXPECT_GE(record->linkManagerDisconnectTime(), 1.5);
    EXPECT_FALSE(reads(*record, 0));
    EXPECT_TRUE(log.contains("Set interface availability from 0 to 1 (0 is available) " + record->vifName()));
    EXPECT_TRUE(log.contains("[throughput] Now cannot send to device " + std::string(kDefault)));
}

// A peer that started again resets the default paired device's control channel: a negotiation
// that waits for an answer to what the old channel carried is suspended and, the link being up,
// starts again at once on the new channel instead of waiting out its time-out.
TEST_F(UTunControllerLinkEventsTest, ALostControlChannelStartsTheNegotiationsInProgressAgain) {
    SVXDeviceConnectionInfo* record = setUp(kDefault);
    ASSERT_TRUE(record);
    connected(kDefault);
    int ends[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, ends), 0);
    onTransport([&] { record->controlChannel()->useSocket(ends[0], std::nullopt); });
    const std::string negotiating = "svxotr-300-2";
    const std::string ready = "svxotr-200-2";
    for (const std::string& token : {negotiating, ready}) {
        otr->setupNewSessionInfoWithToken(token);
        otr->setSessionNegotiationStart(token);
    }
    otr->setSessionNegotiationComplete(ready);
    otr->setSessionReady(ready);

    ::close(ends[1]);
    dispatcher.runUntilIdle();
    EXPECT_EQ(log.count("### OTR session negotiation suspended for"), 2u);  // the second by the start
    EXPECT_TRUE(log.contains("Resume suspended OTR session negotiation for " + negotiating + "."));
    EXPECT_TRUE(log.contains("can't negotiate " + negotiating));
    EXPECT_FALSE(log.contains("suspended for " + ready + "."));
    EXPECT_TRUE(otr->isSessionReady(ready));
}

TEST_F(UTunControllerLinkEventsTest, ReadingFollowsSendSpaceAndOtherDevicesDisconnects) {
    SVXDeviceConnectionInfo* record = setUp(kOther);
    ASSERT_TRUE(record);
    connected(kOther);
    const struct {
        const char* name;
        std::function<void()> event;
        bool reads;
    } cases[] = {
        {"no space", [&] { controller->linkHasSpaceAvailable(link, false, std::nullopt, kOther); }, false},
        {"space again", [&] { controller->linkHasSpaceAvailable(link, true, std::nullopt, kOther); }, true},
        {"disconnect with traffic on",
         [&] { controller->linkDidDisconnectForDeviceUniqueID(link, std::nullopt, kOther); }, true},
        {"disconnect with traffic suspended",
         [&] {
             record->setSuspendTraffic(true);
             controller->linkHasSpaceAvailable(link, false, std::nullopt, kOther);
             controller->linkDidDisconnectForDeviceUniqueID(link, std::nullopt, kOther);
         },
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        onTransport(c.event);
        EXPECT_EQ(reads(*record, 0), c.reads);
    }
    // Reports for a device without record change nothing.
    connected("no-such-device");
    EXPECT_TRUE(log.contains("[throughput] Now can send to device no-such-device"));
}

TEST_F(UTunControllerLinkEventsTest, StoppingADevicesLinkTearsItsRecordDown) {
    const struct {
        const char* name;
        void (SVXUTunController::*stop)(const std::string&);
    } stops[] = {
        {"global UDP", &SVXUTunController::stopUDPGlobalLinkForDevice},
        {"quick relay", &SVXUTunController::stopQuarnetLinkForDevice},
    };
    for (const auto& stop : stops) {
        SCOPED_TRACE(stop.name);
        SVXDeviceConnectionInfo* record = setUp(kOther);
        ASSERT_TRUE(record);
        int cancelled = 0;
        onTransport([&] {
            record->addBlocksOnLinkConnect(
                [&](bool cancel, const std::string*, bool*) { cancelled += cancel; });
        });
        (controller.get()->*stop.stop)(kOther);
        dispatcher.runUntilIdle();
        EXPECT_GE(cancelled, 1);
        onTransport([&] { EXPECT_EQ(controller->deviceConnectionInfoForHzquuid(kOther), nullptr); });
        EXPECT_TRUE(log.contains("removeDeviceConnectionInfoForDevice for " + std::string(kOther)));

        (controller.get()->*stop.stop)("unknown");
        dispatcher.runUntilIdle();
        EXPECT_TRUE(log.contains("removeDeviceConnectionInfoForDevice found no match for unknown"));
    }
}

TEST_F(UTunControllerLinkEventsTest, WithoutALinkManagerNothingIsCalled) {
    int handlers = 0;
    auto main = platform::Queue::createSerial("completion");
    controller->addPairedDevice("bt");
    controller->connectPairedDevice("bt");
    controller->deletePairedDevice("bt");
    controller->setPreferInfraWiFi(true);
    controller->setLinkPreferences(Value::Dict{{"k", Value(1)}}, "com.example.svc");
    controller->createConnectionDataForDevice("dev", "party", [&](auto&&...) { ++handlers; });
    controller->processRemoteConnectionDataForDevice("dev", std::nullopt, [&](auto&&...) { ++handlers; });
    controller->connectWithDevice("dev", {}, [&](auto&&...) { ++handlers; });
    controller->obliterateConnectionInfoWithCompletionBlock([&] { ++handlers; }, *main);
    dispatcher.runUntilIdle();
    EXPECT_EQ(handlers, 0);
    for (const char* line : {"addPairedDevice failed due to invalid linkManager",
                             "connectPairedDevice failed due to invalid linkManager",
                             "deletePairedDevice failed due to invalid linkManager",
                             "setPreferInfraWiFi failed due to invalid linkManager",
                             "setLinkPreferences failed due to invalid linkManager",
                             "obliterateConnectionInfo failed due to invalid linkManager"})
        EXPECT_TRUE(log.contains(line)) << line;
    EXPECT_EQ(controller->copyLinkStatsDict(), std::nullopt);
}

TEST_F(UTunControllerLinkEventsTest, TearingEncryptionDownClearsTheDefaultDevicesPairing) {
    controller->tearDownEncryptionForDeviceUniqueID("u", std::nullopt);
    dispatcher.runUntilIdle();
    EXPECT_TRUE(log.contains("Couldn't find deviceConnection info"));

    SVXDeviceConnectionInfo* record = setUp(kDefault);
    ASSERT_TRUE(record && record->controlChannel());
    onTransport([&] { record->controlChannel()->setIsDefaultPairedDevicePairedLocally(true); });
    controller->tearDownEncryptionForDeviceUniqueID("u", std::nullopt);
    dispatcher.runUntilIdle();
    EXPECT_TRUE(log.contains("Clearing control channel"));
    EXPECT_FALSE(record->controlChannel()->isDefaultPairedDevicePairedLocally());
}

struct Counts {
    std::uint64_t packetsSent, packetsReceived, bytesSent, bytesReceived;
    bool operator==(const Counts&) const = default;
};

class UTunControllerStatisticsTest : public UTunControllerLinkEventsTest {
  protected:
    UTunControllerStatisticsTest() {
        record = setUp(kOther);
        // Two live connections of A, one of B; C only has retired counters.
        add("A", 1, {10, 20, 100, 200});
        add("A", 2, {1, 2, 10, 20});
        add("B", 3, {5, 6, 50, 60});
        retire("A", {1000, 2000, 10000, 20000});
        retire("C", {7, 7, 7, 7});
    }
    ~UTunControllerStatisticsTest() override {
        for (const char* service : {"A", "B", "C"})
            (void)SVXRetiredServiceStatistics::takeStatisticsForService(service);
    }
    void add(const std::string& service, std::uint32_t key, Counts counts) {
        onTransport([&] {
            auto connection = SVXGenericConnection::initWithConnectionID(
                SVXGenericConnectionID::idWithAccount("acct", service, "n" + std::to_string(key)), 6);
            connection->setPacketsSent(counts.packetsSent);
            connection->setPacketsReceived(counts.packetsReceived);
            connection->setBytesSent(counts.bytesSent);
            connection->setBytesReceived(counts.bytesReceived);
            SimpleUInt32ToObjectTable_SetObjectForKey(record->connectionsTableByLocalRemotePortKey(), key,
                                                      connection);
        });
    }
    static void retire(const std::string& service, Counts counts) {
        SVXServiceStatistics stats;
        stats.setPacketsSent(counts.packetsSent);
        stats.setPacketsReceived(counts.packetsReceived);
        stats.setBytesSent(counts.bytesSent);
        stats.setBytesReceived(counts.bytesReceived);
        SVXRetiredServiceStatistics::addStatisticsForService(service, stats);
    }
    static Counts countsOf(const SVXServiceStatistics& s) {
        return {s.packetsSent(), s.packetsReceived(), s.bytesSent(), s.bytesReceived()};
    }

    SVXDeviceConnectionInfo* record = nullptr;
};

TEST_F(UTunControllerStatisticsTest, TheReportAddsRetiredCountersOnceToServicesWithConnections) {
    const auto all = controller->perServiceDataTransferredForDevice(kOther, {});
    ASSERT_TRUE(all);
    EXPECT_EQ(all->size(), 2u);  // C has no live connection
    EXPECT_EQ(countsOf(all->at("A")), (Counts{1011, 2022, 10110, 20220}));
    EXPECT_EQ(countsOf(all->at("B")), (Counts{5, 6, 50, 60}));

    const auto onlyA = controller->perServiceDataTransferredForDevice(kOther, {"A"});
    ASSERT_TRUE(onlyA);
    EXPECT_EQ(onlyA->size(), 1u);
    EXPECT_TRUE(onlyA->contains("A"));
    EXPECT_EQ(controller->perServiceDataTransferredForDevice(kOther, {"C"}), std::nullopt);
    EXPECT_EQ(controller->perServiceDataTransferredForDevice("", {}), std::nullopt);
    EXPECT_TRUE(log.contains("perServiceDataTransferredForDevice: invalid arguments"));
    EXPECT_EQ(controller->perServiceDataTransferredForDevice("unknown", {}), std::nullopt);

    // Clearing zeroes the retired counters only.
    SVXUTunController::clearStats();
    const auto cleared = controller->perServiceDataTransferredForDevice(kOther, {"A"});
    ASSERT_TRUE(cleared);
    EXPECT_EQ(countsOf(cleared->at("A")), (Counts{11, 22, 110, 220}));
}

TEST_F(UTunControllerStatisticsTest, SentAndReceivedMapsAndTotalsCountLiveConnections) {
    const auto count = [](const Value::Dict& map, const char* service, const char* key) {
        return map.at(service)[key].asUInt().value_or(0);
    };
    const auto sent = controller->perServiceDataSentForDevice(kOther, {});
    ASSERT_TRUE(sent);
    EXPECT_EQ(count(*sent, "A", "localDeliveryQueueStatMessageCount"), 11u);
    EXPECT_EQ(count(*sent, "A", "localDeliveryQueueStatBytes"), 110u);
    EXPECT_FALSE(sent->contains("C"));
    const auto received = controller->perServiceDataReceivedForDevice(kOther, {"B"});
    ASSERT_TRUE(received);
    EXPECT_EQ(received->size(), 1u);
    EXPECT_EQ(count(*received, "B", "localDeliveryQueueStatBytes"), 60u);
    EXPECT_EQ(controller->perServiceDataSentForDevice("unknown", {}), std::nullopt);

    const struct {
        std::set<std::string> services;
        std::uint64_t sent, received;
    } totals[] = {{{}, 0, 0}, {{"A"}, 11, 22}, {{"A", "B", "C"}, 16, 28}};
    for (const auto& t : totals) {
        EXPECT_EQ(controller->totalPacketsSentForDevice(kOther, t.services), t.sent);
        EXPECT_EQ(controller->totalPacketsReceivedForDevice(kOther, t.services), t.received);
    }
    EXPECT_EQ(controller->totalPacketsSentForDevice("unknown", {"A"}), 0u);
    EXPECT_TRUE(log.contains("getTransmittedPacketsForDevice: cannot find device unknown"));
}

}  // namespace
}  // namespace svx
