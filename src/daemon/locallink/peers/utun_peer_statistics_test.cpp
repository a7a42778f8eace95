/*
 * Builds a peer with its power-log hooks and per-service counters replaced by lambdas, then moves
 * a manual clock to see which records come out and when. The hooks write into local vectors, and
 * the test compares those with the expected record. The four timers exist on a peer that logs, but
 * no message is sent, so the socket record is the one that appears.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "daemon/core/daemon_housekeeping.h"
#include "daemon/core/priority_queue_controller.h"
#include "daemon/locallink/peers/local_delivery_statistics.h"
#include "daemon/locallink/peers/utun_peer.h"
#include "platform/log.h"
#include "platform/manual_dispatcher.h"

namespace svx {
namespace {

using platform::Value;

// 4294967301, which would arrive as 5 if a step on the way cut it to 32 bits.
constexpr unsigned long long kBeyond32Bits = 4294967296ull + 5;

// Holds just the two counters that the socket record reads; the delivered ones are not needed for
// it.
Value counts(unsigned long long messages, unsigned long long bytes) {
    return Value(Value::Dict{{kSVXLocalDeliveryQueueStatMessageCount, Value(messages)},
                             {kSVXLocalDeliveryQueueStatBytes, Value(bytes)}});
}

// The default paired device's peer writes its transport statistics every 60 s, starting at once,
// when the power log wants them; no other peer does. Counters beyond 32 bits arrive whole, and a
// priority without topics writes nothing.
TEST(SVXUTunPeerStatisticsTest, PowerLogTimersRunOnlyForTheDefaultPeerWhenTheLogWantsThem) {
    // Logging needs both the default device and a power log that wants the event, so the second
    // and third case each lack one of the two.
    const struct {
        const char* uniqueID;
        bool wanted;
        bool logs;
    } cases[] = {{kSVXDefaultPairedDeviceID, true, true},
                 {kSVXDefaultPairedDeviceID, false, false},
                 {"W1", true, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.uniqueID) + (c.wanted ? " wanted" : " not wanted"));
        // Declared before the peer so that it is destroyed after it: locals go in reverse order,
        // and the peer keeps a pointer to `queues`.
        platform::ManualDispatcher dispatcher;
        SVXDaemonPriorityQueueController queues;
        platform::CapturedLog log;
        std::vector<std::string> asked;
        std::vector<std::pair<std::string, Value>> records;
        std::vector<std::string> devices;
        SVXUTunPeer::Collaborators collaborators;
        collaborators.shouldLogPowerEvent = [&](std::string_view event) {
            asked.emplace_back(event);
            return c.wanted;
        };
        collaborators.logPowerEvent = [&](std::string_view event, const Value& payload) {
            records.emplace_back(std::string(event), payload);
        };
        // Notes the device on the sent side alone, so `devices` grows by one per firing, not two.
        collaborators.perServiceDataSentForDevice = [&](const std::string& device) {
            devices.push_back(device);
            return Value::Dict{{"svc.sent", counts(2, kBeyond32Bits)}};
        };
        collaborators.perServiceDataReceivedForDevice = [&](const std::string&) {
            return Value::Dict{{"svc.sent", counts(1, 10)}, {"svc.received", counts(kBeyond32Bits, 7)}};
        };
        auto peer = std::make_unique<SVXUTunPeer>("UTunDelivery", c.uniqueID, "", &queues, collaborators);
        dispatcher.runUntilIdle();
        EXPECT_EQ(peer->logsTransportStatsToPowerLog(), c.logs);
        if (!c.logs) {
            // Two full intervals, long enough for a wrongly started timer to show up.
            dispatcher.advance(120);
            EXPECT_TRUE(records.empty());
            continue;
        }
        EXPECT_EQ(asked, std::vector<std::string>{"SVX Local Network Stats"});
        // One record from four timers: the three connections have no topics yet and write nothing.
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].first, "SVX Local Network Stats");
        // svc.received is missing from the sent map, so its outgoing values are 0, while its
        // incoming count is the one beyond 32 bits.
        const Value::Dict expected{
            {"svc.sent", Value(Value::Dict{{"SVXLocalOutgoingSocketBytes", Value(kBeyond32Bits)},
                                           {"SVXLocalOutgoingSocketPackets", Value(2ull)},
                                           {"SVXLocalIncomingSocketBytes", Value(10ull)},
                                           {"SVXLocalIncomingSocketPackets", Value(1ull)}})},
            {"svc.received", Value(Value::Dict{{"SVXLocalOutgoingSocketBytes", Value(0ull)},
                                               {"SVXLocalOutgoingSocketPackets", Value(0ull)},
                                               {"SVXLocalIncomingSocketBytes", Value(7ull)},
                                               {"SVXLocalIncomingSocketPackets", Value(kBeyond32Bits)}})},
            {"SVXLocalStatisticsCategory", Value("Sockets")}};
        EXPECT_EQ(*records[0].second.asDict(), expected);
        EXPECT_EQ(devices, std::vector<std::string>{kSVXDefaultPairedDeviceID});
        EXPECT_TRUE(log.contains("Enabling power logging for transport stats"));

        // The first firing was at 0 s, so nothing may come at 59 s and the second record is due at
        // 60 s.
        dispatcher.advance(59);
        EXPECT_EQ(records.size(), 1u);
        dispatcher.advance(1);
        EXPECT_EQ(records.size(), 2u);
        // The timers go with the peer.
        peer.reset();
        // Two more intervals would bring two more records if a timer had outlived the peer.
        dispatcher.advance(120);
        EXPECT_EQ(records.size(), 2u);
    }
}

}  // namespace
}  // namespace svx
