#include <fcntl.h>
#include <linux/kcmp.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "daemon/sessions/session.h"
#include "daemon/sessions/session_test_harness.h"
#include "platform/peer_uri.h"
#include "platform/qlm_invocation.h"
#include "platform/sendrik.h"

namespace svx {
namespace {

using platform::Value;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::SessionHarness;

// Two media engines joined back to back: what one sends, the other's connection receives. Every
// datagram put on the wire is kept.
class JoinedEngine : public platform::Sendrik {
  public:
    void setDelegate(std::weak_ptr<platform::SendrikDelegate> d) override { delegate = std::move(d); }
    std::int32_t initializeNewCall() override { return 1; }
    void setPeerCN(const std::string&, std::int32_t) override {}
    void inviteDictionaryForCallID(std::int32_t, const std::optional<Value::Dict>&, double, InviteCompletion,
                                   platform::Queue&) override {}
    void setPeerProtocolVersion(std::uint32_t, std::int32_t) override {}
    bool startConnectionWithCallID(std::int32_t, const std::optional<Value::Dict>&, bool,
                                   const std::optional<Value::Dict>&, bool, const platform::VCCapabilities&,
                                   std::optional<platform::Error>&) override {
        return true;
    }
    void stopCallID(std::int32_t) override {}
    bool sendData(const Value::Data& data, std::int32_t callID, bool) override {
        wire.push_back(data);
        if (auto other = partner.lock())
            if (auto target = other->delegate.lock())
                target->conferenceDidReceiveData(*other, data, callID);
        return true;
    }
    std::uint32_t natType() const override { return 0; }

    std::weak_ptr<platform::SendrikDelegate> delegate;
    std::weak_ptr<JoinedEngine> partner;
    std::vector<Value::Data> wire;
};

// One end of a datagram socket pair for the session, the other for the test (as the client).
struct ClientSocket {
    platform::qlm::UniqueFd sessionEnd;
    platform::qlm::UniqueFd clientEnd;
    static ClientSocket make() {
        int fds[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, fds), 0);
        return {platform::qlm::UniqueFd(fds[0]), platform::qlm::UniqueFd(fds[1])};
    }
};

void write(const platform::qlm::UniqueFd& fd, const Value::Data& data) {
    ASSERT_EQ(::send(fd.get(), data.data(), data.size(), 0), static_cast<ssize_t>(data.size()));
}

// The datagrams waiting on the socket, in order.
std::vector<Value::Data> readAll(const platform::qlm::UniqueFd& fd) {
    std::vector<Value::Data> got;
    for (;;) {
        Value::Data buffer(2048);
        const ssize_t n = ::recv(fd.get(), buffer.data(), buffer.size(), MSG_DONTWAIT);
        if (n < 0)
            return got;
        buffer.resize(static_cast<std::size_t>(n));
        got.push_back(std::move(buffer));
    }
}

bool isOpen(int fd) {
    return ::fcntl(fd, F_GETFD) != -1;
}

// A descriptor handed to the session, watched through a duplicate of our own: once the session
// closes it, another thread of the test process may open something under the same number.
class GivenDescriptor {
public:
    explicit GivenDescriptor(int fd) : m_number(fd), m_probe(::fcntl(fd, F_DUPFD_CLOEXEC, 0)) {}
    ~GivenDescriptor() {
        if (m_probe >= 0)
            ::close(m_probe);
    }
    GivenDescriptor(const GivenDescriptor&) = delete;
    GivenDescriptor& operator=(const GivenDescriptor&) = delete;

