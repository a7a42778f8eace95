// Header-compression negotiation between two device records, each with a control channel whose
// far end the test holds: what one side sends is read off its wire and handed to the other.
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "daemon/locallink/controller/device_connection_info.h"
#include "daemon/locallink/controller/utun_compression_messages.h"
#include "daemon/locallink/controller/utun_control_channel.h"
#include "daemon/locallink/controller/utun_controller.h"
#include "platform/log.h"
#include "platform/manual_dispatcher.h"

namespace svx {
namespace {

using Data = platform::Value::Data;
using platform::SVXSockAddrWrapper;

// Both sides register their connection under this one ID, because matchingConnection looks a
// message up by account, service and name before it compares GUIDs.
const SVXGenericConnectionID kID("acct", "com.orvale.svc", "stream");

// One device's side: its record with one connection, and the wire of its control channel.
struct Side {
    // The channel gets fds[0] and the test keeps fds[1], so everything the device sends can be
    // read back by sent(). The connection goes into the device's map under kID, where the process
    // functions look for it.
    Side(const std::shared_ptr<platform::TransportThread>& thread, const char* vifName,
         std::uint16_t localPort, std::uint16_t remotePort) {
        // Non-blocking mode lets the read loop in sent() end once the wire is empty; a blocking
        // socket would hang there.
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds), 0);
        device.setVifName(vifName);
        auto channel = SVXUTunControlChannel::initWithDeviceUniqueID(
            std::nullopt, vifName, [](const std::optional<Data>&, bool, bool) {},
            {.transportThread = thread, .performOnMain = [](std::function<void()> work) {
                 platform::Queue::main().async(std::move(work));
             }});
        // With encryption off the wire carries plain length-prefixed messages, which sent() can
        // split without a key.
        channel->setDisableEncryption(true);
        channel->useSocket(fds[0], std::nullopt);
        device.setControlChannel(channel);
        connection = SVXGenericConnection::initWithConnectionID(kID, 6);
        // The ports mirror each other between the sides: A has 2001 local and 3001 remote, B has
        // 3001 local and 2001 remote. A context built with the two ports swapped therefore shows
        // up in the checks.
        connection->setAddressPair(
            SVXSockAddrWrapperPair(*SVXSockAddrWrapper::wrapperWithAddressString("fe80::1", localPort),
                                   *SVXSockAddrWrapper::wrapperWithAddressString("fe80::2", remotePort)));
        device.connectionsByID()[kID] = connection;
    }
    // Only the test's end is closed here, since fds[0] was handed to the channel in the
    // constructor.
    ~Side() {
        device.controlChannel()->invalidate();
        ::close(fds[1]);
    }
    // The messages the channel has written since the last call.
    std::vector<Data> sent(platform::ManualDispatcher& dispatcher) {
        // The channel's work is queued, so the queues must be drained before the read or the
        // message would not be on the wire yet.
        dispatcher.runUntilIdle();
        Data bytes;
        std::uint8_t buffer[4096];
        ssize_t n;
        while ((n = ::read(fds[1], buffer, sizeof buffer)) > 0)
            bytes.insert(bytes.end(), buffer, buffer + n);
        std::vector<Data> messages;
        // Each message is preceded by its length in two bytes, high byte first. For example, 01 02
        // gives 1 << 8 | 2 = 258, so the next message starts 260 bytes further on. Fewer than two
        // remaining bytes end the loop.
        for (std::size_t at = 0; bytes.size() - at >= 2;) {
            const std::size_t length = std::size_t{bytes[at]} << 8 | bytes[at + 1];
            // The length prefix is dropped, because the read and process functions take the bare
            // message.
            messages.emplace_back(bytes.begin() + at + 2, bytes.begin() + at + 2 + length);
            at += 2 + length;
        }
        return messages;
    }
    SVXHCInfo& info() { return connection->compressionInfo(); }

    int fds[2] = {-1, -1};
    SVXDeviceConnectionInfo device;
    // Shared with the device's map, so what the controller changes through the map is seen through
    // info(). A test that replaces the connection has to replace both.
    std::shared_ptr<SVXGenericConnection> connection;
};

// Two sides that know each other's GUIDs but have no wire between them: each test decides which
// messages are delivered, in what order, and which are withheld.
class HeaderCompressionTest : public ::testing::Test {
  protected:
    HeaderCompressionTest() {
        // Each side's remote GUID must be the other's local one, otherwise matchingConnection
        // would refuse every message.
        a.connection->setRemoteConnectionGUID(b.connection->localConnectionGUID());
        b.connection->setRemoteConnectionGUID(a.connection->localConnectionGUID());
        // The two numbers differ so that a swap of sequence and acknowledgement number on the way
        // to the context would be noticed.
        a.info().setLastSentSeq(0x11111111);
        a.info().setLastSentAck(0x22222222);
    }
    // A's request, read off its wire.
    Data requestOfA() {
        SVXUTunController::startCompressionForConnection(a.connection.get(), &a.device);
        auto sent = a.sent(dispatcher);
        // EXPECT rather than ASSERT, since ASSERT can't be used in a function that returns a
        // value; the next line covers the empty case instead.
        EXPECT_EQ(sent.size(), 1u);
        return sent.empty() ? Data{} : sent[0];
    }

