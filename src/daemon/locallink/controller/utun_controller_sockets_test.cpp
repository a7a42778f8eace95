// Client sockets over the local link on the manual clock: open, close, suspend, resume, a client's
// clean-up and the suspend-traffic check. The device records' interfaces run over descriptor
// pairs; what the peer would answer is put into the record directly.
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <list>
#include <optional>
#include <set>
#include <vector>

#include "daemon/locallink/controller/utun_controller.h"
#include "daemon/locallink/controller/utun_socket_options.h"
#include "platform/log.h"
#include "platform/manual_dispatcher.h"
#include "platform/preferences.h"

namespace svx {
namespace {

using platform::Value;

constexpr const char* kDomain = "com.orvale.svx";
constexpr const char* kHzquuid = "DEVICE-1";
constexpr const char* kUniqueID = "PEER-1";
constexpr const char* kCheckLine = "Suspend traffic check: connections";

class NoLink : public SVXLinkEventSource {};

// What one open's completion received.
struct OpenResult {
    int calls = 0;
    int socket = -2;
    std::optional<platform::Error> error;
    bool onMain = false;
};

// A controller on the manual dispatcher whose records' interfaces are descriptor pairs.
struct SocketsFixture {
    SocketsFixture() {
        SVXUTunController::Collaborators collaborators;
        collaborators.isInternalInstall = [] { return true; };
        collaborators.preferences = preferences.get();
        collaborators.makeVirtualInterface = [this]() -> std::shared_ptr<platform::OqnVirtualInterface> {
            if (!interfacesWork)
                return nullptr;
            peers.emplace_back();
            return platform::OqnVirtualInterface::createWithDescriptorPair(
                "utun" + std::to_string(peers.size()), peers.back());
        };
        collaborators.deviceIdentifier = [] { return std::string("0F1E2D3C-4B5A-4978-8695-A4B3C2D1E0F0"); };
        controller = std::make_unique<SVXUTunController>(platform::Queue::createSerial("transport"), nullptr,
                                                         std::move(collaborators));
    }
    ~SocketsFixture() {
        for (int fd : descriptors)
            ::close(fd);
    }

    static Value::Dict options(const std::string& name, std::vector<std::pair<const char*, Value>> extra = {},
                               const std::string& hzquuid = kHzquuid) {
        Value::Dict dict{{SVXOpenSocketOptionHzqUUIDKey, Value(hzquuid)},
                         {SVXOpenSocketOptionDeviceUniqueIDKey, Value(kUniqueID)},
                         {SVXOpenSocketOptionAccountKey, Value("acct")},
                         {SVXOpenSocketOptionServiceKey, Value("com.example.svc")},
                         {SVXOpenSocketOptionStreamNameKey, Value(name)}};
        for (auto& [key, value] : extra)
            dict[key] = std::move(value);
        return dict;
    }
    static SVXGenericConnectionID idFor(const std::string& name) {
        return SVXGenericConnectionID::idWithAccount("acct", "com.example.svc", name);
    }

    void open(const Value::Dict& dict, OpenResult& result) {
        controller->openSocketWithOptions(
            dict, nullptr,
            [&result](const std::optional<std::string>&, std::uint64_t, const std::uint8_t*, std::uint16_t,
                      int socket, const std::optional<platform::Error>& error) {
                ++result.calls;
                result.socket = socket;
                result.error = error;
                result.onMain = platform::Queue::main().isCurrent();
            });
    }
    // The close completion's counters; none while it has not run.
    std::optional<std::vector<std::uint64_t>>& close(const Value::Dict& dict) {
        closes.emplace_back();
        auto* slot = &closes.back();
        controller->closeSocketWithOptions(
            dict, unowned(platform::Queue::main()),
            [slot](std::uint64_t a, std::uint64_t b, std::uint64_t c, std::uint64_t d) {
                *slot = std::vector<std::uint64_t>{a, b, c, d};
            });
        return *slot;
    }
    static std::shared_ptr<platform::Queue> unowned(platform::Queue& queue) {
        return std::shared_ptr<platform::Queue>(&queue, [](platform::Queue*) {});
    }

