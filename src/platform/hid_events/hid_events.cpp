#include "platform/hid_events.h"

namespace svx::platform::hid {

HIDEvent* HIDEvent::create(std::uint32_t type, std::uint64_t timestamp) {
    return new HIDEvent(type, timestamp);
}

HIDEvent* HIDEvent::createVendorDefined(std::uint64_t timestamp, std::uint32_t usagePage, std::uint32_t usage,
                                        std::uint32_t version, std::span<const std::uint8_t> data,
                                        std::uint32_t) {
    auto* event = new HIDEvent(kHIDEventTypeVendorDefined, timestamp);
    event->m_usagePage = usagePage;
    event->m_usage = usage;
    event->m_version = version;
    event->m_data.assign(data.begin(), data.end());
    return event;
}

HIDEvent* HIDEvent::retain() {
    m_references.fetch_add(1, std::memory_order_relaxed);
    return this;
}

void HIDEvent::release() {
    if (m_references.fetch_sub(1, std::memory_order_acq_rel) == 1)
        delete this;
}

double HIDEvent::floatValue(std::uint32_t field) const {
    auto it = m_fields.find(field);
    return it == m_fields.end() ? 0.0 : it->second;
}

void HIDEvent::setFloatValue(std::uint32_t field, double value) {
    m_fields[field] = value;
}

HIDEventArray::~HIDEventArray() {
    for (HIDEvent* event : m_events)
        event->release();
}

bool HIDService::conformsTo(std::uint32_t usagePage, std::uint32_t usage) const {
    for (const auto& [page, u] : m_usages) {
        if (page == usagePage && u == usage)
            return true;
    }
    return false;
}

Value HIDService::copyProperty(std::string_view key) const {
    std::lock_guard lock(m_mutex);
    auto it = m_properties.find(key);
    return it == m_properties.end() ? Value() : it->second;
}

void HIDService::setProperty(std::string_view key, Value value) {
    std::lock_guard lock(m_mutex);
    m_properties.insert_or_assign(std::string(key), std::move(value));
}

void HIDService::remove() {
    std::lock_guard lock(m_mutex);
    m_removed = true;
}

bool HIDService::isRemoved() const {
    std::lock_guard lock(m_mutex);
    return m_removed;
}

}  // namespace svx::platform::hid
