/*
 * Runs real links against each other, and against stray loopback sockets, on a clock the tests
 * move by hand. The usual path is that each link builds its blob, the blobs are swapped, the pairs
 * are checked, one side nominates, and both become connected and carry packets. Queued work runs
 * only when the dispatcher is told to run or advance, so a result is read after such a call. Other
 * tests inject stray or forged messages along that path, let checks time out, and call the static
 * blob and time stamp functions without any link.
 */
#include "daemon/links/udp_global_link.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "daemon/links/link_manager.h"
#include "daemon/links/recording_link_delegate.h"
#include "daemon/links/sock_addr_functions.h"
#include "platform/log.h"
#include "platform/loopback_udp_peer.h"
#include "platform/manual_dispatcher.h"
#include "platform/preferences.h"
#include "platform/scoped_test_root.h"

namespace svx {
namespace {

using Bytes = std::vector<std::uint8_t>;

using Owner = SVXRecordingLinkDelegate;

// An internal binding message as a peer writes it; a nominating one carries a count (and, as a
// request, the sender's party ID as its user name).
Bytes bindingMessage(std::uint16_t type, const SVXStunTransactionID& id, std::int32_t nominateCount = 0,
                     const std::string& userName = "") {
    SVXStunMessage message(type);
    std::uint8_t buffer[256];
    std::int32_t length = 0;
    // 0x0001 is the STUN binding request and 0x0101 its success response. Any type other than
    // 0x0001 is written in the response form, which has no user name, so userName matters for
    // requests alone.
    if (type == 0x0001)
        message.bindingRequestToBuffer(buffer, sizeof buffer, &length, id.data(), nominateCount,
                                       reinterpret_cast<const std::uint8_t*>(userName.data()),
                                       static_cast<std::int32_t>(userName.size()), 0);
    else
        message.bindingResponseToBuffer(buffer, sizeof buffer, &length, id, nominateCount, 0, 0);
    return Bytes(buffer, buffer + length);
}

// The result goes either to sendPacketBuffer, after which the tests never release it, or to
// linkDidReceivePacket, after which the caller still has to.
platform::SVXLinkPacketBuffer* packetOf(const Bytes& bytes) {
    auto* packet = platform::SVXLinkPacketBufferCreateWithStart(16);
    std::copy(bytes.begin(), bytes.end(), packet->data);
    packet->length = static_cast<std::int32_t>(bytes.size());
    return packet;
}

// Loopback stands in for the Wi-Fi interface; each test runs on the manual clock.
class GlobalLinkTest : public ::testing::Test {
  protected:
    GlobalLinkTest() {
        auto& preferences = platform::Preferences::shared();
        (void)preferences.setValue("WiFiInterface", platform::Value("lo"), "com.orvale.svx");
        (void)preferences.setValue("WiFiBSSID", platform::Value(platform::Value::Data{2, 0, 0, 0, 0, 1}),
                                   "com.orvale.svx");
        thread = platform::TransportThread::init("test.global");
    }
    // The order matters: invalidating the links may queue work, so the dispatcher is drained while
    // the transport thread still exists, and only then is the thread cancelled.
    ~GlobalLinkTest() override {
        for (auto& link : links)
            link->invalidate();
        links.clear();
        dispatcher.runUntilIdle();
        thread->cancel();
    }
    // The hzquuid names the far end, so the watch's own link is made with "phone" and the phone's
    // with "watch". Each link is also kept in the fixture's list, which is how teardown finds it
    // to invalidate.
    std::shared_ptr<SVXUDPGlobalLink> make(const std::string& hzquuid, const std::shared_ptr<Owner>& owner) {
        auto link = SVXUDPGlobalLink::create("device-" + hzquuid, hzquuid, thread);
        link->setDelegate(owner);
        links.push_back(link);
        return link;
    }
    // The handler writes to a local variable by reference, so it has to run before this returns;
    // draining the dispatcher sees to that. A link builds a blob only in its first state, so call
    // this once for each link.
    Bytes blobOf(SVXUDPGlobalLink& link, const std::string& party) {
        Bytes blob;
        link.createConnectionData(party, [&](std::optional<platform::Value::Data> data, auto error) {
            EXPECT_FALSE(error);
            blob = data.value_or(Bytes{});
        });
        dispatcher.runUntilIdle();
        return blob;
    }
    std::optional<platform::Error> exchange(SVXUDPGlobalLink& link, const Bytes& blob) {
        // Starts as an error with code 0, so a completion that never ran cannot be mistaken for
        // success, which is nullopt. The handler refers to this local, so use the helper only
        // where the checks finish without moving the clock; the timeout test passes its own
        // handler instead.
        std::optional<platform::Error> outcome = platform::Error("none", 0);
        link.processRemoteConnectionData(
            blob, [&outcome](std::optional<platform::Error> error) { outcome = error; });
        dispatcher.runUntilIdle();
        return outcome;
    }

