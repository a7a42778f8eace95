#include "component_host.h"

namespace svx::testing {

namespace cp = platform::component_plugin;

platform::Result<std::unique_ptr<ComponentHost>> ComponentHost::load(const Module& module) {
    auto plugIn = cp::ComponentPlugIn::load(module.path);
    if (!plugIn)
        return plugIn.error();
    for (const auto& [factoryID, typeID] : module.factories) {
        if (auto registered = (*plugIn)->registerFactory(factoryID, typeID, module.factoryFunction);
            !registered)
            return registered.error();
    }
    auto factory = reinterpret_cast<cp::FactoryFunction>((*plugIn)->symbol(module.factoryFunction));
    return std::unique_ptr<ComponentHost>(new ComponentHost(std::move(*plugIn), factory));
}

}  // namespace svx::testing
