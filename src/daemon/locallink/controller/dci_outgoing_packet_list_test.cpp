#include "daemon/locallink/controller/dci_outgoing_packet_list.h"

#include <gtest/gtest.h>

#include <vector>

#include "daemon/links/link.h"
#include "daemon/locallink/controller/generic_connection.h"
#include "daemon/locallink/controller/utun_test_segments.h"

namespace svx {
namespace {

using Bytes = std::vector<std::uint8_t>;

std::shared_ptr<SVXGenericConnection> connectionOfPriority(std::int32_t priority) {
    auto connection = SVXGenericConnection::initWithConnectionID(
        SVXGenericConnectionID("acct", "batch." + std::to_string(priority), "name"), 6);
    connection->setPriority(priority);
    return connection;
}

// One batch as the interface hands it over, and the order in which the link saw its segments.
struct Batch {
    std::vector<Bytes> segments;
    std::vector<platform::OqnIPPayload> payloads;
    SVXDCI_OutgoingPacketList urgent;
    SVXDCI_OutgoingPacketList regular;
    std::vector<std::uint32_t> sentSequences;

    void add(Bytes segment) { segments.push_back(std::move(segment)); }
    // Sorts the batch; the urgent flag of each segment.
    std::vector<bool> save(const std::vector<std::shared_ptr<SVXGenericConnection>>& connections) {
        payloads.resize(segments.size());
        std::vector<bool> urgentFlags;
        for (std::size_t i = 0; i < segments.size(); ++i) {
            payloads[i].upperProtocol = 6;
            payloads[i].bytes = segments[i].data();
            payloads[i].length = static_cast<std::uint32_t>(segments[i].size());
            const auto segment = UTunSegment::read(6, payloads[i].bytes, payloads[i].length);
            urgentFlags.push_back(SVXDCI_OutgoingPacketList::savePacket(urgent, regular, payloads[i],
                                                                        *segment, connections[i]));
        }
        return urgentFlags;
    }
    // Flushes as the controller does: the regular list only when the urgent one went through.
    // `answers` are the link's results in turn (then success).
    bool flush(std::vector<SVXLinkSendResult> answers) {
        std::size_t next = 0;
        const auto send = [&](const std::shared_ptr<SVXGenericConnection>&,
                              const std::optional<UTunSegment>& segment, const std::uint8_t*) {
            const SVXLinkSendResult answer =
                next < answers.size() ? answers[next] : kSVXLinkSendResultSuccess;
            ++next;
            if (answer != kSVXLinkSendResultBufferFull)
                sentSequences.push_back(segment->sequenceNumber);
            return static_cast<std::int32_t>(answer);
        };
        return urgent.sendFromNextPacket(send) || regular.sendFromNextPacket(send);
    }
};

TEST(OutgoingPacketListTest, PureAcknowledgementsAndUrgentConnectionsGoFirst) {
    const auto regular = connectionOfPriority(200);
    const auto sync = connectionOfPriority(100);
    const auto urgentConnection = connectionOfPriority(300);
    Batch batch;
    batch.add(test::tcpSegment(1, 2, 1, 0x18, 100));  // data of a regular connection
    batch.add(test::tcpSegment(1, 2, 2, 0x10, 0));    // its pure acknowledgement
    batch.add(test::tcpSegment(1, 2, 3, 0x18, 10));   // data of a sync connection
    batch.add(test::tcpSegment(1, 2, 4, 0x18, 10));   // data of an urgent connection
    batch.add(test::tcpSegment(1, 2, 5, 0x14, 0));    // a reset without connection
    EXPECT_EQ(batch.save({regular, regular, sync, urgentConnection, nullptr}),
              (std::vector<bool>{false, true, false, true, true}));
    EXPECT_FALSE(batch.flush({}));
    EXPECT_EQ(batch.sentSequences, (std::vector<std::uint32_t>{2, 4, 5, 1, 3}));
}

TEST(OutgoingPacketListTest, AFullLinkKeepsThePacketAndTheNextFlushResumesAtIt) {
    const auto connection = connectionOfPriority(200);
    Batch batch;
    for (std::uint32_t sequence = 1; sequence <= 5; ++sequence)
        batch.add(test::tcpSegment(1, 2, sequence, 0x18, 10));
    batch.save(std::vector<std::shared_ptr<SVXGenericConnection>>(5, connection));
    ASSERT_EQ(batch.regular.numPackets, 5u);

    // The third packet finds the link full: one and two are consumed, three stays.
    EXPECT_TRUE(
        batch.flush({kSVXLinkSendResultSuccess, kSVXLinkSendResultSuccess, kSVXLinkSendResultBufferFull}));
    EXPECT_EQ(batch.sentSequences, (std::vector<std::uint32_t>{1, 2}));
    EXPECT_EQ(batch.regular.nextPacket, 2u);

    // "Wait" takes the packet but ends the flush; a plain failure loses it and goes on.
    EXPECT_TRUE(batch.flush({kSVXLinkSendResultSuccessWait}));
    EXPECT_EQ(batch.sentSequences, (std::vector<std::uint32_t>{1, 2, 3}));
    EXPECT_FALSE(batch.flush({static_cast<SVXLinkSendResult>(4)}));
    EXPECT_EQ(batch.sentSequences, (std::vector<std::uint32_t>{1, 2, 3, 4, 5}));
    EXPECT_EQ(batch.regular.pending(), 0u);
    EXPECT_TRUE(batch.regular.genericConnection[0].expired());
}

TEST(OutgoingPacketListTest, AConnectionRemovedBeforeTheFlushIsAbsentFromItsEntries) {
    auto connection = connectionOfPriority(200);
    Batch batch;
    batch.add(test::tcpSegment(1, 2, 1, 0x18, 10));
    batch.save({connection});
    connection.reset();
    bool sawConnection = true;
    batch.regular.sendFromNextPacket([&](const std::shared_ptr<SVXGenericConnection>& c,
                                         const std::optional<UTunSegment>&, const std::uint8_t*) {
        sawConnection = c != nullptr;
        return static_cast<std::int32_t>(kSVXLinkSendResultSuccess);
    });
    EXPECT_FALSE(sawConnection);
}

}  // namespace
}  // namespace svx
