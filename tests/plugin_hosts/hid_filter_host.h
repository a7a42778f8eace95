// A HID event system's side of a service filter plug-in: loads the module, asks its factory for a
// filter by plug-in type, takes the filter interface, and calls the table's entries as the event
// system does (match, open, scheduling, events, property settings, the last release).
#pragma once

#include <filesystem>
#include <memory>

#include "component_host.h"
#include "platform/component_plugin.h"
#include "platform/error.h"
#include "plugins/hardware/service_filter_frame.h"

namespace svx::testing {

class HIDFilterHost {
  public:
    struct Module {
        std::filesystem::path path;
        const char* factoryFunction;
        platform::UUID factoryID;
        const char* initFunction;
    };
    static platform::Result<std::unique_ptr<HIDFilterHost>> load(const Module& module);
    ~HIDFilterHost();

    // The module's factory called directly, as the loader does for a type.
    void* callFactory(const platform::UUID& type) const;
    // A filter made for the filter plug-in type and queried for the filter interface; the
    // factory's reference is given up, as the event system does.
    void* createFilter() const;

    static const hardware::ServiceFilterFtbl& table(void* filter) {
        return ComponentHost::table<hardware::ServiceFilterFtbl>(filter);
    }
    static std::int32_t referenceCount(void* filter) {
        return static_cast<hardware::ServiceFilterHeader*>(filter)->refCount;
    }

  private:
    explicit HIDFilterHost(std::unique_ptr<ComponentHost> host) : m_host(std::move(host)) {}
    std::unique_ptr<ComponentHost> m_host;
};

}  // namespace svx::testing
