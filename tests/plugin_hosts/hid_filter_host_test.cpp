// The two compass filters loaded as the HID event system loads them, driven through their tables.
#include <gtest/gtest.h>

#include <cstring>

#include "hid_filter_host.h"
#include "platform/fostrel.h"
#include "platform/manual_dispatcher.h"
#include "plugins/hardware/frendelow.h"
#include "plugins/hardware/wistrelle.h"

namespace svx::testing {
namespace {

namespace cp = platform::component_plugin;
namespace hid = platform::hid;
namespace fostrel = platform::fostrel;
using platform::Value;

const HIDFilterHost::Module kWistrelle{WISTRELLE_MODULE, "WistrelleFactory", hardware::kWistrelleFactoryID,
                                       "WistrelleInitFunction"};
const HIDFilterHost::Module kFrendelow{FRENDELOW_MODULE, "FrendelowFactory", hardware::kFrendelowFactoryID,
                                       "FrendelowInitFunction"};

// A load failure is recorded here and comes back as null, so each caller still needs its own
// ASSERT_TRUE before using the host.
std::unique_ptr<HIDFilterHost> load(const HIDFilterHost::Module& module) {
    auto host = HIDFilterHost::load(module);
    EXPECT_TRUE(host) << (host ? "" : host.error().description());
    return host ? std::move(*host) : nullptr;
}

// The new event's reference belongs to the caller. run passes it on to the filter and releases
// only what comes out, so a dropped event is not touched again.
hid::HIDEvent* compassEvent(double x, double y, double z) {
    auto* event = hid::HIDEvent::create(hid::kHIDEventTypeCompass, 0);
    event->setFloatValue(hid::kHIDEventFieldCompassX, x);
    event->setFloatValue(hid::kHIDEventFieldCompassY, y);
    event->setFloatValue(hid::kHIDEventFieldCompassZ, z);
    return event;
}

// The defaults describe a dropped event: passed stays false and the axes stay 0, so check passed
// before trusting a zero reading.
struct Reading {
    bool passed = false;
    double x = 0, y = 0, z = 0;
};

// One event through the filter: whether it came out, and its readings.
Reading run(void* filter, double x, double y, double z) {
    hid::HIDEvent* out = HIDFilterHost::table(filter).filter(filter, compassEvent(x, y, z));
    Reading reading;
    if (out != nullptr) {
        // The fields are copied out before the release below, which may end the event.
        reading = {true, out->floatValue(hid::kHIDEventFieldCompassX),
                   out->floatValue(hid::kHIDEventFieldCompassY),
                   out->floatValue(hid::kHIDEventFieldCompassZ)};
        out->release();
    }
    return reading;
}

void setProperty(void* filter, const char* key, const Value& value) {
    HIDFilterHost::table(filter).setPropertyForClient(filter, Value(key), value, nullptr);
}

// --- The frame, for both modules ---

class FrameTest : public ::testing::TestWithParam<HIDFilterHost::Module> {};

}  // namespace

// This sits outside the unnamed namespace because googletest finds PrintTo by argument-dependent
// lookup in the namespace of HIDFilterHost, and that lookup does not see into an unnamed one.
// Without it, a failing parameter would be printed as raw bytes.
void PrintTo(const HIDFilterHost::Module& module, std::ostream* out) {
    *out << module.factoryFunction;
}

namespace {

// Asking for a foreign type must give null and also leave the instance count at 0, so a refused
// request may not register an instance first.
TEST_P(FrameTest, FactoryMakesFiltersOnlyForTheFilterType) {
    auto host = load(GetParam());
    ASSERT_TRUE(host);
    EXPECT_EQ(host->callFactory(*platform::UUID::parse("9E72217E-8A60-11DB-BF57-000D936D06D2")), nullptr);
    EXPECT_EQ(cp::factoryInstanceCount(GetParam().factoryID), 0u);
}

// Follows one filter's count through its whole life: 1 from createFilter, 4 after three successful
// queries, 5 after AddRef, then down to 0. The factory's instance count stays 1 throughout and
// falls to 0 only with the last release.
TEST_P(FrameTest, InterfacesCountReferencesAndTheLastReleaseEndsTheFactoryInstance) {
    auto host = load(GetParam());
    ASSERT_TRUE(host);
    void* filter = host->createFilter();
    ASSERT_NE(filter, nullptr);
    EXPECT_EQ(cp::factoryInstanceCount(GetParam().factoryID), 1u);
    EXPECT_EQ(HIDFilterHost::referenceCount(filter), 1);
    const auto& table = HIDFilterHost::table(filter);

    for (const platform::UUID& iid : {hardware::kHIDServiceFilterInterface,
                                      hardware::kHIDServiceFilterSecondInterface, cp::kIUnknownUUID}) {
        void* out = nullptr;
        EXPECT_EQ(table.QueryInterface(filter, iid.bytes(), &out), cp::kHResultOK);
        EXPECT_EQ(out, filter);
    }
    EXPECT_EQ(HIDFilterHost::referenceCount(filter), 4);
    // Starting from a non-null pointer shows that a failed query clears the output itself; the
    // count must stay at 4 as well.
    void* out = filter;
    EXPECT_EQ(table.QueryInterface(filter, platform::UUID::random().bytes(), &out), cp::kHResultNoInterface);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(HIDFilterHost::referenceCount(filter), 4);

    EXPECT_EQ(table.AddRef(filter), 5u);
    // AddRef and Release return the new count, so these four calls give 4, 3, 2 and 1, leaving one
    // reference for the check that the instance is still counted.
    for (std::uint32_t left = 4; left > 0; --left)
        EXPECT_EQ(table.Release(filter), left);
    EXPECT_EQ(cp::factoryInstanceCount(GetParam().factoryID), 1u);
    EXPECT_EQ(table.Release(filter), 0u);
    EXPECT_EQ(cp::factoryInstanceCount(GetParam().factoryID), 0u);
}

TEST_P(FrameTest, BothFilteringSlotsAreTheFilterAndOtherEventsPassUnchanged) {
    auto host = load(GetParam());
    ASSERT_TRUE(host);
    void* filter = host->createFilter();
    ASSERT_NE(filter, nullptr);
    const auto& table = HIDFilterHost::table(filter);
    EXPECT_EQ(table.filter, table.secondFilter);
    EXPECT_EQ(table.reserved, nullptr);
    EXPECT_EQ(table.slot8, nullptr);
    EXPECT_EQ(table.slot11, nullptr);
    EXPECT_EQ(table.slot13, nullptr);
    EXPECT_EQ(table.slot14, nullptr);
    // An event of a type other than compass has to come back as the same object with its value
    // intact. As the same pointer is returned, the single release below covers it.
    auto* other = hid::HIDEvent::create(3, 7);
    other->setFloatValue(0x30000, 200.0);
    EXPECT_EQ(table.secondFilter(filter, other), other);
    EXPECT_EQ(other->floatValue(0x30000), 200.0);
    other->release();
    table.Release(filter);
}

// The factory function name becomes the test name suffix; googletest accepts only letters, digits
// and underscores there.
INSTANTIATE_TEST_SUITE_P(Filters, FrameTest, ::testing::Values(kWistrelle, kFrendelow),
                         [](const auto& info) { return std::string(info.param.factoryFunction); });

// --- Wistrelle ---

class WistrelleTest : public ::testing::Test {
  protected:
    // A failed assertion here skips the test body but not TearDown, which is why filter starts as
    // null and TearDown checks it.
    void SetUp() override {
        host = load(kWistrelle);
        ASSERT_TRUE(host);
        filter = host->createFilter();
        ASSERT_NE(filter, nullptr);
    }
    void TearDown() override {
        if (filter != nullptr)
            HIDFilterHost::table(filter).Release(filter);
    }
    void open() { HIDFilterHost::table(filter).open(filter, &service, 0); }
    // Reads the offsets back from the service, as a client would see them. The asInt results are
    // dereferenced directly, so call this only after open has published all three axes.
    std::vector<std::int64_t> published() const {
        const Value offsets = service.copyProperty(hardware::kCompassDACOffsetsKey);
        return {*offsets["xAxisDACOffset"].asInt(), *offsets["yAxisDACOffset"].asInt(),
                *offsets["zAxisDACOffset"].asInt()};
    }

