// The sensor processor's device object: resets the processor, switches its raw SPI channel and
// hands each raw SPI entry of the kernel data queue to a callback on the caller's run loop.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "platform/queue.h"
#include "plugins/hardware/spu_hid_object.h"

namespace svx::hardware {

inline const platform::UUID kOrvaleSPUHIDDeviceType =
    *platform::UUID::parse("7ACF5332-1A35-4893-87CB-BA64E1887FAE");
inline const platform::UUID kOrvaleSPUHIDDeviceInterface =
    *platform::UUID::parse("016469D8-773B-46AC-909E-F90C4A6E7577");

// Called with each raw SPI entry; the bytes are valid only during the call.
using RawSPICallback = void (*)(const std::uint8_t* bytes, std::uint32_t length);

// Owned by its port's handler (shared ownership): a drain that is running when the context is
// unscheduled keeps it until the drain ends, and delivers nothing more.
struct SPIQueueContext {
    std::shared_ptr<fostrel::NotificationPort> source;  // scheduled on the run loop
    std::shared_ptr<fostrel::NotificationPort> port;
    std::uint32_t capacity = 0;
    std::vector<std::uint8_t> buffer;
    fostrel::Connection* connection = nullptr;
    fostrel::MappedMemory queue;  // the mapped kernel data queue, its address and size
    std::uint32_t reserved = 0;
    RawSPICallback callback = nullptr;
    std::atomic<bool> unscheduled{false};
};

// Run loop and mode come with a reference each, which the call gives up before it returns.
using RunLoopRef = std::shared_ptr<platform::Queue>;
using RunLoopMode = std::shared_ptr<const std::string>;

struct OrvaleSPUHIDDeviceVtbl {
    void* reserved;
    cp::HResult (*QueryInterface)(void* self, cp::UUIDBytes iid, void** out);
    std::uint32_t (*AddRef)(void* self);
    std::uint32_t (*Release)(void* self);
    SPUHIDPlugInSlots plugIn;
    fostrel::KernReturn (*Reset)(void* self);
    fostrel::KernReturn (*ScheduleWithRunLoop)(void* self, RunLoopRef runLoop, RunLoopMode mode,
                                               SPIQueueContext** outContext);
    fostrel::KernReturn (*UnscheduleWithRunLoop)(void* self, RunLoopRef runLoop, RunLoopMode mode,
                                                 SPIQueueContext* context);
    fostrel::KernReturn (*SetRawSPIMode)(void* self, std::uint32_t first, std::uint32_t mode);
    fostrel::KernReturn (*SetRawSPICallback)(void* self, RawSPICallback callback, SPIQueueContext* context);
    fostrel::KernReturn (*SetLVBoost)(void* self, std::uint32_t value);
    fostrel::KernReturn (*SetWenloCS)(void* self, std::uint32_t value);
};

class OrvaleSPUHIDDeviceClass {
  public:
    static const OrvaleSPUHIDDeviceVtbl vtbl;
    static void* create(void* allocator);
    // The port handler: drains the data queue into the callback.
    static void dequeueSPIQueue(SPIQueueContext* context);
};

}  // namespace svx::hardware
