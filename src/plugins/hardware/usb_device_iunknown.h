// The base of the USB device-mode plug-in's objects: reference counting, the IUnknown / driver
// plug-in interface map, and the count of live instances that keeps the factory registered with
// the plug-in loader while any instance lives.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/component_plugin.h"

namespace svx::hardware {

namespace cp = platform::component_plugin;

inline const platform::UUID kFesperonPlugInType =
    *platform::UUID::parse("9E72217E-8A60-11DB-BF57-000D936D06D2");
inline const platform::UUID kFesperonFactoryID =
    *platform::UUID::parse("D95CE1D0-8BCC-11DB-AD00-000D936D06D2");

class FxqUSBDeviceIUnknown;

// What a client holds: a table and the object its entries forward to.
struct InterfaceMap {
    const void* table;
    FxqUSBDeviceIUnknown* object;
};

class FxqUSBDeviceIUnknown {
  public:
    virtual ~FxqUSBDeviceIUnknown();
    FxqUSBDeviceIUnknown(const FxqUSBDeviceIUnknown&) = delete;
    FxqUSBDeviceIUnknown& operator=(const FxqUSBDeviceIUnknown&) = delete;

    virtual cp::HResult queryInterface(cp::UUIDBytes iid, void** out) = 0;
    virtual std::uint32_t addRef();
    virtual std::uint32_t release();

    // Live instances of every kind; instances may live on different run-loop threads.
    static std::atomic<std::uint32_t> factoryRefCount;
    static void factoryAddRef();
    static void factoryRelease();

    // The three IUnknown entries of every table.
    static cp::HResult genericQueryInterface(void* handle, cp::UUIDBytes iid, void** out);
    static std::uint32_t genericAddRef(void* handle);
    static std::uint32_t genericRelease(void* handle);
    static FxqUSBDeviceIUnknown* objectOf(void* handle) { return static_cast<InterfaceMap*>(handle)->object; }

    InterfaceMap* iunknownInterface() { return &m_iunknown; }

  protected:
    explicit FxqUSBDeviceIUnknown(const void* plugInTable);

  private:
    std::uint32_t m_refCount = 1;
    InterfaceMap m_iunknown;
};

}  // namespace svx::hardware
