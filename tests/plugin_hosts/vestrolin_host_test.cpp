// The sensor processor's plug-in loaded as the component plug-in loader loads it, its objects
// started on a registry entry whose user client is the fake service.
#include <gtest/gtest.h>

#include "component_host.h"
#include "fake_user_client_service.h"
#include "platform/manual_dispatcher.h"
#include "plugins/hardware/spu_data_queue_accessor.h"
#include "plugins/hardware/spu_hid_device_class.h"
#include "plugins/hardware/spu_hid_driver_class.h"

namespace svx::testing {
namespace {

namespace cp = platform::component_plugin;
namespace fostrel = platform::fostrel;
namespace hid = platform::hid;
using hardware::OrvaleSPUHIDDeviceVtbl;
using hardware::OrvaleSPUHIDDriverVtbl;
using platform::Value;

// Both object types are registered under this one identifier, so a single factory function serves
// them and picks the object by the type asked for.
const platform::UUID kVestrolinFactoryID = *platform::UUID::parse("3F1D4A5E-0C47-4E2B-9A66-5B7C1E0D9A21");

std::unique_ptr<ComponentHost> loadVestrolin() {
    auto host = ComponentHost::load({VESTROLIN_MODULE,
                                     "VestrolinFactory",
                                     {{kVestrolinFactoryID, hardware::kOrvaleSPUHIDDeviceType},
                                      {kVestrolinFactoryID, hardware::kOrvaleSPUHIDDriverType}}});
    // EXPECT is used because ASSERT needs a function returning void. On failure the caller gets
    // null and must stop there itself.
    EXPECT_TRUE(host) << (host ? "" : host.error().description());
    return host ? std::move(*host) : nullptr;
}

const OrvaleSPUHIDDeviceVtbl& device(void* object) {
    return ComponentHost::table<OrvaleSPUHIDDeviceVtbl>(object);
}
const OrvaleSPUHIDDriverVtbl& driver(void* object) {
    return ComponentHost::table<OrvaleSPUHIDDriverVtbl>(object);
}

// Reads the count directly from the object's memory, which holds as long as the module and this
// test are built with the same SPUHIDObject layout.
std::uint32_t referenceCount(void* object) {
    return static_cast<hardware::SPUHIDObject*>(object)->refCount;
}

TEST(VestrolinHostTest, FactoryMakesOneObjectPerTypeAndNothingForOthers) {
    auto host = loadVestrolin();
    ASSERT_TRUE(host);
    // An identifier that is neither of the two types must give no object at all.
    EXPECT_EQ(host->callFactory(*platform::UUID::parse("6B0340D3-5798-4064-AA17-9204C7B06FFD")), nullptr);
    EXPECT_NE(host->symbol("VestrolinVersionNumber"), nullptr);
    EXPECT_NE(host->symbol("VestrolinVersionString"), nullptr);

    for (const auto& [type, own] :
         {std::pair{hardware::kOrvaleSPUHIDDeviceType, hardware::kOrvaleSPUHIDDeviceInterface},
          std::pair{hardware::kOrvaleSPUHIDDriverType, hardware::kOrvaleSPUHIDDriverInterface}}) {
        void* object = host->createInstance(type);
        ASSERT_NE(object, nullptr);
        const auto& table = ComponentHost::table<cp::IUnknownVTbl>(object);
        EXPECT_EQ(referenceCount(object), 1u);
        // All three interfaces are answered with the same pointer, and each successful query adds
        // a reference that must be released later.
        for (const platform::UUID& iid : {own, hardware::kFxqDwPlugInInterface, cp::kIUnknownUUID}) {
            void* out = nullptr;
            EXPECT_EQ(table.QueryInterface(object, iid.bytes(), &out), cp::kHResultOK);
            EXPECT_EQ(out, object);
        }
        // `out` starts as a valid pointer, so finding it null afterwards shows that the failed
        // query cleared it.
        void* out = object;
        const platform::UUID other = type == hardware::kOrvaleSPUHIDDeviceType
                                         ? hardware::kOrvaleSPUHIDDriverInterface
                                         : hardware::kOrvaleSPUHIDDeviceInterface;
        EXPECT_EQ(table.QueryInterface(object, other.bytes(), &out), cp::kHResultNoInterface);
        EXPECT_EQ(out, nullptr);
        // One reference from creation and three from the successful queries make 4; the refused
        // query added none. AddRef then gives 5, and the releases count down through 4, 3, 2 and 1
        // to 0, after which the object must not be touched.
        EXPECT_EQ(referenceCount(object), 4u);
        EXPECT_EQ(table.AddRef(object), 5u);
        for (std::uint32_t left = 4; left > 0; --left)
            EXPECT_EQ(table.Release(object), left);
        EXPECT_EQ(table.Release(object), 0u);
    }
}

class VestrolinDeviceTest : public ::testing::Test {
  protected:
    void SetUp() override {
        host = loadVestrolin();
        ASSERT_TRUE(host);
        object = host->createInstance(hardware::kOrvaleSPUHIDDeviceType);
        ASSERT_NE(object, nullptr);
    }
    void TearDown() override {
        // The object's function table belongs to the loaded module, so it is released here, before
        // the host member is destroyed. The pointer is null if SetUp stopped early.
        if (object != nullptr)
            device(object).Release(object);
    }
    void start() {
        ASSERT_EQ(device(object).plugIn.Start(object, nullptr, entry.get()), fostrel::kKernSuccess);
    }

