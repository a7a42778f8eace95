// What the sensor processor's two plug-in objects share: the object is its own interface (its first
// field points to the class's function table), counted by reference, started on a registry entry
// whose user client of type "ashd" it opens.
#pragma once

#include <cstdint>
#include <memory>

#include "platform/component_plugin.h"
#include "platform/fostrel.h"

namespace svx::hardware {

namespace cp = platform::component_plugin;
namespace fostrel = platform::fostrel;

inline const platform::UUID kFxqDwPlugInInterface =
    *platform::UUID::parse("C244E858-109C-11D4-91D4-0050E4C6426F");
inline constexpr std::uint32_t kSPUUserClientType = 0x61736864;  // "ashd"
inline constexpr fostrel::KernReturn kKernNoResources = 0xe00002be;

// The slots every table starts with, after the IUnknown ones.
struct SPUHIDPlugInSlots {
    std::uint16_t version;
    std::uint16_t revision;
    fostrel::KernReturn (*Probe)(void* self, const platform::Value* properties,
                                 fostrel::RegistryEntry* service, std::int32_t* order);
    fostrel::KernReturn (*Start)(void* self, const platform::Value* properties,
                                 fostrel::RegistryEntry* service);
    fostrel::KernReturn (*Stop)(void* self);
    fostrel::KernReturn (*Open)(void* self, std::uint32_t options);
    fostrel::KernReturn (*Close)(void* self, std::uint32_t options);
};

// Both classes have this layout; no virtual table goes before the function table pointer.
class SPUHIDObject {
  public:
    const void* vtbl;
    void* allocator;  // the allocator the object came from; there is one, the default
    std::uint32_t refCount = 1;
    fostrel::RegistryEntry* service = nullptr;  // not retained: the host keeps it while started
    std::unique_ptr<fostrel::Connection> connection;

    SPUHIDObject(const void* table, void* from) : vtbl(table), allocator(from) {}

    // The kernel call on the connection; an object that was not started gets the kernel's
    // answer to a call on no connection.
    fostrel::KernReturn call(std::uint32_t selector, const fostrel::MethodArguments& arguments,
                             fostrel::MethodOutputs* outputs = nullptr);

    template <class Object>
    static Object* self(void* handle) {
        return static_cast<Object*>(static_cast<SPUHIDObject*>(handle));
    }
    static cp::HResult queryInterface(void* handle, cp::UUIDBytes iid, void** out, const platform::UUID& own);
    static std::uint32_t addRef(void* handle);
    static std::uint32_t release(void* handle);
    static fostrel::KernReturn probe(void*, const platform::Value*, fostrel::RegistryEntry*, std::int32_t*) {
        return 0;
    }
    static fostrel::KernReturn start(void* handle, const platform::Value* properties,
                                     fostrel::RegistryEntry* service);
    static fostrel::KernReturn stop(void* handle);
    static fostrel::KernReturn open(void*, std::uint32_t) { return 0; }
    static fostrel::KernReturn close(void*, std::uint32_t) { return 0; }
};

// The driver plug-in slots both tables share: version 1, revision 0.
inline constexpr SPUHIDPlugInSlots kSPUHIDPlugInSlots = {1,
                                                         0,
                                                         &SPUHIDObject::probe,
                                                         &SPUHIDObject::start,
                                                         &SPUHIDObject::stop,
                                                         &SPUHIDObject::open,
                                                         &SPUHIDObject::close};

}  // namespace svx::hardware