    // Whether the number still names the file the session was given.
    bool stillOpen() const {
        if (!isOpen(m_number))
            return false;
        const pid_t self = ::getpid();
        const long same = ::syscall(SYS_kcmp, self, self, KCMP_FILE, m_number, m_probe);
        if (same >= 0)
            return same == 0;
        // Without kcmp, the inode tells all but two anonymous files apart.
        struct stat given {}, now {};
        return ::fstat(m_probe, &given) == 0 && ::fstat(m_number, &now) == 0 &&
               given.st_dev == now.st_dev && given.st_ino == now.st_ino;
    }

private:
    int m_number;
    int m_probe;
};

// The listener ID of the client that sends the sessions their sockets.
constexpr const char* kOwner = "client-1";

Value::Data bytes(std::size_t length, std::uint8_t first = 0) {
    Value::Data data(length);
    for (std::size_t i = 0; i < length; ++i)
        data[i] = static_cast<std::uint8_t>(first + i);
    return data;
}

SVXDSession::KeyMaterial sharedKey() {
    SVXDSession::KeyMaterial key;
    for (std::size_t i = 0; i < key.size(); ++i)
        key[i] = static_cast<std::uint8_t>(0x5A ^ i);
    return key;
}

// Two legacy sessions of one call, their media connections on joined engines and their clients on
// socket pairs; SRTP is set up on both when asked, with the sequence numbers given.
class SessionRelayTest : public ::testing::Test {
  protected:
    SessionRelayTest() {
        platform::Sendrik::setEngineClassForTesting([this]() -> std::shared_ptr<platform::Sendrik> {
            auto engine = std::make_shared<JoinedEngine>();
            engines.push_back(engine);
            if (engines.size() == 2) {
                engines[0]->partner = engines[1];
                engines[1]->partner = engines[0];
            }
            return engine;
        });
        inviter = h.makeSession(true, false, {testing::kSessionPeer}, "S1");
        receiver = h.makeSession(false, false, {testing::kSessionPeer}, "S1");
        inviter->startListeningOnClientSocket(kOwner, std::move(inviterClient.sessionEnd), true);
        receiver->startListeningOnClientSocket(kOwner, std::move(receiverClient.sessionEnd), true);
    }
    ~SessionRelayTest() override { platform::Sendrik::setEngineClassForTesting(std::nullopt); }

    void setUpSRTP(std::uint16_t inviterSeq, std::uint16_t receiverSeq) {
        inviter->setKeyMaterial(sharedKey());
        receiver->setKeyMaterial(sharedKey());
        inviter->setSSRCRecv(0xB0B0B0B0);
        inviter->setSeqRecvStart(receiverSeq);
        receiver->setSSRCRecv(0xA0A0A0A0);
        receiver->setSeqRecvStart(inviterSeq);
        ASSERT_TRUE(inviter->setupEncryption(0xA0A0A0A0, inviterSeq));
        ASSERT_TRUE(receiver->setupEncryption(0xB0B0B0B0, receiverSeq));
        // The key material does not outlive the set-up.
        EXPECT_EQ(inviter->keyMaterial(), SVXDSession::KeyMaterial{});
        EXPECT_EQ(receiver->keyMaterial(), SVXDSession::KeyMaterial{});
    }