    platform::ManualDispatcher dispatcher;
    FakeUserClientService service;
    // Built from `service`, so it has to be declared after it: members are initialised in the
    // order of their declaration.
    std::shared_ptr<fostrel::RegistryEntry> entry = service.entry({"OrvaleSPUHIDDevice"});
    std::unique_ptr<ComponentHost> host;
    void* object = nullptr;
};

TEST_F(VestrolinDeviceTest, OperationsAreTheirSelectorsWithTheirArguments) {
    start();
    ASSERT_FALSE(service.requests().empty());
    EXPECT_EQ(service.requests()[0].kind, fostrel::RequestKind::Open);
    EXPECT_EQ(service.requests()[0].type, 0x61736864u);

    const auto& t = device(object);
    EXPECT_EQ(t.Reset(object), fostrel::kKernSuccess);
    // The 99 does not reach the kernel. Mode 3 is sent as scalar 3 with the structure byte 1, and
    // mode 0 as scalar 0 with the byte 0.
    EXPECT_EQ(t.SetRawSPIMode(object, 99, 3), fostrel::kKernSuccess);
    EXPECT_EQ(t.SetRawSPIMode(object, 99, 0), fostrel::kKernSuccess);
    EXPECT_EQ(t.SetLVBoost(object, 7), fostrel::kKernSuccess);
    EXPECT_EQ(t.SetWenloCS(object, 0xffffffff), fostrel::kKernSuccess);
    struct Expected {
        std::uint32_t selector;
        std::vector<std::uint64_t> scalars;
        Value::Data structure;
    } expected[] = {{0, {}, {}}, {1, {3}, {1}}, {1, {0}, {0}}, {2, {7}, {}}, {3, {0xffffffff}, {}}};
    const auto calls = service.calls();
    // The open request appears in requests() but not in calls(), so the five operations line up
    // with the five expected entries.
    ASSERT_EQ(calls.size(), std::size(expected));
    for (std::size_t i = 0; i < calls.size(); ++i) {
        EXPECT_EQ(calls[i].selector, expected[i].selector) << i;
        EXPECT_EQ(calls[i].scalars, expected[i].scalars) << i;
        EXPECT_EQ(calls[i].structInput, expected[i].structure) << i;
    }
    fostrel::Reply refused;
    refused.status = 0xe00002e2;
    // The answer is set for selector 2, which is SetLVBoost's, and its status must come back to
    // the caller unchanged.
    service.setAnswer(2, refused);
    EXPECT_EQ(t.SetLVBoost(object, 1), 0xe00002e2u);
    EXPECT_EQ(t.plugIn.Stop(object), fostrel::kKernSuccess);
    EXPECT_EQ(t.Reset(object), fostrel::kKernError);  // no connection after Stop
}

TEST_F(VestrolinDeviceTest, NullContextsAreRefused) {
    const auto& t = device(object);
    // The object has not been started, yet the result is a bad argument and not the general error,
    // so the arguments are checked before the connection.
    EXPECT_EQ(t.SetRawSPICallback(object, nullptr, nullptr), fostrel::kKernBadArgument);
    EXPECT_EQ(t.UnscheduleWithRunLoop(object, nullptr, nullptr, nullptr), fostrel::kKernBadArgument);
    EXPECT_EQ(t.ScheduleWithRunLoop(object, nullptr, nullptr, nullptr), fostrel::kKernBadArgument);
}

TEST_F(VestrolinDeviceTest, SchedulingPassesOnTheKernelsRefusals) {
    hardware::SPIQueueContext* context = nullptr;
    auto runLoop = platform::Queue::createSerial("spu-run-loop");
    EXPECT_EQ(device(object).ScheduleWithRunLoop(object, runLoop, nullptr, &context),
              fostrel::kKernError);  // not started
    start();
    // The connection now opens, but mapping memory type 0 fails; that status must be returned as
    // it is and no context handed out.
    service.setMapStatus(0, 0xe00002bd);
    EXPECT_EQ(device(object).ScheduleWithRunLoop(object, runLoop, nullptr, &context), 0xe00002bdu);
    EXPECT_EQ(context, nullptr);
    // Just the test's own reference is left, so neither failed attempt may keep the run loop
    // alive.
    EXPECT_EQ(runLoop.use_count(), 1);
}

// The callback is a plain function pointer without a user argument, so its lambda cannot capture
// and has to store what it receives in a global. Tests using it clear it first.
std::vector<std::vector<std::uint8_t>> gRawEntries;

TEST_F(VestrolinDeviceTest, RawSPIEntriesReachTheCallbackOnTheRunLoopAndOversizedOnesAreDropped) {
    // The three entries take 3 + 4097 + 4096 = 8196 bytes, which leaves room in the 12288 for the
    // queue's own bookkeeping, so the oversized one is dropped by the reader and not by a full
    // queue.
    auto queue = service.addMemory(0, 3 * 4096);
    fostrel::data_queue::initialize(queue);
    start();
    auto runLoop = platform::Queue::createSerial("spu-run-loop");
    hardware::SPIQueueContext* context = nullptr;
    const auto& t = device(object);
    ASSERT_EQ(
        t.ScheduleWithRunLoop(object, runLoop, std::make_shared<const std::string>("default"), &context),
        fostrel::kKernSuccess);
    ASSERT_NE(context, nullptr);
    // The callback is attached to the context that scheduling returned, so scheduling has to come
    // first.
    ASSERT_EQ(t.SetRawSPICallback(
                  object,
                  [](const std::uint8_t* bytes, std::uint32_t length) {
                      gRawEntries.emplace_back(bytes, bytes + length);
                  },
                  context),
              fostrel::kKernSuccess);

    gRawEntries.clear();
    // 4096 bytes is the longest entry delivered and 4097 the first length dropped. The good entry
    // after the oversized one shows that the drain goes on past it.
    const std::vector<std::uint8_t> first{1, 2, 3}, oversized(4097, 9), last(4096, 7);
    ASSERT_TRUE(fostrel::data_queue::enqueue(queue, first));
    ASSERT_TRUE(fostrel::data_queue::enqueue(queue, oversized));
    ASSERT_TRUE(fostrel::data_queue::enqueue(queue, last));
    // A single notification stands for all three entries, so the drain must read until the queue
    // is empty rather than once per message.
    ASSERT_TRUE(service.post(0, {}));
    EXPECT_TRUE(gRawEntries.empty());  // not before the run loop runs
    dispatcher.runUntilIdle();
    ASSERT_EQ(gRawEntries.size(), 2u);
    EXPECT_EQ(gRawEntries[0], first);
    EXPECT_EQ(gRawEntries[1], last);
    // The oversized entry must also have been taken off the queue; left there, it would block
    // those behind it.
    EXPECT_FALSE(fostrel::data_queue::dataAvailable(queue));

    EXPECT_EQ(t.UnscheduleWithRunLoop(object, runLoop, nullptr, context), fostrel::kKernSuccess);
    EXPECT_EQ(runLoop.use_count(), 1);  // neither call nor source keeps the run loop any more
    // An entry and a notification after unscheduling must change nothing. The result of post is
    // ignored because there may no longer be a receiver.
    ASSERT_TRUE(fostrel::data_queue::enqueue(queue, first));
    service.post(0, {});
    dispatcher.runUntilIdle();
    EXPECT_EQ(gRawEntries.size(), 2u);
}

// The callback's caller unschedules from inside the drain: the drain ends on a live context and
// hands out nothing after it.
namespace unscheduling {
// These are globals for the same reason as the recorded entries: the callback cannot capture, but
// needs all four values to unschedule itself.
void* gObject = nullptr;
hardware::SPIQueueContext* gContext = nullptr;
const hardware::OrvaleSPUHIDDeviceVtbl* gTable = nullptr;
std::shared_ptr<platform::Queue> gRunLoop;
}  // namespace unscheduling

TEST_F(VestrolinDeviceTest, UnschedulingFromTheCallbackEndsTheDrainOnALiveContext) {
    auto queue = service.addMemory(0, 3 * 4096);
    fostrel::data_queue::initialize(queue);
    start();
    unscheduling::gRunLoop = platform::Queue::createSerial("spu-run-loop");
    unscheduling::gObject = object;
    unscheduling::gTable = &device(object);
    ASSERT_EQ(device(object).ScheduleWithRunLoop(object, unscheduling::gRunLoop, nullptr, &unscheduling::gContext),
              fostrel::kKernSuccess);
    ASSERT_EQ(device(object).SetRawSPICallback(
                  object,
                  [](const std::uint8_t* bytes, std::uint32_t length) {
                      gRawEntries.emplace_back(bytes, bytes + length);
                      // The context is given up while the drain that called this function is still
                      // using it, so the device has to keep it alive until that drain returns.
                      EXPECT_EQ(unscheduling::gTable->UnscheduleWithRunLoop(
                                    unscheduling::gObject, unscheduling::gRunLoop, nullptr, unscheduling::gContext),
                                fostrel::kKernSuccess);
                  },
                  unscheduling::gContext),
              fostrel::kKernSuccess);
    gRawEntries.clear();
    // Entry i is 100 bytes of value i, so the one that arrives can be told apart: only the entry
    // of ones may be delivered, although three were waiting.
    for (std::uint8_t i = 1; i <= 3; ++i)
        ASSERT_TRUE(fostrel::data_queue::enqueue(queue, std::vector<std::uint8_t>(100, i)));
    ASSERT_TRUE(service.post(0, {}));
    dispatcher.runUntilIdle();
    ASSERT_EQ(gRawEntries.size(), 1u);
    EXPECT_EQ(gRawEntries[0], std::vector<std::uint8_t>(100, 1));
    // The global would otherwise hold the run loop beyond this test and its dispatcher.
    unscheduling::gRunLoop.reset();
}

class VestrolinDriverTest : public ::testing::Test {
  protected:
    void SetUp() override {
        host = loadVestrolin();
        ASSERT_TRUE(host);
        object = host->createInstance(hardware::kOrvaleSPUHIDDriverType);
        ASSERT_NE(object, nullptr);
        ring = service.addMemory(0, 192 + 1024);
        // The size is stored low byte first: 0x00 + 0x04 * 256 = 1024, which is the memory's
        // length less the 192 bytes added to it above.
        ring[0] = 0x00;  // S = 1024
        ring[1] = 0x04;
    }
    void TearDown() override {
        if (object != nullptr)
            driver(object).Release(object);
    }
    void start(Value::Dict timesync) {
        // The clock pair is placed on the parent entry, so the driver has to look above its own
        // entry to find it.
        auto parent = service.entry({"OrvaleSPU"}, {{"timesync", Value(std::move(timesync))}});
        // Start receives a raw pointer, so the fixture keeps the entry's owner for as long as the
        // driver may use it.
        entry = service.entry({"OrvaleSPUHIDDriver"}, {}, parent);
        ASSERT_EQ(driver(object).plugIn.Start(object, nullptr, entry.get()), fostrel::kKernSuccess);
    }
    // Builds a 26-byte header followed by the data: the type low byte first at 4 and 5, ten plus
    // the data length at 17, and the microseconds low byte first at 18 to 25. Type 196 with two
    // data bytes gives 0xc4 at 4, 0 at 5, 12 at 17 and 28 bytes in all. The length has one byte,
    // so the data may hold at most 245.
    void record(std::uint32_t type, std::uint64_t micros, std::vector<std::uint8_t> data) {
        std::vector<std::uint8_t> payload(26, 0);
        payload[4] = static_cast<std::uint8_t>(type);
        payload[5] = static_cast<std::uint8_t>(type >> 8);
        payload[17] = static_cast<std::uint8_t>(10 + data.size());
        for (int i = 0; i < 8; ++i)
            payload[18 + i] = static_cast<std::uint8_t>(micros >> (8 * i));
        payload.insert(payload.end(), data.begin(), data.end());
        // A new accessor is made for each record, so the write position has to live in the ring
        // memory itself for records to follow one another.
        hardware::SPUDataQueueAccessor writer(ring.data(), ring.size());
        const hardware::SPUDataQueue::Piece piece{payload.data(), payload.size()};
        ASSERT_TRUE(writer.enqueue(0, 0, &piece, 1));
    }