    // TearDown releases the filter while the dispatcher, the service and the host still exist;
    // members are destroyed only afterwards, in reverse order of declaration.
    platform::ManualDispatcher dispatcher;
    hid::HIDService service{{{0xff00, 10}}, {{"FxqNameMatch", Value("compass,akm8973s")}}};
    std::unique_ptr<HIDFilterHost> host;
    void* filter = nullptr;
};

// Both usage and name must fit for a score of 1000. The second case shows that the usage pair need
// not come first in the list; the last two cover a name that is not a string and a name that is
// absent.
TEST_F(WistrelleTest, MatchesOnlyTheCompassByUsageAndName) {
    struct Case {
        std::vector<std::pair<std::uint32_t, std::uint32_t>> usages;
        Value name;
        std::int32_t score;
    } cases[] = {
        {{{0xff00, 10}}, Value("compass,akm8973s"), 1000},
        {{{1, 2}, {0xff00, 10}}, Value("compass,akm8973s"), 1000},
        {{{0xff00, 11}}, Value("compass,akm8973s"), 0},
        {{{0xff00, 10}}, Value("compass,other"), 0},
        {{{0xff00, 10}}, Value(7), 0},
        {{{0xff00, 10}}, Value(), 0},
    };
    for (const Case& c : cases) {
        hid::HIDService candidate(c.usages,
                                  c.name.isNull() ? Value::Dict{} : Value::Dict{{"FxqNameMatch", c.name}});
        EXPECT_EQ(HIDFilterHost::table(filter).match(filter, &candidate, 0), c.score) << c.name.description();
    }
}

// Before any calibration the offsets are 0, so correction leaves readings exactly as they came in.
TEST_F(WistrelleTest, OpenPublishesTheDACsAndCorrectsReadings) {
    open();
    EXPECT_EQ(published(), (std::vector<std::int64_t>{0, 0, 0}));
    const Reading r = run(filter, 1.5, -2.5, 3.0);
    EXPECT_TRUE(r.passed);
    EXPECT_EQ(r.x, 1.5);
    EXPECT_EQ(r.y, -2.5);
    EXPECT_EQ(r.z, 3.0);
}

TEST_F(WistrelleTest, SaturationRecalibratesOnlyAfterTheHoldOff) {
    open();
    dispatcher.advance(0.5);
    EXPECT_TRUE(run(filter, 125.0, 0, 0).passed);
    dispatcher.advance(0.5);  // exactly 1.0 s: not yet past
    EXPECT_TRUE(run(filter, 0, -125.0, 0).passed);
    dispatcher.advance(0.01);
    EXPECT_TRUE(run(filter, 124.9, -124.9, 124.9).passed);
    EXPECT_FALSE(run(filter, 0, 0, -125.0).passed);
}

// Ten events are swallowed in all: one restart, one coarse step, seven refinements and a last one
// that adopts the result. The eleventh is the first to come out corrected.
TEST_F(WistrelleTest, TenEventCalibrationSteersTheDACBits) {
    open();
    dispatcher.advance(2.0);
    // Saturated: restart (DACs 0), then the coarse step takes the signs, then seven refinements.
    // x stays positive on a negative DAC, so every trial bit stays: -127. y stays negative on a
    // positive DAC: 127. z turns positive on a positive DAC, so every trial bit goes, down to 0.
    EXPECT_FALSE(run(filter, 200, -10, -10).passed);
    EXPECT_EQ(published(), (std::vector<std::int64_t>{0, 0, 0}));
    EXPECT_FALSE(run(filter, 10, -10, -10).passed);
    // The published byte holds the magnitude in its low seven bits, with bit 7 set for a positive
    // DAC. So 64 means -64, and 192 = 128 + 64 means +64: each DAC starts opposite in sign to its
    // reading.
    EXPECT_EQ(published(), (std::vector<std::int64_t>{64, 192, 192}));
    for (int step = 7; step >= 1; --step)
        EXPECT_FALSE(run(filter, 10, -10, 10).passed) << step;
    // With every trial bit kept, 64 + 32 + 16 + 8 + 4 + 2 + 1 = 127, so x publishes 127 for -127
    // and y publishes 255 for +127. A DAC of zero is published as 0, without the sign bit.
    EXPECT_EQ(published(), (std::vector<std::int64_t>{127, 255, 0}));
    EXPECT_FALSE(run(filter, 10, -10, 10).passed);  // the tenth takes the offsets
    const Reading r = run(filter, 1, 2, 3);
    EXPECT_TRUE(r.passed);
    // Correction adds 16 times the DAC to the raw reading: x is 1 - 2032 = -2031, y is 2 + 2032 =
    // 2034, and z with DAC 0 stays 3.
    EXPECT_EQ(r.x, 1 - 16.0 * 127);
    EXPECT_EQ(r.y, 2 + 16.0 * 127);
    EXPECT_EQ(r.z, 3);
}

// A reset is ignored during the hold-off and during a running calibration. The requests carry both
// null and true, and the one that takes effect here carries true.
TEST_F(WistrelleTest, ResetRequestsRestartOnlyWhenCalibratedAndPastTheHoldOff) {
    open();
    setProperty(filter, "FxqHIDCompassResetDAC", Value());
    EXPECT_TRUE(run(filter, 0, 0, 0).passed);  // within the hold-off
    dispatcher.advance(1.5);
    setProperty(filter, "FxqHIDCompassResetDAC", Value(true));
    EXPECT_FALSE(run(filter, 0, 0, 0).passed);  // restart
    EXPECT_FALSE(run(filter, 0, 0, 0).passed);  // coarse
    // Moving well past the hold-off leaves the running calibration as the only thing that can hold
    // back the next request.
    dispatcher.advance(5.0);
    setProperty(filter, "FxqHIDCompassResetDAC", Value());  // while calibrating: nothing
    // Eight more drops, seven refinements and the final event, complete the ten. Had the second
    // request restarted the sequence, the reading after this loop would be dropped too.
    for (int step = 7; step >= 0; --step)
        EXPECT_FALSE(run(filter, 0, 0, 0).passed);
    EXPECT_TRUE(run(filter, 0, 0, 0).passed);
}

TEST_F(WistrelleTest, ReportIntervalNumberReArmsAndEndsCalibration) {
    open();
    dispatcher.advance(2.0);
    EXPECT_FALSE(run(filter, 130, 0, 0).passed);
    EXPECT_FALSE(run(filter, 10, 10, 10).passed);  // DACs -64
    // A value that is not a number has no effect, so the next event is still swallowed as a
    // refinement step and moves the DACs from -64 to -96.
    setProperty(filter, "ReportInterval", Value("fast"));
    EXPECT_FALSE(run(filter, 10, 10, 10).passed);  // still calibrating
    // A number ends the calibration at once and keeps the DACs reached so far, including the trial
    // bit of 32 just added: 64 + 32 = 96, with bit 7 clear for negative.
    setProperty(filter, "ReportInterval", Value(2.5e10));
    EXPECT_EQ(published(), (std::vector<std::int64_t>{96, 96, 96}));
    // 130 would saturate, but the clock has not moved since the number arrived, so it passes,
    // corrected to 130 - 1536 = -1406.
    const Reading r = run(filter, 130, 0, 0);  // re-armed just now: within the hold-off
    EXPECT_TRUE(r.passed);
    EXPECT_EQ(r.x, 130 - 16.0 * 96);
}

// --- Frendelow ---

Value::Data compensation(double a, const double atA[3], double b, const double atB[3],
                         std::size_t size = 36) {
    // The layout is nine 32-bit words: one left at 0, brightness A with its three axis values,
    // then brightness B with its three.
    const double values[9] = {0, a, atA[0], atA[1], atA[2], b, atB[0], atB[1], atB[2]};
    Value::Data data(size, 0);
    // A word is written only if it fits whole. A size of 35 therefore holds eight words and three
    // zero bytes, and 37 holds all nine and one spare byte, which gives the size checks near
    // misses on both sides.
    for (std::size_t i = 0; i < 9 && i * 4 + 4 <= size; ++i) {
        // Words are 16.16 fixed point, stored low byte first: 0.5 becomes 32768, or bytes 00 80 00
        // 00. Going through a signed integer keeps negatives well defined, so -1 becomes
        // 0xFFFF0000.
        const auto fixed = static_cast<std::uint32_t>(static_cast<std::int32_t>(values[i] * 65536.0));
        for (int byte = 0; byte < 4; ++byte)
            data[i * 4 + byte] = static_cast<std::uint8_t>(fixed >> (8 * byte));
    }
    return data;
}

// A null argument leaves its key out altogether, which is how a test builds parameters with a
// number missing.
Value displayParameters(Value min, Value value, Value max) {
    Value::Dict brightness;
    for (auto& [key, v] : {std::pair{"min", min}, std::pair{"value", value}, std::pair{"max", max}}) {
        if (!v.isNull())
            brightness[key] = v;
    }
    return Value(Value::Dict{{"brightness", Value(std::move(brightness))}});
}

class FrendelowTest : public ::testing::Test {
  protected:
    void SetUp() override {
        host = load(kFrendelow);
        ASSERT_TRUE(host);
        filter = host->createFilter();
        ASSERT_NE(filter, nullptr);
        // The filter finds its backlight through the shared registry, so the entry has to be there
        // before open. TearDown removes it again so that later tests do not meet it.
        backlight = std::make_shared<fostrel::RegistryEntry>(std::vector<std::string>{"FxqBacklight"},
                                                             Value::Dict{{"backlight-control", Value(true)}});
        fostrel::Registry::shared().add(backlight);
    }
    void TearDown() override {
        fostrel::Registry::shared().remove(backlight);
        if (filter != nullptr)
            HIDFilterHost::table(filter).Release(filter);
    }
    // The service lives only for this call, and the compass opened later carries no compensation
    // data, so the filter must take its coefficients during match and keep them.
    std::int32_t match(const Value& property) {
        hid::HIDService service({{0xff00, 10}}, Value::Dict{{hardware::kBacklightCompensationKey, property}});
        return HIDFilterHost::table(filter).match(filter, &service, 0);
    }
    // The order matters: a filter opened before it is scheduled gets no brightness updates, as the
    // last test shows.
    void scheduleAndOpen() {
        HIDFilterHost::table(filter).scheduleWithDispatchQueue(filter, queue.get());
        HIDFilterHost::table(filter).open(filter, &compass, 0);
    }
    // The property is set before the message goes out because the message carries no data, leaving
    // the entry as the only source of the new brightness. Running until idle lets queued work
    // finish before the caller looks at readings.
    void changeBrightness(const Value& parameters,
                          std::uint32_t message = fostrel::kMessageServicePropertyChange) {
        backlight->setProperty("FxqDisplayParameters", parameters);
        backlight->messageClients(message, nullptr);
        dispatcher.runUntilIdle();
    }

