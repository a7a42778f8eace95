/*
 * Loads a filter module and runs its optional init function before any factory call, then hands
 * out filters that hold exactly the reference the interface query gave them.
 */
#include "hid_filter_host.h"

namespace svx::testing {

platform::Result<std::unique_ptr<HIDFilterHost>> HIDFilterHost::load(const Module& module) {
    auto host = ComponentHost::load(
        {module.path, module.factoryFunction, {{module.factoryID, hardware::kHIDServiceFilterPlugInType}}});
    if (!host)
        return host.error();
    if (auto init = reinterpret_cast<void (*)()>((*host)->symbol(module.initFunction)))
        init();
    return std::unique_ptr<HIDFilterHost>(new HIDFilterHost(std::move(*host)));
}

HIDFilterHost::~HIDFilterHost() = default;

void* HIDFilterHost::callFactory(const platform::UUID& type) const {
    return m_host->callFactory(type);
}

void* HIDFilterHost::createFilter() const {
    void* object = m_host->createInstance(hardware::kHIDServiceFilterPlugInType);
    if (object == nullptr)
        return nullptr;
    void* filter = nullptr;
    table(object).QueryInterface(object, hardware::kHIDServiceFilterInterface.bytes(), &filter);
    // Dropping the factory's reference only after the query keeps the object alive across it; if
    // the query fails, this can be the last release.
    table(object).Release(object);
    return filter;
}

}  // namespace svx::testing
