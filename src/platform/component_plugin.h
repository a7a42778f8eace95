// The component plug-in model: a module exports factory functions by name; a factory, given a
// plug-in type it makes objects of, answers an interface handle whose first field points to a
// table of functions that starts with the three IUnknown entries. The loader counts the live
// instances of each factory, which the objects register and unregister themselves.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "platform/error.h"
#include "platform/value.h"

namespace svx::platform::component_plugin {

using UUIDBytes = UUID::Bytes;
using HResult = std::int32_t;
inline constexpr HResult kHResultOK = 0;
inline constexpr HResult kHResultNoInterface = static_cast<HResult>(0x80000004);

// factory(allocator, typeUUID): an interface handle, or null for a type it does not make.
using FactoryFunction = void* (*)(void* allocator, const UUID* typeUUID);

// The first slots of every interface table.
struct IUnknownVTbl {
    void* reserved;
    HResult (*QueryInterface)(void* self, UUIDBytes iid, void** out);
    std::uint32_t (*AddRef)(void* self);
    std::uint32_t (*Release)(void* self);
};

inline const UUID kIUnknownUUID = *UUID::parse("00000000-0000-0000-C000-000000000046");

// The loader's count of live instances per factory. An object registers one on creation and
// unregisters it when it goes; a factory whose count falls to zero may have its module unloaded.
void registerFactoryInstance(const UUID& factoryID);
void unregisterFactoryInstance(const UUID& factoryID);
std::size_t factoryInstanceCount(const UUID& factoryID);

// A loaded module with the factories its description names.
class ComponentPlugIn {
  public:
    // Loads the module at an absolute path of a regular file.
    static Result<std::unique_ptr<ComponentPlugIn>> load(const std::filesystem::path& path);
    ~ComponentPlugIn();
    ComponentPlugIn(const ComponentPlugIn&) = delete;
    ComponentPlugIn& operator=(const ComponentPlugIn&) = delete;

    // Binds a factory identifier to the function the module exports under `functionName`, for
    // the plug-in type it serves.
    Result<void> registerFactory(const UUID& factoryID, const UUID& typeID, std::string_view functionName);
    // Asks the first factory registered for the type for an instance: its handle, or null.
    void* createInstance(const UUID& typeID) const;
    // An exported symbol of the module (a data symbol or an entry of its own), or null.
    void* symbol(std::string_view name) const;

  private:
    explicit ComponentPlugIn(void* handle) : m_handle(handle) {}
    struct Factory {
        UUID factoryID;
        FactoryFunction function = nullptr;
    };
    void* m_handle;
    std::multimap<UUID, Factory> m_factoriesByType;
};

}  // namespace svx::platform::component_plugin
