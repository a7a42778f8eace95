#include "plugins/hardware/spu_data_queue.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "plugins/hardware/history_events.h"
#include "plugins/hardware/spu_data_queue_accessor.h"

namespace svx::hardware {
namespace {

void put(std::vector<std::uint8_t>& region, std::size_t offset, std::uint32_t value) {
    for (int i = 0; i < 4; ++i)
        region[offset + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

std::uint32_t get(const std::vector<std::uint8_t>& region, std::size_t offset) {
    std::uint32_t value = 0;
    for (int i = 3; i >= 0; --i)
        value = value << 8 | region[offset + i];
    return value;
}

struct Ring {
    explicit Ring(std::uint32_t areaSize, std::size_t mapped = 0)
        : region(mapped != 0 ? mapped : DataQueue::kHeaderSize + areaSize, 0) {
        put(region, DataQueue::kSizeOffset, areaSize);
    }
    std::uint32_t head() const { return get(region, DataQueue::kHeadOffset); }
    std::uint32_t tail() const { return get(region, DataQueue::kTailOffset); }
    bool enqueue(const std::string& payload, std::uint32_t first = 1, std::uint32_t second = 2) {
        SPUDataQueueAccessor queue(region.data(), region.size());
        const SPUDataQueue::Piece piece{payload.data(), payload.size()};
        return queue.enqueue(first, second, &piece, 1);
    }
    struct Record {
        std::uint32_t first, second;
        std::string payload;
        friend bool operator==(const Record&, const Record&) = default;
    };
    std::vector<Record> dequeueAll() {
        std::vector<Record> records;
        SPUDataQueueAccessor queue(region.data(), region.size());
        queue.dequeueAll(
            [](void* into, std::uint32_t first, const std::uint8_t* payload, std::uint32_t length,
               std::uint32_t second) {
                static_cast<std::vector<Record>*>(into)->push_back(
                    {first, second, std::string(reinterpret_cast<const char*>(payload), length)});
            },
            &records);
        return records;
    }
    std::vector<std::uint8_t> region;
};

TEST(SPUDataQueueTest, RecordsTakeSixteenPlusTheirLengthRoundedUpToSixtyFour) {
    for (const auto& [length, size] :
         {std::pair{0u, 64u}, {48u, 64u}, {49u, 128u}, {112u, 128u}, {113u, 192u}}) {
        Ring ring(1024);
        ASSERT_TRUE(ring.enqueue(std::string(length, 'x')));
        EXPECT_EQ(ring.tail(), size) << length;
        EXPECT_EQ(DataQueue::recordSize(length), size);
    }
}

TEST(SPUDataQueueTest, DeliversEachRecordOnceOldestFirstWithItsWords) {
    Ring ring(1024);
    EXPECT_TRUE(ring.dequeueAll().empty());
    SPUDataQueueAccessor queue(ring.region.data(), ring.region.size());
    const SPUDataQueue::Piece pieces[] = {{"ab", 2}, {"", 0}, {"cde", 3}};
    ASSERT_TRUE(queue.enqueue(7, 8, pieces, 3));
    ASSERT_TRUE(ring.enqueue("second", 9, 10));
    EXPECT_EQ(ring.dequeueAll(), (std::vector<Ring::Record>{{7, 8, "abcde"}, {9, 10, "second"}}));
    EXPECT_EQ(ring.head(), ring.tail());
    EXPECT_TRUE(ring.dequeueAll().empty());
    // The padding after a payload is zero, and the reserved word too.
    EXPECT_EQ(get(ring.region, DataQueue::kHeaderSize + 12), 0u);
    EXPECT_EQ(ring.region[DataQueue::kHeaderSize + 16 + 5], 0);
}

TEST(SPUDataQueueTest, ARecordThatDoesNotFitAtTheEndStartsAtZeroForWriterAndReader) {
    Ring ring(320);
    for (int i = 0; i < 4; ++i)
        ASSERT_TRUE(ring.enqueue("r" + std::to_string(i)));
    EXPECT_EQ(ring.dequeueAll().size(), 4u);
    ASSERT_EQ(ring.head(), 256u);
    ASSERT_TRUE(ring.enqueue(std::string(100, 'w')));  // 128 bytes: not in the 64 left
    EXPECT_EQ(ring.tail(), 128u);
    EXPECT_EQ(get(ring.region, DataQueue::kHeaderSize + 256), 100u);  // the length left for the reader
    const auto records = ring.dequeueAll();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].payload, std::string(100, 'w'));
    EXPECT_EQ(ring.head(), 128u);
}

TEST(SPUDataQueueTest, FewerThanSixteenBytesAtTheEndWrapTheReaderToo) {
    Ring ring(200);
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(ring.enqueue("r"));
    EXPECT_EQ(ring.dequeueAll().size(), 3u);
    ASSERT_EQ(ring.head(), 192u);
    ASSERT_TRUE(ring.enqueue("wrapped"));
    EXPECT_EQ(ring.tail(), 64u);
    EXPECT_EQ(ring.dequeueAll(), (std::vector<Ring::Record>{{1, 2, "wrapped"}}));
}

TEST(SPUDataQueueTest, AFullRingAndTooManyPiecesTakeNothing) {
    Ring ring(256);
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(ring.enqueue("r"));
    EXPECT_FALSE(ring.enqueue("r"));  // tail + size = S with head 0
    EXPECT_EQ(ring.tail(), 192u);
    const SPUDataQueue::Piece nine[9] = {};
    SPUDataQueueAccessor queue(ring.region.data(), ring.region.size());
    EXPECT_FALSE(queue.enqueue(0, 0, nine, 9));
    ring.dequeueAll();
    ASSERT_TRUE(ring.enqueue("r"));  // now head is 192: the record ends the area, tail back to 0
    EXPECT_EQ(ring.tail(), 0u);
}

TEST(SPUDataQueueTest, CorruptedHeadersEndTheReadingInsideTheRegion) {
    struct Case {
        const char* what;
        std::uint32_t areaSize, head, tail, length;
        std::size_t mapped;
    } cases[] = {
        {"size past the mapping", 4096, 0, 64, 10, 192 + 1024},
        {"head not on a line", 1024, 32, 128, 10, 0},
        {"head past the size", 1024, 1088, 128, 10, 0},
        {"tail not on a line", 1024, 0, 100, 10, 0},
        {"tail past the size", 1024, 0, 1024, 10, 0},
        {"length past the area", 1024, 0, 64, 1009, 0},
        {"length wrapping 32 bits", 1024, 0, 64, 0xffffffff, 0},
        {"mapping smaller than the header", 0, 0, 64, 10, 100},
    };
    for (const Case& c : cases) {
        Ring ring(c.areaSize, c.mapped);
        if (ring.region.size() >= DataQueue::kHeaderSize + 4) {
            put(ring.region, DataQueue::kHeadOffset, c.head);
            put(ring.region, DataQueue::kTailOffset, c.tail);
            if (c.head + 4 <= ring.region.size() - DataQueue::kHeaderSize)
                put(ring.region, DataQueue::kHeaderSize + c.head, c.length);
        }
        EXPECT_TRUE(ring.dequeueAll().empty()) << c.what;
    }
}

TEST(SPUDataQueueTest, AHeadThatNeverMeetsTheTailStopsAfterOneLap) {
    Ring ring(256);
    put(ring.region, DataQueue::kTailOffset, 64);
    put(ring.region, DataQueue::kHeaderSize + 0, 100);  // 128 bytes: jumps over the tail
    EXPECT_LE(ring.dequeueAll().size(), 4u);
}

// A ring whose hooks say what the ring did, as a writer's locking would see it.
class RecordingQueue final : public SPUDataQueue {
  public:
    using SPUDataQueue::SPUDataQueue;
    std::vector<std::string> calls;

