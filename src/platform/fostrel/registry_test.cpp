// The plug-in side of fostrel.h: registry entries, ports and their completions, the kernel data
// queue, and asynchronous calls on the wire.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/fostrel.h"
#include "platform/manual_dispatcher.h"

namespace svx::platform::fostrel {
namespace {

std::vector<std::uint8_t> queueRegion(std::size_t queueSize) {
    std::vector<std::uint8_t> region(data_queue::kHeaderSize + queueSize);
    data_queue::initialize(region);
    return region;
}

// Each entry is copied, because drain reuses the one buffer for the next.
std::vector<std::vector<std::uint8_t>> drained(std::vector<std::uint8_t>& region, std::size_t bufferSize) {
    std::vector<std::uint8_t> buffer(bufferSize);
    std::vector<std::vector<std::uint8_t>> entries;
    data_queue::drain(region, buffer, [&](const std::uint8_t* bytes, std::uint32_t length) {
        entries.emplace_back(bytes, bytes + length);
    });
    return entries;
}

TEST(KernelDataQueueTest, EntriesComeOutInOrderAcrossTheEnd) {
    // Small enough to reach the end with two entries: 3 bytes take 8 and 9 bytes take 16 once the
    // length and padding are counted.
    auto region = queueRegion(32);
    const std::vector<std::uint8_t> a{1, 2, 3}, b(9, 4), c(10, 5);
    ASSERT_TRUE(data_queue::enqueue(region, a));  // 8 bytes
    ASSERT_TRUE(data_queue::enqueue(region, b));  // 16 bytes: tail 24
    // Draining moves the head to 24 as well, which leaves the queue empty but not back at its
    // start.
    EXPECT_EQ(drained(region, 64), (std::vector<std::vector<std::uint8_t>>{a, b}));
    ASSERT_TRUE(data_queue::enqueue(region, c));  // 16 bytes do not fit after 24: written at 0
    EXPECT_EQ(drained(region, 64), (std::vector<std::vector<std::uint8_t>>{c}));
    EXPECT_FALSE(data_queue::dataAvailable(region));
    // Head and tail are both 16 here. The entry takes the last 16 bytes exactly, so the tail wraps
    // to 0, and that is allowed because the head is not 0. The next one would end at 16, on the
    // head.
    ASSERT_TRUE(data_queue::enqueue(region, b));
    EXPECT_FALSE(data_queue::enqueue(region, b));  // it would meet the head
}

TEST(KernelDataQueueTest, AnEntryLargerThanTheBufferIsDroppedAndTheRestArrive) {
    auto region = queueRegion(256);
    const std::vector<std::uint8_t> big(40, 1), small{2};
    ASSERT_TRUE(data_queue::enqueue(region, big));
    ASSERT_TRUE(data_queue::enqueue(region, small));
    std::uint8_t buffer[8];
    std::uint32_t size = sizeof buffer;
    // The first dequeue only reports the 40 bytes it needs. The entry is still in the queue, so
    // the drain below meets it again, discards it and goes on to the small one.
    EXPECT_EQ(data_queue::dequeue(region, buffer, &size), data_queue::kKernNoSpace);
    EXPECT_EQ(size, 40u);
    EXPECT_EQ(drained(region, 8), (std::vector<std::vector<std::uint8_t>>{small}));
}

TEST(KernelDataQueueTest, SpoiledHeadersGiveNoEntry) {
    // The first three cases fail the header check. The last has a sound header, but an entry of
    // 100 bytes fits in 64 neither at the head nor at the start, so dequeue itself refuses it.
    struct Case {
        const char* what;
        std::uint32_t queueSize, head, tail, firstLength;
    } cases[] = {
        {"queue past the region", 1000, 0, 8, 4},
        {"head not aligned", 64, 2, 8, 4},
        {"tail past the queue", 64, 0, 64, 4},
        {"entry past the queue", 64, 0, 8, 100},
    };
    for (const Case& c : cases) {
        auto region = queueRegion(64);
        const std::uint32_t fields[] = {c.queueSize, c.head, c.tail, c.firstLength};
        // Writes the four numbers low byte first over the start of the region. The header is three
        // of them, so the fourth lands on the length of the first entry.
        for (int f = 0; f < 4; ++f) {
            for (int i = 0; i < 4; ++i)
                region[f * 4 + i] = static_cast<std::uint8_t>(fields[f] >> (8 * i));
        }
        EXPECT_TRUE(drained(region, 256).empty()) << c.what;
    }
    // A head that never meets the tail: the drain ends after one region's worth of entries.
    auto region = queueRegion(64);
    region[8] = 4;  // tail 4, while entries of 8 bytes step the head over it
    // Each slot holds a length of 4, so the head goes 0, 8, 16 and on to 56, then back to 0, and
    // never stands on 4. The region is 76 bytes, so the drain stops after at most 20 entries.
    for (std::size_t at = data_queue::kHeaderSize; at + 4 <= region.size(); at += 8)
        region[at] = 4;
    EXPECT_LE(drained(region, 256).size(), region.size() / 4 + 1);
}

TEST(NotificationPortTest, CompletionsCallTheCalloutTheirTokenNamesOnThePortsQueue) {
    // Queued blocks run only inside runUntilIdle, so the test decides when deliveries happen and
    // needs no waiting.
    ManualDispatcher dispatcher;
    auto queue = Queue::createSerial("port");
    auto port = NotificationPort::create();
    EXPECT_EQ(NotificationPort::lookup(port->name()), port);
    // The lambda refers to the local `port`. A copy of the shared pointer, stored in the port's
    // own handler, would keep the port alive for good.
    port->setHandler(
        [&](const NotificationPort::Message& message) { port->dispatchAsyncCompletion(message); });
    std::vector<std::pair<KernReturn, std::vector<std::uint64_t>>> once, repeating;
    const auto oneShot = port->asyncReference(
        [&](KernReturn r, std::span<const std::uint64_t> a) {
            once.emplace_back(r, std::vector(a.begin(), a.end()));
        },
        false);
    const auto many = port->asyncReference(
        [&](KernReturn r, std::span<const std::uint64_t> a) {
            repeating.emplace_back(r, std::vector(a.begin(), a.end()));
        },
        true);
    const std::uint64_t arguments[] = {7, 8};
    port->post(NotificationPort::completionMessage(oneShot, 5, arguments));
    dispatcher.runUntilIdle();
    EXPECT_TRUE(once.empty());  // not scheduled yet: the message waits
    // Setting the queue is what schedules the drain for the message posted earlier.
    port->setDispatchQueue(queue.get());
    dispatcher.runUntilIdle();
    ASSERT_EQ(once.size(), 1u);
    EXPECT_EQ(once[0].first, 5u);
    EXPECT_EQ(once[0].second, (std::vector<std::uint64_t>{7, 8}));

    // The one-shot token was used up by the first completion, so this one finds no callout, and
    // `once` stays at one entry.
    port->post(NotificationPort::completionMessage(oneShot, 0, {}));
    port->post(NotificationPort::completionMessage(many, 1, {}));
    port->post(NotificationPort::completionMessage(many, 2, {}));
    // Token 0x7fff was never handed out by this port, so the completion is ignored.
    const std::uint64_t forged[] = {0, 0x7fff, 0};
    port->post(NotificationPort::completionMessage(forged, 3, {}));
    // The token is valid here but the message id is not that of a completion, so it does not reach
    // the callout. Only results 1 and 2 may arrive.
    port->post({54, {many[1], 4}});
    dispatcher.runUntilIdle();
    EXPECT_EQ(once.size(), 1u);
    ASSERT_EQ(repeating.size(), 2u);
    EXPECT_EQ(repeating[1].first, 2u);
}

TEST(RegistryTest, MatchingByPropertiesParentsAndInterest) {
    ManualDispatcher dispatcher;
    // The property sits on the parent only, which lets the test tell searchProperty, which climbs,
    // from property, which looks at the one entry.
    auto parent = std::make_shared<RegistryEntry>(
        std::vector<std::string>{"Bus"}, Value::Dict{{"timesync", Value(Value::Dict{{"ap", Value(1)}})}});
    auto entry = std::make_shared<RegistryEntry>(std::vector<std::string>{"Backlight"},
                                                 Value::Dict{{"backlight-control", Value(true)}}, parent);
    // The registry is shared by the whole process, so the entry is removed again at the end and
    // does not match in other tests.
    Registry::shared().add(entry);
    const Value wanted(
        Value::Dict{{kPropertyMatchKey, Value(Value::Dict{{"backlight-control", Value(true)}})}});
    // The key is present on the entry with another value: matching compares values, not just the
    // presence of the key.
    const Value other(
        Value::Dict{{kPropertyMatchKey, Value(Value::Dict{{"backlight-control", Value(false)}})}});
    EXPECT_EQ(Registry::shared().matchingService(wanted), entry);
    EXPECT_EQ(Registry::shared().matchingService(other), nullptr);
    EXPECT_EQ(Registry::shared().matchingService(Value("no dictionary")), nullptr);
    EXPECT_EQ(entry->searchProperty("timesync")["ap"].asInt(), 1);
    EXPECT_TRUE(entry->property("timesync").isNull());
    std::unique_ptr<Connection> connection;
    EXPECT_EQ(entry->openUserClient(0, &connection), kKernError);  // no user client on this device

    auto queue = Queue::createSerial("interest");
    auto port = NotificationPort::create();
    port->setDispatchQueue(queue.get());
    // The callback is a plain function pointer, so the lambda cannot capture anything and counts
    // in a static. The assignment after it starts the count afresh if the test runs again in the
    // same process.
    static int heard = 0;
    heard = 0;
    std::shared_ptr<NotificationPort::Interest> interest;
    ASSERT_EQ(port->addInterestNotification(
                  entry, kGeneralInterest,
                  [](void*, RegistryEntry*, std::uint32_t type, void*) {
                      heard += type == kMessageServicePropertyChange ? 1 : 0;
                  },
                  nullptr, &interest),
              kKernSuccess);
    // The request is refused before `interest` is written, so the registration made above stays in
    // force for the message that follows.
    EXPECT_EQ(port->addInterestNotification(entry, "FxqBusyInterest", nullptr, nullptr, &interest),
              kKernBadArgument);
    entry->messageClients(kMessageServicePropertyChange, nullptr);
    dispatcher.runUntilIdle();
    EXPECT_EQ(heard, 1);
    // This was the only lasting reference, so the entry's weak pointer expires and the next
    // message finds nobody to deliver to.
    interest.reset();
    entry->messageClients(kMessageServicePropertyChange, nullptr);
    dispatcher.runUntilIdle();
    EXPECT_EQ(heard, 1);
    Registry::shared().remove(entry);
    EXPECT_EQ(Registry::shared().matchingService(wanted), nullptr);
}

TEST(AsyncCallWireTest, TheReferenceAndWakePortTravelWithTheCall) {
    Request call;
    call.selector = 13;
    call.scalars = {1, 2};
    call.port = 0x1234;
    // Has the shape asyncReference() produces, with the token in the middle word.
    call.asyncReference = {0, 9, 0};
    auto parsed = parseRequest(encodeRequest(call));
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->asyncReference, call.asyncReference);
    EXPECT_EQ(parsed->port, 0x1234u);
    // Only the reference is spoiled, and the whole request is refused: it is not read as a call
    // without one.
    Value::Dict malformed = encodeRequest(call);
    malformed["async"] = Value("not scalars");
    EXPECT_FALSE(parseRequest(malformed));
    // An empty reference is valid and comes back empty, so a call that wants no completion stays
    // distinct from a malformed one.
    call.asyncReference.clear();
    parsed = parseRequest(encodeRequest(call));
    ASSERT_TRUE(parsed);
    EXPECT_TRUE(parsed->asyncReference.empty());
}

}  // namespace
}  // namespace svx::platform::fostrel
