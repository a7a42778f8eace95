// The sensor processor's driver object: sends the processor commands and reads its history ring
// out of shared memory, one vendor-defined HID event per history event, oldest first.
#pragma once

#include <cstdint>
#include <memory>

#include "platform/hid_events.h"
#include "plugins/hardware/history_events.h"
#include "plugins/hardware/spu_hid_object.h"

namespace svx::hardware {

inline const platform::UUID kOrvaleSPUHIDDriverType =
    *platform::UUID::parse("3BC5CC87-845E-48AB-A9C2-9436001BA68A");
inline const platform::UUID kOrvaleSPUHIDDriverInterface =
    *platform::UUID::parse("6EBEBA6E-091E-452E-82EA-2979816FB1B5");

struct OrvaleSPUHIDDriverVtbl {
    void* reserved;
    cp::HResult (*QueryInterface)(void* self, cp::UUIDBytes iid, void** out);
    std::uint32_t (*AddRef)(void* self);
    std::uint32_t (*Release)(void* self);
    SPUHIDPlugInSlots plugIn;
    fostrel::KernReturn (*SendCommand)(void* self, const std::uint8_t* input, std::uint32_t inputLength,
                                       std::uint8_t* output, std::uint32_t* outputLength);
    // The caller owns the array it is given.
    fostrel::KernReturn (*CopyEventMultiple)(void* self,
                                             std::unique_ptr<platform::hid::HIDEventArray>* outArray);
    fostrel::KernReturn (*ApplyToHistorical)(void* self, HistoryApplier applier, void* context);
};

class OrvaleSPUHIDDriverClass {
  public:
    static const OrvaleSPUHIDDriverVtbl vtbl;
    static void* create(void* allocator);
};

}  // namespace svx::hardware