    void onTransport(const std::function<void()>& work) { controller->transportThread()->addSyncBlock(work); }
    SVXDeviceConnectionInfo* record(const std::string& hzquuid = kHzquuid) {
        SVXDeviceConnectionInfo* found = nullptr;
        onTransport([&] { found = controller->deviceConnectionInfoForHzquuid(hzquuid); });
        return found;
    }
    SVXDeviceConnectionInfo* connectedRecord(const std::string& hzquuid = kHzquuid) {
        onTransport([&] {
            if (!controller->deviceConnectionInfoForHzquuid(hzquuid))
                controller->setupNewDeviceConnectionInfoForHzquuid(hzquuid, kUniqueID, std::nullopt);
        });
        linkConnected(hzquuid);
        return record(hzquuid);
    }
    void linkConnected(const std::string& hzquuid = kHzquuid) {
        NoLink link;
        onTransport([&] { controller->linkDidConnectForDeviceUniqueID(link, std::nullopt, hzquuid); });
    }
    std::shared_ptr<SVXGenericConnection> connection(const std::string& name,
                                                     const std::string& hzquuid = kHzquuid) {
        std::shared_ptr<SVXGenericConnection> found;
        onTransport([&] {
            if (auto* r = controller->deviceConnectionInfoForHzquuid(hzquuid)) {
                const auto it = r->connectionsByID().find(idFor(name));
                if (it != r->connectionsByID().end())
                    found = it->second;
            }
        });
        return found;
    }
    // What the peer's set-up answer does to a connection this side made: it enters the port table.
    void peerAnswered(const std::shared_ptr<SVXGenericConnection>& connection,
                      SVXDeviceConnectionInfo& device) {
        onTransport([&] {
            connection->setStateFlags(connection->stateFlags() | kSVXGenericConnectionControlReceived);
            connection->setRemoteConnectionGUID("peer-" + connection->localConnectionGUID());
            const std::uint32_t key = std::uint32_t(connection->addressPair()->localAddress().port()) << 16 |
                                      connection->addressPair()->remoteAddress().port();
            connection->setUint32Key(key);
            SimpleUInt32ToObjectTable_SetObjectForKey(device.connectionsTableByLocalRemotePortKey(), key,
                                                      connection);
        });
    }

