// The component plug-in loader's side of a driver plug-in: loads the module, binds its factory to
// the plug-in types it serves, and makes instances by type as the loader does for a driver host.
#pragma once

#include <filesystem>
#include <memory>
#include <utility>
#include <vector>

#include "platform/component_plugin.h"
#include "platform/error.h"

namespace svx::testing {

class ComponentHost {
  public:
    struct Module {
        std::filesystem::path path;
        const char* factoryFunction;
        // (factory, plug-in type) pairs the module's description names
        std::vector<std::pair<platform::UUID, platform::UUID>> factories;
    };
    static platform::Result<std::unique_ptr<ComponentHost>> load(const Module& module);

    void* callFactory(const platform::UUID& type) const { return m_factory(nullptr, &type); }
    void* createInstance(const platform::UUID& type) const { return m_plugIn->createInstance(type); }
    void* symbol(const char* name) const { return m_plugIn->symbol(name); }

    // The object's table, typed as the caller knows it.
    template <class Table>
    static const Table& table(void* object) {
        return **static_cast<const Table* const*>(object);
    }

  private:
    ComponentHost(std::unique_ptr<platform::component_plugin::ComponentPlugIn> plugIn,
                  platform::component_plugin::FactoryFunction factory)
        : m_plugIn(std::move(plugIn)), m_factory(factory) {}
    std::unique_ptr<platform::component_plugin::ComponentPlugIn> m_plugIn;
    platform::component_plugin::FactoryFunction m_factory;
};

}  // namespace svx::testing
