#include "plugins/hardware/wistrelle.h"

#include <cstdint>

#include "platform/clock.h"

namespace svx::hardware {

namespace {

constexpr std::int16_t kRestart = 9;
constexpr std::int16_t kCoarse = 8;
constexpr std::int16_t kTaking = 0;
constexpr std::int16_t kCalibrated = -1;
constexpr float kSaturation = 125.0f;
constexpr float kReadingsPerDACStep = 16.0f;

bool saturated(float value) {
    return value >= kSaturation || value <= -kSaturation;
}

}  // namespace

std::uint16_t Wistrelle::encode(std::int16_t dac) {
    if (dac >= 1 && dac <= 127)
        return static_cast<std::uint16_t>(128 + dac);
    if (dac >= -127 && dac <= 0)
        return static_cast<std::uint16_t>(-dac);
    return 0xffff;
}

std::int16_t Wistrelle::decode(std::uint16_t code) {
    return code >= 128 ? static_cast<std::int16_t>(code - 128) : static_cast<std::int16_t>(-code);
}

std::int32_t Wistrelle::match(HIDService* service, std::uint32_t) {
    if (service == nullptr || !service->conformsTo(kFilterUsagePage, kFilterUsage))
        return 0;
    const platform::Value name = service->copyProperty("FxqNameMatch");
    const std::string* text = name.asString();
    return text != nullptr && *text == "compass,akm8973s" ? kFilterMatchScore : 0;
}

void Wistrelle::open(HIDService* service, std::uint32_t) {
    m_service = service;
    setMagnetometerUpdateInterval(0);
}

HIDEvent* Wistrelle::filter(HIDEvent* event) {
    if (event == nullptr || event->type() != platform::hid::kHIDEventTypeCompass)
        return event;
    const float reading[3] = {static_cast<float>(event->floatValue(platform::hid::kHIDEventFieldCompassX)),
                              static_cast<float>(event->floatValue(platform::hid::kHIDEventFieldCompassY)),
                              static_cast<float>(event->floatValue(platform::hid::kHIDEventFieldCompassZ))};
    const double now = platform::Clock::monotonicNow();
    bool correct = false;
    if (m_calibrationState == kRestart) {
        restart();
    } else if (m_calibrationState == kCalibrated) {
        if (holdOffPassed(now) && (saturated(reading[0]) || saturated(reading[1]) || saturated(reading[2])))
            restart();
        else
            correct = true;
    } else if (m_calibrationState >= 1 && m_calibrationState <= kCoarse) {
        calculateMagnetometerDac(reading, &m_dacX, &m_dacY, &m_dacZ, &m_calibrationState);
        setMagnetometerDac(m_dacX, m_dacY, m_dacZ);
    } else if (m_calibrationState == kTaking) {
        m_offsetX = kReadingsPerDACStep * m_dacX;
        m_offsetY = kReadingsPerDACStep * m_dacY;
        m_offsetZ = kReadingsPerDACStep * m_dacZ;
        m_calibrationState = kCalibrated;
        m_calibratedAt = now;
    } else {
        correct = true;
    }
    if (!correct) {
        // A calibration step consumed the reading: it was taken with DACs about to change.
        event->release();
        return nullptr;
    }
    event->setFloatValue(platform::hid::kHIDEventFieldCompassX, m_offsetX + reading[0]);
    event->setFloatValue(platform::hid::kHIDEventFieldCompassY, m_offsetY + reading[1]);
    event->setFloatValue(platform::hid::kHIDEventFieldCompassZ, m_offsetZ + reading[2]);
    return event;
}

void Wistrelle::restart() {
    m_calibrationState = kRestart;
    const float none[3] = {0, 0, 0};
    calculateMagnetometerDac(none, &m_dacX, &m_dacY, &m_dacZ, &m_calibrationState);
    setMagnetometerDac(m_dacX, m_dacY, m_dacZ);
}

void Wistrelle::setPropertyForClient(const platform::Value& key, const platform::Value& value, void*) {
    const std::string* name = key.asString();
    if (name == nullptr)
        return;
    if (*name == "ReportInterval") {
        // Any number re-arms; its value is not used, so one that is no 32-bit integer reads as 0.
        if (value.isNumber()) {
            const auto interval = value.asIntegral().value_or(0);
            setMagnetometerUpdateInterval(
                interval >= INT32_MIN && interval <= INT32_MAX ? static_cast<std::int32_t>(interval) : 0);
        }
    } else if (*name == "FxqHIDCompassResetDAC") {
        resetMagnetometer();
    }
}

int Wistrelle::resetMagnetometer() {
    if (m_calibrationState == kCalibrated && holdOffPassed(platform::Clock::monotonicNow()))
        m_calibrationState = kRestart;
    return 1;
}

int Wistrelle::setMagnetometerUpdateInterval(std::int32_t) {
    m_offsetX = kReadingsPerDACStep * m_dacX;
    m_offsetY = kReadingsPerDACStep * m_dacY;
    m_offsetZ = kReadingsPerDACStep * m_dacZ;
    m_calibrationState = kCalibrated;
    m_calibratedAt = platform::Clock::monotonicNow();
    setMagnetometerDac(m_dacX, m_dacY, m_dacZ);
    return 1;
}

int Wistrelle::setMagnetometerDac(std::int16_t dacX, std::int16_t dacY, std::int16_t dacZ) {
    if (m_service == nullptr)
        return 1;
    platform::Value::Dict offsets;
    offsets["xAxisDACOffset"] = platform::Value(static_cast<std::int16_t>(encode(dacX)));
    offsets["yAxisDACOffset"] = platform::Value(static_cast<std::int16_t>(encode(dacY)));
    offsets["zAxisDACOffset"] = platform::Value(static_cast<std::int16_t>(encode(dacZ)));
    m_service->setProperty(kCompassDACOffsetsKey, platform::Value(std::move(offsets)));
    return 1;
}

void Wistrelle::calculateMagnetometerDac(const float reading[3], std::int16_t* dacX, std::int16_t* dacY,
                                         std::int16_t* dacZ, std::int16_t* state) {
    std::int16_t* dacs[3] = {dacX, dacY, dacZ};
    const std::int16_t s = *state;
    for (int axis = 0; axis < 3; ++axis) {
        std::int16_t& dac = *dacs[axis];
        if (s == kCoarse) {
            dac = reading[axis] <= 0 ? 64 : -64;
        } else if (s == kRestart) {
            dac = 0;
        } else if (s >= 1 && s <= 7) {
            // Successive approximation: the trial bit set last step stays when the reading kept
            // the DAC's sign, and the next lower bit is tried.
            const int k = 7 - s;
            std::uint16_t code = encode(dac);
            const bool positive = (code & 0x80) != 0;
            if ((positive && reading[axis] > 0) || (!positive && reading[axis] < 0))
                code &= static_cast<std::uint16_t>(0xffbf >> k);
            code |= static_cast<std::uint16_t>(0x20 >> k);
            dac = decode(code);
        }
    }
    if (s >= 1)
        *state = static_cast<std::int16_t>(s - 1);
}

}  // namespace svx::hardware