    // Members are destroyed in reverse order, so the sides shut down their channels while the
    // thread and the dispatcher still exist.
    platform::ManualDispatcher dispatcher;
    std::shared_ptr<platform::TransportThread> thread =
        std::make_shared<platform::TransportThread>(platform::Queue::createSerial("transport"));
    Side a{thread, "utunA", 2001, 3001};
    Side b{thread, "utunB", 3001, 2001};
};

TEST_F(HeaderCompressionTest, ARequestAndItsAnswerSetUpBothContexts) {
    const Data request = requestOfA();
    EXPECT_EQ(a.info().localCID(), 1);  // the device's first
    EXPECT_EQ(a.info().reqCount(), 1);
    EXPECT_EQ(a.connection->compressionState(), 1);
    // Sending the request only sets the connection's compressionState; this state moves to 2 when
    // the answer has been processed.
    EXPECT_EQ(a.info().state(), 0);
    const auto parsed = readCompressionRequestMessage(request, "test");
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->localCID, 1);
    EXPECT_EQ(parsed->lastSentSeq, 0x11111111u);
    EXPECT_EQ(parsed->strings.senderGUID, a.connection->localConnectionGUID());
    EXPECT_EQ(parsed->strings.receiverGUID, b.connection->localConnectionGUID());
    EXPECT_EQ(parsed->strings.service, "com.orvale.svc");

    ASSERT_TRUE(SVXUTunController::processCompressionRequest(request, b.device));
    EXPECT_EQ(b.info().remoteCID(), 1);
    ASSERT_NE(b.info().remoteContext(), nullptr);
    // B reads A's packets: from A's port (B's remote 2001) to B's own (3001).
    EXPECT_EQ(b.info().remoteContext()->cid, 1);
    EXPECT_EQ(b.info().remoteContext()->sourcePort, 2001);
    EXPECT_EQ(b.info().remoteContext()->destinationPort, 3001);
    EXPECT_EQ(b.info().remoteContext()->sequenceNumber, 0x11111111u);
    EXPECT_EQ(b.info().remoteContext()->acknowledgementNumber, 0x22222222u);
    EXPECT_EQ(b.info().localCID(), 0);  // B's own direction is its own negotiation

    const auto answers = b.sent(dispatcher);
    ASSERT_EQ(answers.size(), 1u);
    ASSERT_TRUE(SVXUTunController::processCompressionResponse(answers[0], a.device));
    EXPECT_EQ(a.info().state(), 2);
    ASSERT_NE(a.info().localContext(), nullptr);
    EXPECT_EQ(a.info().localContext()->cid, 1);
    EXPECT_EQ(a.info().localContext()->sourcePort, 2001);
    EXPECT_EQ(a.info().localContext()->destinationPort, 3001);
    EXPECT_EQ(a.info().localContext()->sequenceNumber, 0x11111111u);

    // A second answer replaces the context (ASan sees the first one freed).
    ASSERT_TRUE(SVXUTunController::processCompressionResponse(answers[0], a.device));
    EXPECT_EQ(a.info().state(), 2);
    EXPECT_NE(a.info().localContext(), nullptr);
}

TEST_F(HeaderCompressionTest, RefusedRequestsChangeNothingAndGetNoAnswer) {
    const Data request = requestOfA();
    Data longer = request;
    longer.push_back('x');
    // Rebuilt from the parsed fields, so the message is well formed and gets past the size check;
    // only the GUID comparison can refuse it.
    auto otherGUIDs = [&] {
        auto parsed = *readCompressionRequestMessage(request, "test");
        parsed.strings.senderGUID = "someone-else";
        return *createCompressionRequestMessage(parsed);
    };
    // Here the GUIDs are right and only the name's case differs, which makes the lookup by
    // connection ID miss.
    auto otherID = [&] {
        auto parsed = *readCompressionRequestMessage(request, "test");
        parsed.strings.name = "Stream";
        return *createCompressionRequestMessage(parsed);
    };
    struct Case {
        const char* what;
        Data message;
        const char* log;
    };
    for (const Case& c :
         {Case{"one byte too many", longer, "invalid message size for UTCMType_CompressionRequest"},
          Case{"another GUID pair", otherGUIDs(), "UTCMType_CompressionRequest found connection mismatch!"},
          Case{"another connection ID", otherID(),
               "UTCMType_CompressionRequest found connection mismatch!"}}) {
        // A new capture for each case, because the last two expect the same text and an earlier
        // line must not satisfy a later check.
        platform::CapturedLog log;
        EXPECT_FALSE(SVXUTunController::processCompressionRequest(c.message, b.device)) << c.what;
        EXPECT_TRUE(log.contains(c.log)) << c.what;
        EXPECT_EQ(b.info().remoteCID(), 0) << c.what;
        EXPECT_EQ(b.info().remoteContext(), nullptr) << c.what;
        EXPECT_TRUE(b.sent(dispatcher).empty()) << c.what;
    }
    // The valid request comes last: it sets B's remote CID and puts an answer on the wire, which
    // would upset the checks in the loop.
    EXPECT_TRUE(SVXUTunController::processCompressionRequest(request, b.device));  // the exact size
    EXPECT_EQ(b.sent(dispatcher).size(), 1u);
}

