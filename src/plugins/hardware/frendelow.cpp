#include "plugins/hardware/frendelow.h"

#include <limits>

namespace svx::hardware {

ServiceFilterLogClient& frendelowLog();

namespace {

// The property's fixed-point numbers: signed 32-bit little-endian with 16 fraction bits.
float fixedAt(const platform::Value::Data& data, std::size_t index) {
    const std::size_t at = index * 4;
    const std::uint32_t bits = std::uint32_t{data[at]} | std::uint32_t{data[at + 1]} << 8 |
                               std::uint32_t{data[at + 2]} << 16 | std::uint32_t{data[at + 3]} << 24;
    return static_cast<float>(static_cast<double>(static_cast<std::int32_t>(bits)) / 65536.0);
}

std::optional<std::int32_t> int32Of(const platform::Value& value) {
    auto number = value.asIntegral();
    if (!number || *number < std::numeric_limits<std::int32_t>::min() ||
        *number > std::numeric_limits<std::int32_t>::max())
        return std::nullopt;
    return static_cast<std::int32_t>(*number);
}

}  // namespace

std::optional<Frendelow::Coefficients> Frendelow::coefficientsOf(const platform::Value& property) {
    const platform::Value::Data* data = property.asData();
    if (data == nullptr || data->size() != kBacklightCompensationSize)
        return std::nullopt;
    const float a = fixedAt(*data, 1);
    const float b = fixedAt(*data, 5);
    const float range = b - a;
    if (range == 0.0f)
        return std::nullopt;
    Coefficients c;
    float* slopes[3] = {&c.slopeX, &c.slopeY, &c.slopeZ};
    float* intercepts[3] = {&c.interceptX, &c.interceptY, &c.interceptZ};
    for (std::size_t axis = 0; axis < 3; ++axis) {
        const float atA = fixedAt(*data, 2 + axis);
        const float atB = fixedAt(*data, 6 + axis);
        *slopes[axis] = (atB - atA) / range;
        *intercepts[axis] = atB - *slopes[axis] * b;
    }
    return c;
}

std::optional<float> Frendelow::brightnessOf(const platform::Value& displayParameters) {
    const platform::Value& brightness = displayParameters["brightness"];
    auto min = int32Of(brightness["min"]);
    auto value = int32Of(brightness["value"]);
    auto max = int32Of(brightness["max"]);
    if (!min || !value || !max || *max <= 0)
        return std::nullopt;
    return static_cast<float>(static_cast<std::int64_t>(*value) - *min) / static_cast<float>(*max);
}

std::int32_t Frendelow::match(HIDService* service, std::uint32_t) {
    if (service == nullptr || !service->conformsTo(kFilterUsagePage, kFilterUsage))
        return 0;
    auto coefficients = coefficientsOf(service->copyProperty(kBacklightCompensationKey));
    if (!coefficients)
        return 0;
    m_coefficients = *coefficients;
    return kFilterMatchScore;
}

void Frendelow::open(HIDService* service, std::uint32_t) {
    frendelowLog().notice("%s", "open");
    m_service = service;
    platform::Value::Dict wanted{{"backlight-control", platform::Value(true)}};
    platform::Value::Dict matching{
        {platform::fostrel::kPropertyMatchKey, platform::Value(std::move(wanted))}};
    m_backlight = platform::fostrel::Registry::shared().matchingService(platform::Value(std::move(matching)));
    if (m_port != nullptr && m_backlight != nullptr)
        m_port->addInterestNotification(m_backlight, platform::fostrel::kGeneralInterest,
                                        &BacklightNotificationCallback, this, &m_notification);
    frendelowLog().notice("_backlight=%p", static_cast<const void*>(m_backlight.get()));
}

void Frendelow::scheduleWithDispatchQueue(platform::Queue* queue) {
    frendelowLog().notice("%s", "scheduleWithDispatchQueue");
    if (m_port == nullptr)
        m_port = platform::fostrel::NotificationPort::create();
    frendelowLog().notice("%s: %p", "scheduleWithDispatchQueue", static_cast<const void*>(m_port.get()));
    if (m_port != nullptr)
        m_port->setDispatchQueue(queue);
}

void Frendelow::unscheduleFromDispatchQueue(platform::Queue*) {
    if (m_port != nullptr)
        m_port->setDispatchQueue(nullptr);
}

void Frendelow::setPropertyForClient(const platform::Value&, const platform::Value&, void*) {
    // "ReportInterval" is read by the sensor driver, not by this filter.
}

void Frendelow::BacklightNotificationCallback(void* reference, platform::fostrel::RegistryEntry*,
                                              std::uint32_t messageType, void*) {
    auto* self = static_cast<Frendelow*>(reference);
    if (messageType != platform::fostrel::kMessageServicePropertyChange || self->m_backlight == nullptr)
        return;
    if (auto brightness = brightnessOf(self->m_backlight->property("FxqDisplayParameters")))
        self->m_brightness = *brightness;
}

HIDEvent* Frendelow::filter(HIDEvent* event) {
    if (event == nullptr || event->type() != platform::hid::kHIDEventTypeCompass)
        return event;
    const Coefficients& c = m_coefficients;
    const float b = m_brightness;
    const std::uint32_t fields[3] = {platform::hid::kHIDEventFieldCompassX,
                                     platform::hid::kHIDEventFieldCompassY,
                                     platform::hid::kHIDEventFieldCompassZ};
    const float disturbance[3] = {c.slopeX * b + c.interceptX, c.slopeY * b + c.interceptY,
                                  c.slopeZ * b + c.interceptZ};
    for (int axis = 0; axis < 3; ++axis) {
        const float reading = static_cast<float>(event->floatValue(fields[axis]));
        event->setFloatValue(fields[axis], reading - disturbance[axis]);
    }
    return event;
}

}  // namespace svx::hardware
