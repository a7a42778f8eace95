// The control-message dispatcher between two controllers whose device records' control channels
// are joined by a stream pair: set-ups (crossing, stale, encrypted), and the encryption handshake.
#include <sys/socket.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <vector>

#include "daemon/identity/encryption_controller.h"
#include "daemon/locallink/controller/port_map.h"
#include "daemon/locallink/controller/utun_control_messages.h"
#include "daemon/locallink/controller/utun_controller.h"
#include "daemon/locallink/controller/utun_socket_options.h"
#include "daemon/sessions/srtp/srtp.h"
#include "platform/device_properties.h"
#include "platform/log.h"
#include "platform/manual_dispatcher.h"
#include "platform/network_namespace_child.h"
#include "platform/preferences.h"
#include "platform/scoped_test_root.h"

namespace svx {
namespace {

using Data = platform::Value::Data;

// Both sides file their peer under this one identifier, so a call that names a device takes the
// same value on the watch and on the phone.
constexpr const char* kHzquuid = platform::kSVXDefaultPairedDeviceID;
constexpr std::uint8_t kTCP = 6;
constexpr std::uint8_t kUDP = 17;

// One daemon's controller with the paired device's record, its interface over a descriptor pair.
struct Side {
    // The callbacks built here capture this side's address and references to the shared encryption
    // controller and hash store. The side must therefore stay where it was built, and both shared
    // objects must outlive it. Member initialisers run before this body, so preferences and
    // identity already exist although they are declared further down.
    Side(const char* name, SVXEncryptionController& encryption, platform::SVXMessageHashStore& hashes,
         bool tunInterface = false) {
        SVXUTunController::Collaborators collaborators;
        collaborators.isInternalInstall = [] { return true; };
        collaborators.preferences = preferences.get();
        // By default the interface is one end of a descriptor pair and the other end lands in
        // interfacePeer, so no real network device is needed. With tunInterface set, a real
        // interface is created and interfacePeer stays unset.
        collaborators.makeVirtualInterface = [this, name, tunInterface] {
            return tunInterface
                       ? platform::OqnVirtualInterface::create(platform::kOqnVirtualInterfaceTypeIP)
                       : platform::OqnVirtualInterface::createWithDescriptorPair(name, interfacePeer);
        };
        collaborators.deviceIdentifier = [] { return std::string("0F1E2D3C-4B5A-4978-8695-A4B3C2D1E0F0"); };
        collaborators.controlChannel = SVXUTunControlChannel::Collaborators{
            .transportThread = nullptr,  // the controller's
            .performOnMain =
                [](std::function<void()> work) { platform::Queue::main().async(std::move(work)); },
            .encryptMessageData =
                [&encryption](const Data& message, std::int64_t* type, const std::string& deviceID,
                              std::int32_t* error) {
                    return encryption.encryptMessageData(message, std::nullopt, type, deviceID, 300, error);
                },
            .decryptMessageData =
                [&encryption](const Data& payload, std::int64_t type, const std::string& deviceID,
                              std::int32_t* error) {
                    return encryption.decryptMessageData(payload, std::nullopt, type, deviceID, 300, error);
                },
            .issueGetDependentRequest = [] {},
            .latestIdentityForDataProtectionClass = [this](std::int64_t) { return identity; },
            .messageHashStore = [&hashes]() -> platform::SVXMessageHashStore& { return hashes; },
            .obrelle =
                std::make_shared<const platform::obrelle::Library>(platform::obrelle::Library::linked()),
            .otrController = nullptr,
        };
        controller = std::make_unique<SVXUTunController>(
            platform::Queue::createSerial(std::string(name) + "-link"), nullptr, std::move(collaborators));
        // The record is made on the transport thread, and the block is synchronous, so record is
        // already filled in when the constructor returns.
        onTransport([&] {
            record = controller->setupNewDeviceConnectionInfoForHzquuid(
                kHzquuid, platform::SVXDeviceDefaultPairedDeviceUniqueID, std::nullopt);
        });
    }
    // Returns after the work has run. That is why callers may capture locals by reference and read
    // what the block wrote on the next line.
    void onTransport(const std::function<void()>& work) { controller->transportThread()->addSyncBlock(work); }
    // Dereferences record without a check, so the set-up in the constructor must have produced a
    // record with a control channel.
    SVXUTunControlChannel& channel() { return *record->controlChannel(); }