    FakeUserClientService service;
    std::shared_ptr<fostrel::RegistryEntry> entry;
    std::span<std::uint8_t> ring;
    std::unique_ptr<ComponentHost> host;
    void* object = nullptr;
};

TEST_F(VestrolinDriverTest, NeverStartedCopiesNothing) {
    std::unique_ptr<hid::HIDEventArray> events;
    EXPECT_EQ(driver(object).CopyEventMultiple(object, &events), fostrel::kKernError);
    EXPECT_EQ(events, nullptr);
}

TEST_F(VestrolinDriverTest, HistoryEventsComeOutOnceOnTheHostClockBetweenBeginAndEnd) {
    // The offset between the clocks is 5,000,000,000 - 1,000,000,000 = 4,000,000,000 ns. A record
    // at 2,000,000 microseconds is 2,000,000,000 ns, so it comes out at 6,000,000,000, and the one
    // at 4,000,000 comes out at 8,000,000,000.
    start({{"spu", Value(1'000'000'000ull)}, {"ap", Value(5'000'000'000ull)}});
    record(196, 2'000'000, {0xaa, 0xbb});
    // A record of another type between the two must be passed over without ending the reading.
    record(7, 3'000'000, {0xcc});
    // A record without data still makes an event.
    record(196, 4'000'000, {});
    std::unique_ptr<hid::HIDEventArray> events;
    ASSERT_EQ(driver(object).CopyEventMultiple(object, &events), fostrel::kKernSuccess);
    ASSERT_NE(events, nullptr);
    ASSERT_EQ(events->size(), 2u);
    EXPECT_EQ(events->at(0)->timestamp(), 6'000'000'000u);
    EXPECT_EQ(
        std::vector<std::uint8_t>(events->at(0)->vendorData().begin(), events->at(0)->vendorData().end()),
        (std::vector<std::uint8_t>{0xaa, 0xbb}));
    EXPECT_EQ(events->at(1)->timestamp(), 8'000'000'000u);
    EXPECT_EQ(events->at(1)->type(), hid::kHIDEventTypeVendorDefined);
    const auto calls = service.calls();
    // The whole reading is framed by two calls, selector 1 to begin and selector 2 to end, however
    // many records it finds.
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].selector, 1u);
    EXPECT_EQ(calls[1].selector, 2u);

    // The earlier array is replaced by an empty one: having nothing new to read is a success, not
    // an error.
    ASSERT_EQ(driver(object).CopyEventMultiple(object, &events), fostrel::kKernSuccess);
    EXPECT_EQ(events->size(), 0u);  // each record is delivered once
}

TEST_F(VestrolinDriverTest, KernelRefusalsAndAMissingTimesyncEndTheReading) {
    std::unique_ptr<hid::HIDEventArray> events;
    // Without the "ap" half no host time can be worked out, so the copy fails before the kernel is
    // told that a reading began.
    start({{"spu", Value(1)}});
    EXPECT_EQ(driver(object).CopyEventMultiple(object, &events), fostrel::kKernError);
    EXPECT_TRUE(service.calls().empty());

    // The driver is stopped before it is started again on a new entry, this time with both clock
    // values.
    driver(object).plugIn.Stop(object);
    start({{"spu", Value(1)}, {"ap", Value(2)}});
    fostrel::Reply refused;
    refused.status = 0xe00002e2;
    service.setAnswer(1, refused);
    EXPECT_EQ(driver(object).CopyEventMultiple(object, &events), 0xe00002e2u);
    EXPECT_EQ(service.calls().size(), 1u);  // no end call after a refused begin

    service.setAnswer(1, {});
    service.setMapStatus(0, 0xe00002bd);
    EXPECT_EQ(driver(object).CopyEventMultiple(object, &events), 0xe00002bdu);
    // The list keeps growing over the test: the refused begin, then the begin and end of this
    // attempt, so index 2 is the end call sent although the mapping failed.
    const auto calls = service.calls();
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[2].selector, 2u);  // the kernel is still told the reading ended
}

TEST_F(VestrolinDriverTest, SendCommandIsStructureMethodZero) {
    // An empty timesync is enough here, because sending a command does not depend on the clocks.
    start({});
    fostrel::Reply answer;
    answer.structOutput = {4, 5, 6};
    service.setAnswer(0, answer);
    const std::uint8_t command[] = {1, 2};
    std::uint8_t output[8] = {};
    // The length goes both ways: it holds the room in the buffer on entry, 8, which is passed on
    // as the output size, and the bytes actually returned afterwards, 3.
    std::uint32_t outputLength = sizeof output;
    EXPECT_EQ(driver(object).SendCommand(object, command, 2, output, &outputLength), fostrel::kKernSuccess);
    EXPECT_EQ(outputLength, 3u);
    EXPECT_EQ(output[2], 6);
    const auto calls = service.calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].structInput, (Value::Data{1, 2}));
    EXPECT_EQ(calls[0].structOutSize, 8u);
}

}  // namespace
}  // namespace svx::testing