    SessionHarness h;
    std::vector<std::shared_ptr<JoinedEngine>> engines;
    ClientSocket inviterClient = ClientSocket::make();
    ClientSocket receiverClient = ClientSocket::make();
    std::shared_ptr<SVXDSession> inviter;
    std::shared_ptr<SVXDSession> receiver;
};

// A datagram goes client, SRTP, peer and back unchanged; on the wire it is protected behind its
// header, which carries the sender's sequence number.
TEST_F(SessionRelayTest, DatagramsCrossProtectedAndArriveUnchanged) {
    setUpSRTP(0x1234, 0x0042);
    const Value::Data hello = bytes(20, 'a');
    write(inviterClient.clientEnd, hello);
    h.dispatcher.runUntilIdle();
    EXPECT_THAT(readAll(receiverClient.clientEnd), ElementsAre(hello));
    ASSERT_EQ(engines[0]->wire.size(), 1u);
    const Value::Data& packet = engines[0]->wire[0];
    ASSERT_EQ(packet.size(), hello.size() + 4);
    EXPECT_THAT(Value::Data(packet.begin(), packet.begin() + 4), ElementsAre(0xE0, 0x00, 0x12, 0x34));
    EXPECT_NE(Value::Data(packet.begin() + 4, packet.end()), hello);

    const Value::Data reply = bytes(1, 'z');
    write(receiverClient.clientEnd, reply);
    h.dispatcher.runUntilIdle();
    EXPECT_THAT(readAll(inviterClient.clientEnd), ElementsAre(reply));
    ASSERT_EQ(engines[1]->wire.size(), 1u);
    EXPECT_THAT(Value::Data(engines[1]->wire[0].begin(), engines[1]->wire[0].begin() + 4),
                ElementsAre(0xE0, 0x00, 0x00, 0x42));
    EXPECT_EQ(inviter->state(), kSVXDSessionStateCreatedAsInitiator);
}

// Before SRTP is set up datagrams pass both ways as they are, without header.
TEST_F(SessionRelayTest, BeforeSRTPDatagramsPassUnchanged) {
    const Value::Data plain = bytes(3);
    write(inviterClient.clientEnd, plain);
    h.dispatcher.runUntilIdle();
    EXPECT_THAT(engines[0]->wire, ElementsAre(plain));
    EXPECT_THAT(readAll(receiverClient.clientEnd), ElementsAre(plain));
}

// The sequence number advances by one per datagram and wraps from 65535 to 0; the peer still
// reads each one.
TEST_F(SessionRelayTest, TheSequenceNumberWraps) {
    setUpSRTP(0xFFFE, 7);
    std::vector<Value::Data> sent;
    for (std::uint8_t i = 0; i < 3; ++i) {
        sent.push_back(bytes(8, static_cast<std::uint8_t>(i * 16)));
        write(inviterClient.clientEnd, sent.back());
        h.dispatcher.runUntilIdle();
    }
    ASSERT_EQ(engines[0]->wire.size(), 3u);
    std::vector<std::uint16_t> sequences;
    for (const auto& packet : engines[0]->wire)
        sequences.push_back(static_cast<std::uint16_t>((packet[2] << 8) | packet[3]));
    EXPECT_THAT(sequences, ElementsAre(0xFFFE, 0xFFFF, 0x0000));
    EXPECT_EQ(readAll(receiverClient.clientEnd), sent);
}

// What the peer sends is checked before the client sees it.
TEST_F(SessionRelayTest, PeerDatagramsAreCheckedForLengthAndMagic) {
    struct Case {
        const char* name;
        Value::Data packet;
        std::optional<std::size_t> clientGets;  // none: the client gets nothing
        std::uint32_t reason;
    };
    auto packet = [](std::size_t length, std::uint8_t second = 0x00) {
        Value::Data data = bytes(length);
        data[0] = 0xE0;
        data[1] = second;
        return data;
    };
    const Case cases[] = {
        {"1472 bytes, the most", packet(1472), 1468, kSVXDSessionEndReasonNone},
        {"1473 bytes", packet(1473), std::nullopt, kSVXDSessionEndReasonBadMediaData},
        {"header only", packet(4), std::nullopt, kSVXDSessionEndReasonBadMediaData},
        {"header and one byte", packet(5), 1, kSVXDSessionEndReasonNone},
        {"wrong magic", packet(40, 0x01), std::nullopt, kSVXDSessionEndReasonNone},
    };
    setUpSRTP(1, 2);
    auto connection = SVXSessionConnection::create();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        receiver->connectionReceivedData(*connection, c.packet);
        h.dispatcher.runUntilIdle();
        const auto got = readAll(receiverClient.clientEnd);
        if (c.clientGets) {
            ASSERT_EQ(got.size(), 1u);
            EXPECT_EQ(got[0].size(), *c.clientGets);
        } else {
            EXPECT_THAT(got, IsEmpty());
        }
        EXPECT_EQ(receiver->reason(), c.reason);
        if (c.reason != kSVXDSessionEndReasonNone)
            break;  // the rest would reach an ended session
    }
    EXPECT_TRUE(h.log.contains("Data size is bigger than 1472, ending call..."));
}