    platform::ManualDispatcher dispatcher;
    platform::CapturedLog log;
    std::shared_ptr<platform::InMemoryPreferences> preferences =
        std::make_shared<platform::InMemoryPreferences>();
    bool interfacesWork = true;
    std::vector<platform::qlm::UniqueFd> peers;
    std::vector<int> descriptors;
    std::list<std::optional<std::vector<std::uint64_t>>> closes;
    std::unique_ptr<SVXUTunController> controller;
};

TEST(UTunControllerSocketsTest, AnOpenMakesItsConnectionFromTheOptions) {
    const Value yes(true);
    const struct {
        const char* name;
        std::vector<std::pair<const char*, Value>> options;
        std::vector<std::pair<const char*, Value>> settings;
        std::int32_t priority, level, protocol;
        bool encrypted;
    } cases[] = {
        {"defaults", {}, {}, 200, 200, 6, true},
        {"priority 300", {{SVXOpenSocketOptionPriorityKey, Value(300)}}, {}, 300, 300, 6, true},
        {"proxy service in capitals",
         {{SVXOpenSocketOptionServiceKey, Value("COM.ORVALE.PRIVATE.ZELKIN.PELLU.PROXY")}},
         {},
         200,
         600,
         6,
         true},
        {"phone service",
         {{SVXOpenSocketOptionServiceKey, Value("com.orvale.private.zelkin.phonelurvane")}},
         {},
         200,
         800,
         6,
         true},
        {"tovrik keeps its priority",
         {{SVXOpenSocketOptionServiceKey, Value("com.orvale.private.zelkin.tovrik")},
          {SVXOpenSocketOptionPriorityKey, Value(100)}},
         {},
         100,
         700,
         6,
         true},
        {"udp", {{SVXOpenSocketOptionProtocolKey, Value("udp")}}, {}, 200, 200, 17, true},
        {"UDP in capitals is TCP", {{SVXOpenSocketOptionProtocolKey, Value("UDP")}}, {}, 200, 200, 6, true},
        {"override udp wins",
         {{SVXOpenSocketOptionProtocolKey, Value("tcp")}},
         {{"UTunSocketProtocolOverride", Value("udp")}},
         200,
         200,
         17,
         true},
        {"override tcp wins",
         {{SVXOpenSocketOptionProtocolKey, Value("udp")}},
         {{"UTunSocketProtocolOverride", Value("tcp")}},
         200,
         200,
         6,
         true},
        {"non-string override ignored",
         {{SVXOpenSocketOptionProtocolKey, Value("udp")}},
         {{"UTunSocketProtocolOverride", Value(17)}},
         200,
         200,
         17,
         true},
        {"encryption method 1", {{SVXOpenSocketOptionEncryptionMethodKey, Value(1)}}, {}, 200, 200, 6, false},
        {"data channel encryption disabled",
         {},
         {{"DisableUTunDataChannelEncryption", yes}},
         200,
         200,
         6,
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SocketsFixture fixture;
        for (const auto& [key, value] : c.settings)
            ASSERT_TRUE(fixture.preferences->setValue(key, value, kDomain));
        if (!c.settings.empty())
            fixture.controller->reloadSettings();
        SVXDeviceConnectionInfo* device = fixture.connectedRecord();
        ASSERT_TRUE(device);
        OpenResult result;
        auto dict = SocketsFixture::options("s", c.options);
        dict[SVXOpenSocketOptionClientIDKey] = Value("client-1");
        fixture.open(dict, result);
        fixture.dispatcher.runUntilIdle();

        const std::string service = dict[SVXOpenSocketOptionServiceKey].asString()
                                        ? *dict[SVXOpenSocketOptionServiceKey].asString()
                                        : "";
        std::shared_ptr<SVXGenericConnection> connection;
        fixture.onTransport([&] {
            const auto it =
                device->connectionsByID().find(SVXGenericConnectionID::idWithAccount("acct", service, "s"));
            if (it != device->connectionsByID().end())
                connection = it->second;
        });
        ASSERT_TRUE(connection);
        EXPECT_EQ(result.calls, 0);  // waits for the peer's answer
        EXPECT_EQ(connection->priority(), c.priority);
        EXPECT_EQ(connection->socketTrafficClass(), c.level);
        EXPECT_EQ(connection->protocol(), c.protocol);
        EXPECT_EQ(connection->stateFlags(), kSVXGenericConnectionOpened | kSVXGenericConnectionControlSent);
        EXPECT_EQ(connection->clientID(), "client-1");
        EXPECT_EQ(connection->addressPair()->remoteAddress().port(), 1025);
        EXPECT_GE(connection->addressPair()->localAddress().port(), 2000);
        EXPECT_LE(connection->addressPair()->localAddress().port(), 65534);
        EXPECT_EQ(connection->encryptionEnabled(), c.encrypted);
        EXPECT_EQ(connection->keyMaterialLength(), c.encrypted ? 60 : 0);
        fixture.onTransport([&] {
            EXPECT_EQ(
                SimpleUInt32ToObjectTable_ObjectForKey_NoRetain(device->outgoingEncryptionTableBySSRC(),
                                                                connection->SSRCSend()) == connection.get(),
                c.encrypted);
        });
        EXPECT_EQ(fixture.log.count(c.encrypted ? "send setup encrypted channel message"
                                                : "send setup channel message"),
                  1u);
    }
}

TEST(UTunControllerSocketsTest, TwoOpensGetTwoPortsAndASecondOpenOfOneIDReplacesTheFirst) {
    SocketsFixture fixture;
    ASSERT_TRUE(fixture.connectedRecord());
    OpenResult a, b, again;
    fixture.open(SocketsFixture::options("a"), a);
    fixture.open(SocketsFixture::options("b"), b);
    fixture.dispatcher.runUntilIdle();
    const auto first = fixture.connection("a");
    const auto second = fixture.connection("b");
    ASSERT_TRUE(first && second);
    EXPECT_NE(first->addressPair()->localAddress().port(), second->addressPair()->localAddress().port());

    fixture.open(SocketsFixture::options("a"), again);
    fixture.dispatcher.runUntilIdle();
    const auto replacement = fixture.connection("a");
    ASSERT_TRUE(replacement);
    EXPECT_NE(replacement, first);
    EXPECT_NE(replacement->localConnectionGUID(), first->localConnectionGUID());
    ASSERT_EQ(a.calls, 1);
    ASSERT_TRUE(a.error);
    EXPECT_EQ(a.error->code(), 5102);
    EXPECT_EQ(a.socket, -1);
    EXPECT_EQ(again.calls, 0);
    EXPECT_EQ(b.calls, 0);
}

TEST(UTunControllerSocketsTest, AnOpenWhileTheLinkIsDownWaitsForIt) {
    enum class Then { LinkConnects, SecondOpen, Close, DeviceGoes };
    const struct {
        const char* name;
        Then then;
        std::optional<std::int64_t> firstError;
        bool connectionAfter;
    } cases[] = {
        {"the link connects: it runs", Then::LinkConnects, std::nullopt, true},
        {"a newer open cancels it", Then::SecondOpen, 5205, true},
        {"a close cancels it", Then::Close, 5205, false},
        {"the device goes", Then::DeviceGoes, 5204, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SocketsFixture fixture;
        OpenResult first, second;
        fixture.open(SocketsFixture::options("s"), first);
        fixture.dispatcher.runUntilIdle();
        SVXDeviceConnectionInfo* device = fixture.record();
        ASSERT_TRUE(device);  // made by the open
        EXPECT_FALSE(fixture.connection("s"));
        EXPECT_TRUE(fixture.log.contains("Add a block for data channel setup on link connects."));

        std::optional<std::vector<std::uint64_t>>* closed = nullptr;
        switch (c.then) {
            case Then::LinkConnects:
                break;
            case Then::SecondOpen:
                fixture.open(SocketsFixture::options("s"), second);
                break;
            case Then::Close:
                closed = &fixture.close(SocketsFixture::options("s"));
                break;
            case Then::DeviceGoes:
                fixture.onTransport([&] { fixture.controller->tearDownDeviceConnectionInfo(*device); });
                break;
        }
        fixture.dispatcher.runUntilIdle();
        if (c.then != Then::DeviceGoes)
            fixture.linkConnected();
        fixture.dispatcher.runUntilIdle();

        if (c.firstError) {
            ASSERT_EQ(first.calls, 1);
            ASSERT_TRUE(first.error);
            EXPECT_EQ(first.error->code(), *c.firstError);
            EXPECT_EQ(first.error->domain(), kSVXUTunErrorDomain);
            EXPECT_EQ(first.socket, -1);
            EXPECT_TRUE(first.onMain);
        } else {
            EXPECT_EQ(first.calls, 0);
        }
        EXPECT_EQ(bool(fixture.connection("s")), c.connectionAfter);
        EXPECT_EQ(second.calls, 0);
        EXPECT_EQ(fixture.log.count("send setup encrypted channel message"), c.connectionAfter ? 1u : 0u);
        if (closed) {
            EXPECT_FALSE(*closed);
        }  // a close that cancelled a waiting open answers nothing
    }
}

TEST(UTunControllerSocketsTest, AnOpenThatCannotMakeItsRecordOrPortFails) {
    const struct {
        const char* name;
        bool interfacesWork;
        bool fillPorts;
        std::optional<std::string> hzquuid;
        const char* text;
    } cases[] = {
        {"no interface", false, false, kHzquuid,
         "DEVICE-1: openSocketWithOptions unable to create new device"},
        {"no device key", true, false, std::nullopt, ": openSocketWithOptions unable to create new device"},
        {"port map full", true, true, kHzquuid, "utun1: openSocketWithOptions unable to allocate new port"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SocketsFixture fixture;
        fixture.interfacesWork = c.interfacesWork;
        if (c.fillPorts) {
            SVXDeviceConnectionInfo* device = fixture.connectedRecord();
            ASSERT_TRUE(device);
            fixture.onTransport([&] {
                std::uint16_t port = 0;
                while (SVXPortMap_RandomPort(device->portMap(), &port) == 0) {
                }
            });
        }
        auto dict = SocketsFixture::options("s", {{SVXOpenSocketOptionPhoneCallKey, Value(true)}});
        if (!c.hzquuid)
            dict.erase(SVXOpenSocketOptionHzqUUIDKey);
        OpenResult result;
        fixture.open(dict, result);
        fixture.dispatcher.runUntilIdle();
        ASSERT_EQ(result.calls, 1);
        ASSERT_TRUE(result.error);
        EXPECT_EQ(result.error->code(), 5201);
        EXPECT_NE(result.error->description().find(c.text), std::string::npos) << result.error->description();
        EXPECT_EQ(result.socket, -1);
        EXPECT_FALSE(fixture.connection("s"));
    }
}

TEST(UTunControllerSocketsTest, AnOpenClaimsTheConnectionThePeerMadeAndGetsItsSocketAtOnce) {
    SocketsFixture fixture;
    SVXDeviceConnectionInfo* device = fixture.connectedRecord();
    ASSERT_TRUE(device);
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    fixture.descriptors.push_back(fds[1]);
    auto peerMade = SVXGenericConnection::initWithConnectionID(SocketsFixture::idFor("s"), 6);
    peerMade->setStateFlags(kSVXGenericConnectionControlSent | kSVXGenericConnectionControlReceived);
    peerMade->setSd(fds[0]);
    fixture.onTransport([&] { device->connectionsByID()[SocketsFixture::idFor("s")] = peerMade; });

    OpenResult result;
    fixture.open(SocketsFixture::options("s", {{SVXOpenSocketOptionClientIDKey, Value("me")}}), result);
    fixture.dispatcher.runUntilIdle();
    ASSERT_EQ(result.calls, 1);
    EXPECT_EQ(result.socket, fds[0]);
    EXPECT_FALSE(result.error);
    fixture.descriptors.push_back(result.socket);
    EXPECT_EQ(fixture.connection("s"), peerMade);
    EXPECT_EQ(peerMade->sd(), -1);
    EXPECT_EQ(peerMade->clientID(), "me");
    EXPECT_EQ(peerMade->stateFlags() & (kSVXGenericConnectionOpened | kSVXGenericConnectionHandlerCalled),
              kSVXGenericConnectionOpened | kSVXGenericConnectionHandlerCalled);
    EXPECT_EQ(fixture.log.count("send setup"), 0u);
}

TEST(UTunControllerSocketsTest, ACloseRemovesAClaimedConnectionAndAnswersWithItsCounters) {
    const struct {
        const char* name;
        bool claimed;
        const char* uniqueID;
        bool removed;
        std::optional<std::vector<std::uint64_t>> answer;
    } cases[] = {
        {"claimed", true, kUniqueID, true, std::vector<std::uint64_t>{1, 2, 3, 4}},
        {"made by the peer, unclaimed", false, kUniqueID, false, std::vector<std::uint64_t>{1, 2, 3, 4}},
        {"other unique ID: ignored", true, "PEER-2", false, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SocketsFixture fixture;
        SVXDeviceConnectionInfo* device = fixture.connectedRecord();
        ASSERT_TRUE(device);
        auto connection = SVXGenericConnection::initWithConnectionID(SocketsFixture::idFor("s"), 6);
        connection->setStateFlags(c.claimed ? kSVXGenericConnectionOpened
                                            : kSVXGenericConnectionControlReceived);
        connection->setPacketsSent(1);
        connection->setBytesSent(2);
        connection->setPacketsReceived(3);
        connection->setBytesReceived(4);
        fixture.onTransport([&] { device->connectionsByID()[SocketsFixture::idFor("s")] = connection; });
        auto& answer = fixture.close(
            SocketsFixture::options("s", {{SVXOpenSocketOptionDeviceUniqueIDKey, Value(c.uniqueID)}}));
        fixture.dispatcher.runUntilIdle();
        EXPECT_EQ(answer, c.answer);
        EXPECT_EQ(!fixture.connection("s"), c.removed);
    }

    SocketsFixture fixture;
    ASSERT_TRUE(fixture.connectedRecord());
    auto& none = fixture.close(SocketsFixture::options("nothing"));
    fixture.dispatcher.runUntilIdle();
    EXPECT_EQ(none, (std::vector<std::uint64_t>{0, 0, 0, 0}));
}

TEST(UTunControllerSocketsTest, TheSuspendTrafficCheckRuns10Point5SecondsAfterTheLastClose) {
    SocketsFixture fixture;
    SVXDeviceConnectionInfo* device = fixture.connectedRecord();
    ASSERT_TRUE(device);
    OpenResult a, b;
    fixture.open(SocketsFixture::options("a"), a);
    fixture.open(SocketsFixture::options("b"), b);
    fixture.dispatcher.runUntilIdle();
    fixture.log.clear();

    fixture.close(SocketsFixture::options("a"));
    fixture.dispatcher.runUntilIdle();
    EXPECT_TRUE(fixture.log.contains("Scheduling a suspend traffic check in 10.50 seconds"));
    fixture.dispatcher.advance(5);
    fixture.close(SocketsFixture::options("b"));
    fixture.dispatcher.runUntilIdle();
    EXPECT_TRUE(fixture.log.contains("Extending suspend traffic check by 5.00 seconds"));

    fixture.dispatcher.advance(10.4);  // 10.5 after the first close: the check waits again
    EXPECT_EQ(fixture.log.count(kCheckLine), 0u);
    EXPECT_FALSE(device->suspendTraffic());
    fixture.dispatcher.advance(0.2);  // 10.5 after the second close
    EXPECT_EQ(fixture.log.count(kCheckLine), 1u);
    EXPECT_TRUE(fixture.log.contains("Suspend traffic check: connections 0 =? suspended connections 0"));
    EXPECT_TRUE(device->suspendTraffic());
    EXPECT_EQ(device->suspendTrafficCheckTime(), 0);
    fixture.dispatcher.advance(60);
    EXPECT_EQ(fixture.log.count(kCheckLine), 1u);
}

TEST(UTunControllerSocketsTest, SuspendAndResumeCheckTheDevicesTraffic) {
    SocketsFixture fixture;
    SVXDeviceConnectionInfo* device = fixture.connectedRecord();
    ASSERT_TRUE(device);
    OpenResult a;
    fixture.open(SocketsFixture::options("a"), a);
    fixture.dispatcher.runUntilIdle();
    EXPECT_FALSE(device->suspendTraffic());
    fixture.log.clear();

    fixture.controller->suspendSocketWithOptions(SocketsFixture::options("a"));
    fixture.dispatcher.runUntilIdle();
    EXPECT_TRUE(fixture.connection("a")->suspended());
    EXPECT_TRUE(device->suspendTraffic());
    EXPECT_EQ(fixture.log.count(kCheckLine), 1u);

    // Already suspended, or unknown: no check.
    fixture.controller->suspendSocketWithOptions(SocketsFixture::options("a"));
    fixture.controller->suspendSocketWithOptions(SocketsFixture::options("unknown"));
    fixture.dispatcher.runUntilIdle();
    EXPECT_EQ(fixture.log.count(kCheckLine), 1u);

    fixture.controller->resumeSocketWithOptions(SocketsFixture::options("a"));
    fixture.dispatcher.runUntilIdle();
    EXPECT_FALSE(fixture.connection("a")->suspended());
    EXPECT_FALSE(device->suspendTraffic());
    EXPECT_EQ(fixture.log.count(kCheckLine), 2u);

    // With "suspendWait" the check comes 10.5 s later.
    fixture.controller->suspendSocketWithOptions(
        SocketsFixture::options("a", {{SVXOpenSocketOptionSuspendWaitKey, Value(true)}}));
    fixture.dispatcher.runUntilIdle();
    EXPECT_FALSE(device->suspendTraffic());
    fixture.dispatcher.advance(10.5);
    EXPECT_TRUE(device->suspendTraffic());
}

TEST(UTunControllerSocketsTest, AClientsCleanUpClosesOnlyItsOwnAnsweredConnections) {
    SocketsFixture fixture;
    SVXDeviceConnectionInfo* device = fixture.connectedRecord();
    ASSERT_TRUE(device);
    const struct {
        const char* name;
        const char* client;
        bool answered;
        bool removed;
    } connections[] = {
        {"mine", "Client-A", true, true},
        {"mine in other case", "client-a", true, true},
        {"not answered yet", "Client-A", false, false},
        {"other client", "Client-B", true, false},
    };
    std::vector<OpenResult> results(std::size(connections));
    for (std::size_t i = 0; i < std::size(connections); ++i)
        fixture.open(SocketsFixture::options(connections[i].name, {{SVXOpenSocketOptionClientIDKey,
                                                                    Value(connections[i].client)}}),
                     results[i]);
    fixture.dispatcher.runUntilIdle();
    for (const auto& c : connections)
        if (c.answered)
            fixture.peerAnswered(fixture.connection(c.name), *device);

    // A second device whose link is down holds a waiting open of the client.
    OpenResult waiting;
    fixture.open(
        SocketsFixture::options("waiting", {{SVXOpenSocketOptionClientIDKey, Value("Client-A")}}, "DEVICE-2"),
        waiting);
    fixture.dispatcher.runUntilIdle();

    fixture.controller->cleanupSocketsForClient("Client-A");
    fixture.dispatcher.runUntilIdle();
    for (std::size_t i = 0; i < std::size(connections); ++i) {
        SCOPED_TRACE(connections[i].name);
        EXPECT_EQ(!fixture.connection(connections[i].name), connections[i].removed);
        if (connections[i].removed) {
            ASSERT_EQ(results[i].calls, 1);
            EXPECT_EQ(results[i].error->code(), 5030);
        }
    }
    EXPECT_EQ(fixture.log.count("close channel control message"), 2u);
    ASSERT_EQ(waiting.calls, 1);
    EXPECT_EQ(waiting.error->code(), 5205);

    fixture.controller->cleanupSocketsForClient("");
    fixture.dispatcher.runUntilIdle();
    EXPECT_TRUE(fixture.log.contains("cleanupSocketsForClient: clientID is nil."));
}

}  // namespace
}  // namespace svx