    static constexpr double kZero[3] = {0, 0, 0};
    // With kZero at brightness 0 and this at brightness 1, the slopes are 1, 2 and 3 with zero
    // intercepts, so the amount subtracted shows the brightness directly.
    static constexpr double kLine[3] = {1, 2, 3};
    platform::ManualDispatcher dispatcher;
    std::shared_ptr<platform::Queue> queue = platform::Queue::createSerial("hid-events");
    hid::HIDService compass{{{0xff00, 10}}, {}};
    std::shared_ptr<fostrel::RegistryEntry> backlight;
    std::unique_ptr<HIDFilterHost> host;
    void* filter = nullptr;
};

// The text case is exactly 36 characters long, so only its type rules it out. Equal brightnesses
// are refused because the slope divides by their difference.
TEST_F(FrendelowTest, MatchWantsThirtySixBytesWithTwoDistinctBrightnesses) {
    struct Case {
        Value property;
        std::int32_t score;
    } cases[] = {
        {Value(compensation(0, kZero, 1, kLine)), 1000},
        {Value(compensation(0, kZero, 1, kLine, 35)), 0},
        {Value(compensation(0, kZero, 1, kLine, 37)), 0},
        {Value("thirty-six bytes of text, not data!!"), 0},
        {Value(), 0},
        {Value(compensation(0.5, kZero, 0.5, kLine)), 0},  // B = A
    };
    for (const Case& c : cases)
        EXPECT_EQ(match(c.property), c.score) << c.property.description();
    hid::HIDService other({{0xff00, 11}}, Value::Dict{{hardware::kBacklightCompensationKey,
                                                       Value(compensation(0, kZero, 1, kLine))}});
    EXPECT_EQ(HIDFilterHost::table(filter).match(filter, &other, 0), 0);
}

// Brightness is (value - min) / max, not divided by max - min: (60 - 10) / 100 = 0.5. The cases
// run in order on one filter, and each rejected one must leave the brightness set by the case
// before it, so reordering them changes what is expected.
TEST_F(FrendelowTest, ReadingsLoseTheLineAtTheBacklightBrightness) {
    ASSERT_EQ(match(Value(compensation(0, kZero, 1, kLine))), 1000);
    scheduleAndOpen();
    struct Case {
        Value parameters;
        double brightness;  // expected afterwards
    } cases[] = {
        {displayParameters(Value(10), Value(60), Value(100)), 0.5},
        {displayParameters(Value(10), Value(60), Value(0)), 0.5},  // max 0: unchanged
        {displayParameters(Value(0), Value(25), Value(-4)), 0.5},  // max below 0: unchanged
        {displayParameters(Value(0), Value(), Value(100)), 0.5},   // a number missing: unchanged
        {Value("not parameters"), 0.5},
        {displayParameters(Value(0), Value(25), Value(100)), 0.25},
        {displayParameters(Value(0), Value(1.5), Value(100)), 0.25},  // not an integer
    };
    for (const Case& c : cases) {
        changeBrightness(c.parameters);
        const Reading r = run(filter, 10, 10, 10);
        ASSERT_TRUE(r.passed);
        // At 0.5 the readings of 10 become 9.5, 9 and 8.5; at 0.25 they become 9.75, 9.5 and 9.25.
        EXPECT_FLOAT_EQ(r.x, 10 - 1 * c.brightness) << c.parameters.description();
        EXPECT_FLOAT_EQ(r.y, 10 - 2 * c.brightness);
        EXPECT_FLOAT_EQ(r.z, 10 - 3 * c.brightness);
    }
}

TEST_F(FrendelowTest, InterceptsAndSlopesComeFromBothPoints) {
    const double atA[3] = {1, -1, 0.5};
    const double atB[3] = {3, 1, 0.5};
    // Slopes (4, 4, 0) over the range 0.5: intercepts atB - slope * 1.0 = (-1, -3, 0.5).
    ASSERT_EQ(match(Value(compensation(0.5, atA, 1.0, atB))), 1000);
    scheduleAndOpen();
    // At brightness 0 only the intercepts are subtracted, which turns -1, -3 and 0.5 into 1, 3 and
    // -0.5.
    Reading r = run(filter, 0, 0, 0);  // brightness 0 until the backlight says otherwise
    EXPECT_FLOAT_EQ(r.x, 1);
    EXPECT_FLOAT_EQ(r.y, 3);
    EXPECT_FLOAT_EQ(r.z, -0.5);
    // Brightness is now 1 / 4 = 0.25, so the lines give 0, -2 and 0.5, and readings of 0 come out
    // as 0, 2 and -0.5.
    changeBrightness(displayParameters(Value(0), Value(1), Value(4)));
    r = run(filter, 0, 0, 0);
    EXPECT_FLOAT_EQ(r.x, -(4 * 0.25f - 1));
    EXPECT_FLOAT_EQ(r.y, -(4 * 0.25f - 3));
    EXPECT_FLOAT_EQ(r.z, -0.5);
}

// A refused match must not disturb coefficients taken by an earlier one. At brightness 0.5 the
// first call's slopes of 1, 2 and 3 still give -0.5, -1 and -1.5.
TEST_F(FrendelowTest, EqualBrightnessesLeaveTheCoefficientsAsTheyWere) {
    ASSERT_EQ(match(Value(compensation(0, kZero, 1, kLine))), 1000);
    EXPECT_EQ(match(Value(compensation(0.25, kZero, 0.25, kLine))), 0);
    scheduleAndOpen();
    changeBrightness(displayParameters(Value(0), Value(50), Value(100)));
    const Reading r = run(filter, 0, 0, 0);
    EXPECT_FLOAT_EQ(r.x, -0.5);
    EXPECT_FLOAT_EQ(r.y, -1);
    EXPECT_FLOAT_EQ(r.z, -1.5);
}

TEST_F(FrendelowTest, OnlyPropertyChangeMessagesAndOnlyWhenScheduledBeforeOpen) {
    ASSERT_EQ(match(Value(compensation(0, kZero, 1, kLine))), 1000);
    scheduleAndOpen();
    // The entry already holds the new parameters here, but under another message type the filter
    // must not pick them up; the same parameters take effect below once the proper message is
    // sent.
    changeBrightness(displayParameters(Value(0), Value(50), Value(100)), 0xe0000010);
    EXPECT_FLOAT_EQ(run(filter, 0, 0, 0).x, 0);

    // A second filter in the same process, opened before scheduling, must miss the update that the
    // first one receives, which also shows that each keeps its own brightness.
    void* late = host->createFilter();
    ASSERT_NE(late, nullptr);
    ASSERT_EQ(HIDFilterHost::table(late).match(late, &compass, 0), 0);
    HIDFilterHost::table(late).open(late, &compass, 0);
    HIDFilterHost::table(late).scheduleWithDispatchQueue(late, queue.get());
    changeBrightness(displayParameters(Value(0), Value(50), Value(100)));
    EXPECT_FLOAT_EQ(run(late, 0, 0, 0).x, -0.0);  // slope 1 by construction, brightness still 0
    EXPECT_FLOAT_EQ(run(filter, 0, 0, 0).x, -0.5);
    // The fixture only looks after its own filter, so this one is taken off the queue and released
    // here, while the queue and host still exist.
    HIDFilterHost::table(late).unscheduleFromDispatchQueue(late, queue.get());
    HIDFilterHost::table(late).Release(late);
}

}  // namespace
}  // namespace svx::testing
