/*
 * Drives a link from both sides with fakes: Sender acts as the proximity manager and Owner as the
 * delegate, each recording what reaches it. The links have no transport thread, so
 * setHasSpaceAvailable() and didReceiveData() finish before they return and the checks can follow
 * at once. Expected frames come from framed(), which lays the bytes out on its own but shares
 * bufferChecksum() with the link, so the tests pin the frame's layout and not the checksum's
 * values.
 */
#include "daemon/links/btle_link.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/log.h"

namespace svx {
namespace {

using Bytes = std::vector<std::uint8_t>;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Digits only, so comparing it with UUID::string() does not hinge on letter case.
const std::string kPeer = "11111111-2222-3333-4444-555555555555";

// The proximity link manager's side: keeps what it is handed and answers `result`.
class Sender : public SVXHxqPacketSendingProtocol {
  public:
    SVXLinkSendResult sendData(const std::uint8_t* bytes, std::size_t length,
                               const platform::UUID& peer) override {
        EXPECT_EQ(peer.string(), kPeer);
        // Copied, because the link may release the packet's buffer once its send returns.
        items.emplace_back(bytes, bytes + length);
        return result;
    }
    std::vector<Bytes> items;
    SVXLinkSendResult result = kSVXLinkSendResultSuccess;
};

class Owner : public SVXLinkDelegate {
  public:
    void linkDidConnectForDeviceUniqueID(SVXLinkEventSource&, const SVXOptionalString& deviceUniqueID,
                                         const std::string& hzquuid) override {
        EXPECT_EQ(deviceUniqueID, std::nullopt);
        connects.push_back(hzquuid);
    }
    void linkDidDisconnectForDeviceUniqueID(SVXLinkEventSource&, const SVXOptionalString&,
                                            const std::string&) override {}
    bool linkDidReceivePacket(SVXLinkEventSource&, platform::SVXLinkPacketBuffer& packet,
                              const SVXOptionalString&, const std::string&) override {
        // Copied, because the link reuses its receive buffer for the next item.
        packets.emplace_back(packet.data, packet.data + packet.length);
        return understood;
    }
    void linkHasSpaceAvailable(SVXLinkEventSource&, bool available, const SVXOptionalString&,
                               const std::string& hzquuid) override {
        EXPECT_TRUE(available);
        EXPECT_EQ(hzquuid, kPeer);
        ++spaceReports;
    }
    std::vector<std::string> connects;
    std::vector<Bytes> packets;
    int spaceReports = 0;
    bool understood = true;
};

// A buffer holding `bytes` with `headRoom` bytes in front of them.
platform::SVXLinkPacketBuffer* packetOf(const Bytes& bytes, std::uint32_t headRoom = 16, bool keep = false) {
    // A head room of 0 puts the packet at the very start of the storage, which forces the link to
    // move the payload up when it frames it.
    auto* buffer = platform::SVXLinkPacketBufferCreateWithStart(headRoom);
    std::copy(bytes.begin(), bytes.end(), buffer->data);
    buffer->length = static_cast<std::int32_t>(bytes.size());
    // When set, the release at the end of sendPacketBuffer() leaves the buffer alone and the test
    // has to release it.
    buffer->callerOwned = keep;
    return buffer;
}

// Needs at least one byte. A lone first byte gives a frame of three: the byte and a checksum over
// nothing, seeded with it.
Bytes framed(const Bytes& packet) {
    Bytes out{packet[0]};
    const std::uint16_t sum = platform::bufferChecksum(packet.data() + 1, packet.size() - 1, packet[0]);
    out.push_back(static_cast<std::uint8_t>(sum >> 8));
    out.push_back(static_cast<std::uint8_t>(sum & 0xFF));
    out.insert(out.end(), packet.begin() + 1, packet.end());
    return out;
}

class BTLELinkTest : public ::testing::Test {
  protected:
    BTLELinkTest() {
        // The delegate is set before start(), or the connect report would go unheard.
        link->setDelegate(owner);
        link->start();
    }
    // The link refers to the sender weakly, so the fixture has to keep it alive. It is declared
    // before the link because members are initialised in order and the link takes it.
    std::shared_ptr<Sender> sender = std::make_shared<Sender>();
    std::shared_ptr<Owner> owner = std::make_shared<Owner>();
    std::shared_ptr<SVXBTLELink> link = SVXBTLELink::initWithHxqLinkManager(sender, kPeer);
};

TEST_F(BTLELinkTest, IsABluetoothLELinkNamedByItsPeer) {
    EXPECT_EQ(link->linkTypeString(), "BTLE");
    EXPECT_EQ(link->headerOverhead(), 2u);
    EXPECT_EQ(link->linkID(), kPeer);
    EXPECT_EQ(link->hzquuid(), kPeer);
    EXPECT_EQ(link->state(), kSVXLinkStateConnected);
    EXPECT_THAT(owner->connects, ElementsAre(kPeer));
}

// One item at a time: the second packet waits, the third is refused; the first send report sends
// the waiting packet and only the second tells the owner of room.
TEST_F(BTLELinkTest, OnePacketWaitsForRoomAndTheOwnerHearsOnceWhenItComes) {
    EXPECT_EQ(link->sendPacketBuffer(packetOf({1}), std::nullopt, std::nullopt), kSVXLinkSendResultSuccess);
    EXPECT_EQ(link->sendPacketBuffer(packetOf({2}), std::nullopt, kPeer), kSVXLinkSendResultSuccessWait);
    EXPECT_EQ(link->sendPacketBuffer(packetOf({3}), std::nullopt, std::nullopt),
              kSVXLinkSendResultBufferFull);
    EXPECT_THAT(sender->items, ElementsAre(Bytes{1}));

    // This report answers for packet 1 and is used up by packet 2, so the owner hears nothing yet.
    // The next one finds nothing waiting, reaches the owner and clears the flag, so the third
    // stays silent.
    link->setHasSpaceAvailable(true);
    EXPECT_THAT(sender->items, ElementsAre(Bytes{1}, Bytes{2}));
    EXPECT_EQ(owner->spaceReports, 0);
    link->setHasSpaceAvailable(true);
    EXPECT_EQ(owner->spaceReports, 1);
    link->setHasSpaceAvailable(true);
    EXPECT_EQ(owner->spaceReports, 1);

    // A service that is not powered on: 6, and the packet still counts as sent.
    sender->result = kSVXLinkSendResultNotConnected;
    // The last report left the slot open, so this goes straight to the sender and its answer comes
    // back unchanged.
    EXPECT_EQ(link->sendPacketBuffer(packetOf({4, 4}), std::nullopt, std::nullopt),
              kSVXLinkSendResultNotConnected);
    // Packets 1, 2 and the two-byte one make 3 packets and 1 + 1 + 2 = 4 bytes; the refused packet
    // 3 is not counted.
    EXPECT_EQ(link->copyLinkStatsDict().at("packetsSent"), platform::Value(std::uint64_t{3}));
    EXPECT_EQ(link->copyLinkStatsDict().at("bytesSent"), platform::Value(std::uint64_t{4}));
    // A false report only closes the slot.
    link->setHasSpaceAvailable(false);
    EXPECT_EQ(link->sendPacketBuffer(packetOf({5}), std::nullopt, std::nullopt),
              kSVXLinkSendResultSuccessWait);
}

// Refusals release the buffer unless its sender keeps it (a wrong release shows as a use after
// free or a double free here).
TEST(BTLELinkSendTest, RefusalsFollowTheLinksStateAndKeepKeptBuffers) {
    struct Case {
        const char* name;
        bool started;
        Bytes packet;
        SVXOptionalString hzquuid;
        SVXLinkSendResult result;
    };
    const Case cases[] = {
        {"another device",
         true,
         {1},
         std::string("AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEEE"),
         kSVXLinkSendResultWrongDevice},
        {"before start", false, {1}, std::nullopt, kSVXLinkSendResultNotConnected},
        {"empty", true, {}, std::nullopt, kSVXLinkSendResultInvalidParameter},
        {"its own device", true, {1}, kPeer, kSVXLinkSendResultSuccess},
    };
    for (const auto& c : cases) {
        // Each run gets a fresh link, since a successful send closes the slot and would change the
        // next result.
        for (bool keep : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (keep ? " kept" : ""));
            auto sender = std::make_shared<Sender>();
            auto link = SVXBTLELink::initWithHxqLinkManager(sender, kPeer);
            if (c.started)
                link->start();
            auto* buffer = packetOf(c.packet, 16, keep);
            EXPECT_EQ(link->sendPacketBuffer(buffer, std::nullopt, c.hzquuid), c.result);
            if (keep) {
                buffer->data[0] = 9;  // still ours
                platform::SVXLinkPacketBufferRelease(buffer);
            }
        }
    }
}

// Packets with bit 7 of their first byte carry a checksum on the air; the receiver checks and
// removes it. An item that cannot hold its frame, fails its checksum or is too big is dropped,
// and every item counts as received.
TEST_F(BTLELinkTest, FramesCarryAChecksumWhenTheFirstByteAsksForIt) {
    const Bytes flagged{0x80, 1, 2, 3, 4};
    struct SendCase {
        Bytes packet;
        std::uint32_t headRoom;
        Bytes onAir;
    };
    // 0x7F is the largest first byte without bit 7 and goes out as it is; 0xFF alone is framed
    // with no payload.
    const SendCase sends[] = {
        {flagged, 16, framed(flagged)},
        {flagged, 0, framed(flagged)},  // no head room: the bytes move up instead
        {{0x7F, 1, 2}, 16, {0x7F, 1, 2}},
        {{0xFF}, 16, framed({0xFF})},
    };
    ASSERT_EQ(framed(flagged).size(), 7u);
    for (const auto& c : sends) {
        EXPECT_EQ(link->sendPacketBuffer(packetOf(c.packet, c.headRoom), std::nullopt, std::nullopt),
                  kSVXLinkSendResultSuccess);
        // Reopens the slot that the send closed; otherwise the next packet would wait instead of
        // reaching the sender.
        link->setHasSpaceAvailable(true);
        EXPECT_EQ(sender->items.back(), c.onAir);
    }

    Bytes corrupt = framed(flagged);
    // Flips one bit of the low checksum byte and leaves the payload whole, so the comparison alone
    // rejects the item.
    corrupt[2] ^= 0x01;
    // Exactly 8192 bytes, the limit itself; 0x11 has bit 7 clear, so no checksum is looked for.
    Bytes largest(kSVXBTLELinkMaxItem, 0x11);
    struct ReceiveCase {
        const char* name;
        Bytes item;
        std::optional<Bytes> delivered;
        const char* log;
    };
    // Two bytes with bit 7 set are one short of a frame; three, as in "checksum only", are enough
    // and give back the single first byte.
    const ReceiveCase receives[] = {
        {"framed", framed(flagged), flagged, nullptr},
        {"plain", {0x7F, 1, 2}, Bytes{0x7F, 1, 2}, nullptr},
        {"one plain byte", {0x01}, Bytes{0x01}, nullptr},
        {"checksum only", framed({0x80}), Bytes{0x80}, nullptr},
        {"largest", largest, largest, nullptr},
        {"bad checksum", corrupt, std::nullopt, "Checksum check failed"},
        {"flagged byte alone", {0x80}, std::nullopt, "Data corruption!"},
        {"flagged, two bytes", {0x80, 0x00}, std::nullopt, "Data corruption!"},
        {"empty", {}, std::nullopt, "Data corruption!"},
        {"too big", Bytes(kSVXBTLELinkMaxItem + 1, 0x11), std::nullopt,
         "Received data too big (8193) - rejecting"},
    };
    for (const auto& c : receives) {
        SCOPED_TRACE(c.name);
        // A new capture for each case, so a message logged for an earlier one cannot satisfy this
        // check.
        platform::CapturedLog log;
        owner->packets.clear();
        link->didReceiveData(c.item);
        if (c.delivered) {
            EXPECT_THAT(owner->packets, ElementsAre(*c.delivered));
        } else {
            EXPECT_THAT(owner->packets, IsEmpty());
        }
        if (c.log) {
            EXPECT_TRUE(log.contains(c.log));
        }
    }
    // Ten items, five delivered and five dropped, since the link counts before it checks.
    EXPECT_EQ(link->copyLinkStatsDict().at("packetsReceived"),
              platform::Value(std::uint64_t{std::size(receives)}));

    // A packet the owner does not understand is logged.
    platform::CapturedLog log;
    // The packet is still handed over; the answer false only adds the log line.
    owner->understood = false;
    link->didReceiveData({0x01});
    EXPECT_TRUE(log.contains("Data corruption! This data did not decode(1)"));
}

}  // namespace
}  // namespace svx