    void spareHook() override { calls.push_back("spare"); }
    void lock() override { calls.push_back("lock"); }
    void unlock(int flag) override { calls.push_back("unlock " + std::to_string(flag)); }
    void beginAccess(std::uint32_t offset, std::uint32_t length) override {
        calls.push_back("begin " + std::to_string(offset) + "+" + std::to_string(length));
    }
    void endAccess(std::uint32_t offset, std::uint32_t length) override {
        calls.push_back("end " + std::to_string(offset) + "+" + std::to_string(length));
    }
    void didEnqueue(std::uint32_t oldTail, std::uint32_t newTail, std::uint32_t head,
                    std::uint32_t word) override {
        calls.push_back("enqueued " + std::to_string(oldTail) + " " + std::to_string(newTail) + " " +
                        std::to_string(head) + " " + std::to_string(word));
    }
};

TEST(SPUDataQueueTest, HooksBracketEveryAccess) {
    Ring ring(1024);
    RecordingQueue queue(ring.region.data(), ring.region.size());
    const SPUDataQueue::Piece piece{"payload", 7};
    ASSERT_TRUE(queue.enqueue(1, 2, &piece, 1));
    EXPECT_EQ(queue.calls, (std::vector<std::string>{"lock", "begin 0+192", "end 0+192", "begin 192+64",
                                                     "end 192+64", "begin 0+192", "end 0+192", "begin 0+192",
                                                     "end 0+192", "enqueued 0 64 0 2", "unlock 1"}));
    queue.calls.clear();
    int delivered = 0;
    queue.dequeueAll([](void* count, std::uint32_t, const std::uint8_t*, std::uint32_t,
                        std::uint32_t) { ++*static_cast<int*>(count); },
                     &delivered);
    EXPECT_EQ(delivered, 1);
    EXPECT_EQ(queue.calls,
              (std::vector<std::string>{"lock", "begin 0+192", "end 0+192", "begin 192+64", "end 192+64",
                                        "begin 192+64", "end 192+64", "begin 0+192", "end 0+192",
                                        "begin 0+192", "end 0+192", "unlock 0"}));
}

// --- history events ---

struct Collected {
    std::vector<std::uint64_t> times;
    std::vector<std::vector<std::uint8_t>> data;
};

void collect(void* into, platform::hid::HIDEvent* event) {
    auto* c = static_cast<Collected*>(into);
    c->times.push_back(event->timestamp());
    c->data.emplace_back(event->vendorData().begin(), event->vendorData().end());
}

std::vector<std::uint8_t> historyPayload(std::uint32_t type, std::uint8_t subLength, std::uint64_t micros,
                                         const std::vector<std::uint8_t>& data, std::size_t cut = 0) {
    std::vector<std::uint8_t> payload(26, 0);
    for (int i = 0; i < 4; ++i)
        payload[4 + i] = static_cast<std::uint8_t>(type >> (8 * i));
    payload[17] = subLength;
    for (int i = 0; i < 8; ++i)
        payload[18 + i] = static_cast<std::uint8_t>(micros >> (8 * i));
    payload.insert(payload.end(), data.begin(), data.end());
    payload.resize(payload.size() - cut);
    return payload;
}

TEST(HistoryEventsTest, OnlyWholeType196RecordsBecomeEvents) {
    struct Case {
        const char* what;
        std::vector<std::uint8_t> payload;
        bool event;
    } cases[] = {
        {"type 196", historyPayload(196, 13, 5, {1, 2, 3}), true},
        {"no data", historyPayload(196, 10, 5, {}), true},
        {"another type", historyPayload(195, 13, 5, {1, 2, 3}), false},
        {"sub-length below 10", historyPayload(196, 9, 5, {1, 2, 3}), false},
        {"data past the payload", historyPayload(196, 14, 5, {1, 2, 3}), false},
        {"cut in the timestamp", historyPayload(196, 10, 5, {}, 3), false},
        {"too short for a type", std::vector<std::uint8_t>(7, 0), false},
    };
    HistoryApplierState state{&collect, nullptr, 1, 1, 0, 0};
    for (const Case& c : cases) {
        Collected collected;
        state.context = &collected;
        ApplyToHistoricalCallback(&state, 0, c.payload.data(), static_cast<std::uint32_t>(c.payload.size()),
                                  0);
        EXPECT_EQ(collected.times.size(), c.event ? 1u : 0u) << c.what;
    }
    Collected collected;
    state.context = &collected;
    const auto payload = historyPayload(196, 13, 5, {1, 2, 3, 4});
    ApplyToHistoricalCallback(&state, 0, payload.data(), static_cast<std::uint32_t>(payload.size()), 0);
    ASSERT_EQ(collected.data.size(), 1u);
    EXPECT_EQ(collected.data[0], (std::vector<std::uint8_t>{1, 2, 3}));
}

TEST(HistoryEventsTest, ProcessorMicrosecondsBecomeHostTicks) {
    struct Case {
        std::uint32_t numerator, denominator;
        std::uint64_t ap, spu, micros, expected;
    } cases[] = {
        {1, 1, 5'000'000'000, 1'000'000'000, 2'000'000, 6'000'000'000},
        {125, 3, 5'000'000'000, 1'000'000'000, 2'000'000, 6'000'000'000 * 3 / 125},
        // The processor's clock behind the sync point: unsigned arithmetic wraps back.
        {1, 1, 5'000'000'000, 3'000'000'000, 1'000'000, 3'000'000'000},
        // The product wraps modulo 2^64 before the division.
        {1, 4, UINT64_MAX / 2, 0, 0, (UINT64_MAX / 2) * 4},
    };
    for (const Case& c : cases) {
        const HistoryApplierState state{&collect, nullptr, c.numerator, c.denominator, c.ap, c.spu};
        EXPECT_EQ(historyEventTime(state, c.micros), c.expected) << c.numerator << "/" << c.denominator;
    }
}

}  // namespace
}  // namespace svx::hardware
