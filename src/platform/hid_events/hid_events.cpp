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

bool HIDService::setProperty(std::string_view key, Value value) {
    std::lock_guard lock(m_mutex);
    if (m_removed)
        return false;
    m_properties.insert_or_assign(std::string(key), std::move(value));
    return true;
}

void HIDService::remove() {
    std::lock_guard lock(m_mutex);
    m_removed = true;
}

bool HIDService::isRemoved() const {
    std::lock_guard lock(m_mutex);
    return m_removed;
}

HIDEventSystem& HIDEventSystem::shared() {
    static HIDEventSystem* system = new HIDEventSystem;
    return *system;
}

void HIDEventSystem::addService(std::shared_ptr<HIDService> service) {
    std::vector<std::shared_ptr<HIDEventSystemClient>> clients;
    {
        std::lock_guard lock(m_mutex);
        m_services.push_back(service);
        for (const auto& weak : m_clients) {
            if (auto client = weak.lock())
                clients.push_back(std::move(client));
        }
    }
    for (const auto& client : clients)
        client->tell(service, true);
}

void HIDEventSystem::removeService(const std::shared_ptr<HIDService>& service) {
    std::vector<std::shared_ptr<HIDEventSystemClient>> clients;
    {
        std::lock_guard lock(m_mutex);
        if (std::erase(m_services, service) == 0)
            return;
        for (const auto& weak : m_clients) {
            if (auto client = weak.lock())
                clients.push_back(std::move(client));
        }
    }
    service->remove();
    for (const auto& client : clients)
        client->tell(service, false);
}

std::vector<std::shared_ptr<HIDService>> HIDEventSystem::services() const {
    std::lock_guard lock(m_mutex);
    return m_services;
}

std::shared_ptr<HIDEventSystemClient> HIDEventSystemClient::create(HIDEventSystem& system, Queue& queue) {
    std::shared_ptr<HIDEventSystemClient> client(new HIDEventSystemClient(system, queue));
    std::lock_guard lock(system.m_mutex);
    std::erase_if(system.m_clients, [](const auto& weak) { return weak.expired(); });
    system.m_clients.push_back(client);
    return client;
}

void HIDEventSystemClient::setMatching(Usages usages) {
    std::lock_guard lock(m_mutex);
    m_usages = std::move(usages);
}

void HIDEventSystemClient::setMatchingProperties(Value::Dict properties) {
    std::lock_guard lock(m_mutex);
    m_properties = std::move(properties);
}

bool HIDEventSystemClient::matches(const HIDService& service) const {
    std::lock_guard lock(m_mutex);
    for (const auto& [key, value] : m_properties) {
        if (!(service.copyProperty(key) == value))
            return false;
    }
    if (m_usages.empty())
        return true;
    for (const auto& [page, usage] : m_usages) {
        if (service.conformsTo(page, usage))
            return true;
    }
    return false;
}

std::vector<std::shared_ptr<HIDService>> HIDEventSystemClient::copyServices() const {
    std::vector<std::shared_ptr<HIDService>> matching;
    for (auto& service : m_system.services()) {
        if (matches(*service))
            matching.push_back(std::move(service));
    }
    return matching;
}

void HIDEventSystemClient::setServiceAddedHandler(ServiceHandler handler) {
    std::lock_guard lock(m_mutex);
    m_added = std::move(handler);
}

void HIDEventSystemClient::setServiceRemovedHandler(ServiceHandler handler) {
    std::lock_guard lock(m_mutex);
    m_removed = std::move(handler);
}

void HIDEventSystemClient::tell(const std::shared_ptr<HIDService>& service, bool added) {
    if (!matches(*service))
        return;
    m_queue.async([weak = weak_from_this(), service, added] {
        auto client = weak.lock();
        if (client == nullptr)
            return;
        ServiceHandler handler;
        {
            std::lock_guard lock(client->m_mutex);
            handler = added ? client->m_added : client->m_removed;
        }
        if (handler)
            handler(service);
    });
}

}  // namespace svx::platform::hid