    // A watch link and a phone link that have each other's blobs and have checked their pairs.
    struct Sides {
        // Tests unpack this struct by position, and neighbouring members share a type. Swapping
        // the two owners, links or blobs here would still compile but would exchange the two sides
        // in those tests.
        std::shared_ptr<Owner> watchOwner = std::make_shared<Owner>(), phoneOwner = std::make_shared<Owner>();
        std::shared_ptr<SVXUDPGlobalLink> watch, phone;
        Bytes watchBlob, phoneBlob;
    };
    // Both blobs are built before either is handed over, because each side can only check
    // addresses and a port that the other has already published. The links are left with checked
    // pairs but no nomination: startConnectionForDevice is up to the test.
    Sides checkedSides() {
        Sides sides;
        sides.watch = make("phone", sides.watchOwner);
        sides.phone = make("watch", sides.phoneOwner);
        sides.watchBlob = blobOf(*sides.watch, "watch-party");
        sides.phoneBlob = blobOf(*sides.phone, "phone-party");
        dispatcher.advance(1);
        exchange(*sides.watch, sides.phoneBlob);
        exchange(*sides.phone, sides.watchBlob);
        return sides;
    }

    // The root and dispatcher are declared first so that they exist when the constructor body sets
    // preferences and starts the thread, and so that they outlive the thread and the links.
    platform::ScopedTestRoot root;
    platform::ManualDispatcher dispatcher;
    std::shared_ptr<platform::TransportThread> thread;
    std::vector<std::shared_ptr<SVXUDPGlobalLink>> links;
};

TEST_F(GlobalLinkTest, TwoLinksCheckNominateConnectAndCarryPacketsBothWays) {
    auto watchOwner = std::make_shared<Owner>(), phoneOwner = std::make_shared<Owner>();
    auto watch = make("phone", watchOwner);
    auto phone = make("watch", phoneOwner);
    const Bytes watchBlob = blobOf(*watch, "watch-party");
    const Bytes phoneBlob = blobOf(*phone, "phone-party");
    // One address, then the link's key.
    ASSERT_EQ(watchBlob.size(), 8u + SVXUDPGlobalLink::kIntegrityKeyLength);
    EXPECT_EQ(watchBlob[0], 1);
    // The count 1 in the high nibble and the key bit in the low one give 0x11.
    EXPECT_EQ(watchBlob[1], 0x10 | SVXUDPGlobalLink::kConnectionDataIntegrityKeyFlag);
    // The keys must differ from link to link. Two blobs without a key would also fail here, since
    // two empty optionals compare equal.
    EXPECT_NE(SVXUDPGlobalLink::integrityKeyOfConnectionData(watchBlob),
              SVXUDPGlobalLink::integrityKeyOfConnectionData(phoneBlob));
    EXPECT_EQ(Bytes(watchBlob.begin() + 2, watchBlob.begin() + 6), (Bytes{127, 0, 0, 1}));
    // Building the blob has already moved the link on to the state that
    // processRemoteConnectionData requires.
    EXPECT_EQ(watch->state(), kSVXLinkStateConnecting);

    // The checks answer at once on loopback: each side hears its peer is reachable. (A second in,
    // so that the requests carry a non-zero stamp.)
    dispatcher.advance(1);
    EXPECT_EQ(exchange(*watch, phoneBlob), std::nullopt);
    EXPECT_EQ(exchange(*phone, watchBlob), std::nullopt);
    EXPECT_TRUE(SVXSockAddrPairTable_AreAllPairsChecked(&watch->sockAddrPairTable()));

    // The initiator knows the peer's party; the other side nominates the first working pair.
    watch->startConnectionForDevice("phone", true, std::string("phone-party"));
    phone->startConnectionForDevice("watch", false, std::nullopt);
    // Nomination completes without the clock moving, so the first pass is sent at once rather than
    // after the 0.5 s wait.
    dispatcher.runUntilIdle();
    EXPECT_EQ(watch->state(), kSVXLinkStateConnected);
    EXPECT_EQ(phone->state(), kSVXLinkStateConnected);
    EXPECT_EQ(watchOwner->connects, 1);
    EXPECT_EQ(phoneOwner->connects, 1);
    // 20 bytes of IPv4 header and 8 of UDP header.
    EXPECT_EQ(watch->headerOverhead(), 28u);

    EXPECT_EQ(watch->sendPacketBuffer(packetOf({1, 2, 3}), std::nullopt, std::nullopt),
              kSVXLinkSendResultSuccess);
    EXPECT_EQ(phone->sendPacketBuffer(packetOf({4, 5}), std::nullopt, std::nullopt),
              kSVXLinkSendResultSuccess);
    dispatcher.runUntilIdle();
    EXPECT_EQ(phoneOwner->packets, (std::vector<Bytes>{{1, 2, 3}}));
    EXPECT_EQ(watchOwner->packets, (std::vector<Bytes>{{4, 5}}));
    // One data packet gives a count of 1, so the checks that went before it are not in this
    // figure.
    EXPECT_EQ(watch->copyLinkStatsDict().at("packetsSent").asUInt(), 1u);

    // Nomination passes stop once done: time moving on sends nothing more.
    dispatcher.advance(6);
    EXPECT_EQ(watchOwner->connects, 1);

    // Connected, the watch answers no request from another address (its socket is connected to the
    // chosen peer, which keeps other senders out before the link sees them).
    platform::LoopbackUDPPeer stranger;
    stranger.sendTo(watch->udpLink().localAddress()->port(),
                    bindingMessage(0x0001, SVXStunMessage::randomTransactionID()));
    dispatcher.runUntilIdle();
    EXPECT_TRUE(stranger.hasNothingWaiting());
}

// A stranger on the network who finds a link's port while the two sides check their pairs: what it
// sends points neither link at it and reaches no owner, and the two real sides then connect to
// each other.
TEST_F(GlobalLinkTest, AStrangerCannotPointTheLinksAtItselfNorSpeakThroughThem) {
    enum Target { kWatch, kPhone };
    // Each case sends one datagram from a foreign socket to a side whose pairs are checked but not
    // nominated. The pair's transaction ID is handed to the builder because it is random and known
    // only once the links exist.
    struct Case {
        const char* name;
        Target target;
        // Builds the datagram from the target's first pair's transaction ID.
        std::function<Bytes(const SVXStunTransactionID& pairID)> datagram;
    };
    const Case cases[] = {
        {"a nominate response with a made-up transaction ID", kWatch,
         [](const SVXStunTransactionID&) {
             return bindingMessage(0x0101, SVXStunMessage::randomTransactionID(), 1);
         }},
        {"a nominate response with a real pair's transaction ID", kWatch,
         [](const SVXStunTransactionID& id) { return bindingMessage(0x0101, id, 1); }},
        {"data before a pair is chosen", kWatch,
         [](const SVXStunTransactionID&) {
             return Bytes{1, 2, 3};
         }},
        {"an interface address command before a pair is chosen", kWatch,
         [](const SVXStunTransactionID&) { return Bytes{kSVXLMCommandInterfaceAddress, 0, 16, 2, 0, 80}; }},
        {"a nominate request naming the remote party", kWatch,
         [](const SVXStunTransactionID&) {
             // The user name is the one the watch will expect, which shows that the right name
             // does not make up for the wrong source address and the lack of integrity.
             return bindingMessage(0x0001, SVXStunMessage::randomTransactionID(), 1, "phone-party");
         }},
        {"a nominate request naming someone else, to the nominating side", kPhone,
         [](const SVXStunTransactionID&) {
             return bindingMessage(0x0001, SVXStunMessage::randomTransactionID(), 1, "stranger-party");
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case gets new links, so a state left by one datagram cannot affect the next. The
        // names bind in the order the members of Sides are declared.
        auto [watchOwner, phoneOwner, watch, phone, watchBlob, phoneBlob] = checkedSides();

        platform::LoopbackUDPPeer stranger;
        auto& target = c.target == kWatch ? *watch : *phone;
        SVXStunTransactionID pairID;
        std::copy(std::begin(target.sockAddrPairTable().pairs[0].transactionID),
                  std::end(target.sockAddrPairTable().pairs[0].transactionID), pairID.begin());
        stranger.sendTo(target.udpLink().localAddress()->port(), c.datagram(pairID));
        dispatcher.runUntilIdle();
        // Accepting the nomination would have connected the target. The real connection made below
        // then shows that the datagram did not spoil the link either.
        EXPECT_EQ(watch->state(), kSVXLinkStateConnecting);
        EXPECT_EQ(phone->state(), kSVXLinkStateConnecting);
        EXPECT_TRUE(watchOwner->packets.empty());
        EXPECT_TRUE(phoneOwner->packets.empty());

        watch->startConnectionForDevice("phone", true, std::string("phone-party"));
        phone->startConnectionForDevice("watch", false, std::nullopt);
        dispatcher.runUntilIdle();
        EXPECT_EQ(watch->state(), kSVXLinkStateConnected);
        EXPECT_EQ(phone->state(), kSVXLinkStateConnected);
        // A failed EXPECT does not stop the test. Moving on here skips the reads of the chosen
        // destination, which depend on a connection, and still lets the remaining cases run.
        if (watch->state() != kSVXLinkStateConnected || phone->state() != kSVXLinkStateConnected)
            continue;
        // The stranger is on loopback too, so its IP address equals the real peer's and only the
        // port tells them apart.
        EXPECT_EQ(watch->udpLink().destinationAddress()->port(), phone->udpLink().localAddress()->port());
        EXPECT_EQ(phone->udpLink().destinationAddress()->port(), watch->udpLink().localAddress()->port());
        // The stranger may have received answers while the pairs were being checked. They are
        // drained so that an empty socket at the end proves the data packet did not go there.
        while (!stranger.receive(nullptr, 0).empty()) {
        }
        EXPECT_EQ(watch->sendPacketBuffer(packetOf({7}), std::nullopt, std::nullopt),
                  kSVXLinkSendResultSuccess);
        dispatcher.runUntilIdle();
        EXPECT_EQ(phoneOwner->packets, (std::vector<Bytes>{{7}}));
        EXPECT_TRUE(stranger.hasNothingWaiting());
    }
}

// A datagram whose source is forged to the peer's listed address passes the address check: the
// checks to a side carry the message integrity keyed by the key that side published in its blob,
// and its answers carry it too, so a forger who never saw the blobs nominates nothing.
TEST_F(GlobalLinkTest, AForgedCheckFromThePeersOwnAddressNominatesNothing) {
    // The first three bytes are 7 and the other thirteen are zero.
    const SVXUDPGlobalLink::IntegrityKey wrongKey{7, 7, 7};
    struct Case {
        const char* name;
        bool response;  // a nominate response with the real pair's transaction ID, else a request
        // Says how the datagram is signed: not at all, with the made-up key above, or with the key
        // taken from the proper side's blob.
        enum Key { kNone, kWrong, kRight } key;
        // True only for the two rows keyed right. They guard against the others passing merely
        // because the injected packet was malformed or ignored for some other reason.
        bool connects;
    } const cases[] = {
        {"a nominate request without integrity", false, Case::kNone, false},
        {"a nominate request keyed wrong", false, Case::kWrong, false},
        {"a nominate response without integrity", true, Case::kNone, false},
        {"a nominate response keyed wrong", true, Case::kWrong, false},
        {"a nominate request keyed right", false, Case::kRight, true},
        {"a nominate response keyed right", true, Case::kRight, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The limiter that counts dropped checks belongs to the link, and each case has new links
        // and a new capture, so the expected count is 1 every time.
        platform::CapturedLog log;
        auto [watchOwner, phoneOwner, watch, phone, watchBlob, phoneBlob] = checkedSides();
        // Only the watch is started. The phone never nominates in this test, so if the watch
        // connects, the injected datagram is what did it.
        watch->startConnectionForDevice("phone", true, std::string("phone-party"));
        dispatcher.runUntilIdle();
        ASSERT_EQ(watch->state(), kSVXLinkStateConnecting);

        // A request to the watch is keyed by the watch's key; a response to it by the phone's.
        SVXStunTransactionID pairID;
        const auto& pair = watch->sockAddrPairTable().pairs[0];
        std::copy(std::begin(pair.transactionID), std::end(pair.transactionID), pairID.begin());
        Bytes datagram =
            c.response ? bindingMessage(0x0101, pairID, 1)
                       : bindingMessage(0x0001, SVXStunMessage::randomTransactionID(), 1, "phone-party");
        const auto rightKey =
            *SVXUDPGlobalLink::integrityKeyOfConnectionData(c.response ? phoneBlob : watchBlob);
        if (c.key != Case::kNone) {
            std::int32_t length = static_cast<std::int32_t>(datagram.size());
            // A STUN message-integrity attribute takes 24 bytes: 4 of type and length and 20 of
            // HMAC-SHA1. The room is made first because the append writes in place; length still
            // holds the old size, which is where the attribute begins.
            datagram.resize(datagram.size() + 24);
            ASSERT_TRUE(SVXStunAppendMessageIntegrity(datagram.data(), datagram.size(), &length,
                                                      c.key == Case::kRight ? rightKey : wrongKey));
        }
        platform::SVXLinkPacketBuffer* packet = packetOf(datagram);
        // The packet skips the socket, so the fields a receive would fill are set by hand. Copying
        // them from the pair makes the addresses match exactly, which leaves the integrity to
        // decide the outcome.
        packet->localAddress = pair.localAddress;
        packet->remoteAddress = pair.remoteAddress;  // the phone's own, as a forger claims it
        packet->localInterfaceIndex = pair.iLocalIfIndex;
        // The packet is handed over as if the inner link had delivered it, because a datagram from
        // another socket would arrive with that socket's own port. The accessor returns a const
        // link and the callback takes a mutable one, hence the cast.
        SVXUDPLink& inner = const_cast<SVXUDPLink&>(watch->udpLink());
        // The result is true for dropped and accepted checks alike, so it says nothing about
        // whether the nomination counted; the state and the log do.
        EXPECT_TRUE(watch->linkDidReceivePacket(inner, *packet, std::nullopt, "phone"));
        platform::SVXLinkPacketBufferRelease(packet);
        dispatcher.runUntilIdle();
        EXPECT_EQ(watch->state(), c.connects ? kSVXLinkStateConnected : kSVXLinkStateConnecting);
        EXPECT_EQ(log.contains("dropped 1 connectivity check(s) whose message integrity does not match"),
                  !c.connects);
    }
}

// A peer whose blob carries no key (an older one) checks without integrity, and is heard.
TEST_F(GlobalLinkTest, PeersWhoseBlobsCarryNoKeyStillConnect) {
    auto watchOwner = std::make_shared<Owner>(), phoneOwner = std::make_shared<Owner>();
    auto watch = make("phone", watchOwner);
    auto phone = make("watch", phoneOwner);
    // Turns a current blob into an older peer's. With one address it cuts 24 bytes to 2 + 6 * 1 =
    // 8 and changes the second byte from 0x11 to 0x10.
    const auto keyless = [](Bytes blob) {
        blob.resize(2 + 6 * (blob[1] >> 4));
        blob[1] &= 0xF0;
        return blob;
    };
    // Only the copies given to the other side are stripped. Each link still holds its own key but
    // takes its peer for an older one, so requests without integrity have to be accepted in both
    // directions.
    const Bytes watchBlob = keyless(blobOf(*watch, "watch-party"));
    const Bytes phoneBlob = keyless(blobOf(*phone, "phone-party"));
    EXPECT_FALSE(SVXUDPGlobalLink::integrityKeyOfConnectionData(watchBlob));
    dispatcher.advance(1);
    EXPECT_EQ(exchange(*watch, phoneBlob), std::nullopt);
    EXPECT_EQ(exchange(*phone, watchBlob), std::nullopt);
    watch->startConnectionForDevice("phone", true, std::string("phone-party"));
    phone->startConnectionForDevice("watch", false, std::nullopt);
    dispatcher.runUntilIdle();
    EXPECT_EQ(watch->state(), kSVXLinkStateConnected);
    EXPECT_EQ(phone->state(), kSVXLinkStateConnected);
}

// The name the peer sends begins with the expected one, so a comparison that stopped at the
// shorter length would wrongly connect. The whole name has to match.
TEST_F(GlobalLinkTest, ANominateRequestWithALongerUserNameConnectsNothing) {
    auto watchOwner = std::make_shared<Owner>(), phoneOwner = std::make_shared<Owner>();
    auto watch = make("phone", watchOwner);
    auto phone = make("watch", phoneOwner);
    const Bytes watchBlob = blobOf(*watch, "watch-party");
    const Bytes phoneBlob = blobOf(*phone, "phone-party");
    exchange(*watch, phoneBlob);
    exchange(*phone, watchBlob);
    // The watch expects "phone"; the peer names itself "phone-party".
    watch->startConnectionForDevice("phone", true, std::string("phone"));
    phone->startConnectionForDevice("watch", false, std::nullopt);
    dispatcher.runUntilIdle();
    EXPECT_EQ(watch->state(), kSVXLinkStateConnecting);
    EXPECT_EQ(watchOwner->connects, 0);
    auto* packet = platform::SVXLinkPacketBufferCreateWithStart(16);
    packet->length = 1;
    // Not connected: 11, and the buffer released.
    EXPECT_EQ(watch->sendPacketBuffer(packet, std::nullopt, std::nullopt), kSVXLinkSendResultUnknownError);
}

TEST_F(GlobalLinkTest, ChecksWithoutAnswerTimeOutAfterFiveSeconds) {
    platform::LoopbackUDPPeer silent;
    auto link = make("peer", std::make_shared<Owner>());
    blobOf(*link, "me");
    // Version 1, one address and no key bit, so an answer without integrity is acceptable later
    // on. The port is written high byte first: 5000, for example, would be 0x13, 0x88.
    const Bytes blob = {1,
                        0x10,
                        127,
                        0,
                        0,
                        1,
                        static_cast<std::uint8_t>(silent.port() >> 8),
                        static_cast<std::uint8_t>(silent.port())};
    // A list rather than a single value, so that a second call of the completion would show. It
    // lives as long as the test because the handler runs long after the first drain.
    std::vector<std::optional<platform::Error>> outcomes;
    link->processRemoteConnectionData(
        blob, [&](std::optional<platform::Error> error) { outcomes.push_back(error); });
    dispatcher.runUntilIdle();
    EXPECT_TRUE(outcomes.empty());
    // The first request goes out at once, before any 0.5 s pass. Reading it here also takes it off
    // the socket, so the later read gets one of the repeats.
    EXPECT_FALSE(silent.receive().empty());
    dispatcher.advance(4.9);
    EXPECT_TRUE(outcomes.empty());
    // The timeout is noticed by a pass, not at the exact moment. 4.9 + 0.6 = 5.5 s leaves room for
    // a pass at or after the five-second limit.
    dispatcher.advance(0.6);
    ASSERT_EQ(outcomes.size(), 1u);
    ASSERT_TRUE(outcomes[0]);
    EXPECT_EQ(outcomes[0]->code(), 8005);
    EXPECT_EQ(outcomes[0]->localizedDescription(),
              "Connection check is timed out, cannot connect to remote party.");
    // A late answer checks the pair but is not reported again.
    const Bytes request = silent.receive();
    // The answer has to carry the transaction ID of the request for the link to match it to its
    // pair, so the ID is read from what was really sent.
    SVXStunMessage asked(0);
    ASSERT_TRUE(asked.read(request.data(), static_cast<std::int32_t>(request.size())));
    silent.sendTo(link->udpLink().localAddress()->port(), bindingMessage(0x0101, asked.transactionID()));
    dispatcher.runUntilIdle();
    EXPECT_EQ(link->sockAddrPairTable().pairs[0].iState, kSVXSockAddrPairStateChecked);
    dispatcher.advance(5);
    EXPECT_EQ(outcomes.size(), 1u);

    // A private remote address beside a public local one forms no pair: 8005 at once.
    auto other = make("other", std::make_shared<Owner>());
    blobOf(*other, "me");
    std::optional<platform::Error> noPair;
    other->processRemoteConnectionData(Bytes{1, 0x10, 10, 0, 0, 1, 0x13, 0x88},
                                       [&](std::optional<platform::Error> error) { noPair = error; });
    dispatcher.runUntilIdle();
    ASSERT_TRUE(noPair);
    EXPECT_EQ(noPair->localizedDescription(), "No addresss pair is on same network, cannot connect.");
}

TEST(SVXUDPGlobalLinkBlob, ReadsOnlyWhatTheBlobHolds) {
    // An error of 0 marks a blob that must be accepted, and then the address count applies;
    // otherwise the code and the exact text are compared.
    struct Case {
        const char* name;
        Bytes blob;
        std::size_t addresses;
        std::int64_t error;
        const char* text;
    };
    // The size needed is 2 + 6 * count. A count of 2 needs 14 bytes, which the first row has; a
    // count of 3 needs 20, so the last row with its 8 is refused. The 0x1F row sets the key bit
    // with no key behind it, and its address is still read.
    const Case cases[] = {
        {"version 1", {1, 0x20, 10, 0, 0, 1, 0x13, 0x88, 192, 168, 1, 2, 0, 80}, 2, 0, ""},
        {"version 0", {0, 0x10, 10, 0, 0, 1, 0x13, 0x88}, 1, 0, ""},
        {"low bits ignored", {1, 0x1F, 10, 0, 0, 1, 0x13, 0x88}, 1, 0, ""},
        {"a key after the addresses",
         {1, 0x11, 10, 0, 0, 1, 0x13, 0x88, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16},
         1,
         0,
         ""},
        {"version 2",
         {2, 0x10, 10, 0, 0, 1, 0x13, 0x88},
         0,
         8004,
         "connection data has unsupported version 2"},
        {"one byte", {1}, 0, 8003, "invalid remote connection data, 1B"},
        {"a count past the data",
         {1, 0x30, 10, 0, 0, 1, 0x13, 0x88},
         0,
         8003,
         "invalid remote connection data, 8B"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<platform::Error> error;
        const auto addresses = SVXUDPGlobalLink::addressesOfConnectionData(c.blob, error);
        if (c.error == 0) {
            ASSERT_TRUE(addresses);
            EXPECT_EQ(addresses->size(), c.addresses);
            char text[128];
            // Every accepted row starts with the same address, whose port bytes 0x13, 0x88 give 19
            // * 256 + 136 = 5000.
            EXPECT_STREQ(SVXSockAddrToString(text, addresses->front()), "10.0.0.1:5000");
        } else {
            EXPECT_FALSE(addresses);
            ASSERT_TRUE(error);
            EXPECT_EQ(error->code(), c.error);
            EXPECT_EQ(error->localizedDescription(), c.text);
        }
    }
}

TEST(SVXUDPGlobalLinkBlob, TheKeyIsReadOnlyWhereTheBitAndTheBytesSayItIs) {
    // One address ends at byte 8, so the key is bytes 8 to 23 and the blob is exactly 24 bytes
    // long.
    const Bytes keyed = {1, 0x11, 10, 0, 0, 1,  0x13, 0x88, 1,  2,  3,  4,
                         5, 6,    7,  8, 9, 10, 11,   12,   13, 14, 15, 16};
    EXPECT_EQ(SVXUDPGlobalLink::integrityKeyOfConnectionData(keyed),
              (SVXUDPGlobalLink::IntegrityKey{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}));
    Bytes withoutBit = keyed;
    withoutBit[1] = 0x10;
    EXPECT_FALSE(SVXUDPGlobalLink::integrityKeyOfConnectionData(withoutBit));
    // At 23 bytes the last key byte is missing, and the result is no key rather than a shortened
    // or padded one.
    EXPECT_FALSE(SVXUDPGlobalLink::integrityKeyOfConnectionData(Bytes(keyed.begin(), keyed.end() - 1)));
    EXPECT_FALSE(SVXUDPGlobalLink::integrityKeyOfConnectionData(Bytes{1, 0x1F, 10, 0, 0, 1, 0x13, 0x88}));
    EXPECT_FALSE(SVXUDPGlobalLink::integrityKeyOfConnectionData(Bytes{1}));
}

TEST(SVXUDPGlobalLinkStamps, StampsWrapEvery64SecondsAndDifferencesStayPositive) {
    // The times are 64 s apart, and 64 * 1024 = 65536 steps is one full turn of a 16-bit stamp.
    EXPECT_EQ(SVXUDPGlobalLink::timeStamp(10.0), SVXUDPGlobalLink::timeStamp(74.0));
    // Find a wrap and measure a quarter second across it.
    double wrap = 0;
    // Steps by one stamp unit over slightly more than a full 64 s turn, so the drop lies within
    // the range wherever the turn begins. 1/1024 is exact in binary, so the sum gathers no
    // rounding error.
    for (double t = 0; t < 65; t += 1.0 / 1024)
        if (SVXUDPGlobalLink::timeStamp(t + 1.0 / 1024) < SVXUDPGlobalLink::timeStamp(t)) {
            wrap = t;
            break;
        }
    const auto before = SVXUDPGlobalLink::timeStamp(wrap - 0.125);
    const auto after = SVXUDPGlobalLink::timeStamp(wrap + 0.125);
    EXPECT_GT(before, after);
    // The subtraction is done in int and comes out negative; the cast brings it back modulo 65536.
    // With 65535 at the wrap, the stamps are 65407 and 127: 127 - 65407 = -65280, which becomes
    // 256, or 0.25 s.
    const auto elapsed = static_cast<std::uint16_t>(after - before);
    // Allows two stamp units, since each stamp is rounded to a whole unit.
    EXPECT_NEAR(elapsed / 1024.0, 0.25, 2.0 / 1024);
}

}  // namespace
}  // namespace svx
