// The frame of the HID service filter plug-ins: the object header the host's handle points to,
// the fifteen-slot function table whose entries forward to the filter's methods, the factory and
// the reference counting that registers one factory instance per object.
//
// A filter is a class derived from ServiceFilterHeader (its first and only base, so that its
// address is the header's) with match, filter, open and setPropertyForClient, and optionally
// scheduleWithDispatchQueue and unscheduleFromDispatchQueue; table slots it has no method for
// stay null.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/component_plugin.h"
#include "platform/format.h"
#include "platform/hid_events.h"
#include "platform/log.h"
#include "platform/queue.h"
#include "platform/value.h"

namespace svx::hardware {

namespace cp = platform::component_plugin;
using platform::hid::HIDEvent;
using platform::hid::HIDService;

inline const platform::UUID kHIDServiceFilterPlugInType =
    *platform::UUID::parse("6B0340D3-5798-4064-AA17-9204C7B06FFD");
inline const platform::UUID kHIDServiceFilterInterface =
    *platform::UUID::parse("0505D78D-4F4E-4C41-A3A6-C7A77B41BDAC");
inline const platform::UUID kHIDServiceFilterSecondInterface =
    *platform::UUID::parse("C710951D-1840-456E-82E7-FCA1A0FA7FE4");

inline constexpr std::uint32_t kFilterUsagePage = 0xff00;
inline constexpr std::uint32_t kFilterUsage = 10;
inline constexpr std::int32_t kFilterMatchScore = 1000;

struct ServiceFilterFtbl {
    void* reserved;
    cp::HResult (*QueryInterface)(void* self, cp::UUIDBytes iid, void** out);
    std::uint32_t (*AddRef)(void* self);
    std::uint32_t (*Release)(void* self);
    std::int32_t (*match)(void* self, HIDService* service, std::uint32_t options);
    HIDEvent* (*filter)(void* self, HIDEvent* event);
    HIDEvent* (*secondFilter)(void* self, HIDEvent* event);
    void (*open)(void* self, HIDService* service, std::uint32_t options);
    void* slot8;
    void (*scheduleWithDispatchQueue)(void* self, platform::Queue* queue);
    void (*unscheduleFromDispatchQueue)(void* self, platform::Queue* queue);
    void* slot11;
    void (*setPropertyForClient)(void* self, const platform::Value& key, const platform::Value& value,
                                 void* client);
    void* slot13;
    void* slot14;
};

struct ServiceFilterHeader {
    const ServiceFilterFtbl* table = nullptr;
    platform::UUID* factoryID = nullptr;  // retained: the object's own copy
    std::int32_t refCount = 1;
};

// The per-plug-in log client, opened once on first use.
struct ServiceFilterLogClient {
    const char* facility;
    std::once_flag opened;
    std::string subsystem;

    void open() {
        std::call_once(opened, [this] { subsystem = facility; });
    }
    template <class... Args>
    void notice(platform::FormatString<std::type_identity_t<Args>...> fmt, const Args&... args) {
        open();
        platform::Log::write(platform::LogLevel::Default, subsystem, "filter",
                             platform::format(fmt, args...));
    }
};

template <class Filter>
class ServiceFilterFrame {
  public:
    static const ServiceFilterFtbl kTable;

    // factory(allocator, type): the allocator is not used.
    static void* create(const platform::UUID* typeID, const platform::UUID& factoryID) {
        if (typeID == nullptr || *typeID != kHIDServiceFilterPlugInType)
            return nullptr;
        auto* filter = new Filter();
        ServiceFilterHeader& header = *filter;
        header.table = &kTable;
        header.factoryID = new platform::UUID(factoryID);
        header.refCount = 1;
        cp::registerFactoryInstance(factoryID);
        return static_cast<ServiceFilterHeader*>(filter);
    }

  private:
    static Filter* self(void* handle) {
        return static_cast<Filter*>(static_cast<ServiceFilterHeader*>(handle));
    }

    static cp::HResult queryInterface(void* handle, cp::UUIDBytes iid, void** out) {
        const platform::UUID wanted(iid);
        if (wanted == kHIDServiceFilterInterface || wanted == kHIDServiceFilterSecondInterface ||
            wanted == cp::kIUnknownUUID) {
            addRef(handle);
            *out = handle;
            return cp::kHResultOK;
        }
        *out = nullptr;
        return cp::kHResultNoInterface;
    }
    static std::uint32_t addRef(void* handle) { return static_cast<std::uint32_t>(++self(handle)->refCount); }
    static std::uint32_t release(void* handle) {
        Filter* filter = self(handle);
        if (--filter->refCount != 0)
            return static_cast<std::uint32_t>(filter->refCount);
        platform::UUID* factoryID = filter->factoryID;
        cp::unregisterFactoryInstance(*factoryID);
        delete factoryID;
        delete filter;
        return 0;
    }
    static std::int32_t match(void* handle, HIDService* service, std::uint32_t options) {
        return self(handle)->match(service, options);
    }
    static HIDEvent* filter(void* handle, HIDEvent* event) { return self(handle)->filter(event); }
    static void open(void* handle, HIDService* service, std::uint32_t options) {
        self(handle)->open(service, options);
    }
    static void setPropertyForClient(void* handle, const platform::Value& key, const platform::Value& value,
                                     void* client) {
        self(handle)->setPropertyForClient(key, value, client);
    }

    static constexpr auto scheduleSlot() {
        void (*entry)(void*, platform::Queue*) = nullptr;
        if constexpr (requires(Filter & f, platform::Queue * q) { f.scheduleWithDispatchQueue(q); })
            entry = [](void* handle, platform::Queue* queue) {
                self(handle)->scheduleWithDispatchQueue(queue);
            };
        return entry;
    }
    static constexpr auto unscheduleSlot() {
        void (*entry)(void*, platform::Queue*) = nullptr;
        if constexpr (requires(Filter & f, platform::Queue * q) { f.unscheduleFromDispatchQueue(q); })
            entry = [](void* handle, platform::Queue* queue) {
                self(handle)->unscheduleFromDispatchQueue(queue);
            };
        return entry;
    }
};

template <class Filter>
const ServiceFilterFtbl ServiceFilterFrame<Filter>::kTable = {
    nullptr,
    &queryInterface,
    &addRef,
    &release,
    &match,
    &filter,
    &filter,
    &open,
    nullptr,
    scheduleSlot(),
    unscheduleSlot(),
    nullptr,
    &setPropertyForClient,
    nullptr,
    nullptr,
};

}  // namespace svx::hardware
