// The controller's settings, its per-device records with their virtual interfaces, and the start
// and retries of a device's control channel. Interfaces run over descriptor pairs, or as real TUN
// devices in a network namespace of the test's own.
#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "daemon/locallink/controller/utun_control_messages.h"
#include "daemon/locallink/controller/utun_controller.h"
#include "platform/device_properties.h"
#include "platform/device_support.h"
#include "platform/log.h"
#include "platform/manual_dispatcher.h"
#include "platform/network_interfaces.h"
#include "platform/network_namespace_child.h"
#include "platform/preferences.h"

namespace svx {
namespace {

using platform::Value;

constexpr const char* kDomain = "com.orvale.svx";
constexpr const char* kDeviceIdentifier = "0F1E2D3C-4B5A-4978-8695-A4B3C2D1E0F0";
constexpr const char* kOpenFailed = "error creating control channel with [";

class NoLink : public SVXLinkEventSource {};

// Runs `check` in a network namespace of its own (skipped where none can be made): it passes when
// it answers "".
void expectPassesInANetworkNamespace(const std::function<std::string()>& check) {
    const auto outcome = platform::NetworkNamespaceChild::run(check);
    if (!outcome.skipReason.empty())
        GTEST_SKIP() << outcome.skipReason;
    EXPECT_EQ(outcome.failure, "");
}

// A controller on the manual dispatcher, with its settings in memory and its interfaces made by
// `makeInterface` (descriptor pairs unless a test says otherwise).
struct ControllerFixture {
    explicit ControllerFixture(bool internalInstall = true) : internal(internalInstall) {}

    SVXUTunController& controller() {
        if (!m_controller) {
            SVXUTunController::Collaborators collaborators;
            collaborators.isInternalInstall = [this] { return internal; };
            collaborators.preferences = preferences.get();
            collaborators.makeVirtualInterface = [this] { return makeInterface(); };
            collaborators.deviceIdentifier = [] { return std::string(kDeviceIdentifier); };
            m_controller = std::make_unique<SVXUTunController>(platform::Queue::createSerial("transport"),
                                                               nullptr, std::move(collaborators));
        }
        return *m_controller;
    }
    void set(const char* key, const Value& value) { ASSERT_TRUE(preferences->setValue(key, value, kDomain)); }
    SVXDeviceConnectionInfo* setUp(const std::string& hzquuid) {
        SVXDeviceConnectionInfo* record = nullptr;
        controller().transportThread()->addSyncBlock([&] {
            record =
                controller().setupNewDeviceConnectionInfoForHzquuid(hzquuid, "PEER-" + hzquuid, std::nullopt);
        });
        return record;
    }
    // A record whose interface (and every later one) is a real TUN device.
    SVXDeviceConnectionInfo* setUpOnTun(const std::string& hzquuid) {
        makeInterface = [] {
            return platform::OqnVirtualInterface::create(platform::kOqnVirtualInterfaceTypeIP);
        };
        return setUp(hzquuid);
    }
    void linkConnected(const std::string& hzquuid) {
        NoLink link;
        controller().transportThread()->addSyncBlock(
            [&] { controller().linkDidConnectForDeviceUniqueID(link, std::nullopt, hzquuid); });
    }

    platform::ManualDispatcher dispatcher;
    platform::CapturedLog log;
    std::shared_ptr<platform::InMemoryPreferences> preferences =
        std::make_shared<platform::InMemoryPreferences>();
    bool internal;
    std::vector<platform::qlm::UniqueFd> peers;
    std::function<std::shared_ptr<platform::OqnVirtualInterface>()> makeInterface = [this] {
        peers.emplace_back();
        return platform::OqnVirtualInterface::createWithDescriptorPair("utun" + std::to_string(peers.size()),
                                                                       peers.back());
    };

