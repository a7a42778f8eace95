// The entry the component plug-in loader looks up in the Fesperon module.
#include "plugins/hardware/usb_device_interface_class.h"

extern "C" __attribute__((visibility("default"))) void* FesperonFactory(void*,
                                                                        const svx::platform::UUID* typeID) {
    if (typeID == nullptr || *typeID != svx::hardware::kFesperonPlugInType)
        return nullptr;
    return svx::hardware::FxqUSBDeviceInterfaceClass::create();
}
