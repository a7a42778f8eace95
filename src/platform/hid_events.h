// The HID event system as its service filters see it: events with typed float fields, vendor
// events carrying bytes, and the HID services they come from, with properties and removal.
// Events are counted by reference: the one who creates or retains an event releases it.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/queue.h"
#include "platform/value.h"

namespace svx::platform::hid {

inline constexpr std::uint32_t kHIDEventTypeVendorDefined = 1;
inline constexpr std::uint32_t kHIDEventTypeCompass = 21;
// A field names its event type in its upper 16 bits.
inline constexpr std::uint32_t kHIDEventFieldCompassX = 0x150000;
inline constexpr std::uint32_t kHIDEventFieldCompassY = 0x150001;
inline constexpr std::uint32_t kHIDEventFieldCompassZ = 0x150002;

class HIDEvent {
  public:
    // A new event with one reference.
    static HIDEvent* create(std::uint32_t type, std::uint64_t timestamp);
    static HIDEvent* createVendorDefined(std::uint64_t timestamp, std::uint32_t usagePage,
                                         std::uint32_t usage, std::uint32_t version,
                                         std::span<const std::uint8_t> data, std::uint32_t options);
    HIDEvent* retain();
    void release();

    std::uint32_t type() const { return m_type; }
    std::uint64_t timestamp() const { return m_timestamp; }
    // A field the event does not carry reads 0.
    double floatValue(std::uint32_t field) const;
    void setFloatValue(std::uint32_t field, double value);

    std::uint32_t vendorUsagePage() const { return m_usagePage; }
    std::uint32_t vendorUsage() const { return m_usage; }
    std::uint32_t vendorVersion() const { return m_version; }
    std::span<const std::uint8_t> vendorData() const { return m_data; }

  private:
    HIDEvent(std::uint32_t type, std::uint64_t timestamp) : m_type(type), m_timestamp(timestamp) {}
    std::atomic<std::uint32_t> m_references{1};
    std::uint32_t m_type;
    std::uint64_t m_timestamp;
    std::map<std::uint32_t, double> m_fields;
    std::uint32_t m_usagePage = 0;
    std::uint32_t m_usage = 0;
    std::uint32_t m_version = 0;
    std::vector<std::uint8_t> m_data;
};

// An array that holds one reference to each of its events.
class HIDEventArray {
  public:
    HIDEventArray() = default;
    ~HIDEventArray();
    HIDEventArray(const HIDEventArray&) = delete;
    HIDEventArray& operator=(const HIDEventArray&) = delete;

    void append(HIDEvent* event) { m_events.push_back(event->retain()); }
    std::size_t size() const { return m_events.size(); }
    HIDEvent* at(std::size_t index) const { return m_events.at(index); }

  private:
    std::vector<HIDEvent*> m_events;
};

// A HID service: the usage pairs it conforms to and its properties, which filters and clients
// read and set from their own queues.
class HIDService {
  public:
    HIDService(std::vector<std::pair<std::uint32_t, std::uint32_t>> usages, Value::Dict properties)
        : m_usages(std::move(usages)), m_properties(std::move(properties)) {}

    bool conformsTo(std::uint32_t usagePage, std::uint32_t usage) const;
    // Null when the service has no such property.
    Value copyProperty(std::string_view key) const;
    // False (and nothing set) once the service is removed.
    bool setProperty(std::string_view key, Value value);

    // The service went away; its properties stay readable for those that still hold it.
    void remove();
    bool isRemoved() const;

  private:
    const std::vector<std::pair<std::uint32_t, std::uint32_t>> m_usages;
    mutable std::mutex m_mutex;
    Value::Dict m_properties;  // guarded by m_mutex
    bool m_removed = false;    // guarded by m_mutex
};

class HIDEventSystemClient;

// The services the event system knows: none on a device without the hardware; a host adds them.
class HIDEventSystem {
  public:
    static HIDEventSystem& shared();

    void addService(std::shared_ptr<HIDService> service);
    // Marks the service removed and tells the clients that matched it.
    void removeService(const std::shared_ptr<HIDService>& service);
    std::vector<std::shared_ptr<HIDService>> services() const;

  private:
    friend class HIDEventSystemClient;
    mutable std::mutex m_mutex;
    std::vector<std::shared_ptr<HIDService>> m_services;         // guarded by m_mutex
    std::vector<std::weak_ptr<HIDEventSystemClient>> m_clients;  // guarded by m_mutex
};

// A matching client (which must not outlive its system): the services that conform to one of its
// usage pairs (every service while it has none) and have its matching properties, and handlers, run on its
// queue, for those that come and go.
class HIDEventSystemClient : public std::enable_shared_from_this<HIDEventSystemClient> {
  public:
    using ServiceHandler = std::function<void(const std::shared_ptr<HIDService>& service)>;
    using Usages = std::vector<std::pair<std::uint32_t, std::uint32_t>>;

    static std::shared_ptr<HIDEventSystemClient> create(HIDEventSystem& system, Queue& queue);

    void setMatching(Usages usages);
    // Beside the usages: the properties a service must have, with these values.
    void setMatchingProperties(Value::Dict properties);
    std::vector<std::shared_ptr<HIDService>> copyServices() const;
    void setServiceAddedHandler(ServiceHandler handler);
    void setServiceRemovedHandler(ServiceHandler handler);

  private:
    friend class HIDEventSystem;
    HIDEventSystemClient(HIDEventSystem& system, Queue& queue) : m_system(system), m_queue(queue) {}
    bool matches(const HIDService& service) const;
    void tell(const std::shared_ptr<HIDService>& service, bool added);

    HIDEventSystem& m_system;
    Queue& m_queue;
    mutable std::mutex m_mutex;
    Usages m_usages;           // guarded by m_mutex
    Value::Dict m_properties;  // guarded by m_mutex
    ServiceHandler m_added;    // guarded by m_mutex
    ServiceHandler m_removed;  // guarded by m_mutex
};

}  // namespace svx::platform::hid