TEST_F(HeaderCompressionTest, AnAnswerToAnOlderRequestIsStillUsed) {
    const Data first = requestOfA();
    const Data second = requestOfA();
    EXPECT_EQ(a.info().reqCount(), 2);
    // The unanswered first request's CID came back before the second took one.
    EXPECT_EQ(a.info().localCID(), 1);
    EXPECT_FALSE(a.device.isLocalCIDTaken(2));
    EXPECT_EQ(readCompressionRequestMessage(second, "test")->requestCount, 2);

    // B sees only the first request, so its answer carries count 1 while A already stands at 2.
    ASSERT_TRUE(SVXUTunController::processCompressionRequest(first, b.device));
    const auto answers = b.sent(dispatcher);
    ASSERT_EQ(answers.size(), 1u);
    ASSERT_TRUE(SVXUTunController::processCompressionResponse(answers[0], a.device));
    EXPECT_EQ(a.info().state(), 2);
    // Since 1 >= 2 is false, the older answer leaves the count alone, yet the context is still
    // made, under A's current CID 1.
    EXPECT_EQ(a.info().reqCount(), 2);
    EXPECT_NE(a.info().localContext(), nullptr);
}

TEST_F(HeaderCompressionTest, LocalCIDsGoBackAndRunOut) {
    struct Case {
        const char* what;
        bool answered;
    };
    // The unanswered case must run first: an answer sets the state to 2, and releasing the CID
    // does not set it back.
    for (const Case& c : {Case{"unanswered", false}, Case{"answered", true}}) {
        const Data request = requestOfA();
        const std::uint16_t cid = a.info().localCID();
        ASSERT_NE(cid, 0) << c.what;
        if (c.answered) {
            ASSERT_TRUE(SVXUTunController::processCompressionRequest(request, b.device));
            ASSERT_TRUE(SVXUTunController::processCompressionResponse(b.sent(dispatcher).at(0), a.device));
        }
        SVXUTunController::releaseCompressionForConnection(*a.connection, a.device);
        EXPECT_FALSE(a.device.isLocalCIDTaken(cid)) << c.what;
        EXPECT_EQ(a.info().localCID(), 0) << c.what;
    }

    // An answer with no request of ours outstanding makes no context under CID 0.
    const Data stray = *createCompressionResponseMessage(
        {1,
         {b.connection->localConnectionGUID(), a.connection->localConnectionGUID(), "acct", "com.orvale.svc",
          "stream"}});
    auto fresh = SVXGenericConnection::initWithConnectionID(kID, 6);
    fresh->setRemoteConnectionGUID(b.connection->localConnectionGUID());
    // The map and the side are switched together, so that a.info() reads the same object the
    // controller finds.
    a.device.connectionsByID()[kID] = fresh;
    a.connection = fresh;
    a.info().setState(0);
    EXPECT_FALSE(SVXUTunController::processCompressionResponse(stray, a.device));
    EXPECT_EQ(a.info().state(), 0);

    // Every CID taken: the connection stays uncompressed and nothing is sent.
    while (a.device.nextAvailableLocalCID() != SVXDeviceConnectionInfo::kNoFreeLocalCID) {
    }
    platform::CapturedLog log;
    SVXUTunController::startCompressionForConnection(a.connection.get(), &a.device);
    EXPECT_TRUE(log.contains("utunA: failed to get local CID"));
    // The failed start returns before it touches the connection, so neither the compression state
    // nor the local CID has changed.
    EXPECT_EQ(a.connection->compressionState(), 0);
    EXPECT_EQ(a.info().localCID(), 0);
    EXPECT_TRUE(a.sent(dispatcher).empty());

    SVXUTunController::startCompressionForConnection(nullptr, &a.device);
    EXPECT_TRUE(log.contains("startCompressionForConnection failed due to invalid parameters"));
}

TEST_F(HeaderCompressionTest, RemovingAConnectionGivesItsUnansweredCIDBack) {
    requestOfA();
    requestOfA();  // a restart: still one CID taken
    ASSERT_EQ(a.info().localCID(), 1);
    SVXUTunController controller(platform::Queue::createSerial("controller"));
    controller.removeConnection(a.connection, a.device, 5103, "closeSocketWithOptions called");
    EXPECT_FALSE(a.device.isLocalCIDTaken(1));
    EXPECT_FALSE(a.device.isLocalCIDTaken(2));
    // Checked last because nextAvailableLocalCID also takes the CID it returns; asked earlier, it
    // would make CID 1 count as taken again.
    EXPECT_EQ(a.device.nextAvailableLocalCID(), 1);
}

}  // namespace
}  // namespace svx