TEST_F(SessionRelayTest, AShortPeerDatagramEndsTheSessionAndWrongMagicIsOnlyLogged) {
    setUpSRTP(1, 2);
    auto connection = SVXSessionConnection::create();
    receiver->connectionReceivedData(*connection, {0xE0, 0x01, 0, 0, 9});
    EXPECT_TRUE(h.log.contains("Magic number doesn't match 0xe001, ignoring..."));
    EXPECT_EQ(receiver->reason(), kSVXDSessionEndReasonNone);
    receiver->connectionReceivedData(*connection, {0xE0, 0x00, 0, 0});
    EXPECT_EQ(receiver->reason(), kSVXDSessionEndReasonBadMediaData);
    EXPECT_TRUE(h.log.contains("Data size is too small, ending call..."));
}

// A second client socket is neither used nor kept: it is closed and the first one still relays.
TEST_F(SessionRelayTest, ASecondClientSocketIsClosed) {
    ClientSocket second = ClientSocket::make();
    const GivenDescriptor given(second.sessionEnd.get());
    inviter->startListeningOnClientSocket(kOwner, std::move(second.sessionEnd), true);
    EXPECT_FALSE(given.stillOpen());
    EXPECT_TRUE(h.log.contains("SVXDSession - We're already listening on socket"));
    write(inviterClient.clientEnd, bytes(2));
    h.dispatcher.runUntilIdle();
    EXPECT_EQ(engines[0]->wire.size(), 1u);
}

// The socket is the owner's to give: another client of the same service gets its socket closed
// and leaves the session as it was; a session without an owner goes to the first claimant.
TEST(SessionDataPathTest, OnlyTheOwnerGivesTheClientSocket) {
    struct Case {
        const char* name;
        std::string owner;
        std::string claimant;
        bool taken;
        std::string ownerAfter;
    };
    const Case cases[] = {
        {"the owner, letter case aside", "Client-1", "client-1", true, "Client-1"},
        {"another client of the service", "client-1", "client-2", false, "client-1"},
        {"the first claimant of a session without owner", "", "client-2", true, "client-2"},
        {"an unknown caller", "", "", false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SessionHarness h;
        auto session = h.makeSession(true, false);
        session->setClientID(c.owner);
        ClientSocket socket = ClientSocket::make();
        const GivenDescriptor given(socket.sessionEnd.get());
        session->startListeningOnClientSocket(c.claimant, std::move(socket.sessionEnd), true);
        EXPECT_EQ(session->hasClientSocket(), c.taken);
        EXPECT_EQ(given.stillOpen(), c.taken);
        EXPECT_EQ(session->clientID(), c.ownerAfter);
        EXPECT_EQ(h.log.contains("it is not the session's owner"), !c.taken);
    }
}

// Only a stream or datagram socket can be the session's: a directory, /dev/null, a regular file, a
// FIFO, an eventfd or a socket of another family is closed with a line, makes no one the owner and
// leaves the owner's real socket to be taken afterwards.
TEST(SessionDataPathTest, ADescriptorThatIsNoSessionSocketIsRefusedAndDoesNotBlockTheOwners) {
    SessionHarness h;
    auto session = h.makeSession(true, false);
    int fifo[2];
    ASSERT_EQ(::pipe(fifo), 0);
    platform::qlm::UniqueFd fifoWriteEnd(fifo[1]);
    const std::pair<const char*, int> refused[] = {
        {"a directory", ::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC)},
        {"/dev/null", ::open("/dev/null", O_RDWR | O_CLOEXEC)},
        {"a regular file", ::open("/proc/self/status", O_RDONLY | O_CLOEXEC)},
        {"a FIFO", fifo[0]},
        {"an eventfd", ::eventfd(0, EFD_CLOEXEC)},
        {"a netlink socket", ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, 0)},
    };
    for (const auto& [name, fd] : refused) {
        SCOPED_TRACE(name);
        ASSERT_GE(fd, 0);
        const GivenDescriptor given(fd);
        session->startListeningOnClientSocket("stranger", platform::qlm::UniqueFd(fd), true);
        EXPECT_FALSE(given.stillOpen());
        EXPECT_FALSE(session->hasClientSocket());
        EXPECT_EQ(session->clientID(), "");
    }
    EXPECT_EQ(h.log.count("as the socket of session"), std::size(refused));
    EXPECT_FALSE(h.log.contains("We're already listening on socket"));

    ClientSocket socket = ClientSocket::make();
    session->startListeningOnClientSocket("owner", std::move(socket.sessionEnd), true);
    EXPECT_TRUE(session->hasClientSocket());
    EXPECT_EQ(session->clientID(), "owner");
}

