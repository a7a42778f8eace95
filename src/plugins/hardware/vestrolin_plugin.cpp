// The entries the component plug-in loader looks up in the Vestrolin module.
#include "plugins/hardware/spu_hid_device_class.h"
#include "plugins/hardware/spu_hid_driver_class.h"

extern "C" {

__attribute__((visibility("default"))) extern const double VestrolinVersionNumber = 1.0;
__attribute__((visibility("default"))) extern const unsigned char VestrolinVersionString[] =
    "@(#)Vestrolin 1";

__attribute__((visibility("default"))) void* VestrolinFactory(void* allocator,
                                                              const svx::platform::UUID* typeID) {
    if (typeID == nullptr)
        return nullptr;
    if (*typeID == svx::hardware::kOrvaleSPUHIDDeviceType)
        return svx::hardware::OrvaleSPUHIDDeviceClass::create(allocator);
    if (*typeID == svx::hardware::kOrvaleSPUHIDDriverType)
        return svx::hardware::OrvaleSPUHIDDriverClass::create(allocator);
    return nullptr;
}
}
