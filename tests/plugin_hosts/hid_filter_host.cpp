#include "hid_filter_host.h"

namespace svx::testing {

namespace cp = platform::component_plugin;

platform::Result<std::unique_ptr<HIDFilterHost>> HIDFilterHost::load(const Module& module) {
    auto plugIn = cp::ComponentPlugIn::load(module.path);
    if (!plugIn)
        return plugIn.error();
    auto registered = (*plugIn)->registerFactory(module.factoryID, hardware::kHIDServiceFilterPlugInType,
                                                 module.factoryFunction);
    if (!registered)
        return registered.error();
    if (auto init = reinterpret_cast<void (*)()>((*plugIn)->symbol(module.initFunction)))
        init();
    auto factory = reinterpret_cast<cp::FactoryFunction>((*plugIn)->symbol(module.factoryFunction));
    return std::unique_ptr<HIDFilterHost>(new HIDFilterHost(std::move(*plugIn), factory));
}

HIDFilterHost::~HIDFilterHost() = default;

void* HIDFilterHost::callFactory(const platform::UUID& type) const {
    return m_factory(nullptr, &type);
}

void* HIDFilterHost::createFilter() const {
    void* object = m_plugIn->createInstance(hardware::kHIDServiceFilterPlugInType);
    if (object == nullptr)
        return nullptr;
    void* filter = nullptr;
    table(object).QueryInterface(object, hardware::kHIDServiceFilterInterface.bytes(), &filter);
    table(object).Release(object);
    return filter;
}

}  // namespace svx::testing