    // A client's request, as the socket-open path makes it: its connection, then the first set-up.
    std::shared_ptr<SVXGenericConnection> request(const SVXGenericConnectionID& id, std::uint16_t localPort,
                                                  std::uint16_t remotePort, std::int32_t keyLength = 0,
                                                  std::optional<std::size_t> sentKeyLength = std::nullopt) {
        // A keyLength of 0 takes the plain TCP path, any other value the encrypted UDP path.
        // sentKeyLength changes how much key material goes into the message but not what the
        // connection holds: with 60 and 59 the connection is built for 60 bytes and the peer is
        // sent the first 59. It must not exceed the material the connection has.
        std::shared_ptr<SVXGenericConnection> connection;
        onTransport([&] {
            connection = keyLength ? SVXGenericConnection::initWithConnectionID(id, kUDP, keyLength)
                                   : SVXGenericConnection::initWithConnectionID(id, kTCP);
            // Local comes first, then remote, as seen from the requesting side. The peer's
            // connection for the same request carries the two ports swapped.
            connection->setAddressPair(SVXSockAddrWrapperPair(
                platform::SVXSockAddrWrapper::wrapperWithWrapper(record->localSA(), localPort),
                platform::SVXSockAddrWrapper::wrapperWithWrapper(record->remoteSA(), remotePort)));
            // The flags are set by hand because no real socket open runs here. Control sent is
            // claimed just before the message goes out, which leaves control received as the flag
            // that shows the peer's set-up was taken.
            connection->setStateFlags(kSVXGenericConnectionOpened | kSVXGenericConnectionControlSent);
            // Entered before the message is sent, so that the peer's answer, or a crossing
            // request, finds the connection by its ID.
            record->connectionsByID()[id] = connection;
            std::optional<Data> message;
            if (keyLength) {
                // Deriving the SSRC from the local port keeps the two ends apart when both
                // request: port 3000 gives 0x5BB8 and port 5000 gives 0x6388.
                connection->setSSRCSend(0x5000 + localPort);
                connection->setSeqSendStart(0x0100);
                connection->setEncryptionEnabled(true);
                // The table is keyed by the sending SSRC, so the SSRC has to be set before this
                // entry is made.
                SimpleUInt32ToObjectTable_SetObjectForKey(record->outgoingEncryptionTableBySSRC(),
                                                          connection->SSRCSend(), connection);
                // The remote GUID is left out because the peer's is not known yet. An answer, in
                // contrast, names both GUIDs, and the tests below rely on that difference.
                message = createSetupEncryptedChannelMessage(
                    kUDP, localPort, remotePort, connection->localConnectionGUID(), std::nullopt,
                    id.account(), id.service(), id.name(), connection->SSRCSend(), connection->seqSendStart(),
                    std::span(connection->localKeyMaterial(), sentKeyLength.value_or(keyLength)));
            } else {
                message =
                    createSetupChannelMessage(kTCP, localPort, remotePort, connection->localConnectionGUID(),
                                              std::nullopt, id.account(), id.service(), id.name());
            }
            channel().sendMessage(message);
        });
        return connection;
    }
    // Gives null when the ID has no connection. The map is read directly, not through onTransport,
    // so the tests call this after the dispatcher has run.
    std::shared_ptr<SVXGenericConnection> connectionFor(const SVXGenericConnectionID& id) {
        const auto found = record->connectionsByID().find(id);
        return found == record->connectionsByID().end() ? nullptr : found->second;
    }