// The session's end closes the client's socket: the client reads the end of its stream of
// datagrams as a closed peer.
TEST_F(SessionRelayTest, TheEndLetsTheClientSocketGo) {
    inviter->endSession();
    h.dispatcher.runUntilIdle();
    EXPECT_FALSE(inviter->hasClientSocket());
    EXPECT_EQ(::send(inviterClient.clientEnd.get(), "x", 1, MSG_DONTWAIT | MSG_NOSIGNAL), -1);
}

// A tunnel session carries nothing itself: a client socket sent to it is closed, descriptor 0
// as well.
TEST(SessionDataPathTest, ATunnelSessionClosesAClientSocket) {
    SessionHarness h;
    auto session = h.makeSession(true, true);
    ClientSocket socket = ClientSocket::make();
    const GivenDescriptor given(socket.sessionEnd.get());
    session->startListeningOnClientSocket(kOwner, std::move(socket.sessionEnd), false);
    EXPECT_FALSE(given.stillOpen());
    EXPECT_FALSE(session->hasClientSocket());

    // Standard input stands aside for the time of the call.
    const int savedInput = ::dup(0);
    ASSERT_GE(savedInput, 0);
    ClientSocket zero = ClientSocket::make();
    ASSERT_EQ(::dup2(zero.sessionEnd.get(), 0), 0);
    session->startListeningOnClientSocket(kOwner, platform::qlm::UniqueFd(0), false);
    const bool zeroOpen = isOpen(0);
    ASSERT_EQ(::dup2(savedInput, 0), 0);
    ::close(savedInput);
    EXPECT_FALSE(zeroOpen);
}