  private:
    std::unique_ptr<SVXUTunController> m_controller;
};

TEST(UTunControllerSettingsTest, TheSwitchesCountOnInternalInstallsOnly) {
    struct Expected {
        bool logPackets, encryption, controlChannelEncryptionDisabled, readMultiple;
        std::uint32_t maxPendingPackets;
    };
    const Value yes(true), no(false);
    const struct {
        const char* name;
        bool internal;
        std::vector<std::pair<const char*, Value>> settings;
        Expected expected;
    } cases[] = {
        {"internal, nothing set", true, {}, {false, true, false, false, 16}},
        {"batch size 0 is 16",
         true,
         {{"utunReadMultiple", yes}, {"utunReadMultipleMaxPackets", Value(0)}},
         {false, true, false, true, 16}},
        {"batch size 100 is 64",
         true,
         {{"utunReadMultipleMaxPackets", Value(100)}},
         {false, true, false, false, 64}},
        {"batch size 5", true, {{"utunReadMultipleMaxPackets", Value(5)}}, {false, true, false, false, 5}},
        {"utunEncrypt NO", true, {{"utunEncrypt", no}}, {false, false, false, false, 16}},
        {"utunEncrypt NO overridden by Disable... NO",
         true,
         {{"utunEncrypt", no}, {"DisableUTunDataChannelEncryption", no}},
         {false, true, false, false, 16}},
        {"data channel encryption disabled",
         true,
         {{"DisableUTunDataChannelEncryption", yes}},
         {false, false, false, false, 16}},
        {"control channel encryption disabled",
         true,
         {{"DisableUTunControlChannelEncryption", yes}},
         {false, true, true, false, 16}},
        {"packet log", true, {{"utunLogPackets", yes}}, {true, true, false, false, 16}},
        {"a text is no switch", true, {{"utunLogPackets", Value("YES")}}, {false, true, false, false, 16}},
        {"not internal: every switch ignored",
         false,
         {{"utunLogPackets", yes},
          {"utunEncrypt", no},
          {"DisableUTunDataChannelEncryption", yes},
          {"DisableUTunControlChannelEncryption", yes},
          {"utunReadMultiple", yes},
          {"utunReadMultipleMaxPackets", Value(8)}},
         {false, true, false, false, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ControllerFixture fixture(c.internal);
        for (const auto& [key, value] : c.settings)
            fixture.set(key, value);
        const SVXUTunController& controller = fixture.controller();
        EXPECT_EQ(controller.logPackets(), c.expected.logPackets);
        EXPECT_EQ(controller.encryptionEnabled(), c.expected.encryption);
        EXPECT_EQ(controller.controlChannelEncryptionDisabled(), c.expected.controlChannelEncryptionDisabled);
        EXPECT_EQ(controller.vifShouldReadMultiple(), c.expected.readMultiple);
        EXPECT_EQ(controller.vifMaxPendingPackets(), c.expected.maxPendingPackets);
    }
}

TEST(UTunControllerSettingsTest, AReloadReadsOnTheTransportThreadAndReachesExistingChannels) {
    ControllerFixture fixture;
    SVXDeviceConnectionInfo* record = fixture.setUp("DEVICE-1");
    ASSERT_TRUE(record);
    ASSERT_TRUE(record->controlChannel());
    EXPECT_FALSE(record->controlChannel()->disableEncryption());

    fixture.set("DisableUTunControlChannelEncryption", Value(true));
    fixture.controller().reloadSettings();
    EXPECT_FALSE(fixture.controller().controlChannelEncryptionDisabled());  // not on the caller's thread
    fixture.dispatcher.runUntilIdle();
    EXPECT_TRUE(fixture.controller().controlChannelEncryptionDisabled());
    EXPECT_TRUE(record->controlChannel()->disableEncryption());
    EXPECT_TRUE(fixture.log.contains("(devices:1)"));

    // A reload on an install that is no longer internal turns protection back on.
    fixture.internal = false;
    fixture.controller().reloadSettings();
    fixture.dispatcher.runUntilIdle();
    EXPECT_FALSE(record->controlChannel()->disableEncryption());
}

TEST(UTunControllerSettingsTest, TheCustomTestFailsTheDefaultPairedDevicesChannel) {
    const struct {
        int test;
        const char* line;
        bool fails;
    } cases[] = {
        {1, "Custom Test 1 - simple control channel internal fail", true},
        {2, "Custom Test 2 - reset before control channel internal fail", true},
        {7, "Custom Test - unsupported 7", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.test);
        ControllerFixture fixture;
        SVXDeviceConnectionInfo* record = fixture.setUp(platform::kSVXDefaultPairedDeviceID);
        ASSERT_TRUE(record);
        ASSERT_EQ(record->blocksOnLinkConnectCount(), 1u);  // the first start waits for the link
        fixture.set("customTest", Value(c.test));
        fixture.controller().reloadSettings();
        fixture.dispatcher.runUntilIdle();
        EXPECT_TRUE(fixture.log.contains(c.line));
        // The failure reaches the receive handler, which waits for the link once more.
        EXPECT_EQ(record->blocksOnLinkConnectCount(), c.fails ? 2u : 1u);
    }
}

TEST(UTunControllerDeviceTest, ARecordGetsItsInterfaceAddressesAndAChannelThatWaitsForTheLink) {
    ControllerFixture fixture;
    SVXDeviceConnectionInfo* record = fixture.setUp("DEVICE-1");
    ASSERT_TRUE(record);
    EXPECT_EQ(fixture.controller().deviceConnectionInfoForHzquuid("DEVICE-1"), record);
    EXPECT_EQ(record->hzquuid(), "DEVICE-1");
    EXPECT_EQ(record->deviceUniqueID(), "PEER-DEVICE-1");
    EXPECT_EQ(record->vifName(), "utun1");
    ASSERT_TRUE(record->vifRef());
    EXPECT_EQ(record->vifRef()->mtu(), 1500u);
    ASSERT_EQ(record->vifRef()->addresses().size(), 1u);
    EXPECT_EQ(record->vifRef()->addresses()[0], record->localSA().addressString());
    for (const auto* address : {&record->localSA(), &record->remoteSA()}) {
        EXPECT_EQ(address->family(), platform::kSVXAddressFamilyIPv6);
        EXPECT_EQ(address->addressString().rfind("fe80::", 0), 0u) << address->addressString();
        EXPECT_EQ(address->port(), 0);
    }
    EXPECT_NE(record->localSA().addressString(), record->remoteSA().addressString());
    EXPECT_NE(record->utunSocket(), -1);
    EXPECT_TRUE(fixture.controller().transportThread()->hasSocket(record->utunSocket()));
    ASSERT_TRUE(record->controlChannel());
    EXPECT_EQ(record->controlChannel()->deviceUniqueID(), "PEER-DEVICE-1");
    EXPECT_EQ(record->blocksOnLinkConnectCount(), 1u);
    EXPECT_TRUE(fixture.log.contains("Add a block for initial control channel setup on link connects."));

    // A second device gets an interface and addresses of its own.
    SVXDeviceConnectionInfo* second = fixture.setUp("DEVICE-2");
    ASSERT_TRUE(second);
    EXPECT_EQ(fixture.controller().deviceConnectionInfoCount(), 2u);
    EXPECT_NE(second->localSA().addressString(), record->localSA().addressString());

    // Tear-down closes what the record held and cancels what waited for the link.
    const int socket = record->utunSocket();
    fixture.controller().transportThread()->addSyncBlock(
        [&] { fixture.controller().tearDownDeviceConnectionInfo(*record); });
    EXPECT_EQ(fixture.controller().deviceConnectionInfoForHzquuid("DEVICE-1"), nullptr);
    EXPECT_FALSE(fixture.controller().transportThread()->hasSocket(socket));
    EXPECT_EQ(fixture.controller().deviceConnectionInfoCount(), 1u);
}

TEST(UTunControllerDeviceTest, ASetUpWhoseInterfaceFailsAnswersNoneAndKeepsNoRecord) {
    const struct {
        const char* name;
        const char* line;
        std::function<std::shared_ptr<platform::OqnVirtualInterface>(ControllerFixture&)> make;
    } cases[] = {
        {"no interface", "OqnVICreate failed for DEVICE-1!", [](ControllerFixture&) { return nullptr; }},
        {"no packet socket", "OqnVirtualInterfaceDupSocket failed with error(",
         [](ControllerFixture& fixture) {
             fixture.peers.emplace_back();
             auto vif =
                 platform::OqnVirtualInterface::createWithDescriptorPair("utun9", fixture.peers.back());
             vif->invalidate();
             return vif;
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ControllerFixture fixture;
        fixture.makeInterface = [&] { return c.make(fixture); };
        EXPECT_EQ(fixture.setUp("DEVICE-1"), nullptr);
        EXPECT_EQ(fixture.controller().deviceConnectionInfoCount(), 0u);
        EXPECT_TRUE(fixture.log.contains(c.line));
    }
}

TEST(UTunControllerDeviceTest, TheHelloCarriesThisDeviceAndItsRecord) {
    ControllerFixture fixture;
    SVXDeviceConnectionInfo* record = fixture.setUp("DEVICE-1");
    ASSERT_TRUE(record);
    const auto bytes = fixture.controller().createHelloMessage(*record);
    ASSERT_TRUE(bytes);
    const auto hello = readHelloMessage(*bytes, record->vifName());
    ASSERT_TRUE(hello);
    EXPECT_EQ(hello->controlChannelVersion, "3");
    EXPECT_EQ(hello->productName, platform::DeviceSupport::shared().productName());
    EXPECT_EQ(hello->model, platform::DeviceSupport::shared().model());
    EXPECT_EQ(hello->instanceID, record->selfInstanceID());
    EXPECT_EQ(hello->deviceUniqueID, platform::UUID::parse(kDeviceIdentifier)->bytes());
    EXPECT_EQ(hello->capabilityFlags, 0x3Fu);
    EXPECT_EQ(hello->serviceMinCompatibilityVersion, 2);
    const auto [protocolVersion, minVersion, maxVersion] = SVXUTunController::helloProtocolVersions();
    EXPECT_EQ(hello->protocolVersion, protocolVersion);
    EXPECT_EQ(hello->minCompatibilityVersion, minVersion);
    EXPECT_EQ(hello->maxCompatibilityVersion, maxVersion);
}

// A descriptor-pair interface has no address in the kernel, so binding the channel's socket fails
// for real: each failed open waits longer than the one before, and a torn-down device is not tried.
TEST(UTunControllerDeviceTest, FailedChannelOpensWaitLongerEachTimeAndStopWithTheRecord) {
    ControllerFixture fixture;
    SVXDeviceConnectionInfo* record = fixture.setUp("DEVICE-1");
    ASSERT_TRUE(record);
    EXPECT_EQ(fixture.log.count(kOpenFailed), 0u);
    fixture.linkConnected("DEVICE-1");
    EXPECT_TRUE(record->linkManagerConnected());
    EXPECT_EQ(record->blocksOnLinkConnectCount(), 0u);
    ASSERT_EQ(fixture.log.count(kOpenFailed), 1u);
    // The channel's connection stands under the port key of ports 1024 and 1024.
    EXPECT_NE(SimpleUInt32ToObjectTable_ObjectForKey_NoRetain(record->connectionsTableByLocalRemotePortKey(),
                                                              0x04000400u),
              nullptr);

    std::size_t attempts = 1;
    for (const double wait : {4.0, 6.0, 9.0, 13.0, 19.0}) {
        SCOPED_TRACE(wait);
        fixture.dispatcher.advance(wait - 0.5);
        EXPECT_EQ(fixture.log.count(kOpenFailed), attempts);
        fixture.dispatcher.advance(0.5);
        EXPECT_EQ(fixture.log.count(kOpenFailed), ++attempts);
    }
    // The sixth failure waits 28 s; the next would wait 42.
    EXPECT_EQ(fixture.controller().controlChannelRetryDelay(), 42);

    fixture.controller().transportThread()->addSyncBlock(
        [&] { fixture.controller().tearDownDeviceConnectionInfo(*record); });
    fixture.dispatcher.advance(600);
    EXPECT_EQ(fixture.log.count(kOpenFailed), attempts);
}

// On real TUN devices: the interface has MTU 1500 and this side's scoped fe80:: address (usable at
// once), the channel's connect leaves through it, and a successful open brings the shared delay
// back to 4 for the device whose opens keep failing.
TEST(UTunControllerDeviceTest, OnATunInterfaceTheChannelOpensAndASuccessResetsTheSharedDelay) {
    expectPassesInANetworkNamespace([]() -> std::string {
        ControllerFixture fixture;
        fixture.set("DisableUTunControlChannelEncryption", Value(true));
        SVXDeviceConnectionInfo* failing = fixture.setUp("DEVICE-PAIR");
        if (!failing)
            return "no record on a descriptor pair";
        fixture.linkConnected("DEVICE-PAIR");
        fixture.dispatcher.advance(4);  // two failures: the next wait would be 9
        if (fixture.log.count(kOpenFailed) != 2 || fixture.controller().controlChannelRetryDelay() != 9)
            return "the failing device did not fail twice";

        SVXDeviceConnectionInfo* record = fixture.setUpOnTun("DEVICE-TUN");
        if (!record)
            return "no record on a TUN interface";
        const std::string name = record->vifName();
        ifreq request{};
        std::strncpy(request.ifr_name, name.c_str(), IFNAMSIZ - 1);
        platform::qlm::UniqueFd control(::socket(AF_INET6, SOCK_DGRAM, 0));
        if (::ioctl(control.get(), SIOCGIFMTU, &request) != 0 || request.ifr_mtu != 1500)
            return "the MTU is not 1500";
        sockaddr_storage local{};
        record->localSA().toLinux(local);
        if (reinterpret_cast<const sockaddr_in6&>(local).sin6_scope_id != if_nametoindex(name.c_str()))
            return "the local address is not scoped to the interface";
        int errorNumber = 0;
        bool found = false;
        for (const auto& entry : platform::NetworkInterfaces::copyAddresses(errorNumber)
                                     .value_or(std::vector<platform::NetworkInterfaceAddress>{}))
            if (entry.name == name && entry.address &&
                entry.address->addressString() == record->localSA().addressString())
                found = !(entry.ipv6Flags & platform::kSVXIPv6AddressFlagTentative);
        if (!found)
            return "the interface lacks the usable address " + record->localSA().addressString();

        fixture.linkConnected("DEVICE-TUN");
        if (!fixture.log.contains("startControlChannelWithDevice: finished with sd="))
            return "the channel's socket did not open";
        if (fixture.controller().controlChannelRetryDelay() != 4)
            return "a success did not bring the delay back to 4";
        if (record->controlChannel()->sd() < 0)
            return "the channel holds no socket";
        // The connect's SYN leaves through the interface, read on the transport thread.
        fixture.dispatcher.runUntilIdle();
        const SVXGenericConnection* channelConnection = SimpleUInt32ToObjectTable_ObjectForKey_NoRetain(
            record->connectionsTableByLocalRemotePortKey(), 0x04000400);
        if (!channelConnection || !(channelConnection->stateFlags() & kSVXGenericConnectionSentPacket))
            return "the interface read no TCP segment";

        // The failing device's next failure waits 4 again, not 9.
        const std::size_t before = fixture.log.count(kOpenFailed);
        fixture.dispatcher.advance(6);  // its pending retry, made with the old delay (6)
        if (fixture.log.count(kOpenFailed) != before + 1)
            return "the pending retry did not run";
        fixture.dispatcher.advance(3.5);
        if (fixture.log.count(kOpenFailed) != before + 1)
            return "the next retry came too early";
        fixture.dispatcher.advance(0.5);
        if (fixture.log.count(kOpenFailed) != before + 2)
            return "the next retry did not come 4 s after the failure";
        return "";
    });
}

// A local connect to a port of the peer for which no connection exists: its SYN leaves through the
// TUN device, and the reset the controller writes back makes the connect fail as refused.
// With the packet log off, as a device runs, the segment is refused without a line of its bytes.
TEST(UTunControllerDeviceTest, ASYNWithoutConnectionIsRefusedThroughTheInterface) {
    for (const bool logPackets : {false, true}) {
        SCOPED_TRACE(logPackets ? "packet log on" : "packet log off");
        expectPassesInANetworkNamespace([logPackets]() -> std::string {
            ControllerFixture fixture;
            fixture.set("utunLogPackets", Value(logPackets));
            SVXDeviceConnectionInfo* record = fixture.setUpOnTun("DEVICE-TUN");
            if (!record)
                return "no record on a TUN interface";
            platform::qlm::UniqueFd client(::socket(AF_INET6, SOCK_STREAM | SOCK_NONBLOCK, 0));
            sockaddr_storage local{};
            const socklen_t localLength =
                platform::SVXSockAddrWrapper::wrapperWithWrapper(record->localSA(), 0).toLinux(local);
            if (::bind(client.get(), reinterpret_cast<const sockaddr*>(&local), localLength) != 0)
                return std::string("bind failed: ") + std::strerror(errno);
            sockaddr_storage remote{};
            const socklen_t remoteLength =
                platform::SVXSockAddrWrapper::wrapperWithWrapper(record->remoteSA(), 5555).toLinux(remote);
            if (::connect(client.get(), reinterpret_cast<const sockaddr*>(&remote), remoteLength) == 0 ||
                errno != EINPROGRESS)
                return std::string("connect did not wait: ") + std::strerror(errno);

            fixture.dispatcher.runUntilIdle();
            if (!fixture.log.contains("write generated reset"))
                return "no reset was written";
            pollfd watched{client.get(), POLLOUT, 0};
            if (::poll(&watched, 1, 5000) != 1)
                return "the connect did not finish";
            int error = 0;
            socklen_t errorLength = sizeof error;
            ::getsockopt(client.get(), SOL_SOCKET, SO_ERROR, &error, &errorLength);
            if (error != ECONNREFUSED)
                return std::string("the connect ended with: ") + std::strerror(error);
            if (fixture.log.contains("Payload Handler!") != logPackets)
                return logPackets ? "the packet log did not show the SYN"
                                  : "the SYN was logged without the packet log";
            return "";
        });
    }
}

}  // namespace
}  // namespace svx

namespace svx {
namespace {

// A client connection of the record that waits for its socket, entered in every table it can be in.
struct WaitingConnection {
    std::shared_ptr<SVXGenericConnection> connection;
    std::vector<std::pair<std::int64_t, std::string>> answers;  // (error code, description)
};

std::shared_ptr<WaitingConnection> addWaitingConnection(SVXDeviceConnectionInfo& record,
                                                        const std::string& name, std::uint16_t localPort) {
    auto waiting = std::make_shared<WaitingConnection>();
    auto connection =
        SVXGenericConnection::initWithConnectionID(SVXGenericConnectionID("acct", "svc", name), 6);
    connection->setAddressPair(
        SVXSockAddrWrapperPair(platform::SVXSockAddrWrapper::wrapperWithWrapper(record.localSA(), localPort),
                               platform::SVXSockAddrWrapper::wrapperWithWrapper(record.remoteSA(), 5000)));
    connection->setUint32Key(std::uint32_t(localPort) << 16 | 5000);
    connection->setPriority(300);
    connection->setEncryptionEnabled(true);
    connection->setSSRCSend(0x1000u + localPort);
    connection->setSSRCRecv(0x2000u + localPort);
    connection->compressionInfo().setLocalCID(record.nextAvailableLocalCID());
    connection->setOpenSocketCompletionHandler(
        [weak = std::weak_ptr<WaitingConnection>(waiting)](const std::optional<std::string>&, std::uint64_t,
                                                           const std::uint8_t*, std::uint16_t, int socket,
                                                           const std::optional<platform::Error>& error) {
            EXPECT_EQ(socket, -1);
            if (auto waiting = weak.lock())
                waiting->answers.emplace_back(error ? error->code() : 0,
                                              error ? error->localizedDescription() : "");
        });
    record.connectionsByID()[*connection->connectionID()] = connection;
    record.highPriorityConnectionSendingSet().insert(connection->localConnectionGUID());
    SimpleUInt32ToObjectTable_SetObjectForKey(record.connectionsTableByLocalRemotePortKey(),
                                              connection->uint32Key(), connection);
    SimpleUInt32ToObjectTable_SetObjectForKey(record.outgoingEncryptionTableBySSRC(), connection->SSRCSend(),
                                              connection);
    SimpleUInt32ToObjectTable_SetObjectForKey(record.incomingEncryptionTableBySSRC(), connection->SSRCRecv(),
                                              connection);
    waiting->connection = std::move(connection);
    return waiting;
}

TEST(UTunControllerRemovalTest, ARemovedConnectionLeavesEveryTableAndItsClientHearsTheCodeOnce) {
    ControllerFixture fixture;
    SVXDeviceConnectionInfo* record = fixture.setUp("DEVICE-1");
    ASSERT_TRUE(record);
    auto waiting = addWaitingConnection(*record, "stream", 2001);
    const std::uint16_t cid = waiting->connection->compressionInfo().localCID();
    ASSERT_TRUE(record->isLocalCIDTaken(cid));

    auto& controller = fixture.controller();
    controller.transportThread()->addSyncBlock([&] {
        controller.removeConnection(waiting->connection, *record, 5103, "closeSocketWithOptions called");
        controller.removeConnection(waiting->connection, *record, 5103, "closeSocketWithOptions called");
        controller.removeConnection(nullptr, *record, 5103, "ignored");
    });
    EXPECT_TRUE(waiting->answers.empty());  // on the connection's completion queue, not here
    fixture.dispatcher.runUntilIdle();
    ASSERT_EQ(waiting->answers.size(), 1u);
    EXPECT_EQ(waiting->answers[0],
              (std::pair<std::int64_t, std::string>{5103, "closeSocketWithOptions called"}));
    EXPECT_TRUE(waiting->connection->stateFlags() & kSVXGenericConnectionHandlerCalled);
    EXPECT_TRUE(record->connectionsByID().empty());
    EXPECT_TRUE(record->highPriorityConnectionSendingSet().empty());
    EXPECT_EQ(record->connectionsTableByLocalRemotePortKey()->elementCount, 0);
    EXPECT_EQ(record->outgoingEncryptionTableBySSRC()->elementCount, 0);
    EXPECT_EQ(record->incomingEncryptionTableBySSRC()->elementCount, 0);
    EXPECT_FALSE(record->isLocalCIDTaken(cid));  // its request was never answered, yet it returns
    EXPECT_TRUE(fixture.log.contains("closeSocketWithOptions called: closing connection"));
}

TEST(UTunControllerRemovalTest, ResettingAllConnectionsKeepsTheControlChannelsConnection) {
    ControllerFixture fixture;
    SVXDeviceConnectionInfo* record = fixture.setUp("DEVICE-1");
    ASSERT_TRUE(record);
    fixture.linkConnected("DEVICE-1");  // enters the channel's connection under 0x04000400
    auto first = addWaitingConnection(*record, "one", 2001);
    auto second = addWaitingConnection(*record, "two", 2002);
    fixture.controller().transportThread()->addSyncBlock(
        [&] { fixture.controller().resetAllConnectionsForDevice(*record); });
    fixture.dispatcher.runUntilIdle();
    for (const auto* waiting : {first.get(), second.get()}) {
        ASSERT_EQ(waiting->answers.size(), 1u);
        EXPECT_EQ(waiting->answers[0],
                  (std::pair<std::int64_t, std::string>{5031, "resetting all connections"}));
    }
    EXPECT_TRUE(record->connectionsByID().empty());
    ASSERT_EQ(record->connectionsTableByLocalRemotePortKey()->elementCount, 1);
    EXPECT_EQ(record->connectionsTableByLocalRemotePortKey()->elements[0].key, 0x04000400u);
}

// A SYN of the peer kept for the channel is written into the interface at the next start, once,
// and taken as the channel's first incoming packet.
TEST(UTunControllerDeviceTest, ACachedSYNIsReplayedIntoTheInterfaceOnce) {
    ControllerFixture fixture;
    SVXDeviceConnectionInfo* record = fixture.setUp("DEVICE-1");
    ASSERT_TRUE(record);
    platform::Value::Data syn(20, 0);
    syn[0] = 0x04;  // ports 1024 -> 1024
    syn[2] = 0x04;
    syn[4] = 0x01, syn[5] = 0x02, syn[6] = 0x03, syn[7] = 0x04;  // sequence number
    syn[12] = 0x50, syn[13] = 0x02;                              // header length 20, SYN
    record->setControlChannelCachedSYN(syn);
    fixture.linkConnected("DEVICE-1");

    const int peer = fixture.peers.back().get();
    std::vector<std::uint8_t> packet(2048);
    const ssize_t length = ::recv(peer, packet.data(), packet.size(), MSG_DONTWAIT);
    ASSERT_EQ(length, 40 + 20);
    EXPECT_EQ(packet[6], 6);
    sockaddr_storage remote{}, local{};
    record->remoteSA().toLinux(remote);
    record->localSA().toLinux(local);
    EXPECT_EQ(0, std::memcmp(packet.data() + 8, &reinterpret_cast<sockaddr_in6&>(remote).sin6_addr, 16));
    EXPECT_EQ(0, std::memcmp(packet.data() + 24, &reinterpret_cast<sockaddr_in6&>(local).sin6_addr, 16));
    EXPECT_FALSE(record->controlChannelCachedSYN());
    auto* connection = SimpleUInt32ToObjectTable_ObjectForKey_NoRetain(
        record->connectionsTableByLocalRemotePortKey(), 0x04000400u);
    ASSERT_TRUE(connection);
    EXPECT_EQ(connection->stateFlags(), kSVXGenericConnectionReceivedPacket);
    EXPECT_EQ(connection->firstIncomingSYNSequenceNumber(), 0x01020304u);
    // Its resets name the sequence number that follows the SYN.
    EXPECT_EQ(connection->expectedNextIncomingSequenceNumber(), 0x01020305u);

    fixture.dispatcher.advance(4);  // the failed open's retry starts the channel again
    EXPECT_EQ(fixture.log.count(kOpenFailed), 2u);
    EXPECT_LT(::recv(peer, packet.data(), packet.size(), MSG_DONTWAIT), 0);
}

// A channel failure resets the device's connections and restarts the channel (now, or when the
// link connects); a decryption failure of a device that is not the default paired one moves the
// delivery controller on to its next candidate peer, unless it is trying another peer already.
TEST(UTunControllerDeviceTest, AChannelFailureRestartsTheChannelAndMayTryTheNextPeer) {
    const struct {
        const char* name;
        std::string hzquuid;
        bool linkConnected;
        std::optional<std::string> pendingPeer;
        int expectedTries;
    } cases[] = {
        {"default paired device", platform::kSVXDefaultPairedDeviceID, false,
         "PEER-" + std::string(platform::kSVXDefaultPairedDeviceID), 0},
        {"the peer being tried", "BT-1", true, "PEER-BT-1", 1},
        {"another peer being tried", "BT-1", true, "PEER-OTHER", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int tries = 0;
        ControllerFixture
            fixture;  // its dispatcher, settings, interfaces and log; the controller is made here
        SVXUTunController::Collaborators collaborators;
        collaborators.isInternalInstall = [] { return true; };
        collaborators.preferences = fixture.preferences.get();
        collaborators.makeVirtualInterface = fixture.makeInterface;
        collaborators.deviceIdentifier = [] { return std::string(kDeviceIdentifier); };
        collaborators.pendingLurvanePeerID = [&](const std::string&) { return c.pendingPeer; };
        collaborators.tryNextLurvanePeer = [&](const std::string& hzquuid) {
            EXPECT_EQ(hzquuid, c.hzquuid);
            ++tries;
        };
        SVXUTunController controller(platform::Queue::createSerial("transport2"), nullptr,
                                     std::move(collaborators));
        SVXDeviceConnectionInfo* record = nullptr;
        NoLink link;
        controller.transportThread()->addSyncBlock([&] {
            record = controller.setupNewDeviceConnectionInfoForHzquuid(c.hzquuid, "PEER-" + c.hzquuid,
                                                                       std::nullopt);
            if (c.linkConnected)
                controller.linkDidConnectForDeviceUniqueID(link, std::nullopt, c.hzquuid);
        });
        ASSERT_TRUE(record);
        auto waiting = addWaitingConnection(*record, "stream", 2001);
        const std::size_t opensBefore = fixture.log.count(kOpenFailed);
        const std::size_t blocksBefore = record->blocksOnLinkConnectCount();

        controller.transportThread()->addSyncBlock(
            [&] { record->controlChannel()->simulateDecryptionFailure(); });
        fixture.dispatcher.runUntilIdle();
        ASSERT_EQ(waiting->answers.size(), 1u);
        EXPECT_EQ(waiting->answers[0].first, 5031);
        if (c.linkConnected)
            EXPECT_EQ(fixture.log.count(kOpenFailed), opensBefore + 1);  // restarted at once
        else
            EXPECT_EQ(record->blocksOnLinkConnectCount(), blocksBefore + 1);
        EXPECT_EQ(tries, c.expectedTries);
    }
}

}  // namespace
}  // namespace svx

namespace svx {
namespace {

// OTR negotiation goes out on the default paired device's own channel while that device's link is
// connected.
TEST(UTunControllerDeviceTest, OTRNegotiationTravelsOnTheDefaultPairedDevicesChannelWhileItsLinkIsUp) {
    ControllerFixture fixture;
    SVXDeviceConnectionInfo* record = fixture.setUp(platform::kSVXDefaultPairedDeviceID);
    ASSERT_TRUE(record);
    fixture.linkConnected(platform::kSVXDefaultPairedDeviceID);
    fixture.controller().sendOTRNegotiationMessage("token", 1, platform::Value::Data{1, 2, 3});
    fixture.dispatcher.runUntilIdle();
    EXPECT_NE(record->controlChannel()->description().find("outgoingMessages[1]"), std::string::npos)
        << record->controlChannel()->description();
}

}  // namespace
}  // namespace svx

namespace svx {
namespace {

platform::SVXSockAddrWrapper withPort(const platform::SVXSockAddrWrapper& address, std::uint16_t port) {
    return platform::SVXSockAddrWrapper::wrapperWithWrapper(address, port);
}

// A socket of `type` bound to `address`, or the bind's error number.
int bindAs(int type, const sockaddr_storage& address, socklen_t length, bool reuseAddress, int& fd) {
    fd = ::socket(AF_INET6, type | SOCK_CLOEXEC, 0);
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
    if (reuseAddress)
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    return ::bind(fd, reinterpret_cast<const sockaddr*>(&address), length) == 0 ? 0 : errno;
}

int bindAs(int type, const platform::SVXSockAddrWrapper& address, bool reuseAddress, int& fd) {
    sockaddr_storage storage{};
    const socklen_t length = address.toLinux(storage);
    return bindAs(type, storage, length, reuseAddress, fd);
}

// On a TUN interface, with a client connection's socket and two of the peer's channels on port
// 1025 open as the controller opens them: a process of another user can bind none of their
// addresses and ports (so it gets none of their datagrams), however it sets its options, while
// this user's next channel still shares 1025.
TEST(UTunControllerDeviceTest, AnotherUsersSocketCannotBindAConnectionsAddressAndPort) {
    expectPassesInANetworkNamespace([]() -> std::string {
        ControllerFixture fixture;
        SVXDeviceConnectionInfo* record = fixture.setUpOnTun("DEVICE-TUN");
        if (!record)
            return "no record on a TUN interface";
        std::vector<platform::qlm::UniqueFd> owned;
        const auto open = [&](std::uint16_t localPort, std::uint16_t remotePort) -> std::string {
            std::string failure;
            SVXUTunController::internalOpenSocketWithDestination(
                "DEVICE-TUN", withPort(record->localSA(), localPort),
                withPort(record->remoteSA(), remotePort), IPPROTO_UDP, 0,
                [&](const std::optional<std::string>&, std::uint64_t, const std::uint8_t*, std::uint16_t,
                    int socket, const std::optional<platform::Error>& error) {
                    if (error || socket < 0)
                        failure = error ? error->description() : "no socket";
                    else
                        owned.emplace_back(socket);
                });
            return failure;
        };
        for (const auto& [local, remote] :
             {std::pair{4321, 1025}, std::pair{1025, 5001}, std::pair{1025, 5002}})
            if (const std::string failure = open(local, remote); !failure.empty())
                return "this user's socket did not open: " + failure;

        int fds[2];
        if (::pipe(fds) != 0)
            return "pipe failed";
        const pid_t stranger = ::fork();
        if (stranger == 0) {
            ::close(fds[0]);
            std::string report;
            if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0)
                report = "could not become another user";
            const platform::SVXSockAddrWrapper wildcard =
                *platform::SVXSockAddrWrapper::wrapperWithAddressString("::", 0);
            for (const auto& [address, port] :
                 {std::pair{record->localSA(), 4321}, std::pair{wildcard, 4321},
                  std::pair{record->localSA(), 1025}, std::pair{wildcard, 1025}})
                for (const bool reuseAddress : {false, true}) {
                    int fd = -1;
                    const int error = bindAs(SOCK_DGRAM, withPort(address, port), reuseAddress, fd);
                    if (error != EADDRINUSE)
                        report += "binding " + withPort(address, port).description() +
                                  (reuseAddress ? " with" : " without") + " SO_REUSEADDR gave " +
                                  std::strerror(error) + "; ";
                    ::close(fd);
                }
            [[maybe_unused]] const ssize_t written = ::write(fds[1], report.data(), report.size());
            ::_exit(0);
        }
        ::close(fds[1]);
        std::string report;
        char buffer[512];
        for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;)
            report.append(buffer, static_cast<std::size_t>(n));
        ::close(fds[0]);
        ::waitpid(stranger, nullptr, 0);
        if (!report.empty())
            return "another user: " + report;
        if (const std::string failure = open(1025, 5003); !failure.empty())
            return "this user's next channel could not share 1025: " + failure;
        return "";
    });
}

// On a TUN interface with a second local address: a segment with a connection's ports leaves for
// the peer only from the connection's own address; one from the other address (a local user's
// forgery, a SYN on the control channel's ports among them) is dropped with a line, and a segment
// without a connection from there gets no reset.
TEST(UTunControllerDeviceTest, ASegmentFromAnotherLocalAddressIsNotSentAsAConnections) {
    const struct {
        const char* name;
        int type;
        std::uint16_t localPort, remotePort;
        bool fromConnectionsAddress;
        bool hasConnection;
    } cases[] = {
        {"a client connection's datagram from its own address", SOCK_DGRAM, 4321, 1025, true, true},
        {"a client connection's ports from another address", SOCK_DGRAM, 4321, 1025, false, true},
        {"a SYN on the control channel's ports from another address", SOCK_STREAM, 1024, 1024, false, true},
        {"a SYN without a connection from another address", SOCK_STREAM, 4444, 5555, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        expectPassesInANetworkNamespace([&c]() -> std::string {
            ControllerFixture fixture;
            SVXDeviceConnectionInfo* record = fixture.setUpOnTun("DEVICE-TUN");
            if (!record)
                return "no record on a TUN interface";
            constexpr const char* kForeign = "fe80::5eed:1";
            if (!record->vifRef()->addAddress(kForeign))
                return "the second address could not be added";
            std::shared_ptr<SVXGenericConnection> connection;
            if (c.hasConnection) {
                connection = SVXGenericConnection::initWithAddressPair(
                    SVXSockAddrWrapperPair(withPort(record->localSA(), c.localPort),
                                           withPort(record->remoteSA(), c.remotePort)),
                    c.type == SOCK_DGRAM ? 17 : 6);
                connection->setUint32Key(std::uint32_t{c.localPort} << 16 | c.remotePort);
                fixture.controller().transportThread()->addSyncBlock([&] {
                    SimpleUInt32ToObjectTable_SetObjectForKey(record->connectionsTableByLocalRemotePortKey(),
                                                              connection->uint32Key(), connection);
                });
            }
            // The connection's address and port, or the other address of the interface with that port.
            sockaddr_storage source{};
            const socklen_t sourceLength = withPort(record->localSA(), c.localPort).toLinux(source);
            if (!c.fromConnectionsAddress)
                ::inet_pton(AF_INET6, kForeign, &reinterpret_cast<sockaddr_in6&>(source).sin6_addr);
            int fd = -1;
            if (const int error = bindAs(c.type | SOCK_NONBLOCK, source, sourceLength, false, fd))
                return "bind failed: " + std::string(std::strerror(error));
            platform::qlm::UniqueFd sender(fd);
            sockaddr_storage remote{};
            const socklen_t remoteLength = withPort(record->remoteSA(), c.remotePort).toLinux(remote);
            if (c.type == SOCK_DGRAM) {
                if (::sendto(fd, "x", 1, 0, reinterpret_cast<const sockaddr*>(&remote), remoteLength) != 1)
                    return "send failed: " + std::string(std::strerror(errno));
            } else if (::connect(fd, reinterpret_cast<const sockaddr*>(&remote), remoteLength) == 0 ||
                       errno != EINPROGRESS) {
                return "connect did not wait: " + std::string(std::strerror(errno));
            }
            fixture.dispatcher.runUntilIdle();
            const bool dropped = fixture.log.contains("dropping outgoing packet");
            const bool sent = connection && connection->packetsSent() > 0;
            if (c.fromConnectionsAddress)
                return sent && !dropped ? "" : "the connection's own segment did not leave";
            if (sent)
                return "the segment was sent to the peer as the connection's";
            if (!dropped)
                return "the segment was not dropped with a line";
            if (fixture.log.contains("write generated reset"))
                return "a reset was written for it";
            return "";
        });
    }
}

}  // namespace
}  // namespace svx