    // Declared ahead of controller so that it is destroyed after it: the controller is handed a
    // bare pointer to these preferences.
    std::shared_ptr<platform::InMemoryPreferences> preferences =
        std::make_shared<platform::InMemoryPreferences>();
    platform::qlm::UniqueFd interfacePeer;
    // Each side generates an identity of its own, and the collaborator above returns it whatever
    // protection class is asked for.
    platform::obrelle::FullIdentityRef identity =
        platform::obrelle::createFullIdentity(platform::CredentialProtectionClass::Always).value();
    std::unique_ptr<SVXUTunController> controller;
    // Not owned here. The pointer comes from the controller, so it is of no use once the
    // controller is gone.
    SVXDeviceConnectionInfo* record = nullptr;
};

// The two sides, their control channels joined; on real TUN interfaces (in a network namespace of
// the test's own) the internal sockets of their connections really open.
struct TwoSides {
    // The initialiser list names just the two sides, but members are built in declaration order,
    // so the dispatcher, the log, the encryption controller and the hash store are ready before
    // either side uses them.
    explicit TwoSides(bool tunInterfaces = false)
        : watch{"utunW", encryption, hashes, tunInterfaces},
          phone{"utunP", encryption, hashes, tunInterfaces} {
        int fds[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        // Each channel is given one end of the stream, so what one side sends the other reads, in
        // order.
        watch.onTransport([&] { watch.channel().useSocket(fds[0], std::nullopt); });
        phone.onTransport([&] { phone.channel().useSocket(fds[1], std::nullopt); });
        // Lets the work queued by attaching the sockets finish, so that a test starts from two
        // settled channels.
        dispatcher.runUntilIdle();
    }
    // The phone sends the watch a set-up of its own for connection `name`, from port `phonePort`
    // to the watch's port `watchPort`.
    void phoneSetsUp(const std::string& name, std::uint16_t phonePort, std::uint16_t watchPort) {
        // The message goes out without any connection being made on the phone, and its GUID is
        // random. The watch therefore sees a new request from the peer, while the phone has
        // nothing that a reply could belong to.
        phone.onTransport([&] {
            phone.channel().sendMessage(
                createSetupChannelMessage(kUDP, phonePort, watchPort, platform::UUID::random().string(),
                                          std::nullopt, "acct", "com.example.svc", name));
        });
    }
    std::size_t watchConnectionCount() {
        std::size_t count = 0;
        watch.onTransport([&] { count = watch.record->connectionsByID().size(); });
        return count;
    }

    // The order of these members matters. The hash store's file lies under root, and both sides
    // hold references to the encryption controller and the hash store. Destruction runs backwards,
    // so the sides go first and the directory last. Moving a side above what it refers to would
    // leave it with dangling references.
    platform::ScopedTestRoot root;
    platform::ManualDispatcher dispatcher;
    platform::CapturedLog log;
    SVXEncryptionController encryption;
    platform::SVXMessageHashStore hashes{root.path() / "hashes.db"};
    Side watch;
    Side phone;
    const SVXGenericConnectionID id =
        SVXGenericConnectionID::idWithAccount("acct", "com.example.svc", "sock");
};

// Inheriting from TwoSides builds a fresh pair for each test and lets test bodies name watch,
// phone, log and dispatcher directly. The default constructor is used, so these tests run over
// descriptor pairs and need no network namespace.
class UTunControllerDispatcherTest : public ::testing::Test, protected TwoSides {
  protected:
    // The port pair a connection ends up with, as (local, remote).
    static std::pair<std::uint16_t, std::uint16_t> ports(const SVXGenericConnection& connection) {
        // The connection must already have an address pair, since it is dereferenced unchecked.
        return {connection.addressPair()->localAddress().port(),
                connection.addressPair()->remoteAddress().port()};
    }
};

// Both sides ask for the same connection at once: each ends with one connection, complete, knowing
// the other's GUID, on the address pair of the side whose GUID sorts lower; nothing more is sent.
TEST_F(UTunControllerDispatcherTest, CrossingSetupsSettleOnTheLowerGUIDsAddressPair) {
    // The dispatcher is not run between the two requests, so each side makes its own before it
    // handles the other's. Running it here would turn the second request into an ordinary one for
    // a connection that already exists.
    const auto watchConnection = watch.request(id, 3000, 4000);
    const auto phoneConnection = phone.request(id, 5000, 6000);
    dispatcher.runUntilIdle();

    // The GUIDs differ from run to run, so either side may win and the expectation is worked out
    // from them. If the watch's sorts lower, it keeps 3000 to 4000 and the phone moves from 5000
    // to 6000 over to 4000 to 3000. Otherwise the watch moves to 6000 to 5000.
    const bool watchWins = watchConnection->localConnectionGUID() < phoneConnection->localConnectionGUID();
    const std::pair<std::uint16_t, std::uint16_t> winner =
        watchWins ? std::pair{3000, 4000} : std::pair{5000, 6000};
    const std::pair<std::uint16_t, std::uint16_t> mirrored{winner.second, winner.first};
    EXPECT_EQ(ports(*watchConnection), watchWins ? winner : mirrored);
    EXPECT_EQ(ports(*phoneConnection), watchWins ? mirrored : winner);
    for (const auto& [connection, other] :
         {std::pair{watchConnection, phoneConnection}, std::pair{phoneConnection, watchConnection}}) {
        EXPECT_TRUE(connection->stateFlags() & kSVXGenericConnectionControlReceived);
        EXPECT_EQ(connection->remoteConnectionGUID(), other->localConnectionGUID());
    }
    // The objects are the ones the requests made: settling changes a connection in place and does
    // not replace it, so a client holding the pointer keeps the live one.
    EXPECT_EQ(watch.connectionFor(id), watchConnection);
    EXPECT_EQ(phone.connectionFor(id), phoneConnection);
    // Both sides write to the same captured log, so a count of one means that exactly one of them
    // gave way.
    EXPECT_EQ(log.count("- remote wins"), 1u);
    EXPECT_FALSE(log.contains("send setup channel message"));
    // Each is found by its port key.
    EXPECT_EQ(SimpleUInt32ToObjectTable_ObjectForKey_NoRetain(
                  watch.record->connectionsTableByLocalRemotePortKey(),
                  std::uint32_t{ports(*watchConnection).first} << 16 | ports(*watchConnection).second),
              watchConnection.get());
}

// Follows one connection ID through repeated, restarted, outdated and closing messages. The GUIDs
// tell them apart: a set-up without a remote GUID is a new request, one naming the receiver's
// current GUID is an answer, and one naming another GUID belongs to a connection that is gone.
TEST_F(UTunControllerDispatcherTest, APeerThatStartsOverReplacesTheStaleConnection) {
    const auto first = watch.request(id, 3000, 4000);
    dispatcher.runUntilIdle();
    // The phone made its side and answered; the watch took the answer.
    const auto phoneFirst = phone.connectionFor(id);
    ASSERT_TRUE(phoneFirst);
    EXPECT_EQ(phoneFirst->remoteConnectionGUID(), first->localConnectionGUID());
    // The watch asked for 3000 to 4000, so on the phone 4000 is the local port and 3000 the remote
    // one.
    EXPECT_EQ(ports(*phoneFirst), (std::pair<std::uint16_t, std::uint16_t>{4000, 3000}));
    EXPECT_TRUE(first->stateFlags() & kSVXGenericConnectionControlReceived);
    EXPECT_EQ(first->remoteConnectionGUID(), phoneFirst->localConnectionGUID());

    // A second copy of the phone's answer is ignored.
    log.clear();
    // The copy names both current GUIDs, just as a true answer does. What marks it as a repeat is
    // that the watch's connection has already received its control message.
    phone.onTransport([&] {
        phone.channel().sendMessage(
            createSetupChannelMessage(kTCP, 4000, 3000, phoneFirst->localConnectionGUID(),
                                      first->localConnectionGUID(), "acct", "com.example.svc", "sock"));
    });
    dispatcher.runUntilIdle();
    EXPECT_TRUE(log.contains("control message repeated for current connection"));
    EXPECT_EQ(watch.connectionFor(id), first);

    // The watch starts the connection over: the phone drops its complete one and answers anew.
    watch.onTransport([&] { watch.record->connectionsByID().erase(id); });
    // A new connection object brings a new GUID, and that is what the phone finds different from
    // the remote GUID stored in its complete connection. The ports change too, so the old pair is
    // not reused.
    const auto second = watch.request(id, 3002, 4002);
    dispatcher.runUntilIdle();
    EXPECT_TRUE(log.contains("stale connection: closing connection"));
    const auto phoneSecond = phone.connectionFor(id);
    ASSERT_TRUE(phoneSecond);
    // Compares the objects. phoneFirst is still held by this test, so its address cannot have been
    // reused and inequality really means a new connection.
    EXPECT_NE(phoneSecond, phoneFirst);
    EXPECT_EQ(phoneSecond->remoteConnectionGUID(), second->localConnectionGUID());
    EXPECT_EQ(second->remoteConnectionGUID(), phoneSecond->localConnectionGUID());

    // An answer naming a GUID the phone no longer has changes nothing.
    log.clear();
    // The sender's GUID is the current one and just the addressed GUID is outdated, so the message
    // is turned away on that alone.
    watch.onTransport([&] {
        watch.channel().sendMessage(createSetupChannelMessage(kTCP, 3002, 4002, second->localConnectionGUID(),
                                                              phoneFirst->localConnectionGUID(), "acct",
                                                              "com.example.svc", "sock"));
    });
    dispatcher.runUntilIdle();
    EXPECT_TRUE(log.contains("control message not for current connection"));
    EXPECT_EQ(phone.connectionFor(id), phoneSecond);

    // A close from the peer's current connection removes it; one from another GUID does not.
    watch.onTransport([&] {
        // Account, service and name all match the live connection. The ID alone is thus not enough
        // to close it; the sender's GUID must fit as well.
        watch.channel().sendMessage(
            createCloseChannelMessage(std::string("OTHER"), std::nullopt, "acct", "com.example.svc", "sock"));
    });
    dispatcher.runUntilIdle();
    EXPECT_EQ(phone.connectionFor(id), phoneSecond);
    watch.onTransport([&] {
        watch.channel().sendMessage(createCloseChannelMessage(second->localConnectionGUID(),
                                                              phoneSecond->localConnectionGUID(), "acct",
                                                              "com.example.svc", "sock"));
    });
    dispatcher.runUntilIdle();
    EXPECT_EQ(phone.connectionFor(id), nullptr);
    EXPECT_TRUE(log.contains("remote close: closing connection"));
}

// Each side brings half of the key material; both end up with one key, so what one side protects
// the other opens, in both directions.
TEST_F(UTunControllerDispatcherTest, AnEncryptedSetupGivesBothEndsOneKey) {
    // Just the watch is given a key length. The phone makes its connection from the message and
    // sends its own SSRC and key material back in the answer.
    const auto watchConnection = watch.request(id, 3000, 4000, 60);
    dispatcher.runUntilIdle();
    const auto phoneConnection = phone.connectionFor(id);
    ASSERT_TRUE(phoneConnection);
    // Asserted, not expected, because the SSRC checks and the packet round trip below mean nothing
    // until the answer has been taken.
    ASSERT_TRUE(watchConnection->stateFlags() & kSVXGenericConnectionControlReceived);
    EXPECT_EQ(phoneConnection->SSRCRecv(), watchConnection->SSRCSend());
    EXPECT_EQ(watchConnection->SSRCRecv(), phoneConnection->SSRCSend());
    EXPECT_EQ(phoneConnection->seqRecvStart(), watchConnection->seqSendStart());
    // No Hello came: the SRTP protocol version becomes 1.
    EXPECT_EQ(watchConnection->srtpProtocolVersion(), 1);
    // The phone files its connection under the SSRC the watch chose, here 0x5000 + 3000 = 0x5BB8.
    // That lets it find the connection from the SSRC alone.
    EXPECT_EQ(SimpleUInt32ToObjectTable_ObjectForKey_NoRetain(phone.record->incomingEncryptionTableBySSRC(),
                                                              phoneConnection->SSRCRecv()),
              phoneConnection.get());

    const Data plain = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    for (const auto& [from, to] :
         {std::pair{watchConnection, phoneConnection}, std::pair{phoneConnection, watchConnection}}) {
        // The transform works in place, so each direction starts from its own copy of the plain
        // bytes.
        Data bytes = plain;
        // The same 7 is passed when protecting and when opening. Both ends have to use the same
        // value, or the second transform would not restore the bytes.
        ASSERT_EQ(SRTPTransformPacket(from->encryptionState()->SRTPSend, 7, bytes.data(), int(bytes.size())),
                  0);
        // Without this check, a transform that did nothing at all would pass the round trip.
        EXPECT_NE(bytes, plain);
        ASSERT_EQ(SRTPTransformPacket(to->encryptionState()->SRTPRecv, 7, bytes.data(), int(bytes.size())),
                  0);
        EXPECT_EQ(bytes, plain);
    }
}

// Covers two separate refusals: material below the needed length, which leaves the phone without a
// connection, and material of sufficient length that does not match a connection the phone already
// has.
TEST_F(UTunControllerDispatcherTest, ShortOrMismatchedKeyMaterialIsDropped) {
    // 59 bytes: dropped and logged, no connection made.
    (void)watch.request(id, 3000, 4000, 60, 59);
    dispatcher.runUntilIdle();
    EXPECT_TRUE(log.contains("utunP: SetupEncryptedChannel key material of 59 bytes is too short, dropped"));
    EXPECT_EQ(phone.connectionFor(id), nullptr);

    // A crossing request whose key length differs from the phone's own connection's.
    const auto phoneConnection = phone.request(id, 5000, 6000, 64);
    watch.onTransport([&] { watch.record->connectionsByID().erase(id); });
    (void)watch.request(id, 3000, 4000, 60);
    // By now the phone holds a connection with 64 bytes of material and is offered 60. Both
    // requests are queued before this run, so the two cross.
    dispatcher.runUntilIdle();
    EXPECT_TRUE(log.contains("utunP: nonmatching key material length (local:64 remote:60)"));
    // The phone's own connection survives but stays incomplete, because the mismatched set-up does
    // not count as received.
    EXPECT_FALSE(phoneConnection->stateFlags() & kSVXGenericConnectionControlReceived);
}

// The handshake as each side sees it: a receiver that already protects ignores it; otherwise bit 0
// says whether the peer has paired, both bits start protection, and a receiver that has paired
// answers a peer that has not heard so yet.
TEST_F(UTunControllerDispatcherTest, TheEncryptionHandshakeFlagsAsCases) {
    struct Case {
        const char* name;
        bool encrypting;
        bool pairedLocally;
        bool pairedRemotelyBefore;
        std::uint8_t flags;
        // Not consulted in a case that is already encrypting. There the value from before must
        // simply be unchanged.
        bool pairedRemotelyAfter;
        bool answers;
        bool startsEncrypting;
    };
    // Flags 1 with local pairing gives an answer but no protection yet, because the peer has not
    // said it knows of our pairing. Flags 3 starts protection and needs no answer. Flags 2 does
    // neither, as bit 0 is clear. The row with flags 0 begins with the peer recorded as paired,
    // which shows that a clear bit 0 withdraws an earlier pairing.
    const Case cases[] = {
        {"already encrypting", true, true, false, 3, false, false, false},
        {"flags 0 clear paired remotely", false, true, true, 0, false, false, false},
        {"peer paired, we have not", false, false, false, 1, true, false, false},
        {"peer paired, so have we", false, true, false, 1, true, true, false},
        {"both paired", false, true, false, 3, true, false, true},
        {"bit 1 alone", false, true, false, 2, false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A receiver of its own: protection, once on, stays on.
        Side receiver("utunR", encryption, hashes);
        // This receiver's channel is never given a socket, so an answer stays in its outgoing
        // queue, where the check on the description below can count it.
        receiver.onTransport([&] {
            SVXUTunControlChannel& channel = receiver.channel();
            // Supplies the receiver's full identity and the watch's public one, which stands for
            // the peer. They are set before the handshake arrives, so the cases that start
            // protection have both at hand.
            channel.setDefaultPairedDeviceOptions(SVXUTunControlChannel::DefaultPairedDeviceOptions{
                receiver.identity, platform::obrelle::copyPublicIdentity(*watch.identity).value()});
            channel.setIsDefaultPairedDeviceEncrypting(c.encrypting);
            channel.setIsDefaultPairedDevicePairedLocally(c.pairedLocally);
            channel.setIsDefaultPairedDevicePairedRemotely(c.pairedRemotelyBefore);
        });
        log.clear();
        receiver.onTransport([&] {
            // Handed straight to the controller, past any socket. The message is two bytes: the
            // type, then the flags.
            receiver.controller->receiveControlChannelMessage(Data{UTCMType_EncryptControlChannel, c.flags},
                                                              kHzquuid, std::nullopt);
        });
        EXPECT_EQ(receiver.channel().isDefaultPairedDevicePairedRemotely(),
                  c.encrypting ? c.pairedRemotelyBefore : c.pairedRemotelyAfter);
        EXPECT_EQ(log.contains("sending control message: encrypt control channel (1, 1)"), c.answers);
        EXPECT_EQ(log.contains("UTunController control channel asked to encrypt"), c.startsEncrypting);
        EXPECT_EQ(receiver.channel().isDefaultPairedDeviceEncrypting(), c.encrypting || c.startsEncrypting);
        EXPECT_THAT(
            receiver.channel().description(),
            ::testing::HasSubstr(c.answers ? "outgoingPriorityMessages[1]" : "outgoingPriorityMessages[0]"));
        // Runs what the receiver left queued while it still exists, since it is destroyed at the
        // end of this pass.
        dispatcher.runUntilIdle();
    }
}

TEST_F(UTunControllerDispatcherTest, AHelloUpdatesTheRecordAndTheVersionCache) {
    SVXUTunHelloMessage hello;
    hello.controlChannelVersion = "1";
    hello.productName = "Phone";
    hello.instanceID = SVXUTunHelloMessage::UUIDBytes{9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9};
    hello.capabilityFlags = 0x21;
    hello.serviceMinCompatibilityVersion = 3;
    hello.maxCompatibilityVersion = 4;
    // The stored 7 deliberately differs from the 4 in the Hello, so the log line checked below
    // shows which of the two was used.
    ASSERT_TRUE(
        watch.preferences->setValue("pairedMaxCompatibilityVersion", platform::Value(7), "com.orvale.svx"));
    // Before any Hello the version is absent, not a default. The check after the Hello thus proves
    // that the message set it.
    EXPECT_EQ(watch.controller->controlChannelVersionForHzquuid(kHzquuid), std::nullopt);
    phone.onTransport([&] { phone.channel().sendMessage(writeHelloMessage(hello)); });
    dispatcher.runUntilIdle();
    // The version is read back from two places, by device through the controller and from the
    // record itself, since a Hello has to update both.
    EXPECT_EQ(watch.controller->controlChannelVersionForHzquuid(kHzquuid), "1");
    EXPECT_EQ(watch.record->controlChannelVersion(), "1");
    EXPECT_EQ(watch.record->instanceID(), *hello.instanceID);
    EXPECT_EQ(watch.record->capabilityFlags(), 0x21u);
    EXPECT_EQ(watch.record->serviceMinCompatibilityVersion(), 3u);
    // The 7 is the watch's stored preference and not the Hello's 4. No minimum was stored, and the
    // line shows 0, not the Hello's 3.
    EXPECT_TRUE(log.contains("minCompatibilityVersion: 0 maxCompatibilityVersion: 7"));

    // Without a version the fields still count, the rest does not.
    hello.controlChannelVersion.reset();
    // A value other than the earlier 0x21, so that the update can be seen although the version is
    // missing.
    hello.capabilityFlags = 0x3F;
    phone.onTransport([&] { phone.channel().sendMessage(writeHelloMessage(hello)); });
    dispatcher.runUntilIdle();
    EXPECT_TRUE(log.contains("utunW: control message: hello control channel version is nil"));
    EXPECT_EQ(watch.record->capabilityFlags(), 0x3Fu);
    // A Hello without a version does not erase the one learned before.
    EXPECT_EQ(watch.controller->controlChannelVersionForHzquuid(kHzquuid), "1");

    // A peer of version "1" leaves the SRTP protocol version as it was.
    const auto connection = watch.request(id, 3000, 4000, 60);
    dispatcher.runUntilIdle();
    ASSERT_TRUE(phone.connectionFor(id));
    EXPECT_EQ(phone.connectionFor(id)->srtpProtocolVersion(), 1);  // the watch sent no Hello
    // The watch heard version "1" from the phone, so its end stays at 0, while the phone heard
    // nothing and went to 1. The value depends on what each end has received, so the two ends of
    // one connection can differ.
    EXPECT_EQ(connection->srtpProtocolVersion(), 0);
}

// Compression requests and answers reach the negotiation through the dispatcher: one side's request
// gives the peer its decompression context, the answer gives the requester its compression context.
TEST_F(UTunControllerDispatcherTest, CompressionMessagesNegotiateAContextBetweenTheControllers) {
    // The connection has to exist on both sides before compression is negotiated, hence the run
    // and the assertion ahead of the request.
    const auto watchConnection = watch.request(id, 3000, 4000);
    dispatcher.runUntilIdle();
    const auto phoneConnection = phone.connectionFor(id);
    ASSERT_TRUE(phoneConnection);
    watch.onTransport(
        [&] { SVXUTunController::startCompressionForConnection(watchConnection.get(), watch.record); });
    dispatcher.runUntilIdle();

    // References into the two connections, which the shared pointers above keep alive to the end
    // of the test.
    const SVXHCInfo& sending = watchConnection->compressionInfo();
    const SVXHCInfo& receiving = phoneConnection->compressionInfo();
    EXPECT_EQ(sending.state(), 2);
    EXPECT_NE(sending.localContext(), nullptr);
    EXPECT_NE(sending.localCID(), 0);
    // The identifier the requester picked for sending is the one the peer must expect when
    // receiving. If the two differed, the peer could not match packets to its context.
    EXPECT_EQ(receiving.remoteCID(), sending.localCID());
    EXPECT_NE(receiving.remoteContext(), nullptr);
    // The phone's own direction is negotiated by its own request only.
    EXPECT_EQ(receiving.state(), 0);
    EXPECT_EQ(receiving.localContext(), nullptr);
    EXPECT_TRUE(log.contains("compression_req (1) acknowledged!"));
}

// Adds nothing to its base class. The tests need an object to pass as the link that came up, and
// no events come from it.
class NoLink : public SVXLinkEventSource {};

// Without a channel put in its place, the negotiation rides on the default paired device's record's
// channel once its link is up (dropping it while the link is down is the OTR tests' part).
TEST_F(UTunControllerDispatcherTest, OTRNegotiationGoesOverTheRecordsChannelOnceItsLinkIsUp) {
    NoLink link;
    SVXUTunController& controller = *watch.controller;
    // The link has to be reported up before the message is handed over, or the negotiation would
    // be dropped.
    watch.onTransport([&] { controller.linkDidConnectForDeviceUniqueID(link, std::nullopt, kHzquuid); });
    controller.sendOTRNegotiationMessage("svxotr-300-2", 6, Data{1, 2});
    dispatcher.runUntilIdle();
    // The line is written on receipt, so it proves that the message crossed the stream to the
    // phone. The count is the 6 passed above, printed in eight digits.
    EXPECT_TRUE(
        log.contains("got control message: OTRNegotiationData (24B) for svxotr-300-2, count:00000006"));
}

TEST_F(UTunControllerDispatcherTest, InvalidTypesAndEmptyMessagesAreDropped) {
    // The braces list bytes: Data{0} is one zero byte, and Data{12, 1} is the byte 12 followed by
    // the byte 1. The three messages thus cover no type byte at all, a type below the valid range
    // and one above it.
    for (const Data& message : {Data{}, Data{0}, Data{12, 1}}) {
        watch.onTransport(
            [&] { watch.controller->receiveControlChannelMessage(message, kHzquuid, std::nullopt); });
    }
    EXPECT_TRUE(log.contains("utunW: control message too small"));
    EXPECT_TRUE(log.contains("utunW: got invalid control message 0"));
    EXPECT_TRUE(log.contains("utunW: got invalid control message 12"));
}

// Listing the directory opens a descriptor that is itself counted. Every call includes it, so it
// cancels out when two counts are compared.
std::size_t openDescriptorCount() {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
        ++count;
    return count;
}

// A peer that floods set-ups on real interfaces: the watch keeps a bounded number of connections
// waiting for a client, so its descriptors stay bounded; the refusals make one log line; and at
// the time-out every unclaimed one is closed with its sockets.
TEST(UTunControllerPeerConnectionsTest, AFloodOfSetUpsKeepsDescriptorsBoundedUntilTheTimeOutClosesThem) {
    // The checks in this body report by returning a text, which comes back as outcome.failure and
    // is compared at the end.
    const auto outcome = platform::NetworkNamespaceChild::run([]() -> std::string {
        TwoSides sides(true);
        if (!sides.watch.record || !sides.watch.record->vifRef())
            return "no record on a TUN interface";
        // Taken once both sides are up, so their interfaces, databases and stream pair are not
        // mistaken for growth.
        const std::size_t before = openDescriptorCount();
        for (int i = 0; i < 1000; ++i) {
            // Names and phone ports all differ, with ports running from 3000 to 3999, so no set-up
            // is refused for clashing with an earlier one. What stops them is the limit on waiting
            // connections.
            sides.phoneSetsUp("flood-" + std::to_string(i), static_cast<std::uint16_t>(3000 + i), 1025);
            // Draining after every fiftieth message has the watch handle the flood in batches, so
            // the set-ups do not all pile up in the stream.
            if (i % 50 == 0)
                sides.dispatcher.runUntilIdle();
        }
        sides.dispatcher.runUntilIdle();
        // Of the 1000 requests 64 are kept and 936 refused, yet the refusals may add just one line
        // to the log.
        const std::size_t waiting = sides.watchConnectionCount();
        const std::size_t during = openDescriptorCount();
        if (waiting != 64)
            return "the watch keeps " + std::to_string(waiting) + " of the peer's connections";
        // Each waiting connection holds its socket and the copy a client would get.
        if (during > before + 2 * 64 + 8)
            return "descriptors grew from " + std::to_string(before) + " to " + std::to_string(during);
        if (sides.log.count("refusing the peer's set-up") != 1)
            return "the refusals made " + std::to_string(sides.log.count("refusing the peer's set-up")) +
                   " log lines";
        // The two steps bracket the limit: at 29 all 64 must still be there, and at 30 none may be
        // left.
        sides.dispatcher.advance(29);
        if (sides.watchConnectionCount() != 64)
            return "connections closed before the time-out";
        sides.dispatcher.advance(1);
        if (sides.watchConnectionCount() != 0)
            return std::to_string(sides.watchConnectionCount()) +
                   " unclaimed connections outlived the time-out";
        // Removing the connections from the map is not enough; their sockets must be closed too.
        // The same 8 descriptors of slack apply as before.
        if (openDescriptorCount() > before + 8)
            return "the closed connections kept their descriptors";
        return "";
    });
    // Checked before the failure text, so that a machine which cannot provide the namespace skips
    // the test.
    if (!outcome.skipReason.empty())
        GTEST_SKIP() << outcome.skipReason;
    EXPECT_EQ(outcome.failure, "");
}

// A connection a client claims before the time-out stays; the one nobody claims is closed then.
TEST_F(UTunControllerDispatcherTest, OnlyTheUnclaimedPeerConnectionClosesAtTheTimeOut) {
    // Both aim at the watch's port 1025 but come from different phone ports. The pairs differ, so
    // the second is not refused.
    phoneSetsUp("claimed", 3000, 1025);
    phoneSetsUp("unclaimed", 3001, 1025);
    dispatcher.runUntilIdle();
    const auto claimedID = SVXGenericConnectionID::idWithAccount("acct", "com.example.svc", "claimed");
    const auto claimed = watch.connectionFor(claimedID);
    ASSERT_TRUE(claimed);
    ASSERT_TRUE(
        watch.connectionFor(SVXGenericConnectionID::idWithAccount("acct", "com.example.svc", "unclaimed")));
    // The client's open is taken once the link is up.
    NoLink link;
    watch.onTransport(
        [&] { watch.controller->linkDidConnectForDeviceUniqueID(link, std::nullopt, kHzquuid); });
    int answers = 0;
    // Account, service and stream name together equal claimedID, and that is how the open finds
    // the waiting connection instead of making a new one.
    watch.controller->openSocketWithOptions(
        platform::Value::Dict{{SVXOpenSocketOptionHzqUUIDKey, platform::Value(kHzquuid)},
                              {SVXOpenSocketOptionDeviceUniqueIDKey,
                               platform::Value(platform::SVXDeviceDefaultPairedDeviceUniqueID)},
                              {SVXOpenSocketOptionAccountKey, platform::Value("acct")},
                              {SVXOpenSocketOptionServiceKey, platform::Value("com.example.svc")},
                              {SVXOpenSocketOptionStreamNameKey, platform::Value("claimed")}},
        nullptr,
        [&answers](const std::optional<std::string>&, std::uint64_t, const std::uint8_t*, std::uint16_t,
                   int socket, const std::optional<platform::Error>&) {
            ++answers;
            // A descriptor passed to this callback is the receiver's to close. A negative value
            // means there is none.
            if (socket >= 0)
                ::close(socket);
        });
    // This step also carries out the queued open, so the claim happens before the time-out. At
    // 29.5 both connections are still there, and the next step, to 30.5, passes the limit of 30.
    dispatcher.advance(29.5);
    EXPECT_EQ(watchConnectionCount(), 2u);
    dispatcher.advance(1);
    // Still the same object, so claiming a connection neither replaces it nor leaves its time-out
    // running.
    EXPECT_EQ(watch.connectionFor(claimedID), claimed);
    EXPECT_FALSE(
        watch.connectionFor(SVXGenericConnectionID::idWithAccount("acct", "com.example.svc", "unclaimed")));
    EXPECT_EQ(log.count("unclaimed connection: closing connection"), 1u);
    // The open is answered exactly once, and passing the time-out does not bring a second answer.
    EXPECT_EQ(answers, 1);
}

// A set-up naming ports another connection holds is refused with one line, and the holder keeps its
// entry in the port table.
TEST(UTunControllerPeerConnectionsTest, ASetUpOnTakenPortsIsRefusedAndLeavesTheHolder) {
    // Each row gives the intruder's two ports and a step that first takes them. A full match of
    // both ports is not required: 5000 to 1024 is refused because of its local port alone, and in
    // the last row no connection holds 3002, which is merely marked as used in the port map.
    const struct {
        const char* name;
        std::uint16_t phonePort, watchPort;
        std::function<void(TwoSides&)> arrange;
    } cases[] = {
        {"the control channel's ports", 1024, 1024, [](TwoSides&) {}},
        {"the control channel's local port", 5000, 1024, [](TwoSides&) {}},
        {"another peer connection's ports", 5000, 1025,
         [](TwoSides& sides) { sides.phoneSetsUp("first", 5000, 1025); }},
        {"a complete local connection's ports", 4001, 3001,
         [](TwoSides& sides) { sides.watch.request(sides.id, 3001, 4001); }},
        {"a port a local connection drew", 4002, 3002,
         [](TwoSides& sides) {
             sides.watch.onTransport([&] { SVXPortMap_MarkPortUsed(sides.watch.record->portMap(), 3002); });
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh pair for each row, so the ports and the single refusal line of one case cannot
        // affect the next.
        TwoSides sides;
        c.arrange(sides);
        sides.dispatcher.runUntilIdle();
        // The local port fills the upper 16 bits and the remote port the lower, from the watch's
        // point of view: 1025 and 5000 give 0x04011388.
        const std::uint32_t key = std::uint32_t{c.watchPort} << 16 | c.phonePort;
        const SVXGenericConnection* holder = nullptr;
        std::size_t before = 0;
        sides.watch.onTransport([&] {
            // May be null, as in the row where a port is just marked used. The comparison at the
            // end then proves that the intruder was not entered under the key.
            holder = SimpleUInt32ToObjectTable_ObjectForKey_NoRetain(
                sides.watch.record->connectionsTableByLocalRemotePortKey(), key);
            before = sides.watch.record->connectionsByID().size();
        });
        // Cleared after the arrangement has settled, so that the single refusal counted below is
        // the intruder's.
        sides.log.clear();
        sides.phoneSetsUp("intruder", c.phonePort, c.watchPort);
        sides.dispatcher.runUntilIdle();
        EXPECT_EQ(sides.log.count("refusing the peer's set-up"), 1u);
        EXPECT_FALSE(sides.watch.connectionFor(
            SVXGenericConnectionID::idWithAccount("acct", "com.example.svc", "intruder")));
        // An unchanged count shows that the refusal neither added a connection nor removed one
        // that was already there.
        EXPECT_EQ(sides.watchConnectionCount(), before);
        sides.watch.onTransport([&] {
            EXPECT_EQ(SimpleUInt32ToObjectTable_ObjectForKey_NoRetain(
                          sides.watch.record->connectionsTableByLocalRemotePortKey(), key),
                      holder);
        });
    }
}

}  // namespace
}  // namespace svx