// The device socket goes to the session's owner alone, holding the private entitlement; without
// one (or without a socket) the session ends with 10.
TEST(SessionDataPathTest, TheDeviceSocketGoesToTheOwnerOnly) {
    struct Case {
        const char* name;
        std::string clientID;
        bool openFails;
        bool handedOver;
    };
    const Case cases[] = {
        {"owner with the entitlement", testing::kSessionOwner, false, true},
        {"owner without the entitlement", "another-client", false, false},
        {"no owner", "", false, false},
        {"the controller fails", testing::kSessionOwner, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SessionHarness h;
        if (c.openFails)
            h.openError = platform::Error("SVXUTun", 5201);
        // The peer is named by its push token: the log shows only whether there is one.
        const Value::Data token(32, 0xC7);
        auto session = h.makeSession(false, true, {platform::SVXTokenURIForToken(token, "tel:+15550100")});
        session->setClientID(c.clientID);
        session->openSocketToDevice(platform::kSVXDefaultPairedDeviceID);
        h.dispatcher.runUntilIdle();
        for (const auto& record : h.log.records())
            EXPECT_EQ(record.message.find("c7c7c7c7"), std::string::npos) << record.message;
        ASSERT_EQ(h.opened.size(), 1u);
        // The device the account knows for the peer's token; no unique ID without the peer's
        // cloud-paired control channel value.
        EXPECT_FALSE(h.opened[0].contains("SVXOpenSocketOptionDeviceUniqueIDKey"));
        EXPECT_EQ(h.opened[0].at("SVXOpenSocketOptionHzqUUIDKey"),
                  Value(platform::kSVXDefaultPairedDeviceID));
        EXPECT_EQ(h.opened[0].at("SVXOpenSocketOptionPriorityKey"), Value(800));
        EXPECT_EQ(h.opened[0].at("protocol"), Value("udp"));
        if (!c.handedOver) {
            EXPECT_THAT(h.handedOver, IsEmpty());
            EXPECT_EQ(session->reason(), kSVXDSessionEndReasonDeviceSocketFailed);
            continue;
        }
        ASSERT_EQ(h.handedOver.size(), 1u);
        EXPECT_EQ(h.handedOver[0].clientID, testing::kSessionOwner);
        EXPECT_EQ(h.handedOver[0].entitlement, kSVXSessionPrivateEntitlement);
        const auto& message = h.handedOver[0].message;
        EXPECT_TRUE(platform::qlm::isObjectMessage(message));
        EXPECT_EQ(message["object-context"]["object-type"], Value("session-device-socket"));
        EXPECT_EQ(message["object-context"]["sessionID"], Value("S1"));
        EXPECT_TRUE(message["object-context"]["error"].isNull());
        // The descriptor handed over reaches the peer end the controller opened.
        platform::qlm::UniqueFd handed(message.copyDescriptor("object"));
        ASSERT_TRUE(handed.valid());
        write(handed, bytes(3));
        EXPECT_THAT(readAll(h.peerEnds.at(0)), ElementsAre(bytes(3)));
        EXPECT_EQ(session->reason(), kSVXDSessionEndReasonNone);
    }
}

// What the local-link controller is asked with, by kind of session and by what the peer said.
TEST(SessionDataPathTest, SocketOptions) {
    SessionHarness h;
    auto tunnel = h.makeSession(false, true, {testing::kSessionPeer}, "T1");
    auto options = tunnel->socketOptionsForDevice("T1", "device-1", std::nullopt);
    EXPECT_EQ(options.at("account"), Value("SVXOpenSocketOptionAccountDefault"));
    EXPECT_EQ(options.at("service"), Value(kSVXDSessionTunnelServiceIdentifier));
    EXPECT_EQ(options.at("SVXOpenSocketOptionStreamNameKey"), Value("T1"));
    EXPECT_EQ(options.at("SVXOpenSocketOptionPhoneCallKey"), Value(true));
    EXPECT_EQ(options.at("SVXOpenSocketOptionSRTPProtocolVersionKey"), Value(1));
    // Without the peer's cloud-paired control channel value there is no device unique ID.
    EXPECT_FALSE(options.contains("SVXOpenSocketOptionDeviceUniqueIDKey"));
    tunnel->setRemoteUseCloudPairedControlChannel(Value(true));
    options = tunnel->socketOptionsForDevice("T1", "device-1", std::nullopt);
    EXPECT_EQ(options.at("SVXOpenSocketOptionDeviceUniqueIDKey"), Value("device-1"));

    auto legacy =
        std::make_shared<SVXDSession>("A", std::set<std::string>{testing::kSessionPeer}, 0, "L1", true, 1);
    options = legacy->socketOptionsForDevice(std::nullopt, std::nullopt, std::nullopt);
    EXPECT_EQ(options.at("SVXOpenSocketOptionPriorityKey"), Value(200));
    EXPECT_FALSE(options.contains("SVXOpenSocketOptionSRTPProtocolVersionKey"));
    EXPECT_FALSE(options.contains("SVXOpenSocketOptionHzqUUIDKey"));
}

}  // namespace
}  // namespace svx
